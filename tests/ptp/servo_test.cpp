// SampleAdd end to end on a simulated clock driven by hand: a master on the machine's time
// line sends Syncs over a path of known delay; the slave's stamps come from the simulated
// clock. The true offset of the simulated clock is the servo's real error.
#include "ptp/servo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "config/parms.h"
#include "common/protocol_kind.h"
#include "config/state_file.h"
#include "net/timestamping.h"
#include "ptp/counting_allocator.h"
#include "ptp/pi_servo.h"
#include "ptp/sample_queue.h"
#include "timecheck/correct_time.h"
#include "timecheck/log_capture.h"
#include "timecheck/sim_env.h"
#include "timecheck/timecheck.h"

namespace {

constexpr int64_t kSec = 1000000000LL;

// The master's clock is the machine's time line (the manual time source); the slave reads
// the simulated clock.
class Link {
 public:
  explicit Link(SimEnv& env, int8_t logInterval = 0) : env_(env), logInterval_(logInterval) {
    m_.syncLogInterval = logInterval;
    m_.stepsRemoved = 0x0102;
    m_.leap = 1;
    m_.clockAccuracy = 0x21;
    auto* in = reinterpret_cast<sockaddr_in*>(&m_.parentAddress);
    in->sin_family = AF_INET;
    in->sin_port = htons(319);
    inet_pton(AF_INET, "10.231.0.1", &in->sin_addr);
    const uint8_t id[8] = {0x00, 0x1b, 0x21, 0xff, 0xfe, 0x12, 0x34, 0x56};
    std::copy(id, id + 8, m_.parentClockIdentity);
    m_.parentPortNumber = 1;
    m_.parentText = "001b21-fffe-123456.1";
  }

  int64_t IntervalNs() const { return int64_t(std::ldexp(1e9, logInterval_)); }

  // One Sync: sent at the master's time t1, stamped on arrival by the slave (with optional
  // stamp noise), handed to the servo after `processingNs` more.
  const PtpMeasurement& Next(int64_t stampNoiseNs = 0, int64_t mpdErrorNs = 0) {
    const int64_t t1 = env_.time.Now();
    env_.time.Advance(pathNs);
    const int64_t t2 = env_.clock->RealtimeNs() + stampNoiseNs;
    env_.time.Advance(processingNs);
    const int64_t mpd = pathNs + mpdErrorNs;
    m_.t2 = t2;
    m_.offset = t2 - t1 - mpd;
    m_.masterTime = t1 + mpd;
    m_.localTime = t2 - mpd / 2;
    m_.meanPathDelay = mpd;
    return m_;
  }
  // Sends one Sync and lets the rest of the interval pass.
  void Sync(int64_t stampNoiseNs = 0, int64_t mpdErrorNs = 0) {
    ptpservo::SampleAdd(Next(stampNoiseNs, mpdErrorNs));
    env_.time.Advance(IntervalNs() - pathNs - processingNs);
  }
  void Syncs(int n) {
    for (int i = 0; i < n; ++i) Sync();
  }

  int64_t pathNs = 3000;
  int64_t processingNs = 0;
  PtpMeasurement& m() { return m_; }

