// Digests carried by NTP packets, QV2 time requests and replies and signed manager requests,
// computed with keys of the key ring or with the manager password.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "security/key_ring.h"

// Longest digest any message carries (SHA types are cut to 20 bytes).
constexpr size_t kMaxKeyedDigest = 20;

// Hash of the key's secret directly followed by data, with the key's own hash; MD5 gives
// 16 bytes, the SHA types their first 20. Fails with the key lookup's code.
ResultCode KeyedDigest(KeyRing& ring, uint32_t keyNumber, const void* data, size_t length,
                       uint8_t out[kMaxKeyedDigest], size_t* digestLength, int* keyType = nullptr);

// --- NTP: key number at 48 (big-endian), digest at 52 over the 48-byte header. ---
// MAC lengths: MD5 16, SHA1 20, SHA256 32 and SHA512 64 bytes (the whole digest, as other NTP
// implementations send them), or SHA256/SHA512 cut to 20 bytes (older peers).
constexpr size_t kNtpHeaderLength = 48;
constexpr size_t kNtpMacOffset = 52;
constexpr size_t kNtpPacketCapacity = kNtpMacOffset + 64;  // longest signed packet: 116

// The MAC length this system sends with a key type (16, 20, 32 or 64); 0 for an unknown type.
size_t NtpFullMacLength(int keyType);
// Whether a MAC of macLength bytes is one a key of this type may carry.
bool NtpMacLengthAllowed(int keyType, size_t macLength);

// Verifies a signed NTP packet of `length` bytes: the MAC is everything after the key number
// and must have a length the key's type allows. 40006 for key number 0, 40001/40002 from the
// key lookup, 40004 when the MAC length does not fit the key, 40005 for a wrong digest.
// *keyNumber (and *keyType) are filled whatever the result.
ResultCode VerifyNTP(KeyRing& ring, const uint8_t* packet, size_t length, uint32_t* keyNumber,
                     int* keyType = nullptr);
// Signs the 48-byte header in packet: clears the bytes after the header (up to 116 of the
// capacity), writes the key number and a MAC of macLength bytes (0: NtpFullMacLength of the
// key). capacity must be at least 72 and hold the MAC. *signedLength is 52 + the MAC length.
ResultCode SignNTP(KeyRing& ring, uint32_t keyNumber, uint8_t* packet, size_t capacity,
                   size_t* signedLength = nullptr, int* keyType = nullptr,
                   size_t macLength = 0);

// --- QV2 time requests and their replies. ---
enum QV2AuthType : uint8_t {
  kQV2AuthNone = 0,
  kQV2AuthBroadcast = 1,
  kQV2AuthKeyed = 2,
  kQV2AuthWindows = 3,
};
// "Auth N/A", "Bcast/mcast auth", the key type's name, "Windows auth".
const char* QV2AuthTypeName(int authType, int keyType);

// Lays out the authentication part of a request by its byte 5 and sets the length at 6-7:
// type 0 → 12 bytes, 1 → 16 bytes, 2 → key number at 12 (big-endian) and the keyed digest of
// the first 8 bytes at 16 (32 or 36 bytes); type 3 is not produced (40001).
ResultCode SignQV2Request(KeyRing& ring, uint32_t keyNumber, uint8_t* buffer, size_t capacity,
                          size_t* length, int* keyType = nullptr);
// Checks a reply against the request's authentication type and key number.
ResultCode VerifyQV2Reply(KeyRing& ring, int requestAuthType, uint32_t requestKeyNumber,
                          const uint8_t* reply, size_t length, int* keyType = nullptr);

// --- Signed management requests. ---
// Keyed digest of data compared over min(digestLength, the digest's size) bytes: 40005 on a
// difference, 40004 when no digest bytes are given.
ResultCode VerifyWithKey(KeyRing& ring, uint32_t keyNumber, const void* data, size_t dataLength,
                         const uint8_t* digest, size_t digestLength);
// SHA-256 of password, value (LE), serial number (LE) and data, compared over digestLength
// (at most 32) bytes: 40006 with no password set, 45001 on a difference.
ResultCode VerifyWithPassword(KeyRing& ring, uint32_t value, const void* data, size_t dataLength,
                              const uint8_t* digest, size_t digestLength);

// --- PTP authentication TLV integrity value. ---
// HMAC-SHA256 (typeIndex 3) or HMAC-SHA512 (4) with the key found by FindPTPKey, written to
// out (up to outCapacity bytes, the TLV's length). Fails with FindPTPKey's codes.
ResultCode PtpIntegrityValue(KeyRing& ring, uint32_t keyNumber, int typeIndex, uint8_t spp,
                             const void* data, size_t length, uint8_t* out, size_t outCapacity);

// Equal bytes, in time that does not depend on where they differ.
bool DigestsEqual(const uint8_t* a, const uint8_t* b, size_t n);
