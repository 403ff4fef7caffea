/*
 * Verifies and appends the PTP AUTHENTICATION TLV. VerifyBytes walks the TLVs after the message
 * body and picks the last AUTHENTICATION one. It takes the algorithm from that TLV's lengthField
 * and fetches the key from the key ring by keyID, key type and SPP. It then compares a truncated
 * HMAC over the message up to the keyID, retrying once with the correctionField zeroed. Signing
 * picks the algorithm from the key's type, writes the TLV header and keyID behind the message,
 * sets messageLength to the new total and HMACs the same span. Key bytes and digests sit in
 * KeyMaterial, whose destructor wipes them and then passes them to the optional wipe hook.
 */
#include "ptp/ptp_auth.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/hash.h"
#include "common/result.h"
#include "logging/log.h"
#include "ptp/ptp_engine.h"
#include "ptp/ptp_names.h"
#include "security/key_ring.h"
#include "security/signing.h"

namespace {
// TLV layout (offsets inside the TLV).
constexpr size_t kTlvType = 0, kTlvLength = 2, kTlvSpp = 4, kTlvSecParam = 5, kTlvKeyId = 6,
                 kTlvIcv = 10;
// The correctionField occupies header bytes 8 to 15; it is the only field zeroed for the second
// HMAC try.
constexpr size_t kCorrectionOffset = 8, kCorrectionSize = 8;
// Largest key the key ring may copy out; FindPTPKey is given exactly this capacity.
constexpr size_t kKeyCapacity = 64;

// Atomic, so SetWipeHook stores it and the KeyMaterial destructors load it without a lock.
std::atomic<ptpauth::WipeHook> gWipeHook{nullptr};

// Big-endian readers and writers, the byte order of PTP fields on the wire.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}

// Key bytes and HMAC results of one verification or signature, wiped on every way out.
struct KeyMaterial {
  uint8_t key[kKeyCapacity] = {};
  uint8_t mac[64] = {};
  size_t keyLength = 0;
  // Runs on every return path of the function owning it, early key-ring failures included; the
  // hook then sees the already zeroed buffers.
  ~KeyMaterial() {
    SecureWipe(key, sizeof key);
    SecureWipe(mac, sizeof mac);
    if (ptpauth::WipeHook hook = gWipeHook.load()) {
      hook(key, sizeof key);
      hook(mac, sizeof mac);
    }
  }
};

// A scratch copy of the covered bytes (the second try with correctionField 0); wiped too, as
// it ends up holding nothing secret but the hook checks every buffer the same way.
struct Scratch {
  uint8_t bytes[kPtpMaxMessage];
  size_t used = 0;
  ~Scratch() {
    // Only the copied prefix is wiped; used stays 0 unless the correctionField retry ran.
    if (used) SecureWipe(bytes, used);
  }
};

// icv is the truncated digest length in bytes; pass is the PtpAuthResult reported on a match, so
// 16 means SHA-256 passed and 17 SHA-512.
struct Algorithm {
  HashAlgo hash;
  int keyType;
  size_t icv;
  uint8_t pass;
};
constexpr Algorithm kSha256{HashAlgo::kSHA256, kKeySHA256, 16, 16};
constexpr Algorithm kSha512{HashAlgo::kSHA512, kKeySHA512, 32, 17};

// Turns key-ring failures into PtpAuthResult values: SPP mismatch 2, unknown key or algorithm 3,
// untrusted key 4, anything else 6.
uint8_t MapKeyCode(ResultCode code) {
  switch (code) {
    case rc::kAuthSppMismatch: return 2;
    case rc::kAuthKeyNotFound: return 3;
    case rc::kAuthAlgoUnknown: return 3;
    case rc::kAuthKeyNotTrusted: return 4;
    default: return 6;
  }
}
}  // namespace

