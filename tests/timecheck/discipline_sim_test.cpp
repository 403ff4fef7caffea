#include "timecheck/discipline_sim.h"

#include <gtest/gtest.h>

#include <cmath>

#include "config/parms.h"

namespace {

struct QuietLog {
  int saved = parms.logLevel;
  QuietLog() { parms.logLevel = 0; }
  ~QuietLog() { parms.logLevel = saved; }
};

// The whole loop, clock correction against the simulated kernel, from a range of starting
// errors: it must settle within 1 ms and 100 µs, stay there, and learn the oscillator error.
TEST(DisciplineSim, ConvergesFromOffsetsAndFrequencyErrors) {
  QuietLog quiet;
  struct Case {
    const char* name;
    double offsetS, freqPpm;
    bool fastSlew, stepped;
    int maxChecksTo1ms;
    double maxSecondsTo100us;
  } cases[] = {
      {"+2 s, +50 ppm: step at start-up", 2.0, 50, true, true, 5, 1800},
      {"-0.3 s, +50 ppm: fast slew", -0.3, 50, true, false, 10, 1800},
      {"+0.3 s, no oscillator error", 0.3, 0, true, false, 10, 600},
      {"+50 ms, -20 ppm", 0.05, -20, true, false, 10, 1800},
      {"+0.3 s without fast slew: kernel PLL only", 0.3, 50, false, false, 300, 3600},
      // 100 ppm is 500 µs per check: the PLL lags by more than 1 ms until it has learnt it.
      {"-5 s, -100 ppm", -5.0, -100, true, true, 150, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisciplineScenario s;
    s.initialOffsetS = c.offsetS;
    s.freqErrorPpm = c.freqPpm;
    s.fastSlew = c.fastSlew;
    s.noiseNs = 20000;
    s.runSeconds = 3 * 3600;
    DisciplineSim sim(s);
    DisciplineResult r = sim.Run();
    EXPECT_EQ(r.stepped, c.stepped);
    ASSERT_GE(r.checksTo1ms, 0);
    EXPECT_LE(r.checksTo1ms, c.maxChecksTo1ms);
    ASSERT_GE(r.secondsTo100us, 0);
    EXPECT_LE(r.secondsTo100us, c.maxSecondsTo100us);
    ASSERT_GE(r.rmsAfterNs, 0);
    EXPECT_LT(r.rmsAfterNs, 3 * s.noiseNs);
    EXPECT_LT(std::fabs(r.finalOffsetNs), 100000);
    // The learnt NTP frequency cancels the oscillator error.
    EXPECT_NEAR(r.learnedFrequencyPpb, -c.freqPpm * 1000, 1000);
    EXPECT_NEAR(r.trueFrequencyPpm, 0, 1);
  }
}

// With the configuration's defaults (checks every 120 s, ptp:enabled on but no PTP engine) the
// review's cases settle within 1 ms in 10 minutes and within 100 µs in 30, and learn the
// oscillator error to within 1 ppm. Errors that build more than 1 ms per interval (10 ppm and
// up) were never learnt before: fast slews and one-shot offsets put the old frequency back.
TEST(DisciplineSim, DefaultIntervalConvergesAndLearnsLargeErrors) {
  QuietLog quiet;
  struct Case {
    double offsetS, freqPpm;
  } cases[] = {{0.05, 5}, {0.05, 10}, {2.0, 50}, {-0.5, -30}, {0.01, 200}, {0, -100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offsetS << " s, " << c.freqPpm << " ppm");
    DisciplineScenario s;
    s.initialOffsetS = c.offsetS;
    s.freqErrorPpm = c.freqPpm;
    s.checkIntervalS = 120;
    s.ptpEnabled = true;
    s.noiseNs = 5000;
    s.runSeconds = 3 * 3600;
    DisciplineSim sim(s);
    DisciplineResult r = sim.Run();
    ASSERT_GE(r.secondsTo1ms, 0);
    EXPECT_LE(r.secondsTo1ms, 600);
    ASSERT_GE(r.secondsTo100us, 0);
    EXPECT_LE(r.secondsTo100us, 1800);
    EXPECT_NEAR(r.learnedFrequencyPpb, -c.freqPpm * 1000, 1000);
    EXPECT_NEAR(r.trueFrequencyPpm, 0, 1);
  }
}

// While fast slew trains, checks come every 3 seconds; training ends once the error is below a
// millisecond, and from then on the check interval applies.
TEST(DisciplineSim, TrainingChecksEveryThreeSeconds) {
  QuietLog quiet;
  DisciplineScenario s;
  s.initialOffsetS = -0.3;
  s.freqErrorPpm = 0;
  s.noiseNs = 0;
  s.checkIntervalS = 30;
  DisciplineSim sim(s);
  int trainingChecks = 0;
  double lastCheck = 0;
  for (int i = 0; i < 12; ++i) {
    double t = sim.ElapsedSeconds();
    CorrectionOutcome out = sim.Check();
    double slewTime = sim.ElapsedSeconds() - t;
    EXPECT_LE(slewTime, 11.0);
    if (i > 0) {
      EXPECT_GE(t - lastCheck, 3.0 - 1e-9);
    }
    lastCheck = sim.ElapsedSeconds();
    if (!out.training) {
      EXPECT_GT(trainingChecks, 0);
      EXPECT_LT(std::fabs(sim.TrueOffsetSeconds()), 0.001 + 1e-9);
      break;
    }
    ++trainingChecks;
    sim.WaitForNextCheck();
    EXPECT_NEAR(sim.ElapsedSeconds() - lastCheck, 3.0, 1e-9);
  }
  EXPECT_GT(trainingChecks, 1);
  EXPECT_LT(trainingChecks, 12);
}

}  // namespace