 private:
  SimEnv& env_;
  int8_t logInterval_;
  PtpMeasurement m_;
};

struct ServoTest : ::testing::Test {
  LogCapture log{kLogDebug};
  ServoTest() {
    parms.testModeEnabled = false;
    parms.stepFirstCorrection = 0.5;
    parms.stepSubsequentCorrections = 0.01;
    parms.ptpDriftRecordsMPD = false;
    parms.selfClockSet.Clear();
    parms.busyCount.store(0);
    parms.checkCountdownMs.store(0);
    state.clockFrequencyPTP = 0;
    state.meanPathDelay = 5000;
    TheTimeCheckState().checkInProgress.store(0);
    TheTimeCheckState().checksSucceeded.store(0);
    TheTimeCheckState().training.store(false);
    timestampSettings.hardwareTimestampsInUse.store(false);
    ptpservo::SetVirtualMachine(false);
  }
  ~ServoTest() override {
    ptpservo::EmptySampleQueue();
    parms.testModeEnabled = false;
  }
  // A fresh servo on a fresh simulated clock.
  void Start(SimEnv& env) {
    (void)env;
    ptpservo::ResetFilter();
    ptpservo::EmptySampleQueue();
    log.Clear();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  static std::vector<timex> Calls(RecordingClock* c, unsigned mode) {
    std::vector<timex> out;
    for (const timex& tx : c->calls)
      if (tx.modes & mode) out.push_back(tx);
    return out;
  }
};

TEST_F(ServoTest, StateNames) {
  const std::pair<uint8_t, const char*> rows[] = {{0, "Syntonizing"}, {1, "Step Required"},
                                                  {2, "Locked"},      {3, "Stable"},
                                                  {4, "Not Tracking"}, {255, "Not Tracking"}};
  for (auto [s, name] : rows) EXPECT_STREQ(ServoStateName(s), name);
}

TEST_F(ServoTest, PrecisionByClockAccuracy) {
  const std::pair<uint8_t, int8_t> rows[] = {
      {0x00, -28}, {0x1F, -28}, {0x20, -27}, {0x21, -23}, {0x22, -22}, {0x23, -17},
      {0x24, -17}, {0x25, -16}, {0x26, -15}, {0x27, -13}, {0x28, -12}, {0x29, -10},
      {0x2A, -9},  {0x2B, -6},  {0x2C, -6},  {0x2D, -5},  {0x2E, -2},  {0x2F, 0},
      {0x30, 3},   {0x31, 4},   {0xFE, 4},   {0xFF, 4}};
  for (auto [a, p] : rows) EXPECT_EQ(PrecisionFromClockAccuracy(a), p) << std::hex << int(a);
}

// A 2 s first offset: the estimate ends in Step Required, the clock is stepped once to the
// master's time now, B + (now - t2), and the servo is Locked.
TEST_F(ServoTest, FirstLargeOffsetStepsOnceToTheMastersTimeNow) {
  SimEnv env(2.0, 0);
  Start(env);
  Link link(env);
  link.processingNs = 40000;  // the step happens 40 µs after the stamp
  const uint64_t stepsBefore = ptpservo::ServoSteps();
  for (int i = 0; i < 16; ++i) link.Sync();
  EXPECT_EQ(ptpservo::State(), kServoSyntonizing);
  EXPECT_TRUE(Calls(env.clock, ADJ_SETOFFSET).empty());

  const PtpMeasurement& m = link.Next();
  const int64_t now = env.clock->RealtimeNs();
  ptpservo::SampleAdd(m);
  EXPECT_EQ(ptpservo::State(), kServoLocked);
  // Exactly the master's time at arrival plus the local time since the stamp.
  EXPECT_NEAR(double(env.clock->RealtimeNs()), double(m.masterTime + (now - m.t2)), 1.0);
  EXPECT_NEAR(env.sim().TrueOffsetSeconds(), 0.0, 1e-9);
  auto steps = Calls(env.clock, ADJ_SETOFFSET);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(int64_t(steps[0].time.tv_sec) * kSec + steps[0].time.tv_usec, m.masterTime - m.t2);
  EXPECT_EQ(ptpservo::ServoSteps(), stepsBefore + 1);
  EXPECT_TRUE(parms.selfClockSet.IsSet());
  // The queue was emptied by the step and holds only the step's own sample.
  EXPECT_EQ(ptpservo::QueueSize(), 1u);
  char line[160];
  std::snprintf(line, sizeof line,
                "Local clock stepped (servo) %+0.9f seconds to match PTP master 001b21-fffe-123456.1",
                double(m.t2 - m.masterTime) / 1e9);
  EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Text();
  EXPECT_TRUE(log.Has("PTP Servo Step Required"));
  EXPECT_TRUE(log.Has("PTP Servo Locked"));
  // The lock asks for a time check in 10 s; no check has succeeded yet.
  {
    std::lock_guard<std::mutex> lk(parms.requesterMutex);
    EXPECT_EQ(parms.checkRequester, "PTP servo lock");
  }
  EXPECT_EQ(parms.checkReason.load(), kReasonPTPFirstTimestamp);
  EXPECT_EQ(parms.checkCountdownMs.load(), 10000);

  // No further step: the clock is now on the master's time.
  link.Syncs(60);
  EXPECT_EQ(Calls(env.clock, ADJ_SETOFFSET).size(), 1u);
  EXPECT_EQ(ptpservo::State(), kServoLocked);
  EXPECT_LT(std::fabs(env.sim().TrueOffsetSeconds()), 1e-6);
}

// The frequency estimated before a 2 s step is the oscillator's (-100 ppm here), not skewed
// by the size of the offset; with the gentle virtual-machine integral a wrong estimate would
// stay as a bias for an hour.
TEST_F(ServoTest, EstimateBeforeALargeStepIsTheOscillatorsFrequency) {
  ptpservo::SetVirtualMachine(true);
  SimEnv env(2.0, -100);
  Start(env);
  ASSERT_EQ(ptpservo::GainSet(), PtpGainSet::kVirtualMachine);
  Link link(env, -2);
  int syncs = 0;
  while (ptpservo::ServoSteps() == 0 || ptpservo::State() != kServoLocked) {
    link.Sync();
    ASSERT_LT(++syncs, 400);
  }
  EXPECT_EQ(Calls(env.clock, ADJ_SETOFFSET).size(), 1u);
  EXPECT_NEAR(ptpservo::Frequency(), 100000, 50);  // applied: +100 ppm against -100
  double worst = 0;
  for (int i = 0; i < 240; ++i) {
    link.Sync();
    worst = std::max(worst, std::fabs(env.sim().TrueOffsetSeconds()));
  }
  EXPECT_LT(worst, 2e-6);
}

// The mean path delay climbing by 100 us while the frequency is estimated (seen on veth: a
// clock 50 ppm off makes D negative and the local bound stands in) is no frequency error: the
// estimate still finds the oscillator's 50 ppm.
TEST_F(ServoTest, PathDelayMovingDuringTheEstimateIsNoFrequency) {
  SimEnv env(0.0005, 50);
  Start(env);
  Link link(env, -2);
  int syncs = 0;
  while (ptpservo::State() != kServoLocked) {
    link.Sync(0, std::min<int64_t>(syncs, 40) * 2500);  // +100 us over the first 10 s
    ASSERT_LT(++syncs, 400);
  }
  // Applied: -50 ppm against +50, as close as without the climb (0.57 ppm off here either way);
  // with the climb in the offsets the estimate was 6.6 ppm off.
  EXPECT_NEAR(ptpservo::Frequency(), -50000, 1000);
}

// Once locked (first-update flag cleared), a 20 ms jump restarts the estimate, which then ends
// in a step under stepSubsequentCorrections.
TEST_F(ServoTest, LaterTwentyMillisecondOffsetRestartsTheEstimate) {
  SimEnv env(0.0001, 0);
  Start(env);
  Link link(env);
  link.Syncs(20);
  ASSERT_EQ(ptpservo::State(), kServoLocked);
  EXPECT_EQ(Calls(env.clock, ADJ_SETOFFSET).size(), 0u);  // 100 µs is no first step
  log.Clear();

  timex jump{};
  jump.modes = ADJ_SETOFFSET | ADJ_NANO;
  jump.time.tv_usec = 20000000;  // someone moves the clock 20 ms ahead
  env.sim().Adjtime(&jump);
  link.Sync();  // the guard replaces the first jump by the average
  EXPECT_EQ(ptpservo::State(), kServoLocked);
  link.Sync();
  EXPECT_EQ(ptpservo::State(), kServoSyntonizing);
  EXPECT_TRUE(log.Has("PTP Servo Syntonizing"));
  link.Syncs(20);
  EXPECT_EQ(ptpservo::State(), kServoLocked);
  EXPECT_EQ(Calls(env.clock, ADJ_SETOFFSET).size(), 1u);
  EXPECT_LT(std::fabs(env.sim().TrueOffsetSeconds()), 1e-6);
  EXPECT_EQ(Count(log.Text(), "Local clock stepped (servo)"), 1);
}

// Test mode: states, logs and samples as usual, the clock never touched.
TEST_F(ServoTest, TestModeNeverTouchesTheClock) {
  SimEnv env(2.0, 30);
  Start(env);
  parms.testModeEnabled = true;
  Link link(env);
  link.Syncs(40);
  EXPECT_TRUE(env.clock->calls.empty());
  EXPECT_FALSE(parms.selfClockSet.IsSet());
  EXPECT_TRUE(log.Has("PTP Servo Step Required"));
  EXPECT_TRUE(log.Has("PTP Servo Locked"));
  EXPECT_TRUE(log.Has("Local clock unchanged; protocol PTP, delta -2.0"));
  EXPECT_FALSE(log.Has("Local clock stepped"));
  EXPECT_NEAR(env.sim().TrueOffsetSeconds(), 2.0 + 40 * 30e-6, 1e-5);
  EXPECT_GT(ptpservo::QueueSize(), 0u);
}

// At Spew every raw offset is logged before any filtering (even during a time check).
TEST_F(ServoTest, RawOffsetAtSpew) {
  SimEnv env(0.000250, 0);
  Start(env);
  parms.logLevel = kLogSpew;
  Link link(env);
  link.Sync();
  TheTimeCheckState().checkInProgress.store(1);
  link.Sync();
  TheTimeCheckState().checkInProgress.store(0);
  EXPECT_EQ(Count(log.Text(), "PTP raw offset +250000 ns, mean path delay 3000 ns"), 2) << log.Text();
  parms.logLevel = kLogDebug;
  link.Sync();
  EXPECT_EQ(Count(log.Text(), "PTP raw offset"), 2);
}

// While a time check runs, samples are dropped without trace.
TEST_F(ServoTest, SamplesDuringATimeCheckAreIgnored) {
  SimEnv env(0.001, 0);
  Start(env);
  Link link(env);
  TheTimeCheckState().checkInProgress.store(1);
  link.Syncs(30);
  TheTimeCheckState().checkInProgress.store(0);
  EXPECT_EQ(ptpservo::QueueSize(), 0u);
  EXPECT_EQ(ptpservo::State(), kServoSyntonizing);
  EXPECT_TRUE(env.clock->calls.empty());
}

// At 8 Syncs a second the servo runs, and a sample is queued, once per 8 Syncs.
TEST_F(ServoTest, AveragingAtLogIntervalMinus3) {
  SimEnv env(0.0001, 0);
  Start(env);
  Link link(env, -3);
  link.Syncs(1);
  EXPECT_EQ(ptpservo::QueueSize(), 1u);
  link.Syncs(7);
  EXPECT_EQ(ptpservo::QueueSize(), 1u);
  link.Syncs(1);
  EXPECT_EQ(ptpservo::QueueSize(), 2u);
  link.Syncs(16);
  EXPECT_EQ(ptpservo::QueueSize(), 4u);
}

// Intervals straight from the wire (0x7F, -128) neither overflow nor stop the servo.
TEST_F(ServoTest, ExtremeSyncIntervalsAreClamped) {
  SimEnv env(0.0001, 0);
  Start(env);
  Link link(env, 0);
  link.m().syncLogInterval = 127;  // gains as for a Sync every 4096 s
  link.Syncs(5);
  EXPECT_EQ(ptpservo::QueueSize(), 5u);
  link.m().syncLogInterval = -128;  // averaging as for 4096 a second
  link.Syncs(100);
  EXPECT_EQ(ptpservo::QueueSize(), 6u);
}

// Measurements no pair of clocks can produce (hostile timestamps, corrupt corrections): at
// every servo phase none of them overflows (UBSan), steps or slews the clock, reaches the
// queue or moves the frequency; the servo then goes on as before.
TEST_F(ServoTest, AbsurdMeasurementsAreIgnoredAtEveryPhase) {
  constexpr int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  constexpr int64_t kLatest = 4000000000LL * kSec;  // the latest converted PTP time
  struct Row {
    const char* what;
    int64_t t2, localTime, offset, masterTime, meanPathDelay;
  };
  const int64_t now = 1782777600LL * kSec;
  const Row rows[] = {
      {"all INT64_MAX", kMax, kMax, kMax, kMax, kMax},
      {"all INT64_MIN", kMin, kMin, kMin, kMin, kMin},
      {"offset INT64_MIN", now, now, kMin, now, 3000},
      {"offset INT64_MAX", now, now, kMax, now, 3000},
      {"master time INT64_MAX", now, now, now - kMax, kMax, 3000},
      {"master time negative", now, now, now + kSec, -kSec, 3000},
      {"master time zero", now, now, now, 0, 3000},
      {"master past the latest PTP time", now, now, now - kLatest - 1, kLatest + 1, 3000},
      {"path delay INT64_MAX", now, now - kMax / 2, kMin, kMax, kMax},
      {"path delay negative", now, now, 0, now, -1},
      {"path delay of 3 s", now, now - 1500000000, -6000000000, now + 3 * kSec, 3 * kSec},
      {"local time INT64_MIN", now, kMin, 0, now, 3000},
      {"arrival stamp zero", 0, 0, -now, now, 3000},
  };
  const int64_t start = KernelRealtimeNs();
  for (int syncsBefore : {0, 1, 40}) {  // first sample, estimating, tracking
    // Where the clock ends without the absurd measurement.
    double expected;
    {
      SimEnv env(0.0002, 20, start);
      state.clockFrequencyPTP = 0;  // the servo starts from the stored frequency
      Start(env);
      Link link(env);
      link.Syncs(syncsBefore + 60);
      expected = env.sim().TrueOffsetSeconds();
    }
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.what) + " after " + std::to_string(syncsBefore) + " Syncs");
      SimEnv env(0.0002, 20, start);
      state.clockFrequencyPTP = 0;  // the servo starts from the stored frequency
      Start(env);
      Link link(env);
      link.Syncs(syncsBefore);
      const size_t queued = ptpservo::QueueSize();
      const uint8_t servoState = ptpservo::State();
      const double frequency = ptpservo::Frequency();
      const double stored = state.clockFrequencyPTP;
      const double trueOffset = env.sim().TrueOffsetSeconds();
      env.clock->calls.clear();
      PtpMeasurement m = link.m();
      m.t2 = r.t2;
      m.localTime = r.localTime;
      m.offset = r.offset;
      m.masterTime = r.masterTime;
      m.meanPathDelay = r.meanPathDelay;
      ptpservo::SampleAdd(m);
      EXPECT_TRUE(env.clock->calls.empty());
      EXPECT_EQ(ptpservo::QueueSize(), queued);
      EXPECT_EQ(ptpservo::State(), servoState);
      EXPECT_EQ(ptpservo::Frequency(), frequency);
      EXPECT_EQ(state.clockFrequencyPTP, stored);
      EXPECT_EQ(env.sim().TrueOffsetSeconds(), trueOffset);
      // The servo carries on with sane Syncs as if it had never seen it.
      link.Syncs(60);
      EXPECT_EQ(ptpservo::State(), kServoLocked);
      EXPECT_NEAR(env.sim().TrueOffsetSeconds(), expected, 1e-9);
    }
  }
}

