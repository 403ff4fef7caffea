/*
 * Computes and checks the digests carried by NTP packets, QV2 time requests and replies,
 * password-signed manager requests and PTP TLVs. Each key-ring digest goes through
 * FullKeyedDigest, which copies the key's secret out of the ring and hashes the secret followed by
 * the data with the key's own algorithm. KeyedDigest cuts that digest to 16 or 20 bytes, while NTP
 * sends and checks whole digests. Secrets and digests sit in buffers that are zeroed on every
 * return path, and all comparisons go through DigestsEqual.
 */
#include "security/signing.h"

#include <cstring>

#include "common/byteorder.h"
#include "common/hash.h"

namespace {
HashAlgo AlgoOf(int keyType) {
  switch (keyType) {
    case kKeySHA1: return HashAlgo::kSHA1;
    case kKeySHA256: return HashAlgo::kSHA256;
    case kKeySHA512: return HashAlgo::kSHA512;
    // Any other type value, 0 included, hashes as MD5.
    default: return HashAlgo::kMD5;
  }
}

// The truncated size used by the QV2 and manager paths: MD5 keeps 16 bytes and every other type is
// cut to 20, SHA1 included.
size_t KeyedDigestSize(int keyType) { return keyType == kKeyMD5 ? 16 : 20; }

// Little-endian whatever the host order, as the password digest's layout requires.
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A digest on the stack that is zeroed on every way out.
struct WipedDigest {
  uint8_t bytes[64] = {};
  ~WipedDigest() { SecureWipe(bytes, sizeof bytes); }
};

// Compares the keyed digest of data with `expected` over `compareLength` bytes.
ResultCode CheckKeyedDigest(KeyRing& ring, uint32_t keyNumber, const void* data, size_t length,
                            const uint8_t* expected, size_t compareLength, int* keyType) {
  WipedDigest d;
  size_t n = 0;
  ResultCode code = KeyedDigest(ring, keyNumber, data, length, d.bytes, &n, keyType);
  if (code != rc::kOk) return code;
  // The expected digest is compared only over the bytes actually computed. For example, 32
  // expected bytes against a SHA256 key's 20-byte truncation compares 20.
  if (compareLength > n) compareLength = n;
  return DigestsEqual(d.bytes, expected, compareLength) ? rc::kOk : rc::kAuthInvalidDigest;
}
}  // namespace

