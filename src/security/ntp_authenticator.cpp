/*
 * Implements the NTP client's authenticator over the key ring. Sign calls SignNTP with the
 * full-length MAC and, under the mutex, remembers the signed request's transmit timestamp and key.
 * Verify calls VerifyNTP, then rejects a reply that echoes that timestamp as its origin but names
 * a different key. Only the most recent signed request is remembered.
 */
#include "security/ntp_authenticator.h"

#include <cstring>

#include "security/signing.h"

namespace {
constexpr size_t kTransmitOffset = 40;
constexpr size_t kOriginOffset = 24;

uint64_t Stamp(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);  // compared, never interpreted: byte order does not matter
  return v;
}
}  // namespace

ResultCode KeyRingNtpAuthenticator::Sign(uint32_t keyId, uint8_t* packet, int32_t* keyType,
                                         size_t* length) {
  int type = 0;
  // The whole digest for every key type, as other NTP implementations send and expect it.
  ResultCode code = SignNTP(ring_, keyId, packet, kNtpPacketCapacity, length, &type);
  *keyType = type;
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed signing stores 0, which turns the echo check in Verify off rather than tying it to a
  // request that was never sent.
  signedStamp_ = code == rc::kOk ? Stamp(packet + kTransmitOffset) : 0;
  signedKey_ = code == rc::kOk ? keyId : 0;
  return code;
}

ResultCode KeyRingNtpAuthenticator::Verify(const uint8_t* packet, size_t length,
                                           int32_t* keyType) {
  int type = 0;
  uint32_t keyNumber = 0;
  ResultCode code = VerifyNTP(ring_, packet, length, &keyNumber, &type);
  *keyType = type;
  // Only replies that already passed the key-ring check reach the echo check. The length test
  // keeps the read at offset 24 inside the packet.
  if (code != rc::kOk || length < kNtpHeaderLength) return code;
  std::lock_guard<std::mutex> lock(mutex_);
  if (signedStamp_ != 0 && Stamp(packet + kOriginOffset) == signedStamp_ &&
      keyNumber != signedKey_) {
    return rc::kAuthSecretMismatch;
  }
  return rc::kOk;
}

std::string KeyRingNtpAuthenticator::KeyTypeName(int32_t keyType) {
  // The :: reaches the key ring's free function, which the member of the same name would otherwise
  // hide.
  return keyType == 0 ? "Auth N/A" : ::KeyTypeName(keyType);
}

KeyRingNtpAuthenticator& TheKeyRingNtpAuthenticator() {
  static KeyRingNtpAuthenticator instance(TheKeyRing());
  return instance;
}
