// Whole PTP receive path: any datagram against the engine prepared in Listening, Calibrating or
// Slave (with a parent matching the seeds' master), E2E or P2P, on the event or general port,
// sent unicast or multicast. The first byte of the input selects the set-up.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "ptp/ptp_engine.h"
#include "ptp/servo.h"

namespace {
sockaddr_storage Addr(const char* text, uint16_t port) {
  sockaddr_storage a{};
  auto& s = reinterpret_cast<sockaddr_in&>(a);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, text, &s.sin_addr);
  return a;
}

// The seeds' master: clockIdentity 00 11 22 ff fe 33 44 55, port 1, at 10.231.0.1.
PtpPortIdentity Master() {
  PtpPortIdentity id;
  const uint8_t bytes[8] = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  memcpy(id.clockIdentity, bytes, 8);
  id.portNumber = 1;
  return id;
}

void Prepare(uint8_t selector) {
  static bool once = [] {
    // In Slave the servo steers the clock object: it must be the simulated clock, never the
    // machine's.
    std::string error;
    InstallClock(MakeClock("sim:offset=0,freq=0", &error));
    if (!TheClock().IsSimulated()) abort();
    parms.logLevel = 0;
    state.clockIdentity = 0x0807060504FEFF01ULL;
    PtpSetSendFunction([](const sockaddr_storage&, int, const uint8_t*, size_t, int64_t* tx) {
      if (tx) *tx = 1700000000LL * 1000000000LL;
      return 0;
    });
    return true;
  }();
  (void)once;
  // Each input starts from a fresh simulated clock and servo: a hostile master may have stepped
  // the clock decades away in an earlier input.
  std::string error;
  InstallClock(MakeClock("sim:offset=0,freq=0", &error));
  ptpservo::ResetFilter();
  parms.ptpProfile = (selector & 4) ? kProfileP2P : kProfileE2E;
  parms.ptpDynamicDomain = selector & 8;
  parms.ptpSecurityEnabled = false;
  PtpEngineInit();
  PtpEngineState& e = Ptp();
  e.running = true;
  uint8_t state = selector & 3;
  if (state == 0) {
    e.portState = kPortListening;
    return;
  }
  PtpHeader h;
  h.messageType = kMsgAnnounce;
  h.sourcePortIdentity = Master();
  h.logMessageInterval = 1;
  h.flags0 = (selector & 16) ? 0x02 : 0;
  PtpAnnounceBody a;
  a.grandmasterPriority1 = 128;
  a.clockClass = 248;
  {
    std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
    S1Update(h, a, Addr("10.231.0.1", 320), 2, true);
    e.portState = state == 1 ? kPortCalibrating : kPortSlave;
  }
  e.syncOneStep = !(selector & 16);
  e.meanPathDelay = 3000;
  // An outstanding request so the responses reach their arithmetic.
  SendDelayRequest((selector & 4) ? kProfileP2P : kProfileE2E, 3);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  Prepare(selector);
  bool event = selector & 32;
  bool multicast = selector & 64;
  sockaddr_storage dst = Addr(multicast ? "224.0.1.129" : "10.231.0.2", event ? 319 : 320);
  sockaddr_storage src = Addr((selector & 128) ? "10.231.0.9" : "10.231.0.1", event ? 319 : 320);
  // Twice: the second datagram sees the state the first one left.
  for (int i = 0; i < 2; ++i)
    PTP_OnDatagram(data + 1, size - 1, 1700000000LL * 1000000000LL + i * 1000000, multicast, 2, dst,
                   src, event);
  PtpEngineTick();
  return 0;
}