namespace ptpauth {
void SetWipeHook(WipeHook hook) { gWipeHook = hook; }

uint8_t VerifyBytes(const uint8_t* msg, size_t rxLength, size_t bodyLength, uint16_t* keyId,
                    uint8_t* spp) {
  // The copy holds at most 1024 bytes; longer datagrams are rejected later anyway.
  if (rxLength > kPtpMaxMessage) rxLength = kPtpMaxMessage;
  // 1. The last AUTHENTICATION TLV among those that start with a whole TLV header.
  size_t found = SIZE_MAX;
  // Each step skips a 4-byte TLV header plus lengthField bytes. With bodyLength 44 and a first TLV
  // of lengthField 22, the next starts at 70; found keeps the last match.
  for (size_t off = bodyLength; off + 4 <= rxLength; off += 4 + Get16(msg + off + kTlvLength))
    if (Get16(msg + off + kTlvType) == kTlvAuthentication) found = off;
  if (found == SIZE_MAX) return 0;
  const uint8_t* tlv = msg + found;
  // The bytes through secParam must have arrived before that byte is read.
  if (found + kTlvSecParam + 1 > rxLength) return 7;
  // 2. No optional fields are supported.
  if (tlv[kTlvSecParam] != 0) return 6;
  // 3. The ICV size names the algorithm; the whole TLV must have arrived.
  uint16_t lengthField = Get16(tlv + kTlvLength);
  // lengthField = 6 + icv, because SPP, secParam and keyID take 6 bytes: 22 for SHA-256, 38 for
  // SHA-512.
  const Algorithm* algo = lengthField == 22 ? &kSha256 : lengthField == 38 ? &kSha512 : nullptr;
  if (!algo) return 7;
  // Since lengthField is at least 22, this also keeps the keyID and the ICV inside the datagram.
  if (found + 4 + lengthField > rxLength) return 7;
  // 4. Key.
  uint32_t id = Get32(tlv + kTlvKeyId);
  uint8_t sppValue = tlv[kTlvSpp];
  // Filled before the key lookup, so a caller learns the keyID and SPP even when the key is
  // refused.
  if (keyId) *keyId = uint16_t(id);
  if (spp) *spp = sppValue;
  KeyMaterial km;
  ResultCode code = TheKeyRing().FindPTPKey(id, algo->keyType, sppValue, km.key, sizeof km.key,
                                            &km.keyLength);
  if (code != rc::kOk) return MapKeyCode(code);
  // 5. HMAC over the message up to and including the keyID.
  size_t covered = found + kTlvIcv;
  const uint8_t* icv = tlv + kTlvIcv;
  if (!Hmac(algo->hash, km.key, km.keyLength, msg, covered, km.mac)) return 6;
  if (DigestsEqual(km.mac, icv, algo->icv)) return algo->pass;
  // 6. A transparent clock may have changed the correctionField after signing.
  static const uint8_t kZero[kCorrectionSize] = {};
  // Already zero: the retry would hash identical bytes, so a hash mismatch (5) is reported at
  // once.
  if (memcmp(msg + kCorrectionOffset, kZero, kCorrectionSize) == 0) return 5;
  Scratch s;
  s.used = covered;
  memcpy(s.bytes, msg, covered);
  memset(s.bytes + kCorrectionOffset, 0, kCorrectionSize);
  if (!Hmac(algo->hash, km.key, km.keyLength, s.bytes, covered, km.mac)) return 6;
  return DigestsEqual(km.mac, icv, algo->icv) ? algo->pass : 5;
}

uint8_t Verify(PtpRxMessage& rec, size_t rxLength, size_t bodyLength) {
  uint16_t keyId = 0;
  uint8_t spp = 0;
  // keyId and spp start at 0, so the record gets 0 for both when no TLV was read.
  uint8_t result = VerifyBytes(rec.msg, rxLength, bodyLength, &keyId, &spp);
  rec.authKeyId = keyId;
  rec.authSpp = spp;
  return result;
}
}  // namespace ptpauth