// A step target past the PTP time line (the local clock ran on between the stamp and the step)
// is refused, not wrapped.
TEST_F(ServoTest, StepTargetBeyondTheTimeLineIsRefused) {
  SimEnv env(2.0, 0, 4000000000LL * kSec - 30 * kSec);  // 30 s before the latest PTP time
  Start(env);
  Link link(env);
  link.Syncs(16);
  ASSERT_EQ(ptpservo::State(), kServoSyntonizing);
  PtpMeasurement m = link.Next();
  env.time.Advance(60 * kSec);  // the master's time now is past the latest
  env.clock->calls.clear();
  ptpservo::SampleAdd(m);
  EXPECT_TRUE(Calls(env.clock, ADJ_SETOFFSET).empty());
  EXPECT_TRUE(log.Has("Could not step the clock by")) << log.Text();
  EXPECT_FALSE(log.Has("Local clock stepped"));
}

// The lock cancels a running fast slew and the first check is asked for as Requested once a
// check has succeeded.
TEST_F(ServoTest, LockCancelsFastSlewAndRequestsACheck) {
  SimEnv env(0.0002, 0);
  Start(env);
  TheTimeCheckState().checksSucceeded.store(3);
  TheTimeCheckState().training.store(true);
  Link link(env);
  link.Syncs(1);  // Syntonizing from the start: no change, no cancel yet
  EXPECT_TRUE(TheTimeCheckState().training.load());
  link.Syncs(20);
  EXPECT_FALSE(TheTimeCheckState().training.load());
  EXPECT_TRUE(log.Has("Fast slew cancelled by PTP engine; waiting for syntonization"));
  EXPECT_EQ(parms.checkReason.load(), kReasonRequested);
}