bool DigestsEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  // Differences are OR-accumulated instead of returning at the first mismatch, so the timing does
  // not reveal where the digests differ. An n of 0 returns true.
  for (size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

namespace {
// The whole digest of the key's secret followed by data (16, 20, 32 or 64 bytes).
ResultCode FullKeyedDigest(KeyRing& ring, uint32_t keyNumber, const void* data, size_t length,
                           uint8_t out[64], size_t* digestLength, int* keyType) {
  *digestLength = 0;
  // The copied secret is zeroed when this function returns, on every path.
  SecretBuffer secret;
  int type = 0;
  ResultCode code = ring.GetKeySecret(keyNumber, &secret, &type);
  if (keyType) *keyType = type;
  if (code != rc::kOk) return code;
  // Digest2 hashes the secret and then the data as one stream. Any hashing failure is reported as
  // kAuthAlgoUnknown.
  if (!Digest2(AlgoOf(type), secret.data(), secret.size(), data, length, out))
    return rc::kAuthAlgoUnknown;
  *digestLength = DigestSize(AlgoOf(type));
  return rc::kOk;
}
}  // namespace

ResultCode KeyedDigest(KeyRing& ring, uint32_t keyNumber, const void* data, size_t length,
                       uint8_t out[kMaxKeyedDigest], size_t* digestLength, int* keyType) {
  WipedDigest full;
  int type = 0;
  ResultCode code = FullKeyedDigest(ring, keyNumber, data, length, full.bytes, digestLength, &type);
  if (keyType) *keyType = type;
  if (code != rc::kOk) return code;
  // A SHA256 key yields 32 bytes, cut to 20. An MD5 key yields 16, which stays 16.
  size_t n = *digestLength < KeyedDigestSize(type) ? *digestLength : KeyedDigestSize(type);
  memcpy(out, full.bytes, n);
  *digestLength = n;
  return rc::kOk;
}

size_t NtpFullMacLength(int keyType) {
  switch (keyType) {
    case kKeyMD5: return 16;
    case kKeySHA1: return 20;
    case kKeySHA256: return 32;
    case kKeySHA512: return 64;
    default: return 0;
  }
}

bool NtpMacLengthAllowed(int keyType, size_t macLength) {
  if (macLength == 0) return false;
  if (macLength == NtpFullMacLength(keyType)) return true;
  return (keyType == kKeySHA256 || keyType == kKeySHA512) && macLength == 20;
}

ResultCode VerifyNTP(KeyRing& ring, const uint8_t* packet, size_t length, uint32_t* keyNumber,
                     int* keyType) {
  *keyNumber = length >= kNtpMacOffset ? GetBE32(packet + kNtpHeaderLength) : 0;
  if (keyType) *keyType = 0;
  if (*keyNumber == 0) return rc::kAuthSecretMismatch;
  WipedDigest d;
  size_t n = 0;
  int type = 0;
  ResultCode code = FullKeyedDigest(ring, *keyNumber, packet, kNtpHeaderLength, d.bytes, &n, &type);
  if (keyType) *keyType = type;
  if (code != rc::kOk) return code;
  // Cannot underflow, because a nonzero key number implies at least 52 bytes. A 116-byte SHA512
  // packet gives 64, and a 72-byte SHA256 packet gives 20.
  const size_t macLength = length - kNtpMacOffset;
  // Refuses lengths the type does not allow, such as 20 for MD5 or 32 for SHA1, and any length
  // beyond the digest actually computed.
  if (!NtpMacLengthAllowed(type, macLength) || macLength > n) return rc::kAuthMissingDigest;
  return DigestsEqual(d.bytes, packet + kNtpMacOffset, macLength) ? rc::kOk
                                                                   : rc::kAuthInvalidDigest;
}

ResultCode SignNTP(KeyRing& ring, uint32_t keyNumber, uint8_t* packet, size_t capacity,
                   size_t* signedLength, int* keyType, size_t macLength) {
  if (signedLength) *signedLength = kNtpHeaderLength;
  // The capacity must hold at least a 20-byte MAC before any key is looked up.
  if (capacity < kNtpMacOffset + 20) return rc::kInvalidParameter;
  // The clear runs first and stops at 116 bytes even when the capacity is larger, so a failed
  // lookup leaves no earlier key number or MAC in the tail.
  memset(packet + kNtpHeaderLength, 0,
         (capacity < kNtpPacketCapacity ? capacity : kNtpPacketCapacity) - kNtpHeaderLength);
  WipedDigest d;
  size_t n = 0;
  int type = 0;
  ResultCode code = FullKeyedDigest(ring, keyNumber, packet, kNtpHeaderLength, d.bytes, &n, &type);
  if (keyType) *keyType = type;
  if (code != rc::kOk) return code;
  // With 0, a SHA256 key gets 32 bytes, which gives a signed length of 84.
  if (macLength == 0) macLength = NtpFullMacLength(type);
  if (!NtpMacLengthAllowed(type, macLength) || macLength > n ||
      kNtpMacOffset + macLength > capacity)
    return rc::kInvalidParameter;
  memcpy(packet + kNtpMacOffset, d.bytes, macLength);
  // Written after hashing, which does not matter because the MAC covers only the 48 header bytes.
  PutBE32(packet + kNtpHeaderLength, keyNumber);
  if (signedLength) *signedLength = kNtpMacOffset + macLength;
  return rc::kOk;
}

const char* QV2AuthTypeName(int authType, int keyType) {
  switch (authType) {
    case kQV2AuthNone: return "Auth N/A";
    case kQV2AuthBroadcast: return "Bcast/mcast auth";
    case kQV2AuthKeyed: return KeyTypeName(keyType);
    case kQV2AuthWindows: return "Windows auth";
    default: return "unknown";
  }
}

ResultCode SignQV2Request(KeyRing& ring, uint32_t keyNumber, uint8_t* buffer, size_t capacity,
                          size_t* length, int* keyType) {
  if (keyType) *keyType = 0;
  // 36 is 16 plus a 20-byte digest, the longest request, and this minimum is required whatever the
  // type.
  if (capacity < 36) return rc::kInvalidParameter;
  size_t total;
  switch (buffer[5]) {
    case kQV2AuthNone:
      memset(buffer + 8, 0, 4);
      total = 12;
      break;
    case kQV2AuthBroadcast:
      memset(buffer + 8, 0, 8);
      total = 16;
      break;
    case kQV2AuthKeyed: {
      int type = 0;
      // KeyInfo reports whether the key is trusted. A missing key gives false with type 0. An
      // untrusted key passes here and then fails in KeyedDigest with 40002.
      if (!ring.KeyInfo(keyNumber, &type) && type == 0) return rc::kAuthKeyNotFound;
      total = 16 + KeyedDigestSize(type);
      // The digest covers the header including its final length.
      buffer[6] = uint8_t(total);
      buffer[7] = uint8_t(total >> 8);
      WipedDigest d;
      size_t n = 0;
      // The digest covers only bytes 0-7, so the length written just above is part of what is
      // signed.
      ResultCode code = KeyedDigest(ring, keyNumber, buffer, 8, d.bytes, &n, keyType);
      if (code != rc::kOk) return code;
      PutBE32(buffer + 12, keyNumber);
      memcpy(buffer + 16, d.bytes, n);
      // For a SHA1 or SHA256 key this is 16 + 20 = 36; for MD5 it is 32.
      total = 16 + n;
      break;
    }
    // This layout is never built here and is refused as kAuthKeyNotFound.
    case kQV2AuthWindows:
      return rc::kAuthKeyNotFound;
    default:
      return rc::kAuthAlgoUnknown;
  }
  buffer[6] = uint8_t(total);
  buffer[7] = uint8_t(total >> 8);
  *length = total;
  return rc::kOk;
}

ResultCode VerifyQV2Reply(KeyRing& ring, int requestAuthType, uint32_t requestKeyNumber,
                          const uint8_t* reply, size_t length, int* keyType) {
  if (keyType) *keyType = 0;
  // Byte 5, which selects the reply's type, and the length bytes must be present.
  if (length < 8) return rc::kWrongLength;
  switch (reply[5]) {
    case kQV2AuthNone:
      // An unsigned reply is accepted only for an unsigned request.
      return requestAuthType == kQV2AuthNone ? rc::kOk : rc::kAuthSecretMismatch;
    case kQV2AuthBroadcast:
      if (requestAuthType != kQV2AuthBroadcast) return rc::kAuthSecretMismatch;
      break;
    case kQV2AuthKeyed:
      break;
    default:
      return rc::kAuthAlgoUnknown;
  }
  // Both signed reply forms carry the key number at 56, so 60 bytes are needed before the lookup.
  if (length < 60) return rc::kAuthMissingDigest;
  uint32_t keyNumber = GetBE32(reply + 56);
  // A keyed reply to a keyed request must name the request's key, so no other trusted key can
  // vouch for it. A broadcast reply may name any key.
  if (reply[5] == kQV2AuthKeyed && requestAuthType == kQV2AuthKeyed &&
      keyNumber != requestKeyNumber)
    return rc::kAuthSecretMismatch;
  WipedDigest d;
  size_t n = 0;
  // Like the request's digest, the reply's digest covers only its first 8 bytes.
  ResultCode code = KeyedDigest(ring, keyNumber, reply, 8, d.bytes, &n, keyType);
  if (code != rc::kOk) return code;
  // The digest's position depends on its size: 16 bytes sit at 60, and 20 bytes sit at 95, so a
  // SHA1 reply needs at least 115 bytes.
  size_t at = n == 16 ? 60 : 95;
  if (length < at + n) return rc::kAuthMissingDigest;
  return DigestsEqual(d.bytes, reply + at, n) ? rc::kOk : rc::kAuthInvalidDigest;
}

ResultCode VerifyWithKey(KeyRing& ring, uint32_t keyNumber, const void* data, size_t dataLength,
                         const uint8_t* digest, size_t digestLength) {
  // Comparing no bytes at all would accept anything.
  if (digest == nullptr || digestLength == 0) return rc::kAuthMissingDigest;
  return CheckKeyedDigest(ring, keyNumber, data, dataLength, digest, digestLength, nullptr);
}

ResultCode VerifyWithPassword(KeyRing& ring, uint32_t value, const void* data, size_t dataLength,
                              const uint8_t* digest, size_t digestLength) {
  SecretBuffer password;
  // Without a password, every password-signed request is refused before its digest is examined.
  if (!ring.GetManagerPassword(&password)) return rc::kAuthSecretMismatch;
  if (digest == nullptr || digestLength == 0) return rc::kAuthMissingDigest;
  // password text, value, serial number, data — one SHA-256 pass over all four.
  size_t total = password.size() + 8 + dataLength;
  uint8_t stackBuffer[256];
  // Longer inputs use the heap. Either buffer is wiped after hashing, and the heap copy is then
  // deleted.
  uint8_t* buffer = total <= sizeof stackBuffer ? stackBuffer : new uint8_t[total];
  memcpy(buffer, password.data(), password.size());
  PutLE32(buffer + password.size(), value);
  PutLE32(buffer + password.size() + 4, ring.Identifier());
  if (dataLength) memcpy(buffer + password.size() + 8, data, dataLength);
  WipedDigest d;
  bool ok = Digest(HashAlgo::kSHA256, buffer, total, d.bytes);
  // The wipe runs before the result is checked, so a failed hash also leaves no password bytes
  // behind.
  SecureWipe(buffer, total);
  if (buffer != stackBuffer) delete[] buffer;
  if (!ok) return rc::kAuthAlgoUnknown;
  // SHA-256 yields 32 bytes, so a longer claimed digest is compared over its first 32.
  if (digestLength > 32) digestLength = 32;
  return DigestsEqual(d.bytes, digest, digestLength) ? rc::kOk : rc::kInvalidPassword;
}

ResultCode PtpIntegrityValue(KeyRing& ring, uint32_t keyNumber, int typeIndex, uint8_t spp,
                             const void* data, size_t length, uint8_t* out, size_t outCapacity) {
  WipedDigest key;
  size_t keyLength = 0;
  ResultCode code =
      ring.FindPTPKey(keyNumber, typeIndex, spp, key.bytes, sizeof key.bytes, &keyLength);
  if (code != rc::kOk) return code;
  // This check follows the lookup, so FindPTPKey's codes, such as an SPP mismatch, take
  // precedence.
  if (typeIndex != kKeySHA256 && typeIndex != kKeySHA512) return rc::kAuthAlgoUnknown;
  HashAlgo algo = typeIndex == kKeySHA256 ? HashAlgo::kSHA256 : HashAlgo::kSHA512;
  WipedDigest mac;
  if (!Hmac(algo, key.bytes, keyLength, data, length, mac.bytes)) return rc::kAuthAlgoUnknown;
  size_t n = DigestSize(algo);
  // The output is cut to the TLV's capacity; a 16-byte capacity receives the first 16 HMAC bytes.
  memcpy(out, mac.bytes, outCapacity < n ? outCapacity : n);
  return rc::kOk;
}
