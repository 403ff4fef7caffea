// Fixture of the PTP engine tests: a freshly initialised engine with a captured send function,
// a log to read, and builders for the messages a master sends.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "ptp/ptp_engine.h"
#include "timecheck/log_capture.h"

namespace ptptest {

constexpr uint64_t kOwnId = 0x0807060504FEFF01ULL;  // bytes 01 ff fe 04 05 06 07 08 in memory
// A fixed receive and origin time in nanoseconds: 1.7e9 seconds times 1e9 gives 1.7e18 ns, which
// fits within int64 (about 9.22e18).
constexpr int64_t kBase = 1700000000LL * 1000000000LL;

// Builds a port identity whose eight clock-identity bytes differ only in the first byte, so tests
// tell nodes apart by that byte. For example, Identity(0x00, 1) is the fixture's master and
// Identity(0x77, 3) is the management tests' manager.
inline PtpPortIdentity Identity(uint8_t first, uint16_t port) {
  PtpPortIdentity id;
  const uint8_t bytes[8] = {first, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  memcpy(id.clockIdentity, bytes, 8);
  id.portNumber = port;
  return id;
}

// Fills an IPv4 sockaddr_in inside zeroed storage, with the port in network byte order. The
// default of 320 is the port Deliver uses for general messages; event messages use 319.
inline sockaddr_storage Addr(const char* text, uint16_t port = 320) {
  sockaddr_storage a{};
  auto& s = reinterpret_cast<sockaddr_in&>(a);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, text, &s.sin_addr);
  return a;
}

// One datagram captured by the fake send function installed in SetUp: its destination, its
// interface index and its own copy of the bytes.
struct Sent {
  sockaddr_storage to{};
  int ifIndex = 0;
  std::vector<uint8_t> bytes;
  // Decodes the header fields from the start of the captured bytes through DecodeHeader, so tests
  // can check sequenceId, flags or domain of what the engine sent.
  PtpHeader Header() const {
    PtpHeader h;
    DecodeHeader(bytes.data(), &h);
    return h;
  }
};

// Sets messageLength to the minimum length for the type, which matches the default buffer size
// Wire uses. Builders of longer messages, such as MonQuery's 48 bytes, overwrite it. Fields not
// set here keep PtpHeader's defaults.
inline PtpHeader Header(uint8_t type, const PtpPortIdentity& source, uint16_t seq, int8_t log = 0,
                        uint8_t domain = 0) {
  PtpHeader h;
  h.messageType = type;
  h.versionPTP = 2;
  h.messageLength = uint16_t(PtpMinimumLength(type));
  h.domainNumber = domain;
  h.sourcePortIdentity = source;
  h.sequenceId = seq;
  h.logMessageInterval = log;
  return h;
}

// Encodes the header into a scratch buffer of the maximum message size, then copies at most the 34
// header bytes into a buffer of length bytes, leaving the body zero. A length below 34 truncates
// the header: Wire(h, 10) keeps only the first 10 header bytes.
inline std::vector<uint8_t> Wire(const PtpHeader& h, size_t length = 0) {
  std::vector<uint8_t> b(length ? length : PtpMinimumLength(h.messageType), 0);
  std::vector<uint8_t> full(kPtpMaxMessage, 0);
  EncodeHeader(h, full.data());
  memcpy(b.data(), full.data(), b.size() < 34 ? b.size() : 34);
  return b;
}

// gmFirst picks the grandmaster identity through Identity(gmFirst, 0), so bodies with different
// gmFirst name different grandmasters. priority1 and clockClass are the values tests vary for the
// best-master comparison.
inline PtpAnnounceBody AnnounceBody(uint8_t priority1 = 128, uint8_t clockClass = 248,
                                    uint8_t gmFirst = 0x00) {
  PtpAnnounceBody a;
  a.grandmasterPriority1 = priority1;
  a.grandmasterPriority2 = 128;
  a.clockClass = clockClass;
  a.clockAccuracy = 0xFE;
  a.offsetScaledLogVariance = 0xFFFF;
  PtpPortIdentity gm = Identity(gmFirst, 0);
  memcpy(a.grandmasterIdentity, gm.clockIdentity, 8);
  a.timeSource = 0xA0;
  return a;
}

// Always 64 bytes, the length the accounting test expects in rxBytes. The header is encoded first
// and the body after it.
inline std::vector<uint8_t> Announce(const PtpHeader& h, const PtpAnnounceBody& a) {
  std::vector<uint8_t> b(64, 0);
  EncodeHeader(h, b.data());
  EncodeAnnounceBody(a, b.data());
  return b;
}

// 54 bytes for Pdelay_Req and 44 for every other type. The single timestamp body holds ns
// converted with a zero second argument to NsToPtpTimestamp.
inline std::vector<uint8_t> Timed(const PtpHeader& h, int64_t ns) {
  std::vector<uint8_t> b(h.messageType == kMsgPdelayReq ? 54 : 44, 0);
  EncodeHeader(h, b.data());
  EncodeTimestampBody(PtpTimestampBody{NsToPtpTimestamp(ns, 0)}, b.data());
  return b;
}

// 54 bytes: a timestamp and the requesting port identity. Tests pass their own identity or another
// node's to reach the 'for another node' rejection.
inline std::vector<uint8_t> Response(const PtpHeader& h, int64_t ns, const PtpPortIdentity& requester) {
  std::vector<uint8_t> b(54, 0);
  EncodeHeader(h, b.data());
  PtpResponseBody r;
  r.timestamp = NsToPtpTimestamp(ns, 0);
  r.requestingPortIdentity = requester;
  EncodeResponseBody(r, b.data());
  return b;
}

// Each test starts with an initialised engine in Listening, a simulated clock, and a send function
// that records instead of transmitting.
class PtpTest : public ::testing::Test {
 protected:
  // Captures log output from the spew level up, so tests can search it with Has and Text.
  LogCapture log{kLogSpew};
  std::vector<Sent> sent;
  int64_t nextTxStamp = 0;  // what the fake send reports as the transmit stamp
  PtpPortIdentity master = Identity(0x00, 1);
  sockaddr_storage masterAddr = Addr("10.231.0.1");
  // Post-incremented by SendAnnounce and incremented by SyncPair, so successive messages carry
  // fresh sequence ids starting at 1.
  uint16_t announceSeq = 1, syncSeq = 1;
  // Receive times near the engine's clock, so BMC runs without an Announce (which use "now")
  // see the same Announces as qualified.
  int64_t t0 = NowNs() - 10000000000LL;