TEST_F(ServoTest, GainSetFollowsTimestampingAndVirtualMachine) {
  struct Row {
    bool hardware, vm;
    PtpGainSet set;
    const char* line;
  };
  const Row rows[] = {
      {false, false, PtpGainSet::kSoftware, "PTP servo uses the software gain set (kp scale 0.1, ki scale 0.001)"},
      {false, true, PtpGainSet::kVirtualMachine, "PTP servo uses the virtual machine gain set (kp scale 0.25, ki scale 5e-05)"},
      {true, true, PtpGainSet::kHardware, "PTP servo uses the hardware gain set (kp scale 0.7, ki scale 0.3)"},
      {true, false, PtpGainSet::kHardware, "PTP servo uses the hardware gain set"},
  };
  for (const Row& r : rows) {
    timestampSettings.hardwareTimestampsInUse.store(r.hardware);
    ptpservo::SetVirtualMachine(r.vm);
    ptpservo::ResetServo();
    EXPECT_EQ(ptpservo::GainSet(), r.set);
    EXPECT_TRUE(log.Has(r.line)) << r.line;
  }
}

// A step made by the clock correction for a PTP summary resets the servo through its hooks.
TEST_F(ServoTest, ClockCorrectionStepResetsTheServo) {
  SimEnv env(0.0001, 0);
  Start(env);
  ptpservo::InstallCorrectionHooks();
  Link link(env);
  link.Syncs(20);
  ASSERT_EQ(ptpservo::State(), kServoLocked);
  CorrectionInput in;
  in.deltaNs = -2000000000;
  in.protocol = kProtoPTPEvent;
  in.checkReason = kReasonStartup;
  in.reasonName = "Startup";
  in.anyCheckSucceeded = false;
  in.sourceName = "001b21-fffe-123456.1";
  CorrectTime(in);
  SetPtpServoHooks({});
  EXPECT_EQ(Calls(env.clock, ADJ_SETOFFSET).size(), 1u);
  EXPECT_EQ(ptpservo::State(), kServoSyntonizing);
}