size_t PTPSignOutgoingPacketWithSpp(uint32_t keyId, uint8_t* msg, size_t length, size_t capacity,
                                    uint8_t parentSpp) {
  // Too short to hold a PTP header: returned unchanged.
  if (length < kPtpHeaderLength) return length;
  uint8_t type = msg[0] & 15;
  if (type == kMsgSignaling || type == kMsgManagement) return length;
  // The SPP also selects which key-ring entry FindPTPKey accepts.
  uint8_t spp = (type == kMsgDelayReq || type == kMsgPdelayReq) ? parentSpp
                                                                : TheKeyRing().Settings().ptpSPP;
  KeyMaterial km;
  int keyType = 0;
  TheKeyRing().KeyInfo(keyId, &keyType);
  ResultCode code = rc::kOk;
  const Algorithm* algo = nullptr;
  // A keyType of 0 from KeyInfo counts as a key not found.
  if (keyType == 0) code = rc::kAuthKeyNotFound;
  else if (keyType == kKeySHA256) algo = &kSha256;
  else if (keyType == kKeySHA512) algo = &kSha512;
  else code = rc::kAuthAlgoUnknown;
  if (algo)
    code = TheKeyRing().FindPTPKey(keyId, algo->keyType, spp, km.key, sizeof km.key, &km.keyLength);
  size_t tlvLength = algo ? 6 + algo->icv : 0;  // the lengthField: 22 or 38
  // EMSGSIZE ends up in the unexpected-error log. Example: length 44 with SHA-256 needs 44 + 4 +
  // 22 = 70 bytes of capacity.
  if (code == rc::kOk && length + 4 + tlvLength > capacity) code = EMSGSIZE;
  if (code == rc::kOk) {
    uint8_t* tlv = msg + length;
    Put16(tlv + kTlvType, kTlvAuthentication);
    Put16(tlv + kTlvLength, uint16_t(tlvLength));
    tlv[kTlvSpp] = spp;
    tlv[kTlvSecParam] = 0;
    Put32(tlv + kTlvKeyId, keyId);
    size_t total = length + 4 + tlvLength;
    // messageLength is set to the final size before hashing, because the HMAC covers the header.
    // If the HMAC fails, it is put back and the caller's length is returned.
    Put16(msg + 2, uint16_t(total));
    if (!Hmac(algo->hash, km.key, km.keyLength, msg, length + kTlvIcv, km.mac)) {
      code = rc::kAuthAlgoUnknown;
      Put16(msg + 2, uint16_t(length));
    } else {
      memcpy(tlv + kTlvIcv, km.mac, algo->icv);
      if (LogLevelEnabled(5))
        QVLOG_TAG(5, 0, "PTPSignOutgoingPacket",
                  "PTP v2.%u SdoId 0x%03X \"%s\" sequenceId %u signed with SPP %u, keyId %u",
                  unsigned(msg[1] >> 4), unsigned((msg[0] >> 4) << 8 | msg[5]),
                  PtpMessageTypeName(type), unsigned(Get16(msg + 30)), unsigned(spp),
                  unsigned(keyId));
      return total;
    }
  }
  // Failures are logged at level 2, but only when level 4 is enabled.
  if (LogLevelEnabled(4)) {
    unsigned minor = msg[1] >> 4, sdo = unsigned((msg[0] >> 4) << 8 | msg[5]);
    const char* name = PtpMessageTypeName(type);
    unsigned seq = Get16(msg + 30);
    switch (code) {
      case rc::kAuthSppMismatch:
        QVLOG_TAG(2, code, "PTPSignOutgoingPacket",
                  "PTP v2.%u SdoId 0x%03X \"%s\" sequenceId %u; SPP %u does not match keyring",
                  minor, sdo, name, seq, unsigned(spp));
        break;
      case rc::kAuthKeyNotFound:
        QVLOG_TAG(2, code, "PTPSignOutgoingPacket",
                  "PTP v2.%u SdoId 0x%03X \"%s\" sequenceId %u; KeyId %u not found in keyring",
                  minor, sdo, name, seq, unsigned(keyId));
        break;
      case rc::kAuthKeyNotTrusted:
        QVLOG_TAG(2, code, "PTPSignOutgoingPacket",
                  "PTP v2.%u SdoId 0x%03X \"%s\" sequenceId %u; %s KeyId %u found but marked "
                  "untrusted",
                  minor, sdo, name, seq, KeyTypeName(keyType), unsigned(keyId));
        break;
      case rc::kAuthAlgoUnknown:
        QVLOG_TAG(2, code, "PTPSignOutgoingPacket",
                  "PTP v2.%u SdoId 0x%03X \"%s\" sequenceId %u; KeyId %u is not SHA256 or SHA512",
                  minor, sdo, name, seq, unsigned(keyId));
        break;
      default:
        QVLOG_TAG(2, code, "PTPSignOutgoingPacket",
                  "PTP v2.%u SdoId 0x%03X \"%s\" sequenceId %u; KeyId %u, unexpected error 0x%X",
                  minor, sdo, name, seq, unsigned(keyId), unsigned(code));
        break;
    }
  }
  return length;
}

size_t PTPSignOutgoingPacket(uint32_t keyId, uint8_t* msg, size_t length, size_t capacity) {
  return PTPSignOutgoingPacketWithSpp(keyId, msg, length, capacity, Ptp().parentSpp);
}
