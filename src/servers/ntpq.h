// The NTP control (mode 6) responder: read status and read variables, for the system and per
// association.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "servers/ntp_server.h"

constexpr uint16_t kNtpqFirstAssociation = 1552;  // 0x610 + table index
constexpr size_t kNtpqHeaderLength = 12;
constexpr size_t kNtpqDataLength = 468;
constexpr size_t kNtpqMaxStatusEntries = 116;

// NTPQ error codes carried in the high byte of the status word.
enum NtpqError : uint8_t { kNtpqBadOpcode = 1, kNtpqBadFormat = 2, kNtpqUnknownAssociation = 4 };

// The reply to a mode-6 datagram; empty when NTPQ is off or the datagram is shorter than 6.
std::vector<uint8_t> NtpqReply(const uint8_t* data, size_t length, const NtpServerState& state);

// 0xC018 before the first synchronisation, else leap, clock source, event count 1, code 5.
uint16_t NtpqSystemStatus(const NtpSyncState& sync);

// Text of a reference identifier: an address for strata 2-15, else its printable octets.
std::string NtpqRefIdText(uint8_t stratum, uint32_t referenceId);