// A reset starts the estimate from the frequency the state file keeps.
TEST_F(ServoTest, ResetStartsFromTheStoredFrequency) {
  SimEnv env(0, 25);  // the oscillator runs 25 ppm fast
  Start(env);
  Link link(env);
  link.Syncs(900);  // the integral settles slowly (software gains)
  ASSERT_EQ(ptpservo::State(), kServoLocked);
  // The stored frequency is the median of the applied corrections, about -25 ppm.
  EXPECT_NEAR(state.clockFrequencyPTP, -25000, 20);
  EXPECT_NEAR(ptpservo::Frequency(), -25000, 20);
  EXPECT_EQ(state.meanPathDelay, 3000u);
  ptpservo::ResetServo();
  EXPECT_EQ(ptpservo::State(), kServoSyntonizing);
  // Still steering at the learned frequency: the clock stays put while re-estimating.
  link.Syncs(30);
  EXPECT_LT(std::fabs(env.sim().TrueOffsetSeconds()), 2e-6);
}

TEST_F(ServoTest, QueueKeepsTheNewest3600PastThe7200Limit) {
  PtpSampleQueue& q = ThePtpSampleQueue();
  q.Clear();
  PtpSampleRecord rec;
  for (int i = 1; i <= 7200; ++i) {
    rec.offset = i;
    q.Push(rec);
  }
  EXPECT_EQ(q.Size(), 7200u);
  rec.offset = 7201;
  q.Push(rec);
  EXPECT_EQ(q.Size(), 3600u);
  std::vector<int64_t> order;
  q.Drain([&](const PtpSampleRecord& r) { order.push_back(r.offset); });
  ASSERT_EQ(order.size(), 3600u);
  EXPECT_EQ(order.front(), 7201);  // newest first
  EXPECT_EQ(order.back(), 3602);
  EXPECT_EQ(q.Size(), 0u);
}

