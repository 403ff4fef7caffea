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
enum NtpqError : uint8_t { kNtpqBadFormat = 2, kNtpqBadOpcode = 3, kNtpqUnknownAssociation = 4 };

// The reply to a mode-6 datagram received at receiveNs; empty when NTPQ is off or the
// datagram is shorter than the 12-byte control header (no reply larger than its request
// goes to an address nobody checked).
std::vector<uint8_t> NtpqReply(const uint8_t* data, size_t length, const NtpServerState& state,
                               int64_t receiveNs);

// 0xC018 before the first synchronisation, else leap, clock source, event count 1, code 5.
// (NtpqReply also answers 0xC018 whenever NtpServerSynchronised says no.)
uint16_t NtpqSystemStatus(const NtpSyncState& sync);

// Text of a reference identifier: an address for strata 2-15, else its printable octets.
std::string NtpqRefIdText(uint8_t stratum, uint32_t referenceId);
