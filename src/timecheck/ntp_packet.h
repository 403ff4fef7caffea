// The NTP packet as the whole system uses it (client requests, client replies, server
// replies), converted between wire bytes and host-order fields in one place, plus the NTP
// timestamp conversions and the text of a reference identifier.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

constexpr size_t kNtpPlainLength = 48;   // unsigned packet
constexpr size_t kNtpKeyIdLength = 52;    // key identifier without digest
constexpr size_t kNtpSigned16Length = 68; // key identifier and a 16-byte digest
constexpr size_t kNtpSigned20Length = 72; // key identifier and a 20-byte digest
constexpr size_t kNtpSigned32Length = 84; // key identifier and a whole SHA256 digest
constexpr size_t kNtpSigned64Length = 116; // key identifier and a whole SHA512 digest
constexpr size_t kNtpBufferLength = 116;  // every buffer holds the longest packet

struct NtpPacket {
  uint8_t leap = 0;     // 0 none, 1 insert, 2 delete, 3 alarm (clock not synchronised)
  uint8_t version = 0;  // 3 bits
  uint8_t mode = 0;     // 3 bits
  uint8_t stratum = 0;
  int8_t poll = 0;
  int8_t precision = 0;
  uint32_t rootDelay = 0;       // 16.16 seconds, as on the wire
  uint32_t rootDispersion = 0;  // 16.16 seconds
  uint32_t refId = 0;           // octet 0 in the most significant byte
  uint64_t referenceTime = 0;
  uint64_t originTime = 0;
  uint64_t receiveTime = 0;
  uint64_t transmitTime = 0;
  size_t length = kNtpPlainLength;  // 48, 52, 68, 72, 84, 116 (or any other received length)
  uint32_t keyId = 0;                // present when length >= 52
  uint8_t digest[64] = {};           // the bytes after the key id (length - 52 of them)
};

// Decodes a received datagram. Shorter than 48 bytes → 20006 (nothing decoded). Lengths
// above 116 are decoded as 116 (no MAC is longer).
ResultCode NtpDecode(const uint8_t* data, size_t length, NtpPacket* out);
// Encodes into buffer (at least kNtpBufferLength bytes); writes packet.length bytes: the
// header, then for 52 and more the key id and the digest after it. Returns the length.
size_t NtpEncode(const NtpPacket& packet, uint8_t* buffer);

// NTP timestamps: 32-bit seconds since 1900 and a 32-bit fraction. The seconds are taken
// modulo 2^32, so era 1 (from 2036-02-07) continues without a gap.
struct NtpTime {
  uint64_t value = 0;
  bool era1 = false;  // seconds at most 2272060799: before 1972 in era 0, in practice era 1
};
NtpTime NtpTimeFromNs(int64_t ns);
inline uint64_t NtpFromNs(int64_t ns) { return NtpTimeFromNs(ns).value; }
int64_t NsFromNtp(uint64_t ntp);
// The current time of the clock object as an NTP timestamp.
NtpTime NtpNow();

// Text of a reference identifier: an address for strata 2 to 15 ("IPv6 0x%02x%02x%02x" when
// the first octet is 240, dotted IPv4 otherwise, empty when 0), else the printable octets
// (kiss codes, reference clock names).
std::string RefIdText(uint8_t stratum, uint32_t refId);
