#include "timecheck/system_clock.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/result.h"
#include "timecheck/sim_env.h"

namespace {

TEST(SystemClock, InitReadsTicksAndMaxRateAndMarksSynchronised) {
  SimEnv env;
  EXPECT_EQ(systemClock.tickRate, 100);
  EXPECT_EQ(systemClock.nominalTick, 10000);
  EXPECT_EQ(systemClock.minTick, 9000);
  EXPECT_EQ(systemClock.maxTick, 11000);
  // Twice the 500 ppm tolerance exceeds HZ × 1000 ppb, so the limit is 10 % of a tick.
  EXPECT_DOUBLE_EQ(systemClock.maxRate, 1e8);
  EXPECT_EQ(env.Kernel().status & STA_UNSYNC, 0);
  EXPECT_EQ(systemClock.ReadState(), TIME_OK);
}

TEST(SystemClock, TestModeInitWritesNothing) {
  SimEnv env;
  timex reset{};
  reset.modes = ADJ_STATUS;
  reset.status = STA_UNSYNC;
  env.sim().Adjtime(&reset);
  env.clock->calls.clear();
  systemClock.Init(true);
  for (const auto& c : env.clock->calls) EXPECT_EQ(c.modes, 0u);
  EXPECT_EQ(env.Kernel().status & STA_UNSYNC, STA_UNSYNC);
  EXPECT_DOUBLE_EQ(systemClock.maxRate, 1e8);
}

// SetFrequency splits ppb into whole ticks (HZ × 1000 ppb each, rounded half away from zero)
// and the rest as ppm × 65536; GetFrequency adds them back.
TEST(SystemClock, SetFrequencySplitsTickAndFrequency) {
  struct Case {
    double ppb;
    long tick, freq;
  } cases[] = {
      {0, 10000, 0},
      {49999, 10000, 3276734},
      {50000, 10001, -3276800},
      {-50000, 9999, 3276800},
      {150000, 10002, -3276800},
      {-150000, 9998, 3276800},
      {123456.7, 10001, 1537258},
      {1e8, 11000, 0},
      {-1e8, 9000, 0},
  };
  SimEnv env;
  for (const auto& c : cases) {
    env.clock->calls.clear();
    EXPECT_GE(systemClock.SetFrequency(c.ppb), 0) << c.ppb;
    ASSERT_EQ(env.clock->calls.size(), 1u);
    const timex& tx = env.clock->calls[0];
    EXPECT_EQ(tx.modes, unsigned(ADJ_TICK | ADJ_NANO | ADJ_FREQUENCY)) << c.ppb;
    EXPECT_EQ(tx.tick, c.tick) << c.ppb;
    EXPECT_EQ(tx.freq, c.freq) << c.ppb;
    EXPECT_NEAR(systemClock.GetFrequency(), c.ppb, 0.02) << c.ppb;
    EXPECT_NEAR(env.sim().TrueFrequencyPpm(), c.ppb / 1000, 2e-5) << c.ppb;
  }
  // Beyond ±10 % the tick is out of the kernel's range: refused.
  errno = 0;
  EXPECT_EQ(systemClock.SetFrequency(1.2e8), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NEAR(systemClock.GetFrequency(), -1e8, 0.02);
  // A failed read gives 0.
  env.clock->failAll = true;
  EXPECT_EQ(systemClock.GetFrequency(), 0);
}

TEST(SystemClock, StepClockHandlesNegativeDeltasAndKeepsALeapFlag) {
  struct Case {
    int64_t delta;
    long sec, ns;
  } cases[] = {
      {-1500000000, -2, 500000000},
      {2000000000, 2, 0},
      {-1, -1, 999999999},
      {300000000, 0, 300000000},
      {-86400LL * kNsPerSecond, -86400, 0},
  };
  for (const auto& c : cases) {
    SimEnv env;
    double before = env.sim().TrueOffsetSeconds();
    EXPECT_EQ(systemClock.StepClock(c.delta), 0);
    const timex* step = nullptr;
    for (const auto& tx : env.clock->calls)
      if (tx.modes & ADJ_SETOFFSET) step = &tx;
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->modes, unsigned(ADJ_SETOFFSET | ADJ_NANO));
    EXPECT_EQ(step->time.tv_sec, c.sec) << c.delta;
    EXPECT_EQ(step->time.tv_usec, c.ns) << c.delta;
    EXPECT_NEAR(env.sim().TrueOffsetSeconds() - before, double(c.delta) / 1e9, 1e-9) << c.delta;
  }

  // An insertion pending in the kernel survives the step (the PLL toggle drops it first).
  SimEnv env;
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  env.Run(1.5);
  ASSERT_EQ(systemClock.ReadState(), TIME_INS);
  EXPECT_EQ(systemClock.StepClock(-250000000), 0);
  EXPECT_EQ(env.Kernel().status & STA_INS, STA_INS);
  env.Run(1);
  EXPECT_EQ(systemClock.ReadState(), TIME_INS);

  // A refused step returns the errno.
  env.clock->failModes = ADJ_SETOFFSET;
  env.clock->failErrno = EPERM;
  EXPECT_EQ(systemClock.StepClock(1000), EPERM);
}

// Every row of the slew table: fast slew run time at ±maxRate, kernel one-shot, or PLL.
TEST(SystemClock, SlewClockDurationTable) {
  enum Kind { kFast, kOneShot, kPll };
  struct Case {
    int64_t delta;
    Kind kind;
    int64_t value;  // fast: run time ns; one-shot: µs; PLL: offset ns
    bool fastSlew;
  } cases[] = {
      {300000000, kFast, 3299999997, true},
      {-300000000, kFast, 2224999998, true},
      {150000000, kFast, 2149999998, true},
      {101000000, kFast, 1100999999, true},
      {2000000000, kFast, 10999999980, true},   // N spills into S, then S is capped at 10
      {-2000000000, kFast, 10499999985, true},
      {INT64_MAX, kFast, 10990000000, true},  // absurd deltas are bounded, not looped over
      {INT64_MIN, kFast, 10990000000, true},
      {100000000, kFast, 500000000, true},
      {-60000000, kFast, 500000000, true},
      {50000000, kFast, 250000000, true},
      {26000000, kFast, 250000000, true},
      {25000000, kFast, 125000000, true},
      {20000000, kFast, 125000000, true},
      {12500000, kFast, 62500000, true},
      {-5000000, kFast, 62500000, true},
      {4999999, kOneShot, 4999, true},
      {3000000, kOneShot, 3000, true},
      {-3000000, kOneShot, -3000, true},
      {1000001, kOneShot, 1000, true},
      {999999, kPll, 999999, true},
      {-200000, kPll, -200000, true},
      {300000000, kPll, 300000000, false},
  };
  for (const auto& c : cases) {
    SimEnv env;
    systemClock.fastSlewEnabled = c.fastSlew;
    ASSERT_GE(systemClock.SetFrequency(12345), 0);
    env.clock->calls.clear();
    double before = env.sim().TrueOffsetSeconds();
    bool training = c.kind == kPll;  // the opposite of what must come out
    int r = systemClock.slewClock(c.delta, &training);
    EXPECT_GE(r, 0) << c.delta;
    EXPECT_EQ(training, c.kind != kPll) << c.delta;
    switch (c.kind) {
      case kFast: {
        ASSERT_EQ(env.sleeps.size(), 1u) << c.delta;
        EXPECT_EQ(env.sleeps[0], c.value) << c.delta;
        // Ran at ±10 % for that long, then the old frequency came back.
        double expected = (c.delta > 0 ? 0.1 : -0.1) * double(c.value) / 1e9;
        EXPECT_NEAR(env.sim().TrueOffsetSeconds() - before, expected, 1e-6)
            << c.delta;
        EXPECT_NEAR(systemClock.GetFrequency(), 12345, 0.02);
        break;
      }
      case kOneShot: {
        EXPECT_TRUE(env.sleeps.empty());
        ASSERT_FALSE(env.clock->calls.empty());
        const timex& tx = env.clock->calls.back();
        EXPECT_EQ(tx.modes, unsigned(ADJ_OFFSET_SINGLESHOT)) << c.delta;
        EXPECT_EQ(tx.offset, c.value) << c.delta;
        break;
      }
      case kPll: {
        EXPECT_TRUE(env.sleeps.empty());
        const timex& tx = env.clock->calls.back();
        EXPECT_EQ(tx.modes & ~unsigned(ADJ_TIMECONST), unsigned(ADJ_NANO | ADJ_STATUS | ADJ_OFFSET)) << c.delta;
        EXPECT_EQ(tx.offset, c.value) << c.delta;
        EXPECT_EQ(tx.status, STA_PLL);
        EXPECT_EQ(env.Kernel().offset, c.value) << c.delta;
        break;
      }
    }
  }
  systemClock.fastSlewEnabled = true;
}

TEST(SystemClock, FastSlewFallsBackToHalfRate) {
  SimEnv env;
  systemClock.maxRate = 1.5e8;  // a tick of 11500 is out of range; 7.5e7 is not
  double before = env.sim().TrueOffsetSeconds();
  bool training = false;
  EXPECT_GE(systemClock.slewClock(20000000, &training), 0);
  EXPECT_TRUE(training);
  EXPECT_NEAR(env.sim().TrueOffsetSeconds() - before, 0.075 * 0.125, 1e-6);
}

TEST(SystemClock, LeapFlagsStatusAndResets) {
  SimEnv env(0, 0, (kSimJune30 + 86400 - 20) * kNsPerSecond);  // 23:59:40
  // The PLL stays on when arming and when clearing.
  ASSERT_GE(systemClock.SetStatus(STA_PLL), 0);
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  EXPECT_EQ(env.Kernel().status & (STA_PLL | STA_INS), STA_PLL | STA_INS);
  env.Run(1.5);
  EXPECT_EQ(systemClock.ReadState(), TIME_INS);
  // SetStatus carries the pending flag along.
  ASSERT_GE(systemClock.SetStatus(0), 0);
  EXPECT_EQ(env.Kernel().status & STA_INS, STA_INS);
  ASSERT_GE(systemClock.SetStatus(STA_PLL), 0);
  ASSERT_GE(systemClock.ClearLeapFlag(), 0);
  EXPECT_EQ(env.Kernel().status & (STA_PLL | STA_INS | STA_DEL), STA_PLL);
  ASSERT_GE(systemClock.ArmLeap(2), 0);
  EXPECT_EQ(env.Kernel().status & STA_DEL, STA_DEL);
  ASSERT_GE(systemClock.ClearLeapFlag(), 0);

  // Through the inserted second: slews are refused and SetStatus writes nothing.
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  env.Run(19);  // 00:00:00.5 machine time: the clock shows 23:59:60
  ASSERT_EQ(systemClock.ReadState(), TIME_OOP);
  bool training = false;
  errno = 0;
  EXPECT_EQ(systemClock.slewClock(200000, &training), -1);
  EXPECT_EQ(errno, rc::kLeapInProgress);
  env.clock->calls.clear();
  EXPECT_EQ(systemClock.SetStatus(0), TIME_OOP);
  for (const auto& c : env.clock->calls) EXPECT_EQ(c.modes & ADJ_STATUS, 0u);
  env.Run(1);
  EXPECT_EQ(systemClock.ReadState(), TIME_WAIT);

}

TEST(SystemClock, ResetTimingsKeepsAPendingLeapFlag) {
  SimEnv env;
  ASSERT_GE(systemClock.SetStatus(STA_PLL), 0);
  ASSERT_GE(systemClock.SetFrequency(2.5e6), 0);
  ASSERT_GE(systemClock.SetOffset(40000000), 0);
  EXPECT_EQ(env.Kernel().offset, 40000000);
  timex ss{};
  ss.modes = ADJ_OFFSET_SINGLESHOT;
  ss.offset = 5000;
  env.sim().Adjtime(&ss);
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  env.Run(1.5);
  ASSERT_EQ(systemClock.ReadState(), TIME_INS);
  ASSERT_GE(systemClock.ResetTimings(), 0);
  timex k = env.Kernel();
  EXPECT_EQ(k.tick, 10000);
  EXPECT_EQ(k.freq, 0);
  EXPECT_EQ(k.offset, 0);
  EXPECT_EQ(k.status & STA_INS, STA_INS);
  ss = {};
  ss.modes = ADJ_OFFSET_SS_READ;
  env.sim().Adjtime(&ss);
  EXPECT_EQ(ss.offset, 0);
  EXPECT_DOUBLE_EQ(systemClock.GetFrequency(), 0);
}

}  // namespace

// The PLL's time constant follows the check interval: the kernel's default up to about 90 s.
TEST(SystemClock, PllTimeConstantFollowsTheCheckInterval) {
  struct Case {
    int interval, tc;
  } cases[] = {{5, 2}, {60, 2}, {90, 2}, {91, 3}, {120, 3}, {300, 4}, {600, 5}, {3600, 8}, {86400, 10}, {0, 2}};
  for (const auto& c : cases) EXPECT_EQ(SystemClock::PllTimeConstantFor(c.interval), c.tc) << c.interval;

  SimEnv env;
  systemClock.pllTimeConstant = 3;
  bool training = true;
  ASSERT_GE(systemClock.slewClock(200000, &training), 0);
  EXPECT_EQ(env.Kernel().constant, 3);
  EXPECT_EQ(env.clock->calls.back().modes, unsigned(ADJ_NANO | ADJ_STATUS | ADJ_OFFSET | ADJ_TIMECONST));
  systemClock.pllTimeConstant = -1;
  env.clock->calls.clear();
  ASSERT_GE(systemClock.slewClock(200000, &training), 0);
  EXPECT_EQ(env.clock->calls.back().modes, unsigned(ADJ_NANO | ADJ_STATUS | ADJ_OFFSET));
}