  // Configuration in parms and state is fully written before PtpEngineInit, so no value carries
  // over from an earlier test. The send hook is installed after init.
  void SetUp() override {
    // The servo steers the clock object once the port is Slave: never the machine's clock.
    if (!TheClock().IsSimulated()) {
      // MakeClock reports a failure through error. The assertion that follows stops the test if
      // the simulated clock did not get installed.
      std::string error;
      InstallClock(MakeClock("sim:offset=0,freq=0", &error));
    }
    ASSERT_TRUE(TheClock().IsSimulated());
    parms.ptpDynamicDomain = false;
    parms.ptpDomainNumber = 0;
    parms.ptpSdoId = 4095;
    parms.ptpPortNumber = 1;
    parms.ptpProfile = kProfileE2E;
    parms.ptpDelayTransport = 3;
    parms.ptpSecurityEnabled = false;
    parms.utcOffsetOverrideSet = false;
    parms.utcOffsetOverride = 0;
    parms.ptpMeanPathDelayCap = 1500;
    parms.ptpPortDSEnabled = true;
    parms.ptpDuplicateCheck = true;
    parms.ptpNetSyncMonitor = true;
    parms.multicastMasters.clear();
    state.clockIdentity = kOwnId;
    state.utcOffset = 0;
    // Returns the engine seams to their defaults, so seams a previous test changed do not carry
    // over.
    ThePtpSeams() = PtpSeams{};
    PtpEngineInit();
    // Copies each outgoing datagram into sent and, when the caller asks for a transmit stamp,
    // reports nextTxStamp. It returns 0 for every send.
    PtpSetSendFunction([this](const sockaddr_storage& to, int ifIndex, const uint8_t* data,
                              size_t length, int64_t* tx) {
      sent.push_back(Sent{to, ifIndex, std::vector<uint8_t>(data, data + length)});
      if (tx) *tx = nextTxStamp;
      return 0;
    });
    // Set after init, so every test begins in Listening. Calibrate relies on this to reach
    // Calibrating after two Announces.
    Ptp().running = true;
    Ptp().portState = kPortListening;
  }
  // Removes the send hook before the fixture goes away, because the lambda captures this.
  void TearDown() override {
    PtpSetSendFunction(nullptr);
    Ptp().running = false;
  }

