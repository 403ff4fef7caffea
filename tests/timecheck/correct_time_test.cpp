/*
 * Exercises CorrectTime, which turns one check's measured offset into a clock step, a timed fast
 * slew, a one-shot adjtime offset, a kernel PLL slew or no change, against simulated clock
 * environments. The fixture puts the global parms and state into a known configuration, resets
 * correction and leap state, and installs PTP servo hooks that count resets and step notices. Each
 * test builds a CorrectionInput with Input, calls CorrectTime, then checks the outcome, the
 * captured log, the simulated offset and kernel status, the recorded sleeps, the global adjustment
 * counter and correctionResults. Standalone tests cover the frequency-learning and fixed-point
 * helpers.
 */
#include "timecheck/correct_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/protocol_kind.h"
#include "common/result.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "timecheck/leap_second.h"
#include "timecheck/log_capture.h"
#include "timecheck/ptp_samples.h"
#include "timecheck/sim_env.h"

namespace {

// Check-reason codes passed in CorrectionInput.checkReason; DisplayName gives the names that log
// lines quote for them.
constexpr uint8_t kScheduled = 1, kRequested = 3, kSyncTrigger = 16, kStartup = 255;

// Any other code, such as the 7 and 253 used in the learning test, yields "Unknown".
const char* DisplayName(uint8_t reason) {
  switch (reason) {
    case kScheduled: return "Scheduled";
    case kRequested: return "Requested";
    case kSyncTrigger: return "Sync Trigger";
    case kStartup: return "Startup";
    default: return "Unknown";
  }
}

struct CorrectTimeTest : ::testing::Test {
  LogCapture log;
  SimEnv env;
  int ptpResets = 0, ptpStepNotices = 0;
  // The servo hooks are lambdas without captures, so they reach the live fixture only through this
  // pointer.
  static CorrectTimeTest* current;

  CorrectTimeTest() {
    parms.logLevel = kLogDebug;
    parms.testModeEnabled = false;
    parms.fastSlewEnabled = true;
    parms.ptpEnabled = false;
    parms.stepAfterReboot = true;
    parms.stepFirstCorrection = 0.5;
    parms.stepSubsequentCorrections = 0.01;
    parms.stepOnCommandedSync = 0.001;
    parms.kernelLeapSeconds = true;
    parms.selfClockSet.Clear();
    state.clockFrequencyNTP = 777;
    state.lastLeapSecond = 0;
    ResetCorrectionState();
    ResetLeapState();
    current = this;
    // current is set first because either hook dereferences it when CorrectTime calls it.
    SetPtpServoHooks({[] { ++current->ptpResets; }, [] { ++current->ptpStepNotices; }});
    log.Clear();
  }
  // Hooks are cleared so that no later code calls them through a pointer to this destroyed
  // fixture.
  ~CorrectTimeTest() override {
    SetPtpServoHooks({});
    parms.logLevel = kLogInfo;
  }

