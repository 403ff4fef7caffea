// The Telecom Signaling receive with a loaded unicast master table: any datagram from a master
// of the table (or from elsewhere), in Listening, Calibrating or Slave of that master, followed
// by ticks of the lease work. The first byte selects the set-up; bit 3 writes our own identity
// into the targetPortIdentity, so captured grants addressed to another node reach the TLV walk.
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
#include "ptp/ptp_telecom.h"

namespace {
sockaddr_storage Addr(const char* text, uint16_t port) {
  sockaddr_storage a{};
  auto& s = reinterpret_cast<sockaddr_in&>(a);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, text, &s.sin_addr);
  return a;
}

void Prepare(uint8_t selector) {
  static bool once = [] {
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
  parms.ptpProfile = kProfileTelecom2008;
  parms.ptpDelayTransport = 1;
  parms.ptpSecurityEnabled = false;
  parms.ptpTelecomLeaseSecs = 30;
  parms.telecomMasters = {"10.231.0.1,4", "10.231.0.3", "[fd00::1]:4"};
  PtpEngineInit();
  PtpEngineState& e = Ptp();
  e.running = true;
  e.portState = (selector & 3) == 1 ? kPortCalibrating : (selector & 3) == 2 ? kPortSlave : kPortListening;
  TelecomLoad(parms.telecomMasters);
  TelecomTick();  // subscribe-all: requests outstanding
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;  // the listeners never hand over an empty datagram
  uint8_t selector = data[0];
  Prepare(selector);
  std::vector<uint8_t> msg(data + 1, data + size);
  if ((selector & 8) && msg.size() >= 44) {
    uint64_t id = Ptp().ownClockId.load();
    memcpy(msg.data() + 34, &id, 8);  // memory order is the wire order of the identity
    msg[42] = 0;
    msg[43] = uint8_t(Ptp().ownPort.load());
  }
  if (selector & 16) {
    // The master is our parent: the renewals ask for Sync and Delay_Resp too.
    PtpEngineState& e = Ptp();
    std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
    if (msg.size() >= 30) {
      memcpy(e.parentPortIdentity.clockIdentity, msg.data() + 20, 8);
      e.parentPortIdentity.portNumber = uint16_t(msg[28] << 8 | msg[29]);
      e.parentClockId = e.parentPortIdentity.ClockId();
      e.parentPort = e.parentPortIdentity.portNumber;
    }
  }
  bool multicast = selector & 64;
  sockaddr_storage dst = Addr(multicast ? "224.0.1.129" : "10.231.0.2", 320);
  sockaddr_storage src = Addr((selector & 128) ? "10.231.0.9" : (selector & 32) ? "10.231.0.3" : "10.231.0.1", 320);
  for (int i = 0; i < 2; ++i)
    PTP_OnDatagram(msg.data(), msg.size(), 1700000000LL * 1000000000LL + i * 1000000, multicast, 2, dst, src,
                   false);
  for (int i = 0; i < 3; ++i) PtpEngineTick();
  return 0;
}