  uint8_t Deliver(const std::vector<uint8_t>& bytes, int64_t rxTime, bool event,
                  const sockaddr_storage* from = nullptr, bool multicast = true) {
    uint8_t code = 255;
    sockaddr_storage dst = Addr(multicast ? "224.0.1.129" : "10.231.0.2", event ? 319 : 320);
    PTP_OnDatagram(bytes.data(), bytes.size(), rxTime, multicast, 2, dst, from ? *from : masterAddr,
                   event, &code);
    return code;
  }

  // Uses logMessageInterval 1 by default and consumes the next announceSeq value, so repeated
  // calls form one Announce sequence from the master.
  uint8_t SendAnnounce(int64_t rxTime, const PtpAnnounceBody& a = AnnounceBody(), int8_t log = 1,
                       uint8_t flags1 = 0) {
    PtpHeader h = Header(kMsgAnnounce, master, announceSeq++, log);
    h.flags1 = flags1;
    return Deliver(Announce(h, a), rxTime, false);
  }

  // Two Announces of another master (logInterval 1) from `from`, `gap` ns apart from `first`.
  void TwoAnnouncesOf(const PtpPortIdentity& other, const sockaddr_storage& from,
                      const PtpAnnounceBody& body, int64_t first, int64_t gap, uint16_t seq = 1) {
    // Sends sequence ids seq and seq+1, received at first and first+gap.
    for (int i = 0; i < 2; ++i) {
      PtpHeader h = Header(kMsgAnnounce, other, uint16_t(seq + i), 1);
      Deliver(Announce(h, body), first + i * gap, false, &from);
    }
  }

  // Two Announces qualify the master: Listening -> Calibrating with it as parent.
  void Calibrate(int64_t t = 0) {
    // A zero argument selects t0, so time zero itself cannot be requested.
    if (t == 0) t = t0;
    SendAnnounce(t);
    // Sent two seconds after the first, which matches the 2^1-second interval the Announces
    // advertise.
    SendAnnounce(t + 2000000000LL);
    ASSERT_EQ(Ptp().portState.load(), kPortCalibrating);
  }

  // One two-step Sync with its Follow_Up: origin t1 (master time), received at t2.
  void SyncPair(int64_t t1, int64_t t2, int64_t c1 = 0, int64_t c2 = 0) {
    // A two-step Sync (flags0 0x02) whose own origin is t1-7 ns, while its Follow_Up carries t1
    // and arrives 1 ms after t2. Corrections are given in ns and scaled by 2^16: c1 = 5 becomes
    // 327680.
    PtpHeader s = Header(kMsgSync, master, syncSeq, -2);
    s.flags0 = 0x02;
    s.correctionField = c1 * 65536;
    Deliver(Timed(s, t1 - 7), t2, true);
    PtpHeader f = Header(kMsgFollowUp, master, syncSeq, -2);
    f.correctionField = c2 * 65536;
    Deliver(Timed(f, t1), t2 + 1000000, false);
    ++syncSeq;
  }

  // Two Announces reach Calibrating, one Sync/Follow_Up pair at +2.1 s follows, and a third
  // Announce at +4 s must leave the port in Slave. The master's announceCount is therefore 3. sent
  // is cleared so tests see only later traffic.
  void MakeSlave(int64_t t = 0) {
    if (t == 0) t = t0;
    Calibrate(t);
    SyncPair(t + 2100000000LL, t + 2100000000LL);
    SendAnnounce(t + 4000000000LL);
    ASSERT_EQ(Ptp().portState.load(), kPortSlave);
    sent.clear();
  }
};

}  // namespace ptptest