// PTPSamples: one protocol-17 TimeSample per record, newest first, then the queue is empty;
// the offset extremes are published only when something was moved.
TEST_F(ServoTest, PTPSamplesRecordFields) {
  SimEnv env(0.0005, 0);
  Start(env);
  Link link(env);
  link.Syncs(3);
  SampleList samples;
  samples.emplace_back();  // collection may already hold samples: they stay
  bool ready = true;
  EXPECT_EQ(ptpservo::PTPSamples(samples, &ready), 3u);
  EXPECT_FALSE(ready);  // still Syntonizing
  ASSERT_EQ(samples.size(), 4u);
  const TimeSample& s = samples[1];
  EXPECT_EQ(s.serverName, "001b21-fffe-123456.1");
  EXPECT_EQ(s.protocol, 17);
  EXPECT_EQ(s.version, 3);
  EXPECT_EQ(s.mode, 3);
  EXPECT_EQ(s.refId, 0x50545000u);
  EXPECT_EQ(s.stratum, 2);  // stepsRemoved 0x0102, low byte
  EXPECT_EQ(s.leap, 1);
  EXPECT_EQ(s.precision, -23);  // clockAccuracy 0x21
  EXPECT_EQ(s.latency, 3000);
  // Master minus local: the clock is 0.5 ms ahead, so about -0.5 ms (published is the smaller
  // of raw and filtered, here the filtered 0.154 share... of a history still filling).
  EXPECT_LT(s.delta, 0);
  EXPECT_GE(s.delta, -500000);
  auto* in = reinterpret_cast<const sockaddr_in*>(&s.address);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 319);
  char text[32];
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  EXPECT_STREQ(text, "10.231.0.1");
  EXPECT_EQ(ptpservo::QueueSize(), 0u);

  PtpOffsetExtremes e = TheOffsetTrackers().Published();
  EXPECT_TRUE(e.valid);
  EXPECT_LE(e.minScaled, e.maxScaled);
  // The filter's history is still filling, so the newest published offset is the largest.
  EXPECT_EQ(e.maxScaled, int64_t(std::llabs(samples[1].delta)) << 16);
  EXPECT_EQ(e.minScaled, int64_t(std::llabs(samples[3].delta)) << 16);
  EXPECT_GT(e.maxSeconds, 1700000000u);
  const uint64_t published = e.published;
  EXPECT_EQ(ptpservo::PTPSamples(samples, &ready), 0u);
  e = TheOffsetTrackers().Published();
  EXPECT_FALSE(e.valid);
  EXPECT_EQ(e.published, published);
}

