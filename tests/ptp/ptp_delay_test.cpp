// Sync/Follow_Up arithmetic, the E2E and P2P delay mechanisms, the median filter and cap, the
// interval tables, the tick's automatic selection, our own Management messages and shutdown.
#include <gtest/gtest.h>

#include <cstring>

#include "net/sockets.h"
#include "ptp/ptp_fixture.h"

namespace ptptest {
namespace {

constexpr int64_t kTheta = 500;   // local clock ahead of the master (ns)
constexpr int64_t kDelay = 3000;  // one-way path delay (ns)

// SyncRecord builds a Sync or Follow_Up with log interval -2, an optional two-step flag and a
// correction given in nanoseconds. The correction is scaled by 65536 because correctionField holds
// nanoseconds in units of 2^-16.
PtpRxMessage SyncRecord(const PtpPortIdentity& from, uint16_t seq, bool twoStep, int64_t origin,
                        int64_t rx, int64_t correction, uint8_t type = kMsgSync) {
  // The record is static: each call overwrites it and returns it by value, so earlier results held
  // by the caller are separate copies.
  static PtpRxMessage rec;
  PtpHeader h = Header(type, from, seq, -2);
  if (twoStep) h.flags0 = 0x02;
  h.correctionField = correction * 65536;
  std::vector<uint8_t> b = Timed(h, origin);
  PtpFillRecord(rec, b.data(), b.size(), rx, type == kMsgSync, true);
  return rec;
}

// Take one-step with c1 = 1200. Then t2 = kBase + 1200 + 3000 + 500, and the result must give A =
// 500 (the offset), B = t1 + 3000 + 1200 and R = t2 - 1500. In the two-step cases the Sync's own
// origin is t1 - 99 and the Follow_Up's precise origin t1 must replace it, with the corrections of
// both messages summed.
TEST_F(PtpTest, SyncArithmeticOneAndTwoStep) {
  Calibrate();
  Ptp().meanPathDelay = kDelay;
  struct Case { bool twoStep; int64_t c1, c2; };
  const Case cases[] = {{false, 0, 0}, {false, 1200, 0}, {true, 0, 0}, {true, 700, 300}};
  uint16_t seq = 10;
  for (const Case& c : cases) {
    const int64_t t1 = kBase;                                    // master's origin
    const int64_t t2 = t1 + c.c1 + c.c2 + kDelay + kTheta;       // our receive time
    PtpRxMessage s = SyncRecord(master, seq, c.twoStep, c.twoStep ? t1 - 99 : t1, t2, c.c1);
    PtpSyncResult r = On_Sync(s, "m");
    if (c.twoStep) {
      // The Follow_Up arrives 100 µs later, but t2 stays the Sync's receive time.
      PtpRxMessage f = SyncRecord(master, seq, false, t1, t2 + 100000, c.c2, kMsgFollowUp);
      r = On_SyncFollowup(f, "m");
    }
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(r.A, kTheta) << c.twoStep << c.c1;                  // offset, local minus master
    EXPECT_EQ(r.B, t1 + kDelay + c.c1 + c.c2) << c.twoStep;      // master's time at arrival
    EXPECT_EQ(r.R, t2 - kDelay / 2);
    EXPECT_EQ(r.t2, t2);
    ++seq;
  }
  // A Follow_Up for another Sync is refused.
  PtpRxMessage f = SyncRecord(master, 999, false, kBase, kBase, 0, kMsgFollowUp);
  EXPECT_FALSE(On_SyncFollowup(f, "m").accepted);
  // 65535 -> 0 is monotonic.
  PtpRxMessage a = SyncRecord(master, 65535, false, kBase, kBase, 0);
  On_Sync(a, "m");
  log.Clear();
  PtpRxMessage b = SyncRecord(master, 0, false, kBase, kBase, 0);
  On_Sync(b, "m");
  EXPECT_EQ(log.Text().find("non-monotonic"), std::string::npos);
}

// The fixture keeps its own port identity (kOwnId, port 1) so that responses can name it as the
// requesting port, and it starts every test calibrated.
struct E2E : PtpTest {
  PtpPortIdentity self;
  void SetUp() override {
    PtpTest::SetUp();
    self.SetClockId(kOwnId);
    self.portNumber = 1;
    Calibrate();
  }
  // Sends our Delay_Req (stamped t3) and answers it with t4 on the master's clock.
  uint8_t Exchange(int64_t t3, int64_t t4, int64_t c3, int64_t* mpd, bool zero = false) {
    nextTxStamp = t3;
    sent.clear();
    EXPECT_TRUE(SendDelayRequest(kProfileE2E, 3));
    // Sent a second ago: the monotonic bound stays far above the path delay.
    Ptp().e2e.mono = MonotonicNs() - 1000000000LL;
    PtpHeader req = sent.back().Header();
    EXPECT_EQ(req.messageType, kMsgDelayReq);
    PtpHeader h = Header(kMsgDelayResp, master, req.sequenceId, -2);
    h.correctionField = c3 * 65536;
    uint8_t code = Deliver(Response(h, zero ? 0 : t4, self), t3 + 100000, false);
    *mpd = Ptp().meanPathDelay.load();
    return code;
  }
};

// Take c1 = 400 and c3 = 600. The master-to-us leg is t2 - t1 - c1 = 3000 + 500 = 3500, and the
// us-to-master leg is t4 - t3 - c3 = 3000 - 500 = 2500. Their mean is 3000, because the 500 ns
// offset cancels.
TEST_F(E2E, PathDelayOneAndTwoStepWithCorrections) {
  struct Case { bool twoStep; int64_t c1, c2, c3; };
  const Case cases[] = {{false, 0, 0, 0}, {false, 400, 0, 600}, {true, 0, 0, 0}, {true, 200, 300, 500}};
  for (const Case& c : cases) {
    ResetMeanPathDelayFilter();
    const int64_t t1 = kBase;
    const int64_t t2 = t1 + c.c1 + c.c2 + kDelay + kTheta;
    PtpHeader s = Header(kMsgSync, master, syncSeq, -2);
    if (c.twoStep) s.flags0 = 0x02;
    s.correctionField = c.c1 * 65536;
    Deliver(Timed(s, t1), t2, true);
    if (c.twoStep) {
      PtpHeader f = Header(kMsgFollowUp, master, syncSeq, -2);
      f.correctionField = c.c2 * 65536;
      Deliver(Timed(f, t1), t2 + 1000, false);
    }
    ++syncSeq;
    const int64_t t3 = t2 + 50000000;                 // our send (local clock)
    const int64_t t4 = t3 - kTheta + kDelay + c.c3;   // master's receive
    int64_t mpd = 0;
    EXPECT_EQ(Exchange(t3, t4, c.c3, &mpd), 0);
    EXPECT_EQ(mpd, kDelay) << c.twoStep << c.c1 << c.c3;
  }
}

// The delay is preset to 1234. Each refused response below logs its own reason and leaves that
// value untouched.
TEST_F(E2E, RejectedResponsesLeaveTheDelay) {
  Ptp().meanPathDelay = 1234;
  int64_t mpd = 0;
  // Zero receiveTimestamp.
  PtpHeader s = Header(kMsgSync, master, syncSeq++, -2);
  Deliver(Timed(s, kBase), kBase + 4000, true);
  Exchange(kBase + 10000, kBase + 12000, 0, &mpd, true);
  EXPECT_EQ(mpd, 1234);
  EXPECT_NE(log.Text().find("receiveTimestamp field is zero"), std::string::npos);
  // Between a two-step Sync and its Follow_Up.
  PtpHeader s2 = Header(kMsgSync, master, syncSeq++, -2);
  s2.flags0 = 0x02;
  Deliver(Timed(s2, kBase), kBase + 4000, true);
  Exchange(kBase + 10000, kBase + 12000, 0, &mpd);
  EXPECT_EQ(mpd, 1234);
  EXPECT_NE(log.Text().find("reply received between Sync and its Followup"), std::string::npos);
  // Too late: the request went out 2.5 s ago.
  nextTxStamp = kBase;
  sent.clear();
  SendDelayRequest(kProfileE2E, 3);
  Ptp().e2e.mono = MonotonicNs() - 2500000000LL;
  PtpHeader h = Header(kMsgDelayResp, master, sent.back().Header().sequenceId, -2);
  Deliver(Response(h, kBase, self), kBase, false);
  EXPECT_NE(log.Text().find("reply received too late after request was sent"), std::string::npos);
  // Early: "sent" in the future.
  SendDelayRequest(kProfileE2E, 3);
  Ptp().e2e.mono = MonotonicNs() + 2000000000LL;
  h.sequenceId = sent.back().Header().sequenceId;
  Deliver(Response(h, kBase, self), kBase, false);
  EXPECT_NE(log.Text().find("reply received before request was sent"), std::string::npos);
  // No request outstanding / wrong sequence.
  Ptp().e2e.stamp = 0;
  Deliver(Response(h, kBase, self), kBase, false);
  EXPECT_NE(log.Text().find("unexpected; no request outstanding"), std::string::npos);
  h.sequenceId = uint16_t(h.sequenceId + 5);
  Deliver(Response(h, kBase, self), kBase, false);
  EXPECT_NE(log.Text().find("does not match last E2E delay request"), std::string::npos);
  EXPECT_EQ(Ptp().meanPathDelay.load(), 1234);
}

TEST_F(E2E, LocalBoundReplacesAnImpossibleDelay) {
  // One-step Sync, then a response whose timestamps claim 10 s of delay: the monotonic bound
  // (a few microseconds here) wins; a negative D is replaced as well.
  PtpHeader s = Header(kMsgSync, master, syncSeq++, -2);
  Deliver(Timed(s, kBase), kBase, true);
  int64_t mpd = 0;
  ResetMeanPathDelayFilter();
  // A claimed delay of seconds is replaced, and the checks require only a positive result below 1
  // s.
  Exchange(kBase, kBase + 20000000000LL, 0, &mpd);
  EXPECT_GT(mpd, 0);
  EXPECT_LT(mpd, 1000000000LL);
  ResetMeanPathDelayFilter();
  Exchange(kBase, kBase - 20000000000LL, 0, &mpd);
  EXPECT_GT(mpd, 0);
}

TEST_F(E2E, ResponseBeforeTheTransmitStampIsStored) {
  // The listener handles the response while the sender still holds the provisional stamp; the
  // sender completes the measurement with the kernel's stamp.
  PtpHeader s = Header(kMsgSync, master, syncSeq++, -2);
  Deliver(Timed(s, kBase), kBase + kDelay + kTheta, true);
  ResetMeanPathDelayFilter();
  const int64_t t3 = kBase + 50000000;
  // The send function delivers the Delay_Resp from inside the send itself, before returning the
  // transmit stamp t3 through tx. The 44 bytes checked are the Delay_Req length. With t2 = kBase +
  // 3500 and t4 = t3 + 2500, the delay still works out to 3000.
  PtpSetSendFunction([&](const sockaddr_storage&, int, const uint8_t* data, size_t length, int64_t* tx) {
    PtpHeader req;
    DecodeHeader(data, &req);
    EXPECT_EQ(length, 44u);
    PtpHeader h = Header(kMsgDelayResp, master, req.sequenceId, -2);
    Ptp().e2e.mono = MonotonicNs() - 1000000000LL;
    Deliver(Response(h, t3 - kTheta + kDelay, self), t3 + 10000, false);
    *tx = t3;
    return 0;
  });
  EXPECT_TRUE(SendDelayRequest(kProfileE2E, 3));
  EXPECT_EQ(Ptp().meanPathDelay.load(), kDelay);
}

// Here t1 is our send, t2 = t1 + 2500 the peer's receive and t3 = t2 + 5000 its send. Our receive
// is t4 = t3 + 3500 + c4 + c5, so t4 - t1 = 11000 + c4 + c5. Subtracting the 5000 turnaround and
// the corrections leaves 6000, and the one-way delay is 3000.
TEST_F(PtpTest, PeerDelayOneAndTwoStep) {
  PtpPortIdentity self;
  self.SetClockId(kOwnId);
  self.portNumber = 1;
  Calibrate();
  Ptp().profile = kProfileP2P;
  struct Case { bool twoStep; int64_t c4, c5; };
  // Case two sets c4 to 10000, so the one-step correction becomes turnaround + c4 = 15000.
  const Case cases[] = {{false, 0, 0}, {false, 2 * 5000, 0}, {true, 0, 0}, {true, 100, 200}};
  for (const Case& c : cases) {
    ResetMeanPathDelayFilter();
    const int64_t t1 = kBase;                 // our send (local)
    const int64_t t2 = t1 - kTheta + kDelay;  // peer's receive (master clock)
    const int64_t turnaround = 5000;
    const int64_t t3 = t2 + turnaround;       // peer's send
    const int64_t t4 = t3 + kTheta + kDelay + c.c4 + c.c5;  // our receive
    nextTxStamp = t1;
    sent.clear();
    ASSERT_TRUE(SendDelayRequest(kProfileP2P, 3));
    Ptp().p2p.mono = MonotonicNs() - 1000000000LL;
    PtpHeader req = sent.back().Header();
    EXPECT_EQ(req.messageType, kMsgPdelayReq);
    // The Pdelay_Req is 54 bytes and goes to the peer-delay multicast address 224.0.0.107.
    EXPECT_EQ(sent.back().bytes.size(), 54u);
    char text[64];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(sent.back().to).sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "224.0.0.107");
    PtpHeader r = Header(kMsgPdelayResp, master, req.sequenceId, 0x7F);
    if (c.twoStep) r.flags0 = 0x02;
    // One-step: the correction carries the turnaround.
    r.correctionField = (c.twoStep ? c.c4 : turnaround + c.c4) * 65536;
    // A one-step response carries no receive timestamp (0); the turnaround reaches the engine only
    // through the correction.
    EXPECT_EQ(Deliver(Response(r, c.twoStep ? t2 : 0, self), t4, true), 0);
    if (c.twoStep) {
      PtpHeader f = Header(kMsgPdelayRespFollowUp, master, req.sequenceId, 0x7F);
      f.correctionField = c.c5 * 65536;
      EXPECT_EQ(Deliver(Response(f, t3, self), t4 + 1000, false), 0);
    }
    EXPECT_EQ(Ptp().meanPathDelay.load(), kDelay) << c.twoStep << c.c4;
  }
}

// The filter returns the median of up to three samples, and with two samples their mean: 100 →
// 100, then 300 → 200, 200 → 200, and 1000 → median(300, 200, 1000) = 300. -5 is stored as 0,
// giving median(200, 1000, 0) = 200.
TEST_F(PtpTest, MedianOfThreeAndCap) {
  ResetMeanPathDelayFilter();
  EXPECT_EQ(CalcMeanPathDelay(100), 100);
  EXPECT_EQ(CalcMeanPathDelay(300), 200);
  EXPECT_EQ(CalcMeanPathDelay(200), 200);
  EXPECT_EQ(CalcMeanPathDelay(1000), 300);
  EXPECT_EQ(CalcMeanPathDelay(-5), 200);  // a negative delay counts as 0: median of 1000, 0, 200
  ResetMeanPathDelayFilter();
  // The cap is in microseconds: 1500 µs = 1,500,000 ns, so an input of 2,000,000 ns is cut to
  // 1,500,000.
  parms.ptpMeanPathDelayCap = 1500;
  EXPECT_EQ(CalcMeanPathDelay(2000000), 1500000);
  EXPECT_NE(log.Text().find("Capped meanPathDelay to 1500 microseconds"), std::string::npos);
  parms.ptpMeanPathDelayCap = 0;
  // With the cap at 0 no capping applies. The result 2,250,000 is the mean of the stored capped
  // 1,500,000 and 3,000,000, so the filter kept the capped value.
  EXPECT_EQ(CalcMeanPathDelay(3000000), 2250000);
  // The cap is left at 1500 when the test ends.
  parms.ptpMeanPathDelayCap = 1500;
}

TEST(PtpIntervals, TimeoutTables) {
  struct A { int8_t n; uint8_t m; int32_t s; };
  // Announce timeout = multiplier × 2^n seconds with sub-second intervals taken as 1 s. So log 1
  // gives 6 s with multiplier 3 and 4 s with multiplier 2, but log 4 with multiplier 3 yields 16,
  // not 48. The out-of-range logs 127 and -128 give 3.
  const A announce[] = {{1, 3, 6}, {4, 3, 16}, {0, 3, 3}, {-3, 3, 3}, {127, 3, 3}, {-128, 3, 3}, {1, 2, 4}};
  for (const A& a : announce) EXPECT_EQ(AnnounceTimeoutSeconds(a.n, a.m), a.s) << int(a.n);
  struct S { int8_t n; int32_t s; };
  // Sync timeouts: log -3 and 0 give 3 s, log 2 gives 9, log 6 and 12 both give 128, and
  // out-of-range logs give 3.
  const S sync[] = {{-3, 3}, {0, 3}, {2, 9}, {6, 128}, {12, 128}, {127, 3}, {-128, 3}};
  for (const S& s : sync) EXPECT_EQ(SyncTimeoutSeconds(s.n), s.s) << int(s.n);
  // The delay-interval table is checked with no PortDS answer on record.
  Ptp().portDSStatus = kPortDSNa;
  // Delay intervals are 2^n seconds and never below 1 s: log 2 gives 4 and log 5 gives 16.
  // Out-of-range logs give 1.
  const S delay[] = {{-2, 1}, {0, 1}, {2, 4}, {5, 16}, {127, 1}, {-128, 1}};
  for (const S& d : delay) EXPECT_EQ(DelayReqIntervalSeconds(d.n), d.s) << int(d.n);
}

TEST_F(PtpTest, DelayRespIntervalFallsBackToSyncInterval) {
  Calibrate();
  Ptp().syncLog = 2;
  // With the response's interval unspecified (0x7F), the delay interval follows the sync log 2,
  // which is 4 s. A log of -3 is raised to 1 s and logged as automatic.
  CalcDelayReqInterval(0x7F, kProfileE2E, "m", 3);
  EXPECT_EQ(Ptp().delayInterval.load(), 4);
  CalcDelayReqInterval(-3, kProfileE2E, "m", 3);
  EXPECT_EQ(Ptp().delayInterval.load(), 1);
  EXPECT_NE(log.Text().find("PTP E2E Multicast delay request interval for m set to 1 second (auto)"),
            std::string::npos);
}

TEST_F(PtpTest, AutomaticProfileAndTransportSelection) {
  parms.ptpProfile = kProfileAny;
  parms.ptpDelayTransport = 0;
  parms.ptpPortDSEnabled = false;
  parms.ptpDuplicateCheck = false;
  PtpEngineInit();
  PTPStartup();
  Calibrate();
  std::vector<uint8_t> types, unicast;
  // Each tick forces the delay-request countdown to 0 and disables the other two. Twelve ticks
  // produce only six messages: three unicast Delay_Req (type 1), then three multicast Pdelay_Req
  // (type 2). No answer ever settles a mechanism, so the profile still reads "N/A".
  for (int i = 0; i < 12; ++i) {
    sent.clear();
    Ptp().countdown[kCdDelayReq] = 0;
    Ptp().countdown[kCdAnnounce] = -1;
    Ptp().countdown[kCdStateAnnouncement] = -1;
    PtpEngineTick();
    for (const Sent& s : sent) {
      types.push_back(s.Header().messageType);
      unicast.push_back(s.Header().Unicast());
    }
  }
  const std::vector<uint8_t> expectTypes = {1, 1, 1, 2, 2, 2};
  const std::vector<uint8_t> expectUnicast = {1, 1, 1, 0, 0, 0};
  EXPECT_EQ(types, expectTypes);
  EXPECT_EQ(unicast, expectUnicast);
  EXPECT_STREQ(PtpProfileShortName(Ptp().profile.load()), "N/A");
  // A new parent restarts the selection.
  PtpPortIdentity other = Identity(0x05, 1);
  sockaddr_storage addr = Addr("10.231.0.7");
  Ptp().portState = kPortListening;
  // Two Announces from a new sender qualify a new parent, and the profile returns to kProfileAny
  // so that the selection can start over.
  for (int i = 0; i < 2; ++i)
    Deliver(Announce(Header(kMsgAnnounce, other, uint16_t(i + 1), 1), AnnounceBody(5)),
            t0 + 3000000000LL + i, false, &addr);
  EXPECT_EQ(Ptp().profile.load(), kProfileAny);
  // A Delay_Resp that answers settles E2E and the transport it came by.
  PTPShutdown(false);
  parms.ptpProfile = kProfileE2E;
  parms.ptpDelayTransport = 3;
  parms.ptpPortDSEnabled = true;
  parms.ptpDuplicateCheck = true;
}

TEST_F(PtpTest, DelayResponseSettlesMechanismAndTransport) {
  parms.ptpProfile = kProfileAny;
  parms.ptpDelayTransport = 0;
  PtpEngineInit();
  Ptp().running = true;
  Ptp().portState = kPortListening;
  Calibrate();
  PtpPortIdentity self;
  self.SetClockId(kOwnId);
  self.portNumber = 1;
  PtpHeader s = Header(kMsgSync, master, syncSeq++, -2);
  Deliver(Timed(s, kBase), kBase, true);
  nextTxStamp = kBase;
  // With transport 1 the request goes out unicast to port 319, the PTP event port.
  ASSERT_TRUE(SendDelayRequest(kProfileE2E, 1));
  EXPECT_TRUE(sent.back().Header().Unicast());
  EXPECT_EQ(AddressPort(sent.back().to), 319);
  PtpHeader h = Header(kMsgDelayResp, master, sent.back().Header().sequenceId, -2);
  // The response arrives with the last Deliver flag set. That is enough to fix the profile at E2E
  // and the transport at 3, logged as Multicast.
  Deliver(Response(h, kBase + 1000, self), kBase + 2000, false, nullptr, true);
  EXPECT_NE(log.Text().find("PTP delay type is E2E, transport is Multicast"), std::string::npos);
  EXPECT_EQ(Ptp().profile.load(), kProfileE2E);
  EXPECT_EQ(Ptp().transport.load(), 3);
  parms.ptpProfile = kProfileE2E;
  parms.ptpDelayTransport = 3;
}

TEST_F(PtpTest, ManagementHeaderRule) {
  struct Case { uint16_t sdo; uint8_t domain; uint8_t minor, major, minorSdo, control; };
  // With sdoId 4095, domains 0–127 and 255 give version fields 0/0 and controlField 4, while
  // 128–239 give 1/1 and control 0. sdoId 0x100 gives major 1, sdoId 0 at domain 5 gives minor 1
  // and major 0, and 0x3A5 splits into major 3 and minorSdoId 0xA5.
  const Case cases[] = {
      {4095, 0, 0, 0, 0, 4},    {4095, 127, 0, 0, 0, 4},  {4095, 128, 1, 1, 0, 0},
      {4095, 239, 1, 1, 0, 0},  {4095, 255, 0, 0, 0, 4},  {0x100, 130, 1, 1, 0, 0},
      {0, 5, 1, 0, 0, 0},       {0x3A5, 200, 1, 3, 0xA5, 0},
  };
  PtpPortIdentity own, target = Identity(0x00, 1);
  own.SetClockId(kOwnId);
  for (const Case& c : cases) {
    Ptp().sdoId = c.sdo;
    uint8_t b[64];
    EXPECT_EQ(BuildManagementGet(b, c.domain, false, own, target, 7, 0x2004), 54u);
    PtpHeader h;
    DecodeHeader(b, &h);
    EXPECT_EQ(h.minorVersionPTP, c.minor) << c.sdo << "/" << int(c.domain);
    EXPECT_EQ(h.majorSdoId, c.major) << c.sdo << "/" << int(c.domain);
    EXPECT_EQ(h.minorSdoId, c.minorSdo);
    EXPECT_EQ(h.controlField, c.control);
    EXPECT_EQ(h.messageLength, 54);
    EXPECT_EQ(h.logMessageInterval, 0x7F);
    // Our own receive rules accept what we send.
    static PtpRxMessage rec;
    PtpFillRecord(rec, b, 54, kBase, false, true);
    // The header built for each case passes our own ValidateHeader for the same sdoId.
    EXPECT_EQ(ValidateHeader(rec, 255, c.sdo), 0) << c.sdo << "/" << int(c.domain);
    EXPECT_EQ(b[44], 8);
    // Bytes 48–53 hold TLV type 1, a length of 2, and the management id 0x2004 that was passed in.
    EXPECT_EQ(b[48] << 8 | b[49], 1);
    EXPECT_EQ(b[50] << 8 | b[51], 2);
    EXPECT_EQ(b[52] << 8 | b[53], 0x2004);
  }
  Ptp().sdoId = 4095;
}

// Listening with reason 1 gives an 88-byte message, with 88 in the length field, a TLV of 34 bytes
// with id 0x2002, and the state at byte 64. Slave with reason 8 gives a 60-byte message, a TLV of
// 6 bytes with id 0x2011, utcOffset 37 at bytes 54–55, and bit 4 set at byte 56.
TEST_F(PtpTest, StateAnnouncementLayout) {
  uint8_t b[96];
  EXPECT_EQ(BuildStateAnnouncement(b, kPortListening, 1), 88u);
  EXPECT_EQ(b[2] << 8 | b[3], 88);
  EXPECT_EQ(b[46], 2);
  EXPECT_EQ(b[47], 1);
  EXPECT_EQ(b[50] << 8 | b[51], 34);
  EXPECT_EQ(b[52] << 8 | b[53], 0x2002);
  EXPECT_EQ(b[64], kPortListening);
  const uint8_t managers[10] = {0x4A, 0x7D, 0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(memcmp(b + 34, managers, 10), 0);
  Ptp().utcOffset = 37;
  EXPECT_EQ(BuildStateAnnouncement(b, kPortSlave, 8), 60u);
  EXPECT_EQ(b[50] << 8 | b[51], 6);
  EXPECT_EQ(b[52] << 8 | b[53], 0x2011);
  EXPECT_EQ(b[54] << 8 | b[55], 37);
  EXPECT_EQ(b[56] & 4, 4);
}

// The parent's PORT_DATA_SET: the query goes to the parent, the reply sets the Announce
// multiplier, the delay mechanism and the delay-request interval; a short, out-of-bounds or
// unanswered one leaves them as they were.
TEST_F(PtpTest, PortDataSetQueryReplyAndTimeout) {
  PtpEngineState& e = Ptp();
  // reply builds a management RESPONSE carrying a 28-byte PORT_DATA_SET. The caller picks the
  // sequence, the Announce multiplier and the TLV lengthField; the header length stays 54 + 28.
  auto reply = [&](uint16_t seq, uint8_t multiplier, uint16_t lengthField) {
    PtpPortDataSet ds;
    ds.portIdentity = master;
    ds.portState = 6;
    ds.logMinDelayReqInterval = 0;
    ds.logAnnounceInterval = 1;
    ds.announceReceiptTimeout = multiplier;
    ds.logSyncInterval = -2;
    ds.delayMechanism = 2;
    ds.logMinPdelayReqInterval = 1;
    ds.versionNumber = 2;
    uint8_t data[32];
    EncodePortDataSet(ds, data);
    PtpHeader h = Header(kMsgManagement, master, seq);
    h.messageLength = 54 + 28;
    std::vector<uint8_t> b(h.messageLength, 0);
    EncodeHeader(h, b.data());
    PtpManagementBody m;
    m.targetPortIdentity = e.portIdentity;
    m.actionField = 2;  // RESPONSE
    m.tlvType = 1;
    m.managementId = 0x2004;
    m.data = data;
    m.dataLength = 28;
    m.lengthField = lengthField;
    EncodeManagementBody(m, b.data());
    return b;
  };
  const struct {
    const char* what;
    uint8_t multiplier;
    uint16_t lengthField;
    bool wrongSequence;
    uint8_t status;
    const char* line;
  } cases[] = {
      {"lengthField 27", 4, 27, false, kPortDSWrongSize, "rejected: Wrong packet size"},
      {"multiplier 11", 11, 28, false, kPortDSOutOfBounds, "rejected: Out of bounds"},
      {"another query's reply", 4, 28, true, kPortDSWaiting, nullptr},
      {"whole data set", 4, 28, false, kPortDSSuccess, "changed announce multiplier from 3 to 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ForeignMasterClear();
    e.portState = kPortListening;
    e.announceMultiplier = 3;
    e.profile = kProfileE2E;
    MakeSlave();
    sent.clear();
    log.Clear();
    ASSERT_TRUE(SendPortDSQuery());
    ASSERT_EQ(sent.size(), 1u);
    PtpHeader q = sent[0].Header();
    EXPECT_EQ(q.messageType, kMsgManagement);
    EXPECT_EQ(sent[0].bytes[52] << 8 | sent[0].bytes[53], 0x2004);
    EXPECT_EQ(e.portDSStatus.load(), kPortDSWaiting);
    uint16_t seq = c.wrongSequence ? uint16_t(q.sequenceId + 1) : q.sequenceId;
    Deliver(reply(seq, c.multiplier, c.lengthField), NowNs(), false);
    EXPECT_EQ(e.portDSStatus.load(), c.status);
    if (c.line) {
      EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    }
    if (c.status == kPortDSSuccess) {
      EXPECT_NE(log.Text().find("PTP Management \"PortDS Response\" from"), std::string::npos);
      EXPECT_NE(log.Text().find("(OK)"), std::string::npos);
      EXPECT_EQ(e.announceMultiplier.load(), 4);
      // Multiplier 4 with logAnnounceInterval 1 gives 4 × 2 s = 8. delayMechanism 2 selects P2P,
      // and delayLog 1 comes from logMinPdelayReqInterval rather than the 0 of
      // logMinDelayReqInterval.
      EXPECT_EQ(e.announceTimeout.load(), 8);
      EXPECT_EQ(e.profile.load(), kProfileP2P);
      EXPECT_EQ(e.delayLog.load(), 1);
    } else {
      EXPECT_EQ(e.announceMultiplier.load(), 3);
      EXPECT_EQ(e.profile.load(), kProfileE2E);
    }
  }
  // No answer: one more query two ticks later, then the engine gives up.
  ForeignMasterClear();
  e.portState = kPortListening;
  e.profile = kProfileE2E;
  MakeSlave();
  log.Clear();
  ASSERT_TRUE(SendPortDSQuery());
  // After the first unanswered query the retry is scheduled two ticks out and the status stays
  // waiting. After the second one the status is TimedOut and the countdown stops.
  CheckPortDataSetResponse();
  EXPECT_EQ(e.countdown[kCdPortDSQuery].load(), 2);
  EXPECT_EQ(e.portDSStatus.load(), kPortDSWaiting);
  ASSERT_TRUE(SendPortDSQuery());
  CheckPortDataSetResponse();
  EXPECT_EQ(e.portDSStatus.load(), kPortDSTimedOut);
  EXPECT_EQ(e.countdown[kCdPortDSQuery].load(), -1);
  EXPECT_NE(log.Text().find("PTP no response to PortDS query of"), std::string::npos);
}

TEST_F(PtpTest, StartupTickAndShutdownTwice) {
  Ptp().running = false;
  Ptp().portState = kPortDisabled;
  PTPStartup();
  EXPECT_TRUE(PtpIsRunning());
  EXPECT_EQ(Ptp().portState.load(), kPortListening);
  // Startup moves the port to Listening and sets the tick countdown to 4. The first tick sends the
  // two duplicate-check GETs and then the announcement with reason 1.
  EXPECT_EQ(parms.ptpTickCountdown.load(), 4);
  PtpEngineTick();
  // The duplicate query (two GETs) and the "service started" announcement.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].bytes[47], 1);
  EXPECT_TRUE(Ptp().duplicatePending.load());
  sent.clear();
  log.Clear();
  // The second shutdown does nothing. Only one Offline announcement (reason 7) goes out, and "PTP
  // engine shutdown" appears exactly once, since find and rfind return the same position.
  PTPShutdown(true);
  PTPShutdown(true);
  EXPECT_FALSE(PtpIsRunning());
  EXPECT_EQ(Ptp().portState.load(), kPortDisabled);
  EXPECT_EQ(parms.ptpTickCountdown.load(), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[47], 7);
  EXPECT_EQ(sent[0].bytes[64], kPortOffline);
  std::string text = log.Text();
  EXPECT_EQ(text.find("PTP engine shutdown"), text.rfind("PTP engine shutdown"));
  EXPECT_NE(text.find("PTP engine shutdown"), std::string::npos);
}

TEST_F(PtpTest, ReloadChangingOnlyTheDomainLogsNoProfileChange) {
  PTPStartup();
  log.Clear();
  parms.ptpDomainNumber = 24;
  // A reload that changes only the domain updates domainNumber and logs no profile or transport
  // change; changing the profile is what logs "E2E to P2P".
  PTPUpdate();
  EXPECT_EQ(Ptp().domainNumber.load(), 24);
  EXPECT_EQ(log.Text().find("PTP changed profile"), std::string::npos);
  EXPECT_EQ(log.Text().find("PTP changed transport"), std::string::npos);
  parms.ptpProfile = kProfileP2P;
  PTPUpdate();
  EXPECT_NE(log.Text().find("PTP changed profile from E2E to P2P"), std::string::npos);
  parms.ptpProfile = kProfileE2E;
  parms.ptpDomainNumber = 0;
  PTPShutdown(false);
}

}  // namespace
}  // namespace ptptest
