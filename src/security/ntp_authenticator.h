// The NTP client's signing seam filled in with the key ring: requests are signed with the
// entry's key, replies are checked against the key ring and against the key the request used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/result.h"
#include "security/key_ring.h"
#include "timecheck/ntp_client.h"

class KeyRingNtpAuthenticator final : public NtpAuthenticator {
 public:
  explicit KeyRingNtpAuthenticator(KeyRing& ring) : ring_(ring) {}

  // SignNTP with the key and its whole digest (68, 72, 84 or 116 bytes); 40001 missing key,
  // 40002 untrusted key.
  ResultCode Sign(uint32_t keyId, uint8_t* packet, int32_t* keyType, size_t* length) override;
  // VerifyNTP, plus: a reply to a request signed here must carry the request's key number
  // (40006 otherwise), so no other trusted key — the built-in one, whose secret is the
  // published serial number, included — can vouch for it.
  ResultCode Verify(const uint8_t* packet, size_t length, int32_t* keyType) override;
  // "Auth N/A" for 0, else the key type's name ("MD5", "SHA1", ...).
  std::string KeyTypeName(int32_t keyType) override;

 private:
  KeyRing& ring_;
  // The last signed request's transmit timestamp (as on the wire) and key: a reply that
  // echoes that timestamp as its origin answers that request.
  std::mutex mutex_;
  uint64_t signedStamp_ = 0;
  uint32_t signedKey_ = 0;
};

// The daemon's instance, over TheKeyRing().
KeyRingNtpAuthenticator& TheKeyRingNtpAuthenticator();

// Makes the NTP client sign and verify with the key ring.
inline void InstallSecureNtpAuthenticator() {
  InstallNtpAuthenticator(&TheKeyRingNtpAuthenticator());
}