// The statistics/drift seam gets every sample with the previous sample's status.
TEST_F(ServoTest, RecordsCarryThePreviousStatus) {
  static std::vector<PtpSampleOutput> outs;
  outs.clear();
  SetPtpRecordHooks({[](const PtpSampleOutput& o) { outs.push_back(o); }, nullptr});
  SimEnv env(0.0001, 0);
  Start(env);
  parms.ptpDriftRecordsMPD = true;
  Link link(env);
  link.Syncs(20);
  SetPtpRecordHooks({});
  ASSERT_EQ(outs.size(), 20u);
  EXPECT_EQ(outs[0].previousStatus, 255);
  EXPECT_EQ(outs[1].previousStatus, 24);
  EXPECT_EQ(outs[19].previousStatus, 18);
  EXPECT_EQ(outs[0].stratum, 2);
  EXPECT_EQ(outs[0].pathDelay, 3000u);
  EXPECT_FALSE(outs[0].stepped);
}

// Once the queue has room, a sample allocates nothing.
TEST_F(ServoTest, SampleAddAllocatesNothing) {
  SimEnv env(0.0001, 10);
  Start(env);
  Link link(env, -2);
  link.Syncs(100);  // locked by now
  ASSERT_EQ(ptpservo::State(), kServoLocked);
  env.clock->calls.clear();
  env.clock->calls.reserve(100000);  // the recording clock's own list must not count
  const uint64_t before = counting_allocator::ThreadAllocations();
  for (int i = 0; i < 400; ++i) link.Sync();
  EXPECT_EQ(counting_allocator::ThreadAllocations() - before, 0u);
  EXPECT_GT(env.clock->calls.size(), 0u);  // the clock was steered meanwhile
}

