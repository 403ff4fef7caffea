// The 250 ms heartbeat: countdown to the next check, the busy freeze and the PTP tick.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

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
// Shutdown closes what the ticks use (the log, the PTP engine) once the thread is stopped: the
// stop must wait for a tick in progress, and none may start afterwards.
TEST(SignalThreadTest, StopWaitsForTheTickInProgress) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGALRM, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR2, kSignalThreadStopSignal}) sigaddset(&set, s);
  // Left blocked: a SIGALRM still pending from the thread's timer must not end the program.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  sem_init(&parms.wakeSemaphore, 0, 0);
  parms.signalThreadStop.Clear();
  parms.checkCountdownMs = 0;
  std::atomic<bool> inTick{false};
  std::atomic<int> ticks{0};
  TheSignalThreadHooks() = SignalThreadHooks{};
  TheSignalThreadHooks().everySecond = [&] {
    inTick = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ++ticks;
    inTick = false;
  };
  pthread_t tid;
  ASSERT_EQ(StartSignalThread(&tid), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!inTick && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(inTick) << "no tick within 10 s";
  StopSignalThread(tid);
  EXPECT_FALSE(inTick) << "returned while a tick was running";
  const int stopped = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(ticks, stopped) << "ticks after the stop";
  TheSignalThreadHooks() = SignalThreadHooks{};
  parms.signalThreadStop.Clear();
  sem_destroy(&parms.wakeSemaphore);
}
}  // namespace
