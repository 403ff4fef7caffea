#include "ptp/pi_servo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ptp/servo.h"

namespace {

constexpr int64_t kSec = 1000000000LL;

// Gains and estimate-phase limits for n = 0..4 in each of the three sets.
TEST(PiServo, GainsForEachSetAndInterval) {
  struct Row {
    PtpGainSet set;
    int8_t n;
    double kp, ki;
    int limit;
  };
  const Row rows[] = {
      {PtpGainSet::kHardware, 0, 0.7, 0.3, 32},
      {PtpGainSet::kHardware, 1, 0.35, 0.15, 16},
      {PtpGainSet::kHardware, 2, 0.175, 0.075, 8},
      {PtpGainSet::kHardware, 3, 0.0875, 0.0375, 4},
      {PtpGainSet::kHardware, 4, 0.04375, 0.01875, 4},
      {PtpGainSet::kVirtualMachine, 0, 0.25, 0.00005, 32},
      {PtpGainSet::kVirtualMachine, 1, 0.203063, 6.59754e-05, 16},
      {PtpGainSet::kVirtualMachine, 2, 0.164938, 8.70551e-05, 8},
      {PtpGainSet::kVirtualMachine, 3, 0.0875, 0.00011487, 4},
      {PtpGainSet::kVirtualMachine, 4, 0.04375, 0.000151572, 4},
      {PtpGainSet::kSoftware, 0, 0.1, 0.001, 32},
      {PtpGainSet::kSoftware, 1, 0.0812252, 0.00131951, 16},
      {PtpGainSet::kSoftware, 2, 0.0659754, 0.0017411, 8},
      {PtpGainSet::kSoftware, 3, 0.0535887, 0.0022974, 4},
      {PtpGainSet::kSoftware, 4, 0.0435275, 0.00303143, 4},
  };
  for (const Row& r : rows) {
    PiServo s;
    s.UseGainSet(r.set);
    s.SetInterval(r.n);
    EXPECT_NEAR(s.kp, r.kp, r.kp * 1e-5) << GainSetName(r.set) << " n=" << int(r.n);
    EXPECT_NEAR(s.ki, r.ki, r.ki * 1e-5) << GainSetName(r.set) << " n=" << int(r.n);
    EXPECT_EQ(s.sampleLimit, r.limit) << GainSetName(r.set) << " n=" << int(r.n);
  }
}

struct Step {
  int64_t x;       // offset, ns
  int64_t t;       // local time, ns
  uint8_t state;   // expected state afterwards
  double output;   // expected output (NaN: not checked)
};

void RunSteps(PiServo& s, const std::vector<Step>& steps, const char* what) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const double o = s.Sample(steps[i].x, steps[i].t, 1.0);
    EXPECT_EQ(s.state, steps[i].state) << what << " step " << i;
    if (steps[i].output == steps[i].output) {
      EXPECT_NEAR(o, steps[i].output, 1e-6) << what << " step " << i;
    }
  }
}

PiServo SoftwareServo() {
  PiServo s;
  s.UseGainSet(PtpGainSet::kSoftware);
  s.SetInterval(0);  // ki 0.001: the estimate spans min(0.016 / ki, 1000) = 16 s
  s.maxFrequency = 1e8;
  s.stepFirst = 0.5;
  s.stepSubsequent = 0.01;
  return s;
}

// Estimating: the two samples 16 s apart give the frequency (50 ppm → 50000 ppb).
TEST(PiServo, EstimatesOverTheEstimateIntervalThenLocks) {
  PiServo s = SoftwareServo();
  std::vector<Step> steps;
  for (int i = 0; i <= 15; ++i) steps.push_back({1000 + 50000LL * i, i * kSec, kServoSyntonizing, 0});
  steps.push_back({1000 + 50000LL * 16, 16 * kSec, kServoLocked, 50000});
  RunSteps(s, steps, "estimate");
  EXPECT_EQ(s.phase, 2);
  EXPECT_NEAR(s.drift, 50000, 1e-6);
  // Tracking: kp × x + drift + ki × x, the integral kept in drift.
  const double o = s.Sample(2000, 17 * kSec, 1.0);
  EXPECT_NEAR(o, 0.1 * 2000 + 50000 + 0.001 * 2000, 1e-9);
  EXPECT_NEAR(s.drift, 50002, 1e-9);
  // The weight scales both terms.
  EXPECT_NEAR(s.Sample(2000, 18 * kSec, 0.5), 0.1 * 1000 + 50002 + 0.001 * 1000, 1e-9);
}

TEST(PiServo, SampleLimitEndsTheEstimateEarly) {
  PiServo s = SoftwareServo();  // 32 samples at 4 a second span only 7.75 s
  for (int i = 0; i < 31; ++i) s.Sample(0, i * kSec / 4, 1.0);
  EXPECT_EQ(s.state, kServoSyntonizing);
  s.Sample(0, 31 * kSec / 4, 1.0);
  EXPECT_EQ(s.state, kServoLocked);
}

