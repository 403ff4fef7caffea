// Every message the engine builds decodes back to what was encoded, whatever the fields: the
// header, each body, the Management GET and the state announcements.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "ptp/ptp_engine.h"

namespace {
// Take copies at most sizeof(T) bytes and zero-fills whatever the input cannot supply, so an input
// that runs out yields zeros and every later check still runs; with 3 bytes left, Take<uint32_t>
// fills three bytes of v and leaves the fourth zero.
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

// Aborting makes libFuzzer record the current input as a crash.
void Check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  uint8_t buf[kPtpMaxMessage] = {};
  PtpHeader h;
  // These four fields are masked to 4 bits before encoding, so the decoded header can be required
  // to equal the original exactly.
  h.majorSdoId = r.Take<uint8_t>() & 15;
  h.messageType = r.Take<uint8_t>() & 15;
  h.minorVersionPTP = r.Take<uint8_t>() & 15;
  h.versionPTP = r.Take<uint8_t>() & 15;
  h.messageLength = r.Take<uint16_t>();
  h.domainNumber = r.Take<uint8_t>();
  h.minorSdoId = r.Take<uint8_t>();
  h.flags0 = r.Take<uint8_t>();
  h.flags1 = r.Take<uint8_t>();
  h.correctionField = r.Take<int64_t>();
  h.sourcePortIdentity.SetClockId(r.Take<uint64_t>());
  h.sourcePortIdentity.portNumber = r.Take<uint16_t>();
  h.sequenceId = r.Take<uint16_t>();
  h.controlField = r.Take<uint8_t>();
  h.logMessageInterval = r.Take<int8_t>();
  EncodeHeader(h, buf);
  PtpHeader hd;
  DecodeHeader(buf, &hd);
  Check(hd == h);

  PtpResponseBody resp;
  // PTP timestamps carry 48-bit seconds, so the upper 16 bits are cleared to keep the round trip
  // exact.
  resp.timestamp.seconds = r.Take<uint64_t>() & 0xFFFFFFFFFFFFULL;
  resp.timestamp.nanoseconds = r.Take<uint32_t>();
  resp.requestingPortIdentity.SetClockId(r.Take<uint64_t>());
  resp.requestingPortIdentity.portNumber = r.Take<uint16_t>();
  EncodeResponseBody(resp, buf);
  PtpResponseBody rd;
  DecodeResponseBody(buf, &rd);
  Check(rd == resp);
  // The timestamp body reuses the response's timestamp and takes no further input bytes.
  PtpTimestampBody tb{resp.timestamp};
  EncodeTimestampBody(tb, buf);
  PtpTimestampBody td;
  DecodeTimestampBody(buf, &td);
  Check(td == tb);

  PtpAnnounceBody a;
  a.originTimestamp = resp.timestamp;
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
  EncodeAnnounceBody(a, buf);
  PtpAnnounceBody ad;
  DecodeAnnounceBody(buf, &ad);
  Check(ad == a);

  // Our own Management messages pass our own header rules and decode to what was built.
  static bool once = [] {
    std::string error;
    InstallClock(MakeClock("sim:offset=0,freq=0", &error));
    if (!TheClock().IsSimulated()) abort();
    parms.logLevel = 0;
    state.clockIdentity = 0x0807060504FEFF01ULL;
    PtpEngineInit();
    return true;
  }();
  (void)once;
  // The domain is kept to 0..239 and the SDO id to 0..4095 before both are stored in the engine
  // state.
  uint8_t domain = r.Take<uint8_t>() % 240;
  uint16_t sdo = r.Take<uint16_t>() % 4096;
  Ptp().sdoId = sdo;
  Ptp().domainNumber = domain;
  uint16_t id = r.Take<uint16_t>();
  size_t n = BuildManagementGet(buf, domain, h.flags0 & 4, h.sourcePortIdentity,
                                resp.requestingPortIdentity, h.sequenceId, id);
  // The Management GET is always 54 bytes, whatever the identities, sequence and id.
  Check(n == 54);
  static PtpRxMessage rec;
  PtpFillRecord(rec, buf, n, 0, false, true);
  Check(rec.hdr.messageLength == 54 && rec.mgmt.managementId == id && rec.mgmt.tlvType == 1);
  Check(rec.mgmt.targetPortIdentity == resp.requestingPortIdentity);
  if (sdo == 4095) Check(ValidateHeader(rec, 255, sdo) == 0);
  // reason is read before the other argument because separate statements fix the order in which
  // input bytes are consumed.
  uint8_t reason = r.Take<uint8_t>() % 13;
  n = BuildStateAnnouncement(buf, r.Take<uint8_t>(), reason);
  PtpFillRecord(rec, buf, n, 0, false, true);
  Check(rec.hdr.messageLength == n && rec.mgmt.reserved == reason && rec.mgmt.actionField == 2);
  // The two lengths differ by 2: for n = 60, lengthField must be 6 and dataLength 4.
  Check(rec.mgmt.lengthField == n - 54 && rec.mgmt.dataLength == n - 56);
  return 0;
}
