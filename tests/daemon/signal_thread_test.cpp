// The 250 ms heartbeat: countdown to the next check, the busy freeze and the PTP tick.
#include <gtest/gtest.h>
#include <semaphore.h>

#include "config/parms.h"
#include "daemon/signal_thread.h"

namespace {
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sem_init(&parms.wakeSemaphore, 0, 0);
    parms.busyCount = 0;
    parms.ptpTickCountdown = 0;
    TheSignalThreadHooks() = SignalThreadHooks{};
  }
  void TearDown() override { sem_destroy(&parms.wakeSemaphore); }
  int Posts() {
    int v = 0;
    sem_getvalue(&parms.wakeSemaphore, &v);
    return v;
  }
  // Ticks until the first post; returns the tick number (1-based) or 0 if none in `limit`.
  int TicksUntilWake(int limit) {
    for (int i = 1; i <= limit; ++i) {
      SignalThreadTick();
      if (Posts() > 0) return i;
    }
    return 0;
  }
};

TEST_F(HeartbeatTest, CountdownWakesOnTheRightTick) {
  struct Case { int64_t countdownMs; int wakeTick; };
  const Case cases[] = {{125, 1}, {250, 1}, {251, 2}, {1000, 4}, {1001, 5}, {-250, 1}};
  for (const auto& c : cases) {
    SetUp();
    parms.checkCountdownMs = c.countdownMs;
    EXPECT_EQ(TicksUntilWake(20), c.wakeTick) << "countdown " << c.countdownMs;
  }
}

TEST_F(HeartbeatTest, ZeroCountdownNeverWakes) {
  parms.checkCountdownMs = 0;
  EXPECT_EQ(TicksUntilWake(8), 0);
}

TEST_F(HeartbeatTest, BusyMainThreadFreezesTheCountdown) {
  parms.checkCountdownMs = 500;
  parms.busyCount = 1;
  EXPECT_EQ(TicksUntilWake(8), 0);
  EXPECT_EQ(parms.checkCountdownMs.load(), 500);
  parms.busyCount = 0;
  EXPECT_EQ(TicksUntilWake(8), 2);
}

TEST_F(HeartbeatTest, PtpTickEveryFourthTickOnceArmed) {
  int ticks = 0;
  TheSignalThreadHooks().ptpSecondTick = [&] { ++ticks; };
  parms.checkCountdownMs = 0;
  for (int i = 0; i < 8; ++i) SignalThreadTick();
  EXPECT_EQ(ticks, 0) << "the engine arms the countdown; 0 means not running";
  parms.ptpTickCountdown = 4;
  for (int i = 0; i < 12; ++i) SignalThreadTick();
  EXPECT_EQ(ticks, 3);
}

TEST(ClockChangeMonitorTest, QuietClockReportsNoChange) {
  ClockChangeMonitor m;
  ASSERT_EQ(m.Start(), 0);
  EXPECT_TRUE(m.active());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.Poll());
  m.Stop();
  EXPECT_FALSE(m.active());
  EXPECT_FALSE(m.Poll());
}
}  // namespace
