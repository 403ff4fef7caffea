// The engine's answers to status queries (QV2 Stats, ResetStats, "resettimings"): snapshots of
// the engine's data sets, counters and observed nodes in the layouts of ptp/status_layout.h.
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "ptp/status_layout.h"

// Result for an observed-node request with a version this engine does not know.
constexpr ResultCode kPtpObservedVersionUnknown = 1305;

// Installs the engine's source as ThePtpStatusSource() (engine initialisation).
void PtpInstallStatusSource();
PtpStatusSource& TheEngineStatusSource();

// A socket address as the status blocks carry it (28 bytes, family little-endian; IPv6 as 23).
void PtpWireAddress(const sockaddr_storage& a, uint8_t out[28]);
// The version an observed-node request is answered with: 0 and 20160701 give 20160701,
// 20160720 gives 20160720, anything else 0 (refused with kPtpObservedVersionUnknown).
uint32_t PtpObservedAnswerVersion(uint32_t requested);
