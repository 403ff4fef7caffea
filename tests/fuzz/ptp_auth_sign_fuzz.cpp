// Property of the signer and the verifier together: any message our encoders build, signed
// with key 1 (SHA256) or key 2 (SHA512), verifies as 16 or 17; flipping any covered bit outside
// the correctionField (the SPP included) makes it 5; changing the correctionField keeps it a
// pass when it was signed as 0.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ptp/ptp_auth.h"
#include "ptp/ptp_wire.h"
#include "security/key_ring.h"

namespace {
const char kKeys[] =
    "1 SHA256 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
    "2 SHA512 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a"
    "6b6c6d6e6f707172737475767778797a7b7c7d7e7f\n"
    "TrustedKey 1 2\nptpSPP 0\n";

struct Reader {
  const uint8_t* p;
  size_t n;
  template <typename T>
  T Take() {
    T v{};
    size_t k = n < sizeof v ? n : sizeof v;
    memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

void Check(bool ok, int line) {
  if (!ok) {
    fprintf(stderr, "property failed at line %d\n", line);
    abort();
  }
}
#define CHECK(x) Check((x), __LINE__)

const uint8_t kTypes[] = {kMsgSync, kMsgDelayReq, kMsgPdelayReq, kMsgPdelayResp, kMsgFollowUp,
                          kMsgDelayResp, kMsgPdelayRespFollowUp, kMsgAnnounce};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    TheKeyRing().LoadKeysText(kKeys);
    return true;
  }();
  (void)loaded;
  Reader r{data, size};
  uint8_t selector = r.Take<uint8_t>();
  PtpHeader h;
  h.messageType = kTypes[selector & 7];
  uint32_t key = (selector & 8) ? 2 : 1;
  h.majorSdoId = r.Take<uint8_t>() & 15;
  h.minorVersionPTP = 1;
  h.versionPTP = 2;
  h.domainNumber = r.Take<uint8_t>();
  h.minorSdoId = r.Take<uint8_t>();
  h.flags0 = r.Take<uint8_t>();
  h.flags1 = r.Take<uint8_t>();
  h.correctionField = r.Take<int64_t>();
  if (selector & 16) h.correctionField = 0;  // signed before any transparent clock
  uint32_t specific = r.Take<uint32_t>();
  memcpy(h.messageTypeSpecific, &specific, 4);
  h.sourcePortIdentity.SetClockId(r.Take<uint64_t>());
  h.sourcePortIdentity.portNumber = r.Take<uint16_t>();
  h.sequenceId = r.Take<uint16_t>();
  h.controlField = r.Take<uint8_t>();
  h.logMessageInterval = r.Take<int8_t>();
  uint8_t msg[256] = {};
  EncodeHeader(h, msg);
  size_t body;
  switch (h.messageType) {
    case kMsgAnnounce: {
      PtpAnnounceBody a;
      a.originTimestamp.seconds = r.Take<uint64_t>() & 0xFFFFFFFFFFFFULL;
      a.originTimestamp.nanoseconds = r.Take<uint32_t>();
      a.currentUtcOffset = r.Take<int16_t>();
      a.grandmasterPriority1 = r.Take<uint8_t>();
      a.clockClass = r.Take<uint8_t>();
      a.clockAccuracy = r.Take<uint8_t>();
      a.offsetScaledLogVariance = r.Take<uint16_t>();
      a.grandmasterPriority2 = r.Take<uint8_t>();
      uint64_t gm = r.Take<uint64_t>();
      memcpy(a.grandmasterIdentity, &gm, 8);
      a.stepsRemoved = r.Take<uint16_t>();
      a.timeSource = r.Take<uint8_t>();
      body = EncodeAnnounceBody(a, msg);
      break;
    }
    case kMsgPdelayResp: case kMsgDelayResp: case kMsgPdelayRespFollowUp: {
      PtpResponseBody b;
      b.timestamp.seconds = r.Take<uint64_t>() & 0xFFFFFFFFFFFFULL;
      b.timestamp.nanoseconds = r.Take<uint32_t>();
      b.requestingPortIdentity.SetClockId(r.Take<uint64_t>());
      b.requestingPortIdentity.portNumber = r.Take<uint16_t>();
      body = EncodeResponseBody(b, msg);
      break;
    }
    default: {
      PtpTimestampBody b;
      b.timestamp.seconds = r.Take<uint64_t>() & 0xFFFFFFFFFFFFULL;
      b.timestamp.nanoseconds = r.Take<uint32_t>();
      body = h.messageType == kMsgPdelayReq ? EncodePdelayReqBody(b, msg) : EncodeTimestampBody(b, msg);
      break;
    }
  }
  uint8_t spp = r.Take<uint8_t>();
  size_t n = PTPSignOutgoingPacketWithSpp(key, msg, body, sizeof msg, spp);
  CHECK(n == body + (key == 1 ? 26 : 42));
  uint8_t pass = key == 1 ? 16 : 17;
  CHECK(ptpauth::VerifyBytes(msg, n, body, nullptr, nullptr) == pass);
  // A transparent clock's correction of a message signed with correctionField 0 keeps it
  // valid; of one signed with another value it does not.
  uint8_t saved[8];
  memcpy(saved, msg + 8, 8);
  uint64_t correction = r.Take<uint64_t>() | 1;
  if (memcmp(&correction, saved, 8) != 0) {
    memcpy(msg + 8, &correction, 8);
    CHECK(ptpauth::VerifyBytes(msg, n, body, nullptr, nullptr) == (h.correctionField ? 5 : pass));
    memcpy(msg + 8, saved, 8);
  }
  // Any other covered bit: the body, the header, the SPP.
  uint16_t bit = r.Take<uint16_t>();
  size_t coveredBits = (body + 1) * 8;
  size_t index = bit % coveredBits;
  size_t byte = index / 8 < body ? index / 8 : body + 4;  // the last choice is the SPP
  if (byte >= 8 && byte < 16) return 0;
  msg[byte] ^= uint8_t(1u << (index % 8));
  CHECK(ptpauth::VerifyBytes(msg, n, body, nullptr, nullptr) == 5);
  return 0;
}