// Closed loop on the simulated clock from +0.5 ms / +50 ppm at 4 Syncs a second. Software
// and virtual-machine rows: stamps with 1 µs of noise and a 50 µs queueing spike in one Sync
// out of a hundred; hardware row: 100 ns of noise. The software gains settle slowly: the
// integral winds up while the 1.3 ms found at the end of the estimate is pulled in, and the
// undershoot decays with a time constant of about 90 s.
TEST_F(ServoTest, ClosedLoopLocksFromHalfAMillisecondAndFiftyPpm) {
  struct Row {
    PtpGainSet set;
    bool hardware, vm;
    double noiseNs, spikeShare;
    int seconds;
    double within10usBy;   // s
    double lastMinuteMax;  // s
    double lastMinuteBias; // s, |mean|
  };
  // The bias bounds catch an integral that learns the pull-in of the first phase error (the
  // offset left after the estimate): it then holds the clock ~2 us behind for thousands of
  // seconds. What remains here comes from the one-sided +50 us spikes that pass the guard.
  const Row rows[] = {
      {PtpGainSet::kSoftware, false, false, 1000, 0.01, 480, 360, 10e-6, 0.5e-6},
      {PtpGainSet::kVirtualMachine, false, true, 1000, 0.01, 300, 120, 5e-6, 1.2e-6},
      {PtpGainSet::kVirtualMachine, false, true, 1000, 0, 300, 120, 5e-6, 0.3e-6},
      {PtpGainSet::kHardware, true, false, 100, 0, 300, 120, 1e-6, 0.05e-6},
  };
  for (const Row& r : rows) {
    timestampSettings.hardwareTimestampsInUse.store(r.hardware);
    ptpservo::SetVirtualMachine(r.vm);
    state.clockFrequencyPTP = 0;  // the kernel starts at zero frequency, so must the servo
    SimEnv env(0.0005, 50);
    Start(env);
    ASSERT_EQ(ptpservo::GainSet(), r.set);
    Link link(env, -2);
    std::mt19937 rng(12345);
    std::normal_distribution<double> noise(0, r.noiseNs);
    std::uniform_real_distribution<double> u(0, 1);
    double lastOutside10us = 0, sum2 = 0, maxAbs = 0, sum = 0;
    int tail = 0;
    for (int i = 0; i < 4 * r.seconds; ++i) {
      int64_t n = int64_t(noise(rng));
      if (u(rng) < r.spikeShare) n += 50000;
      link.Sync(n, int64_t(noise(rng) * 0.3));
      const double t = (i + 1) / 4.0, off = env.sim().TrueOffsetSeconds();
      if (std::fabs(off) > 10e-6) lastOutside10us = t;
      if (t > r.seconds - 60) {
        sum += off;
        sum2 += off * off;
        maxAbs = std::max(maxAbs, std::fabs(off));
        ++tail;
      }
    }
    const double mean = sum / tail, rms = std::sqrt(sum2 / tail);
    std::printf("closed loop, %s gains, %.0f ns noise: within 10 us from %.2f s; last minute of "
                "%d s: mean %+.3f us, RMS %.3f us, max %.3f us\n",
                GainSetName(r.set), r.noiseNs, lastOutside10us, r.seconds, mean * 1e6, rms * 1e6,
                maxAbs * 1e6);
    EXPECT_LT(lastOutside10us, r.within10usBy) << GainSetName(r.set);
    EXPECT_LT(maxAbs, r.lastMinuteMax) << GainSetName(r.set);
    EXPECT_LT(std::fabs(mean), r.lastMinuteBias) << GainSetName(r.set) << " spikes " << r.spikeShare;
    EXPECT_TRUE(Calls(env.clock, ADJ_SETOFFSET).empty()) << GainSetName(r.set);  // no step
    EXPECT_EQ(ptpservo::State(), kServoLocked);
  }
}

}  // namespace
