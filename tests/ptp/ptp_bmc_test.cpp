// Foreign masters and the best master clock: qualification windows, both comparison orders,
// On_Announce by port state, the S1 TAI-UTC rules, ChangeState and the purge of a lost master.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ptp/ptp_fixture.h"
#include "ptp/servo.h"

namespace ptptest {
namespace {

// The window is the multiplier times the Announce interval, with a floor and a ceiling. Log 1 with
// multiplier 3 gives 3 × 2 s = 6000 ms, and log 4 gives 48000 ms. Intervals under 1 s count as 1
// s, so log -3 gives 3000 like log 0. Log 7 would be 384 s but yields 180000. The out-of-range
// logs 127 and -128 fall back to 3000. Telecom with multiplier 5 still gives 6000, whereas
// multiplier 5 without telecom gives 10000.
TEST(PtpBmc, QualificationWindows) {
  struct Case { int8_t log; bool telecom; uint8_t multiplier; int64_t ms; };
  const Case cases[] = {
      {-3, false, 3, 3000}, {0, false, 3, 3000},  {1, false, 3, 6000}, {4, false, 3, 48000},
      {7, false, 3, 180000}, {1, true, 5, 6000},  {1, false, 5, 10000}, {127, false, 3, 3000},
      {-128, false, 3, 3000},
  };
  // The interval is streamed as int so a failure prints it as a number rather than as an int8_t
  // character.
  for (const Case& c : cases)
    EXPECT_EQ(QualificationWindowMs(c.log, c.telecom, c.multiplier), c.ms) << int(c.log);
}

// Only the grandmaster byte, sender, port and stepsRemoved are required. The quality fields
// default to 128/248/0xFE/0xFFFF/128, so each case differs from its rival only in the fields it
// names.
ForeignMasterEntry Entry(uint8_t gm, uint8_t sender, uint16_t port, uint16_t steps, uint8_t p1 = 128,
                         uint8_t cls = 248, uint8_t acc = 0xFE, uint16_t var = 0xFFFF, uint8_t p2 = 128) {
  ForeignMasterEntry f;
  // AnnounceBody is given priority1, class and grandmaster byte; the accuracy, variance, priority2
  // and steps are then overwritten one by one.
  f.ann = AnnounceBody(p1, cls, gm);
  f.ann.clockAccuracy = acc;
  f.ann.offsetScaledLogVariance = var;
  f.ann.grandmasterPriority2 = p2;
  f.ann.stepsRemoved = steps;
  // The sender is kept apart from the grandmaster so that two entries for one grandmaster can
  // still be told apart by who relayed them.
  f.hdr.sourcePortIdentity = Identity(sender, port);
  return f;
}

// Both entries share grandmaster 1. A lower stepsRemoved wins outright, even against a smaller
// sender ("more steps": sender 0 with 2 steps loses to sender 1 with 1). On equal steps the
// smaller sender identity wins, then the smaller portNumber. Identical entries ("equal
// portNumber") count as a win for the candidate.
TEST(PtpBmc, SameGrandmasterOrder) {
  struct Case { const char* what; ForeignMasterEntry best, cand; bool wins; };
  const Case cases[] = {
      {"fewer steps by one", Entry(1, 9, 1, 2), Entry(1, 9, 1, 1), true},
      {"more steps", Entry(1, 1, 1, 1), Entry(1, 0, 1, 2), false},
      {"smaller sender identity", Entry(1, 9, 1, 1), Entry(1, 8, 1, 1), true},
      {"larger sender identity", Entry(1, 8, 1, 1), Entry(1, 9, 1, 1), false},
      {"smaller portNumber", Entry(1, 8, 2, 1), Entry(1, 8, 1, 1), true},
      {"equal portNumber", Entry(1, 8, 2, 1), Entry(1, 8, 2, 1), true},
      {"larger portNumber", Entry(1, 8, 1, 1), Entry(1, 8, 2, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CandidateBeatsSameGm(c.best, c.cand), c.wins) << c.what;
}

// Lower wins at each field, in order: priority1, clockClass, clockAccuracy, variance, priority2,
// then grandmaster identity. Priority1 10 beats 20 even though the winner has 5 steps. Class 6
// cannot rescue a priority1 of 20. Accuracy 0x21 beats 0x22, variance 0x4E5D beats 0x5000, and
// priority2 6 loses to 5. A candidate 9 steps away still wins on grandmaster 1 against 2, so steps
// are not compared across grandmasters.
TEST(PtpBmc, DifferentGrandmasterOrder) {
  struct Case { const char* what; ForeignMasterEntry best, cand; bool wins; };
  const Case cases[] = {
      {"priority1", Entry(1, 1, 1, 0, 20), Entry(2, 2, 1, 5, 10), true},
      {"priority1 beats class", Entry(1, 1, 1, 0, 10, 248), Entry(2, 2, 1, 0, 20, 6), false},
      {"clockClass", Entry(1, 1, 1, 0, 10, 248), Entry(2, 2, 1, 0, 10, 6), true},
      {"clockAccuracy", Entry(1, 1, 1, 0, 10, 6, 0x22), Entry(2, 2, 1, 0, 10, 6, 0x21), true},
      {"variance", Entry(1, 1, 1, 0, 10, 6, 0x21, 0x5000), Entry(2, 2, 1, 0, 10, 6, 0x21, 0x4E5D), true},
      {"priority2", Entry(1, 1, 1, 0, 10, 6, 0x21, 1, 5), Entry(2, 2, 1, 0, 10, 6, 0x21, 1, 6), false},
      {"gm identity", Entry(2, 1, 1, 0), Entry(1, 2, 1, 0), true},
      {"no steps comparison", Entry(2, 1, 1, 0), Entry(1, 2, 1, 9), true},
      {"gm identity larger", Entry(1, 1, 1, 0), Entry(2, 2, 1, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CandidateBeatsOtherGm(c.best, c.cand), c.wins) << c.what;
}

// The Announces at 7 s and 12 s lie 5 s apart, inside the 6 s window, which makes two qualifying
// Announces. All three come from one sender, so the table holds one entry.
TEST_F(PtpTest, SingleAnnounceNeverQualifiesAndTwoWithinTheWindowDo) {
  SendAnnounce(kBase);
  EXPECT_EQ(Ptp().portState.load(), kPortListening);
  // logInterval 1, multiplier 3: a 6 s window; 7 s later the first one is out of it.
  SendAnnounce(kBase + 7000000000LL);
  EXPECT_EQ(Ptp().portState.load(), kPortListening);
  SendAnnounce(kBase + 12000000000LL);
  EXPECT_EQ(Ptp().portState.load(), kPortCalibrating);
  EXPECT_EQ(ForeignMasterCount(), 1);
  EXPECT_NE(log.Text().find("PTP best foreign master candidate is 00"), std::string::npos);
  EXPECT_NE(log.Text().find("PTP is now calibrating 00"), std::string::npos);
}

// The table is filled with kForeignMasters senders 0x40 + i. Entry 5 is stamped at kBase and every
// other entry 1 s later, so entry 5 has the oldest latest Announce.
TEST_F(PtpTest, FullTableGivesWayToTheOldestLatestAnnounce) {
  for (int i = 0; i < kForeignMasters; ++i) {
    PtpHeader h = Header(kMsgAnnounce, Identity(uint8_t(0x40 + i), 1), 1, 1, 0);
    // Adding i keeps the later stamps distinct while leaving all of them after entry 5's.
    int64_t t = kBase + (i == 5 ? 0 : 1000000000LL + i);  // entry 5 is the stalest
    Deliver(Announce(h, AnnounceBody(200)), t, false);
  }
  EXPECT_EQ(ForeignMasterCount(), kForeignMasters);
  // A further sender arrives while the table is full, so the count must stay at kForeignMasters
  // and one entry must give way.
  PtpHeader h = Header(kMsgAnnounce, Identity(0x99, 1), 1, 1, 0);
  Deliver(Announce(h, AnnounceBody(200)), kBase + 2000000000LL, false);
  EXPECT_EQ(ForeignMasterCount(), kForeignMasters);
  bool newcomer = false, stale = false;
  for (const auto& f : Ptp().foreign) {
    newcomer |= f.hdr.sourcePortIdentity.clockIdentity[0] == 0x99;
    // 0x45 is 0x40 + 5, the entry that was stalest and must have been evicted.
    stale |= f.hdr.sourcePortIdentity.clockIdentity[0] == 0x45;
  }
  EXPECT_TRUE(newcomer);
  EXPECT_FALSE(stale);
}

// Offline, Initializing, Disabled and Passive reject with code 10 and Faulty with 21; none of them
// records the sender. PreMaster returns 0 but still adds nothing. Only Listening and Master add
// the entry, and Master drops back to Listening.
TEST_F(PtpTest, OnAnnounceByPortState) {
  struct Case { uint8_t state; uint8_t code; bool tableGrows; uint8_t after; };
  const Case cases[] = {
      {kPortOffline, 10, false, kPortOffline},   {kPortInitializing, 10, false, kPortInitializing},
      {kPortFaulty, 21, false, kPortFaulty},     {kPortDisabled, 10, false, kPortDisabled},
      {kPortPassive, 10, false, kPortPassive},   {kPortPreMaster, 0, false, kPortPreMaster},
      {kPortListening, 0, true, kPortListening}, {kPortMaster, 0, true, kPortListening},
  };
  for (const Case& c : cases) {
    // Each state starts from an empty table. lastSyncRx is seeded with 5 so that a reset to 0 is
    // visible.
    ForeignMasterClear();
    Ptp().portState = c.state;
    Ptp().lastSyncRx = 5;
    EXPECT_EQ(SendAnnounce(kBase), c.code) << PtpPortStateName(c.state);
    EXPECT_EQ(ForeignMasterCount(), c.tableGrows ? 1 : 0) << PtpPortStateName(c.state);
    EXPECT_EQ(Ptp().portState.load(), c.after) << PtpPortStateName(c.state);
    // Faulty is excluded from the lastSyncRx check; the other seven states must have cleared it.
    if (c.state != kPortFaulty) {
      EXPECT_EQ(Ptp().lastSyncRx.load(), 0) << PtpPortStateName(c.state);
    }
  }
}

// With no Sync the Announce at 3 s leaves the port Calibrating. Once a Sync pair has arrived, the
// next Announce finishes calibration, and the port becomes Slave with stepsRemoved 1.
TEST_F(PtpTest, CalibratingToSlaveAndBetterMaster) {
  Calibrate();
  // No Sync yet: the BMC waits.
  SendAnnounce(t0 + 3000000000LL);
  EXPECT_EQ(Ptp().portState.load(), kPortCalibrating);
  EXPECT_NE(log.Text().find("PTP calibration is waiting for a Sync from"), std::string::npos);
  SyncPair(t0 + 3100000000LL, t0 + 3100000000LL);
  SendAnnounce(t0 + 4000000000LL);
  EXPECT_EQ(Ptp().portState.load(), kPortSlave);
  EXPECT_NE(log.Text().find("PTP has finished calibrating 00"), std::string::npos);
  EXPECT_NE(log.Text().find("PTP is now a mcast slave of 00"), std::string::npos);
  EXPECT_EQ(Ptp().stepsRemoved.load(), 1);
  // A better master appears (priority1 10): two Announces qualify it and we calibrate it.
  PtpPortIdentity better = Identity(0x10, 1);
  sockaddr_storage betterAddr = Addr("10.231.0.3");
  // Two Announces 1 s apart from a priority1 10 master qualify it. It then beats the default 128
  // parent, so the port leaves Slave and calibrates the new parent.
  TwoAnnouncesOf(better, betterAddr, AnnounceBody(10, 248, 0x10), t0 + 5000000000LL, 1000000000LL);
  EXPECT_EQ(Ptp().portState.load(), kPortCalibrating);
  EXPECT_TRUE(Ptp().parentPortIdentity == better);
  EXPECT_NE(log.Text().find("PTP is no longer a slave to 00"), std::string::npos);
}

// A parent moving to class 6 is logged as upgraded without a BMC rerun. Moving back to 248 is
// logged as degraded and reruns the BMC, which keeps the same parent as Slave.
TEST_F(PtpTest, ParentQualityDegradedRerunsBmcUpgradedOnlyLogs) {
  MakeSlave();
  SendAnnounce(t0 + 5000000000LL, AnnounceBody(128, 6));
  EXPECT_NE(log.Text().find("(upgraded)"), std::string::npos);
  EXPECT_EQ(log.Text().find("has changed its quality"), std::string::npos);
  SendAnnounce(t0 + 6000000000LL, AnnounceBody(128, 248));
  EXPECT_NE(log.Text().find("(degraded)"), std::string::npos);
  EXPECT_NE(log.Text().find("PTP master 10.231.0.1 has changed its quality; reevaluating BMC"),
            std::string::npos);
  EXPECT_EQ(Ptp().portState.load(), kPortSlave);
  // This Announce carries the extra arguments 1 and 0x01; the leap61 flag then shows up as the
  // value 1 in the low two bits of timeFlags.
  SendAnnounce(t0 + 7000000000LL, AnnounceBody(128, 248), 1, 0x01);
  EXPECT_NE(log.Text().find("turned on leap61 flag"), std::string::npos);
  EXPECT_EQ(Ptp().timeFlags.load() & 3, 1);
}

// utcOffset takes the announced 37 only when flags1 has both 0x08 (ptpTimescale) and 0x04. With
// 0x04 alone or 0x08 alone it becomes 0. The override 35 replaces 37 only in the 0x0C case; with
// 0x04 alone the result is still 0.
TEST_F(PtpTest, TaiUtcOffsetRules) {
  // saved is set once and never reset between cases, so after the first case its check shows only
  // that no value other than 37 was passed to saveUtcOffset.
  int32_t saved = -1;
  ThePtpSeams().saveUtcOffset = [&](int32_t v) { saved = v; };
  struct Case { const char* what; uint8_t flags1; int16_t announced; bool overrideSet; int16_t over; int32_t expect; };
  const Case cases[] = {
      {"ptpTimescale clear", 0x04, 37, false, 0, 0},
      {"valid PTP timescale", 0x0C, 37, false, 0, 37},
      {"offset not valid", 0x08, 37, false, 0, 0},
      {"override", 0x0C, 37, true, 35, 35},
      {"override without timescale", 0x04, 37, true, 35, 0},
  };
  for (const Case& c : cases) {
    parms.utcOffsetOverrideSet = c.overrideSet;
    parms.utcOffsetOverride = c.over;
    // utcOffset is seeded with 99 before each case; that is the "(was 99)" the discovery log line
    // reports.
    Ptp().utcOffset = 99;
    PtpHeader h = Header(kMsgAnnounce, master, 1, 1);
    h.flags1 = c.flags1;
    PtpAnnounceBody a = AnnounceBody();
    a.currentUtcOffset = c.announced;
    // bmcMutex is a recursive_mutex, so S1Update can lock it again on this thread without
    // deadlocking.
    std::lock_guard<std::recursive_mutex> lk(Ptp().bmcMutex);
    S1Update(h, a, masterAddr, 2, true);
    EXPECT_EQ(Ptp().utcOffset.load(), c.expect) << c.what;
    EXPECT_EQ(saved, 37) << c.what;  // the Announce's value is what the state file keeps
  }
  EXPECT_NE(log.Text().find("PTP discovered new TAI-UTC offset of 37 seconds (was 99) from"),
            std::string::npos);
  // The override flag is cleared so that later tests in the fixture run without it.
  parms.utcOffsetOverrideSet = false;
}

// Calibrate() has already put the port in Calibrating, so asking for it again returns 0, while the
// delay-request and Announce countdowns read 1 and 6. Moving to Slave returns 1, sets delay
// requests to 2 and the PortDS query to 1, and defers its announcement to the tick.
TEST_F(PtpTest, ChangeStateActions) {
  Calibrate();
  PtpEngineState& e = Ptp();
  EXPECT_EQ(ChangeState(kPortCalibrating), 0);
  EXPECT_EQ(e.countdown[kCdDelayReq].load(), 1);
  EXPECT_EQ(e.countdown[kCdAnnounce].load(), 6);
  sent.clear();
  EXPECT_EQ(ChangeState(kPortSlave), 1);
  EXPECT_EQ(e.countdown[kCdDelayReq].load(), 2);
  EXPECT_EQ(e.countdown[kCdPortDSQuery].load(), 1);
  // The "acquired master" announcement goes out with the next tick.
  EXPECT_TRUE(sent.empty());
  // The two countdowns are disabled and duplicatePending is set, so the single message the tick
  // sends is the state announcement.
  e.duplicatePending = true;
  e.countdown[kCdDelayReq] = -1;
  e.countdown[kCdPortDSQuery] = -1;
  PtpEngineTick();
  ASSERT_EQ(sent.size(), 1u);
  // Byte 47 carries the reason passed to BuildStateAnnouncement and byte 64 the port state, as
  // StateAnnouncementLayout checks.
  EXPECT_EQ(sent[0].bytes[47], 5);
  EXPECT_EQ(sent[0].bytes[64], kPortSlave);
  // Faulty records status reason 21 and stops all six countdowns. Leaving Faulty for Listening
  // clears the reason back to 0.
  EXPECT_EQ(ChangeState(kPortFaulty), 1);
  EXPECT_EQ(e.statusReason.load(), 21);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e.countdown[i].load(), -1) << i;
  EXPECT_EQ(ChangeState(kPortListening), 1);
  EXPECT_EQ(e.statusReason.load(), 0);
  EXPECT_NE(log.Text().find("PTP transitioned state from Faulty to Listening"), std::string::npos);
}

// Every change of port state empties the PTP sample queue, except Calibrating -> Slave.
TEST_F(PtpTest, SampleQueueKeptOnlyFromCalibratingToSlave) {
  parms.testModeEnabled = true;
  // Only the first pair keeps its sample; every other transition, including Slave back to
  // Calibrating, empties the queue.
  const struct { uint8_t from, to; bool kept; } cases[] = {
      {kPortCalibrating, kPortSlave, true},    {kPortSlave, kPortCalibrating, false},
      {kPortSlave, kPortListening, false},     {kPortCalibrating, kPortListening, false},
      {kPortListening, kPortCalibrating, false}, {kPortSlave, kPortFaulty, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(PtpPortStateName(c.from)) + " -> " + PtpPortStateName(c.to));
    Ptp().portState = c.from;
    // The queue is emptied and then given one sample, so a non-empty queue after the change proves
    // the sample survived it.
    ptpservo::EmptySampleQueue();
    PtpMeasurement m;
    // The three time fields all come from NowNs(), with a 1000 ns offset and a 3000 ns path delay.
    m.t2 = m.localTime = m.masterTime = NowNs();
    m.offset = 1000;
    m.meanPathDelay = 3000;
    ptpservo::SampleAdd(m);
    ASSERT_GT(ptpservo::QueueSize(), 0u);
    EXPECT_EQ(ChangeState(c.to), 1);
    EXPECT_EQ(ptpservo::QueueSize() > 0, c.kept) << ptpservo::QueueSize();
  }
  parms.testModeEnabled = false;
}

TEST_F(PtpTest, SyncTimeoutLosesTheMasterAndKeepsTheOthers) {
  int checks = 0;
  ThePtpSeams().requestCheck = [&](uint8_t) { ++checks; };
  MakeSlave();
  // A second, worse master stays in the table.
  PtpPortIdentity second = Identity(0x20, 1);
  sockaddr_storage secondAddr = Addr("10.231.0.4");
  // A priority1 200 master loses to the parent but qualifies, so it is left in the table as a
  // second entry.
  TwoAnnouncesOf(second, secondAddr, AnnounceBody(200, 248, 0x20), t0 + 5000000000LL, 500000000LL);
  EXPECT_EQ(ForeignMasterCount(), 2);
  // The receipt timeout with reason 2 must request one time check and copy reason 2 into
  // lostMasterReason and nextAnnouncementReason. It must purge only the lost parent (2 entries
  // become 1), move to calibrating the second master and record a "Lost master" fault of severity
  // 3.
  PtpReceiptTimeout(2);
  EXPECT_NE(log.Text().find("PTP lost contact with 00"), std::string::npos);
  EXPECT_NE(log.Text().find(": Did not see sync packet"), std::string::npos);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Ptp().lostMasterReason.load(), 2);
  EXPECT_EQ(Ptp().nextAnnouncementReason.load(), 2);
  EXPECT_EQ(ForeignMasterCount(), 1);
  EXPECT_EQ(Ptp().portState.load(), kPortCalibrating);
  EXPECT_TRUE(Ptp().parentPortIdentity == second);
  auto faults = PtpFaultLogRead();
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults.back().name, "Lost master");
  EXPECT_EQ(faults.back().severity, 3);
  PtpFaultLogClear();
}

// A parent that falls silent leaves the qualification window (two of its last four Announces
// within 6 s) before its Sync timeout (3-4 s) can fire: the loss must still go through the
// receipt timeout, with its log line, fault record and time check, and not through "a better
// master has been discovered" when another master's Announce runs the BMC meanwhile.
TEST_F(PtpTest, SilentParentIsLostByItsTimeoutNotByTheWindow) {
  int checks = 0;
  ThePtpSeams().requestCheck = [&](uint8_t) { ++checks; };
  // The parent's last Announce is at t0 + 4 s. At t0 + 9 s only that one is within the 6 s window,
  // so the parent no longer qualifies by the window.
  MakeSlave();  // the parent's Announces at t0, t0 + 2 s and t0 + 4 s
  PtpPortIdentity second = Identity(0x20, 1);
  sockaddr_storage secondAddr = Addr("10.231.0.4");
  // At t0 + 9 s only the parent's Announce of t0 + 4 s is within the window.
  TwoAnnouncesOf(second, secondAddr, AnnounceBody(200, 248, 0x20), t0 + 9000000000LL, 500000000LL);
  EXPECT_EQ(Ptp().portState.load(), kPortSlave);
  EXPECT_TRUE(Ptp().parentPortIdentity == master);
  EXPECT_EQ(log.Text().find("a better master has been discovered"), std::string::npos);
  EXPECT_EQ(log.Text().find("has abandoned"), std::string::npos);
  // The loss has to come from the receipt timeout, after which the second master becomes the
  // parent being calibrated.
  PtpReceiptTimeout(2);
  EXPECT_NE(log.Text().find(": Did not see sync packet"), std::string::npos);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(Ptp().portState.load(), kPortCalibrating);
  EXPECT_TRUE(Ptp().parentPortIdentity == second);
  ASSERT_FALSE(PtpFaultLogRead().empty());
  EXPECT_EQ(PtpFaultLogRead().back().name, "Lost master");
  PtpFaultLogClear();
  // Once the Announce countdown is no longer running (here: disabled), the window alone decides.
  ForeignMasterClear();
  Ptp().portState = kPortListening;
  MakeSlave();
  Ptp().countdown[kCdAnnounce] = -1;
  // With the Announce countdown at -1 the same two Announces make the BMC replace the parent by
  // the window, and it logs the better-master line.
  TwoAnnouncesOf(second, secondAddr, AnnounceBody(200, 248, 0x20), t0 + 9000000000LL, 500000000LL, 10);
  EXPECT_NE(log.Text().find("a better master has been discovered"), std::string::npos);
}

TEST_F(PtpTest, AnnounceDescriptionAndIdentityTexts) {
  PtpHeader h = Header(kMsgAnnounce, master, 1, 1, 24);
  h.flags1 = 0x0C | 0x01;
  PtpAnnounceBody a = AnnounceBody(10, 6);
  a.clockAccuracy = 0x21;
  a.offsetScaledLogVariance = 0x4E5D;
  a.timeSource = 0x20;
  a.currentUtcOffset = 37;
  // With logMessageInterval 1 the frequency prints as 2000 ms. Header's last argument 24 appears
  // as the domain, flags1 0x0C | 0x01 shows as leap 61 with timescale PTP, and the final 2 is the
  // sample count.
  EXPECT_EQ(AnnounceDescription(h, a, masterAddr, 2),
            "001122-fffe-334455.1 (10.231.0.1), domain 24, class Primary, accuracy 100ns, oslv 4E5D, "
            "source GNSS, freq 2000ms, leap 61, priority 10/128, steps 0, offset 37, timescale PTP, "
            "2 samples");
  h.logMessageInterval = 0;
  // Log interval 0 is reported as "freq invalid 0x00" rather than as 1000 ms.
  EXPECT_NE(AnnounceDescription(h, a, masterAddr, 1).find("freq invalid 0x00"), std::string::npos);
  struct Case { uint64_t id; uint16_t port; const char* text; };
  const Case cases[] = {
      {0xFFFFFFFFFFFFFFFFULL, 0xFFFF, "AllClocks.AllPorts"},
      {0xFFFFFFFFFF2C7D4AULL, 0xFFFF, "AllManagers.AllPorts"},
      {0xEFFFFFFFFF2C7D4AULL, 0, "AllQuorvan"},
      {kOwnId, 7, "01fffe-0405-060708.7"},
  };
  // Reserved identities print as names; an ordinary one such as kOwnId prints as three
  // hyphen-separated hex groups followed by "." and the port number.
  for (const Case& c : cases) {
    PtpPortIdentity id;
    id.SetClockId(c.id);
    id.portNumber = c.port;
    EXPECT_EQ(PtpPortIdentityText(id), c.text);
  }
}

}  // namespace
}  // namespace ptptest