TEST(PiServo, LocalTimeNotAdvancingRestartsTheEstimate) {
  PiServo s = SoftwareServo();
  s.Sample(100, 5 * kSec, 1.0);
  EXPECT_EQ(s.phase, 1);
  s.Sample(100, 5 * kSec, 1.0);
  EXPECT_EQ(s.phase, 0);
  EXPECT_EQ(s.state, kServoSyntonizing);
}

// The first correction steps from 0.5 s; later ones restart the estimate from 10 ms.
TEST(PiServo, StepThresholds) {
  struct Case {
    const char* what;
    uint8_t firstUpdate;
    double stepFirst, stepSubsequent;
    int64_t x;
    uint8_t state;
  };
  const Case cases[] = {
      {"2 s first offset steps", 1, 0.5, 0.01, 2 * kSec, kServoStepRequired},
      {"-2 s first offset steps", 1, 0.5, 0.01, -2 * kSec, kServoStepRequired},
      {"0.4 s first offset locks", 1, 0.5, 0.01, 400000000, kServoLocked},
      {"exactly the threshold steps", 1, 0.5, 0.01, 500000000, kServoStepRequired},
      {"threshold 0 never steps", 1, 0, 0, 2 * kSec, kServoLocked},
      {"later: 20 ms steps after the estimate", 0, 0.5, 0.01, 20000000, kServoStepRequired},
      {"later: 5 ms locks", 0, 0.5, 0.01, 5000000, kServoLocked},
  };
  for (const Case& c : cases) {
    PiServo s = SoftwareServo();
    s.firstUpdate = c.firstUpdate;
    s.stepFirst = c.stepFirst;
    s.stepSubsequent = c.stepSubsequent;
    s.Sample(c.x, 0, 1.0);
    for (int i = 1; i <= 16; ++i) s.Sample(c.x, i * kSec, 1.0);
    EXPECT_EQ(s.state, c.state) << c.what;
  }
}

TEST(PiServo, LargeOffsetWhileTrackingRestartsTheEstimate) {
  PiServo s = SoftwareServo();
  s.firstUpdate = 0;
  for (int i = 0; i <= 16; ++i) s.Sample(0, i * kSec, 1.0);
  ASSERT_EQ(s.state, kServoLocked);
  const double before = s.Sample(1000, 17 * kSec, 1.0);
  EXPECT_EQ(s.Sample(20000000, 18 * kSec, 1.0), before);  // output unchanged
  EXPECT_EQ(s.state, kServoSyntonizing);
  EXPECT_EQ(s.phase, 0);
  // The new estimate starts from the frequency the clock keeps running at (P term included):
  // an offset that no longer moves means that frequency was right.
  EXPECT_EQ(s.drift, before);
  for (int i = 19; i <= 35; ++i) s.Sample(20000000, i * kSec, 1.0);
  EXPECT_EQ(s.state, kServoStepRequired);
  EXPECT_NEAR(s.drift, before, 1e-9);
  // With stepSubsequentCorrections 0 the same offset is tracked instead.
  PiServo t = SoftwareServo();
  t.stepSubsequent = 0;
  t.firstUpdate = 0;
  for (int i = 0; i <= 16; ++i) t.Sample(0, i * kSec, 1.0);
  t.Sample(20000000, 18 * kSec, 1.0);
  EXPECT_EQ(t.state, kServoLocked);
}

// A master that starts claiming a TAI-UTC offset moves every offset by 37 s at once. Before,
// an estimate spanning that jump came out at the largest frequency and the clock was stepped
// with it (running 10 % fast afterwards); it must restart at the jump and measure the true
// frequency (here 20 ppm) over a whole span after it.
TEST(PiServo, JumpDuringTheEstimateRestartsIt) {
  struct Case {
    int64_t jump;
    int at;  // second of the estimate the jump arrives at
  } cases[] = {{37 * kSec, 5}, {-37 * kSec, 15}, {kSec, 1}, {-kSec, 14}};
  for (const Case& c : cases) {
    PiServo s = SoftwareServo();  // 16 s estimate, 10 % largest frequency
    s.firstUpdate = 0;
    auto offset = [&](int i) { return (i >= c.at ? c.jump : 0) + 20000LL * i; };
    int i = 0;
    for (; i <= c.at + 15; ++i) {
      s.Sample(offset(i), i * kSec, 1.0);
      ASSERT_EQ(s.state, kServoSyntonizing) << c.jump << " at " << c.at << ", second " << i;
    }
    s.Sample(offset(i), i * kSec, 1.0);
    EXPECT_EQ(s.state, kServoStepRequired) << c.jump;
    EXPECT_NEAR(s.drift, 20000, 1e-6) << c.jump << " at " << c.at;
  }
  // Offsets that a frequency in range explains are no jump (5 %: 50 ms a second).
  PiServo s = SoftwareServo();
  for (int i = 0; i <= 16; ++i) s.Sample(50000000LL * i, i * kSec, 1.0);
  EXPECT_NEAR(s.drift, 50000000, 1e-3);
  // Nor is a delay spike of a few milliseconds, even with steps turned off and a narrow
  // frequency range: the estimate still ends after 16 s.
  PiServo q = SoftwareServo();
  q.stepSubsequent = 0;
  q.maxFrequency = 500000;
  for (int i = 0; i <= 16; ++i) q.Sample(i == 7 ? 5000000 : 0, i * kSec, 1.0);
  EXPECT_EQ(q.state, kServoLocked);
  EXPECT_NEAR(q.drift, 0, 1e-6);
}