  // Defaults describe an ordinary good NTP check: 1.5 ms latency, stratum 2, 3 of 4 samples
  // conforming. An uptime of 100000 s keeps the step-after-reboot window, which closes at 120 s,
  // out of play.
  static CorrectionInput Input(int64_t delta, uint8_t reason = kScheduled, bool succeeded = true) {
    CorrectionInput in;
    in.deltaNs = delta;
    in.latencyNs = 1500000;
    in.leapIndicator = 0;
    in.protocol = kProtoNTP;
    in.stratum = 2;
    in.totalSamples = 4;
    in.conformingSamples = 3;
    in.sourceName = "ntp1.example";
    in.checkReason = reason;
    in.reasonName = DisplayName(reason);
    in.anyCheckSucceeded = succeeded;
    in.uptimeSeconds = 100000;
    return in;
  }
  double Offset() { return env.sim().TrueOffsetSeconds(); }
};
CorrectTimeTest* CorrectTimeTest::current = nullptr;

// The main decisions, one row per edge case: step, fast slew (run time), one-shot, PLL, or
// nothing; with the line that must be logged.
TEST_F(CorrectTimeTest, StepSlewOrLeaveAlone) {
  // The path each case expects CorrectTime to take, judged from its effects on the local SimEnv.
  enum Action { kStep, kFast, kOneShot, kPll, kNothing };
  struct Case {
    const char* name;
    int64_t delta;
    uint8_t reason;
    bool succeeded;
    double commandedSync;
    Action action;
    int64_t value;  // fast: run time ns; one-shot: µs
    bool training;
    const char* logged;
  } cases[] = {
      {"startup +2 s steps", 2000000000, kStartup, false, 0.001, kStep, 0, false,
       "Local clock stepped +2.000000000 seconds to match ntp1.example, protocol NTP"},
      {"startup -0.7 s steps", -700000000, kStartup, false, 0.001, kStep, 0, false,
       "Local clock stepped -0.700000000 seconds"},
      {"scheduled +0.3 s fast-slews", 300000000, kScheduled, true, 0.001, kFast, 3299999997, true,
       "Local clock partial correction of +0.300000000 seconds to match ntp1.example, protocol NTP"},
      {"scheduled -0.3 s", -300000000, kScheduled, true, 0.001, kFast, 2224999998, true,
       "Local clock partial correction of -0.300000000 seconds"},
      {"+20 ms", 20000000, kScheduled, true, 0.001, kFast, 125000000, true, "Fast slew: Running at max for 0.125 seconds"},
      {"+3 ms one-shot", 3000000, kScheduled, true, 0.001, kOneShot, 3000, true,
       "Local clock partial correction of +0.003000000 seconds"},
      {"+400 ns below minimum", 400, kScheduled, true, 0.001, kNothing, 0, false,
       "Local clock unchanged; protocol NTP, delta +0.000000400: below slew minimum"},
      {"+0.2 ms PLL", 200000, kScheduled, true, 0.001, kPll, 0, false,
       "Local clock alignment of +0.000200000 seconds to match ntp1.example, protocol NTP"},
      {"sync trigger without threshold", 800000000, kSyncTrigger, true, 0, kFast, 8799999992, true,
       "Delta +0.800000000 seconds, but stepping is disallowed for Sync Trigger\n"},
      {"sync trigger with threshold steps", 2000000, kSyncTrigger, true, 0.001, kStep, 0, false,
       "Local clock stepped +0.002000000 seconds"},
      {"startup after a good check has no threshold", 900000000, kStartup, true, 0.001, kFast, 9899999991, true,
       "Delta +0.900000000 seconds, but stepping is disallowed for Startup trigger\n"},
      {"scheduled 0.6 s allowed and wanted", 600000000, kScheduled, true, 0.001, kStep, 0, false,
       "Local clock stepped +0.600000000 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reads its offset, sleeps and kernel status from its own fresh environment.
    SimEnv local;
    // The kFast cases expect this frequency to be restored after the run. The kPll cases expect it
    // to be saved as the NTP frequency.
    systemClock.SetFrequency(-3000);  // the frequency learnt so far
    parms.stepOnCommandedSync = c.commandedSync;
    ResetCorrectionState();
    log.Clear();
    // 777 is a marker value: any change shows that this correction saved a frequency.
    state.clockFrequencyNTP = 777;
    // Steps and fast slews each add exactly one adjustment. A PLL slew adds none.
    uint64_t adjustments = clockAdjustmentCount;
    double before = local.sim().TrueOffsetSeconds();
    CorrectionOutcome out = CorrectTime(Input(c.delta, c.reason, c.succeeded));
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(out.training, c.training);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    double moved = local.sim().TrueOffsetSeconds() - before;
    switch (c.action) {
      case kStep:
        EXPECT_NEAR(moved, double(c.delta) / 1e9, 1e-6);
        EXPECT_TRUE(parms.selfClockSet.IsSet());
        EXPECT_EQ(clockAdjustmentCount, adjustments + 1);
        // The notice counter lives in the fixture and spans all cases, so it is zeroed after each
        // step.
        EXPECT_EQ(ptpStepNotices, 1);
        ptpStepNotices = 0;
        // Status 0 after a step: the PLL is off until the next slew.
        EXPECT_EQ(local.Kernel().status & STA_PLL, 0);
        break;
      case kFast:
        ASSERT_EQ(local.sleeps.size(), 1u);
        EXPECT_EQ(local.sleeps[0], c.value);
        EXPECT_EQ(clockAdjustmentCount, adjustments + 1);
        // The fast slew changes the frequency only while its timed sleep runs. It does not learn
        // from its own run, so the saved value stays 777.
        EXPECT_NEAR(systemClock.GetFrequency(), -3000, 0.02);  // restored after the run
        EXPECT_EQ(state.clockFrequencyNTP, 777);
        break;
      case kOneShot:
        EXPECT_EQ(local.clock->calls.size() > 0, true);
        {
          timex ss{};
          // This mode only reads the single-shot offset still pending, in microseconds. With no
          // simulated time passed, +3 ms reads back as 3000.
          ss.modes = ADJ_OFFSET_SS_READ;
          local.sim().Adjtime(&ss);
          EXPECT_EQ(ss.offset, c.value);
        }
        break;
      case kPll:
        // The kernel offset equals the delta in nanoseconds, so the PLL slew is handed over whole.
        EXPECT_EQ(local.Kernel().offset, c.delta);
        EXPECT_NEAR(state.clockFrequencyNTP, -3000, 0.02);
        EXPECT_TRUE(log.Has("Saved NTP frequency is now -3000.0"));
        EXPECT_EQ(clockAdjustmentCount, adjustments);
        break;
      case kNothing:
        EXPECT_NEAR(moved, 0, 1e-9);
        EXPECT_EQ(state.clockFrequencyNTP, 777);
        break;
    }
    // Every path except a step leaves the PLL on with STA_UNSYNC clear, and does not set the
    // own-change marker.
    if (c.action != kStep) {
      EXPECT_FALSE(parms.selfClockSet.IsSet());
      EXPECT_EQ(local.Kernel().status & (STA_PLL | STA_UNSYNC), STA_PLL);
    }
    // The marker is global and would otherwise leak into the next case.
    parms.selfClockSet.Clear();
  }
}

TEST_F(CorrectTimeTest, TestModeChangesNothing) {
  // Each protocol is tried with deltas that would otherwise step (2 s), fast slew (0.3 s) and
  // PLL-slew (0.2 ms).
  parms.testModeEnabled = true;
  for (uint8_t protocol : {uint8_t(kProtoNTP), uint8_t(kProtoPTPEvent)}) {
    for (int64_t delta : {int64_t(2000000000), int64_t(300000000), int64_t(200000)}) {
      env.clock->calls.clear();
      log.Clear();
      CorrectionInput in = Input(delta, kStartup, false);
      in.uptimeSeconds = 10;  // would step after reboot
      in.protocol = protocol;
      // A leap indicator is supplied so the test can show that test mode arms no pending leap.
      in.leapIndicator = 1;
      double before = Offset();
      CorrectionOutcome out = CorrectTime(in);
      EXPECT_FALSE(out.training);
      EXPECT_NEAR(Offset(), before, 1e-12);
      // A timex with modes 0 only reads kernel state. Any nonzero mode would mean the clock was
      // changed.
      for (const auto& c : env.clock->calls) EXPECT_EQ(c.modes, 0u) << "mode " << c.modes;
      EXPECT_TRUE(log.Has(": test mode enabled")) << log.Text();
      EXPECT_TRUE(log.Has(protocol == kProtoNTP ? "protocol NTP" : "protocol PTP"));
      EXPECT_EQ(leapState.pendingLeap, 0);
      EXPECT_FALSE(parms.selfClockSet.IsSet());
    }
  }
}

// A step after reboot needs the option enabled, an uptime under 120 s, no earlier successful
// check, and a Requested or Startup reason. Each row breaks one of these.
TEST_F(CorrectTimeTest, StepAfterRebootOnlyOnceAndOnlySoonAfterBoot) {
  struct Case {
    double uptime;
    uint8_t reason;
    bool succeeded, enabled, steps;
  } cases[] = {
      {60, kRequested, false, true, true},
      {60, kStartup, false, true, true},
      {119.9, kRequested, false, true, true},
      {120, kRequested, false, true, false},
      {60, kScheduled, false, true, false},
      {60, kRequested, true, true, false},
      {60, kRequested, false, false, false},
  };
  for (const auto& c : cases) {
    SimEnv local;
    ResetCorrectionState();
    parms.stepAfterReboot = c.enabled;
    // At 20 ms with stepFirstCorrection at 0.5 s, no size threshold applies. Any step must
    // therefore come from the after-reboot rule.
    CorrectionInput in = Input(20000000, c.reason, c.succeeded);  // 20 ms: no threshold step
    in.uptimeSeconds = c.uptime;
    if (c.reason == kStartup) parms.stepFirstCorrection = 0.5;
    double before = local.sim().TrueOffsetSeconds();
    CorrectTime(in);
    // A step means there was no fast-slew sleep and the clock moved the full 0.02 s to within 1
    // µs.
    bool stepped = local.sleeps.empty() && std::fabs(local.sim().TrueOffsetSeconds() - before - 0.02) < 1e-6;
    EXPECT_EQ(stepped, c.steps) << c.uptime << " " << int(c.reason);
    if (c.steps) {
      // Not a second time.
      local.sleeps.clear();
      // The same input again must fast slew, with exactly one sleep, because the reboot step is
      // used up.
      CorrectTime(in);
      EXPECT_EQ(local.sleeps.size(), 1u);
    }
    parms.selfClockSet.Clear();
  }
  // The fixture's default is restored for the tests that follow.
  parms.stepAfterReboot = true;
}

TEST_F(CorrectTimeTest, PtpSummariesOnlyStep) {
  // A 2 s startup correction over PTP is big enough to step.
  CorrectionInput in = Input(2000000000, kStartup, false);
  in.protocol = kProtoPTPEvent;
  in.sourceName = "001122-fffe-334455.1";
  double before = Offset();
  uint64_t adjustments = clockAdjustmentCount;
  CorrectTime(in);
  EXPECT_NEAR(Offset() - before, 2.0, 1e-6);
  EXPECT_TRUE(log.Has("Local clock stepped +2.000000000 seconds to match PTP master 001122-fffe-334455.1"));
  EXPECT_EQ(ptpResets, 1);
  EXPECT_EQ(ptpStepNotices, 0);
  EXPECT_EQ(clockAdjustmentCount, adjustments + 1);
  // The step resets the PTP servo instead of sending it a step notice.
  EXPECT_FALSE(parms.selfClockSet.IsSet());  // the clock-change monitor reports this one

  // Anything short of a wanted step is left to the servo.
  for (int64_t delta : {int64_t(300000000), int64_t(3000000), int64_t(200000)}) {
    // Calls are cleared so that only this correction's kernel calls are inspected.
    env.clock->calls.clear();
    in = Input(delta);
    in.protocol = kProtoPTPEvent;
    before = Offset();
    CorrectionOutcome out = CorrectTime(in);
    EXPECT_FALSE(out.training);
    // No call may set an offset, start a slew or change the tick. Smaller PTP deltas are left to
    // the servo.
    for (const auto& c : env.clock->calls) EXPECT_EQ(c.modes & (ADJ_SETOFFSET | ADJ_OFFSET | ADJ_TICK), 0u);
  }
}

TEST_F(CorrectTimeTest, FailuresAreCountedAndLogged) {
  // Step refused by the kernel: the own-change marker is withdrawn.
  env.clock->failModes = ADJ_SETOFFSET;
  // Failing only ADJ_SETOFFSET with EPERM makes the step itself fail after the marker was set.
  env.clock->failErrno = EPERM;
  CorrectionOutcome out = CorrectTime(Input(2000000000, kStartup, false));
  EXPECT_TRUE(out.failed);
  EXPECT_FALSE(parms.selfClockSet.IsSet());
  EXPECT_TRUE(log.Has("Could not step the clock by +2.000000000 seconds")) << log.Text();

  // Slew refused.
  env.clock->failModes = ADJ_OFFSET;
  log.Clear();
  // A 200 µs delta takes the PLL path, whose ADJ_OFFSET call now fails.
  out = CorrectTime(Input(200000));
  EXPECT_TRUE(out.failed);
  EXPECT_TRUE(log.Has("Could not initiate slew of +0.000200000 seconds"));
  // Failures are switched off so the leap part fails only because of the leap.
  env.clock->failModes = 0;

  // During the inserted second the slew is skipped without counting a failure.
  SimEnv leap(0, 0, (kSimJune30 + 86400 - 5) * kNsPerSecond);
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  leap.Run(5.5);
  ASSERT_EQ(systemClock.ReadState(), TIME_OOP);
  QVLOG(kLogInfo, 0, "New date for the log");  // lets the log roll over before reading it
  log.Clear();
  out = CorrectTime(Input(200000));
  EXPECT_FALSE(out.failed);
  EXPECT_TRUE(log.Has("Cannot slew the clock: Leap-second adjustment in progress")) << log.Text();
}

// A PTP engine stand-in: whether it runs and its port state.
struct FakePtpEngine final : PtpSampleSource {
  bool running = false;
  uint8_t portState = 0;
  bool EngineRunning() override { return running; }
  uint8_t PortState() override { return portState; }
  uint32_t PTPSamples(SampleList&, bool* ready) override {
    if (ready) *ready = false;
    return 0;
  }
  std::string ReferenceText() override { return ""; }
  std::string AuthenticationText() override { return ""; }
};

// Training checks stop only while the PTP engine really disciplines the clock (it runs and its
// port is Slave), not because ptp:enabled is set.
TEST_F(CorrectTimeTest, OnlyAPtpEngineFollowingAMasterCancelsTraining) {
  // Only the Slave state matters here. The listening value just has to be something else.
  constexpr uint8_t kListening = 4, kSlave = kPtpPortStateSlave;
  struct Case {
    const char* name;
    bool ptpEnabled, running;
    uint8_t port;
    bool training;
  } cases[] = {
      {"ptp:enabled, no engine (today's default install)", true, false, 0, true},
      {"engine listening, no master", true, true, kListening, true},
      {"engine following a master", true, true, kSlave, false},
      {"ptp off", false, false, 0, true},
  };
  FakePtpEngine engine;
  // The engine is a local object, so it is uninstalled at the end before it goes out of scope.
  InstallPtpSampleSource(&engine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimEnv local;
    ResetCorrectionState();
    log.Clear();
    parms.ptpEnabled = c.ptpEnabled;
    engine.running = c.running;
    engine.portState = c.port;
    CorrectionOutcome out = CorrectTime(Input(300000000));
    // Training ends only in the row where the engine runs with its port in Slave. The log then
    // says "correction" instead of "partial correction".
    EXPECT_EQ(out.training, c.training);
    EXPECT_TRUE(log.Has(c.training ? "Local clock partial correction of +0.300000000 seconds"
                                   : "Local clock correction of +0.300000000 seconds"))
        << log.Text();
    ASSERT_EQ(local.sleeps.size(), 1u);  // the fast slew ran either way
  }
  InstallPtpSampleSource(nullptr);
}

// The frequency that cancels what built up over an interval, within the clock's largest rate.
TEST(LearnedFrequency, FoldsTheBuiltUpOffsetIntoTheFrequency) {
  struct Case {
    double current, builtNs, intervalS, maxRate, expected;
  } cases[] = {
      {0, -6000000, 120, 1e8, -50000},         // 6 ms ahead after 120 s: 50 ppm fast
      {0, 1200000, 120, 1e8, 10000},           // 1.2 ms behind: 10 ppm slow
      {-50000, -24000, 120, 1e8, -50200},      // a remainder adds to what was learnt
      {30000, -3600000, 120, 1e8, 0},          // a wrong guess is taken back
      {0, 24000000, 120, 1e8, 200000},         // 200 ppm
      {0, 50000000, 30, 500000, 500000},       // clamped at the largest rate
      {-400000, -6000000, 60, 500000, -500000},
      {0, 0, 120, 1e8, 0},
  };
  for (const auto& c : cases) {
    // The interval is passed in nanoseconds.
    EXPECT_NEAR(LearnedFrequencyPpb(c.current, c.builtNs, c.intervalS * 1e9, c.maxRate), c.expected, 1e-6)
        << c.current << " " << c.builtNs << " " << c.intervalS;
  }
}

// A check that finds a millisecond or more learns the frequency from what built up since the
// previous correction, whatever path that correction took; never across a step, an outside
// clock change, a PTP correction, or over a few seconds.
TEST_F(CorrectTimeTest, LearnsTheFrequencyFromLargeCorrections) {
  constexpr uint8_t kTraining = 7, kClockChange = 253;
  // A sentinel meaning the check reports the simulated true offset, not a fixed delta.
  constexpr double kMeasure = 1e99;  // the check measures the true offset
  struct Check {
    double afterS;       // seconds after the previous check
    uint8_t reason;
    // With no delta given, the check measures.
    double deltaS = kMeasure;
    uint8_t protocol = kProtoNTP;
  };
  struct Case {
    const char* name;
    double offsetS, freqPpm;
    std::vector<Check> checks;  // judged from the second on (the only one when alone)
    bool learns;
    double expectedPpb;
  } cases[] = {
      {"after a PLL slew", -0.0002, 50, {{0, kScheduled}, {120, kScheduled}}, true, -50000},
      {"after a fast slew (12.5 of 20 ms done)", 0.02, -30, {{0, kScheduled}, {120, kScheduled}}, true, 30000},
      {"after a one-shot", -0.003, 10, {{0, kScheduled}, {120, kScheduled}}, true, -10000},
      {"after a step", -0.002, 200, {{0, kSyncTrigger}, {60, kScheduled}}, true, -200000},
      {"from the step, not across it", -0.0002, 50,
       {{0, kScheduled}, {60, kSyncTrigger}, {40, kScheduled}}, true, -50000},
      {"not by the check that steps", -0.0002, 50, {{0, kScheduled}, {120, kScheduled, 0.6}}, false, 0},
      {"not on the first check", 0.02, 50, {{0, kScheduled}}, false, 0},
      {"not over a training interval", 0.3, 50, {{0, kScheduled}, {3, kTraining}}, false, 0},
      {"over training checks once 30 s have passed", 0, 5000,
       {{0, kScheduled}, {3, kTraining}, {3, kTraining}, {3, kTraining}, {3, kTraining}, {3, kTraining},
        {3, kTraining}, {3, kTraining}, {3, kTraining}, {3, kTraining}, {3, kTraining}, {3, kTraining}},
       true, -5000000},
      {"not after an outside clock change", -0.0002, 50, {{0, kScheduled}, {120, kClockChange}}, false, 0},
      {"not across a PTP correction", -0.0002, 50,
       {{0, kScheduled}, {60, kScheduled, 0.0001, kProtoPTPEvent}, {60, kScheduled}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimEnv local(c.offsetS, c.freqPpm);
    ResetCorrectionState();
    double before = 0;
    for (size_t i = 0; i < c.checks.size(); ++i) {
      const Check& k = c.checks[i];
      local.Run(k.afterS);
      // The delta is the negated true offset: a clock 2 ms ahead yields -2 ms.
      double delta = k.deltaS == kMeasure ? -local.sim().TrueOffsetSeconds() : k.deltaS;
      CorrectionInput in = Input(int64_t(std::llround(delta * 1e9)), k.reason);
      in.protocol = k.protocol;
      // The check being judged is the second one, or the only one. Just before it, the log is
      // cleared and the saved frequency is reset to 777, so any learning shows up as a change.
      if (i == std::min<size_t>(1, c.checks.size() - 1)) {
        log.Clear();
        state.clockFrequencyNTP = before = 777;
      }
      CorrectTime(in);
      // Clears the own-change marker left by a step, so it does not carry into the next check of
      // the case.
      parms.selfClockSet.Clear();
    }
    if (c.learns) {
      // Learning must be within 100 ppb of cancelling the oscillator error. The kernel must run at
      // the saved value, which leaves the simulated true frequency near zero.
      EXPECT_NEAR(state.clockFrequencyNTP, c.expectedPpb, 100) << log.Text();
      EXPECT_NEAR(systemClock.GetFrequency(), state.clockFrequencyNTP, 1);
      EXPECT_NEAR(local.sim().TrueFrequencyPpm(), 0, 0.1);
      EXPECT_TRUE(log.Has("Saved NTP frequency is now ")) << log.Text();
    } else {
      EXPECT_EQ(state.clockFrequencyNTP, before);
      EXPECT_FALSE(log.Has("Saved NTP frequency")) << log.Text();
    }
  }
}

TEST_F(CorrectTimeTest, RecordsResultsForTheServers) {
  // The corrections are -2.5 ms and then -1.2 ms. The results then hold a last correction of -1 ms
  // and a total of -3 ms.
  CorrectionInput in = Input(-2500000);  // -2.5 ms
  in.latencyNs = 1500000;
  in.stratum = 3;
  in.protocol = kProtoQV2UDP;
  CorrectTime(in);
  in.deltaNs = -1200000;
  CorrectTime(in);
  // correctionResults is shared with other threads, so it is read under its mutex.
  std::lock_guard<std::mutex> lk(correctionResults.mutex);
  EXPECT_EQ(correctionResults.protocol, kProtoQV2UDP);
  // The recorded stratum is one more than the source's 3.
  EXPECT_EQ(correctionResults.stratum, 4);
  EXPECT_EQ(correctionResults.lastDeltaNs, -1200000);
  EXPECT_EQ(correctionResults.lastCorrectionMs, -1);
  EXPECT_EQ(correctionResults.totalCorrectionMs, -3);
  // Root delay is 16.16 fixed point: 1.5 ms times 65536 gives 98.
  EXPECT_EQ(correctionResults.rootDelay, uint32_t(0.0015 * 65536));
  // Dispersion comes from the last delta's size: 1.2 ms gives 78.
  EXPECT_EQ(correctionResults.rootDispersion, uint32_t(0.0012 * 65536));
  EXPECT_STREQ(correctionResults.sourceName, "ntp1.example");
  int64_t now = NowNs() / kNsPerSecond;
  EXPECT_NEAR(double(correctionResults.correctionTime), double(now), 15);
  // The NTP seconds are the Unix correction time plus 2208988800, the offset between the 1900 and
  // 1970 epochs.
  EXPECT_EQ(correctionResults.referenceTimestamp >> 32, uint64_t(correctionResults.correctionTime) + 2208988800ULL);
  EXPECT_EQ(correctionResults.eraFlag, 0);
}

// Both values are 16.16 fixed point: 1 s is 0x10000. Negative delay is kept in two's complement,
// while dispersion uses the magnitude. Beyond 32767 s, delay saturates at 0x7FFFFFFF and
// dispersion at 0xFFFFFFFF. Large negative values give 0xFFFFFFFF for both, including INT64_MIN.
TEST(CorrectTimeFixed, RootDelayAndDispersionSaturate) {
  struct Case {
    int64_t ns;
    uint32_t delay, dispersion;
  } cases[] = {
      {0, 0, 0},
      {1000000000, 0x10000, 0x10000},
      {-1000000000, 0xFFFF0000, 0x10000},
      {500000000, 0x8000, 0x8000},
      {32767LL * 1000000000, 0x7FFF0000, 0x7FFF0000},
      {32768LL * 1000000000, 0x7FFFFFFF, 0xFFFFFFFF},
      {-32768LL * 1000000000, 0xFFFFFFFF, 0xFFFFFFFF},
      {INT64_MIN, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootDelayFixed(c.ns), c.delay) << c.ns;
    EXPECT_EQ(RootDispersionFixed(c.ns), c.dispersion) << c.ns;
  }
}

TEST_F(CorrectTimeTest, NtpEraChangeIsLogged) {
  // 2036-02-08: NTP seconds have wrapped.
  SimEnv later(0, 0, 2086128000LL * kNsPerSecond);
  // Logging one line lets the log roll to the simulated date before it is cleared.
  QVLOG(kLogInfo, 0, "New date for the log");
  log.Clear();
  CorrectTime(Input(200000));
  EXPECT_TRUE(log.Has("NTP epoch changed from 0 to 1")) << log.Text();
  std::lock_guard<std::mutex> lk(correctionResults.mutex);
  EXPECT_EQ(correctionResults.eraFlag, 1);
}

}  // namespace