// Beyond the largest frequency the output is clamped and the integral does not grow.
TEST(PiServo, AntiWindup) {
  PiServo s = SoftwareServo();
  s.stepSubsequent = 0;
  s.maxFrequency = 1000;
  for (int i = 0; i <= 16; ++i) s.Sample(0, i * kSec, 1.0);
  ASSERT_EQ(s.phase, 2);
  EXPECT_EQ(s.Sample(1000000, 17 * kSec, 1.0), 1000);  // 0.1 × 1e6 = 1e5 ppb wanted
  EXPECT_EQ(s.drift, 0);
  EXPECT_EQ(s.Sample(-1000000, 18 * kSec, 1.0), -1000);
  EXPECT_EQ(s.drift, 0);
  EXPECT_NEAR(s.Sample(100, 19 * kSec, 1.0), 0.1 * 100 + 0.001 * 100, 1e-12);
  EXPECT_NEAR(s.drift, 0.1, 1e-12);
  // Within the frequency range, the integral takes a large offset in only up to its bound;
  // the P term gets it whole.
  s.maxFrequency = 5000000;
  const double bound = PiServo::kIntegralBoundNs;
  EXPECT_NEAR(s.Sample(1000000, 20 * kSec, 1.0), 0.1 * 1000000 + 0.1 + 0.001 * bound, 1e-9);
  EXPECT_NEAR(s.drift, 0.1 + 0.001 * bound, 1e-12);
  EXPECT_NEAR(s.Sample(-1000000, 21 * kSec, 1.0), -0.1 * 1000000 + 0.1, 1e-9);
  EXPECT_NEAR(s.drift, 0.1, 1e-12);
  // The estimate itself is clamped too.
  PiServo e = SoftwareServo();
  e.maxFrequency = 1000;
  e.Sample(0, 0, 1.0);
  for (int i = 1; i <= 16; ++i) e.Sample(int64_t(i) * 1000000, i * kSec, 1.0);
  EXPECT_EQ(e.drift, 1000);
}

TEST(PiServo, RestartKeepsTheGivenFrequency) {
  PiServo s = SoftwareServo();
  for (int i = 0; i <= 16; ++i) s.Sample(0, i * kSec, 1.0);
  s.Restart(-1234);
  EXPECT_EQ(s.phase, 0);
  EXPECT_EQ(s.state, kServoSyntonizing);
  EXPECT_EQ(s.drift, -1234);
  EXPECT_EQ(s.lastOutput, -1234);
}

// Offsets at the int64 extremes in the two-sample estimate and weights that are no rate ratio
// in tracking: the arithmetic runs in double (UBSan would flag an integer overflow) and the
// drift stays finite, within the frequency limit, and is not moved by the bogus weight.
TEST(PiServo, ExtremeOffsetsAndWeightsKeepTheDriftBounded) {
  struct Row {
    int64_t x0, x1;
    double drift;  // after the estimate
  };
  // A change no frequency explains is a jump: the estimate starts again from it (the clamp of
  // an estimate beyond the frequency range is in AntiWindup).
  const Row rows[] = {
      {INT64_MIN, INT64_MAX, 0},  // +2^64 ns over a second
      {INT64_MAX, INT64_MIN, 0},  // and back
      {INT64_MAX, INT64_MAX, 0},  // no change, no drift
      {0, INT64_MIN, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.x0 << " then " << r.x1);
    PiServo s;
    s.UseGainSet(PtpGainSet::kSoftware);
    s.SetInterval(0);
    s.Sample(r.x0, 10 * kSec, 1);
    s.sampleLimit = 2;  // end the estimate on the second sample
    s.Sample(r.x1, 11 * kSec, 1);
    EXPECT_EQ(s.drift, r.drift);
    EXPECT_EQ(s.state, r.x0 == r.x1 ? kServoStepRequired : kServoSyntonizing);
  }
  for (double w : {1e18, -1.0, 0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(w);
    PiServo s;
    s.UseGainSet(PtpGainSet::kSoftware);
    s.SetInterval(0);
    s.Sample(0, 10 * kSec, 1);
    s.sampleLimit = 2;
    s.Sample(0, 11 * kSec, 1);
    ASSERT_EQ(s.phase, 2);
    const double out = s.Sample(1000, 12 * kSec, w);  // as weight 1: kp 0.1, ki 0.001
    EXPECT_DOUBLE_EQ(out, 0.1 * 1000 + 1);
    EXPECT_DOUBLE_EQ(s.drift, 1);
  }
}

}  // namespace
