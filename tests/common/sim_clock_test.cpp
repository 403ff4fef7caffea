#include "common/sim_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

constexpr int64_t kSec = 1000000000LL;
// 2026-06-30 00:00:00 UTC.
constexpr int64_t kJune30 = 1782777600LL;

struct SimFixture : ::testing::Test {
  ManualTimeSource time{kJune30 * kSec};
  std::unique_ptr<SimClock> clock;

  void Make(double offsetS, double freqPpm) {
    SimClock::Params p;
    p.offsetSeconds = offsetS;
    p.freqPpm = freqPpm;
    clock = std::make_unique<SimClock>(p);
    clock->SetTimeSource([this] { return time.Now(); });
  }
  int Adj(timex* tx) { return clock->Adjtime(tx); }
  int Adj() { return Adj(0u); }
  int Adj(unsigned modes, long offset = 0, int status = 0) {
    timex tx{};
    tx.modes = modes;
    tx.offset = offset;
    tx.status = status;
    return clock->Adjtime(&tx);
  }
  timex Read() {
    timex tx{};
    clock->Adjtime(&tx);
    return tx;
  }
  void RunSeconds(double s) { time.Advance(int64_t(s * 1e9)); }
};

TEST(SimClockParams, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    double offset, freq;
    const char* status;
  } cases[] = {
      {"offset=+2.0,freq=+50", true, 2.0, 50, ""},
      {"offset=-0.3", true, -0.3, 0, ""},
      {"freq=-12.5,status=/tmp/x", true, 0, -12.5, "/tmp/x"},
      {"", true, 0, 0, ""},
      {"offset=abc", false, 0, 0, ""},
      {"offset=1s", false, 0, 0, ""},
      {"offset", false, 0, 0, ""},
      {"drift=3", false, 0, 0, ""},
      {"freq=200000", false, 0, 0, ""},
      {"offset=nan", false, 0, 0, ""},
      {"status=", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SimClock::Params p;
    std::string err;
    EXPECT_EQ(SimClock::ParseParams(c.text, &p, &err), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(p.offsetSeconds, c.offset) << c.text;
      EXPECT_DOUBLE_EQ(p.freqPpm, c.freq) << c.text;
      EXPECT_EQ(p.statusFile, c.status) << c.text;
    } else {
      EXPECT_FALSE(err.empty()) << c.text;
    }
  }
  std::string err;
  auto made = MakeClock("sim:offset=+2.0,freq=+50", &err);
  ASSERT_TRUE(made) << err;
  EXPECT_TRUE(made->IsSimulated());
  EXPECT_FALSE(MakeClock("sim:offset=x", &err));
  EXPECT_FALSE(MakeClock("quartz", &err));
}

TEST_F(SimFixture, FreeRunningClockDriftsByItsFrequencyError) {
  Make(0.25, 50);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0.25, 1e-9);
  EXPECT_NEAR(double(clock->RealtimeNs() - time.Now()), 0.25e9, 1);
  RunSeconds(1000);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0.25 + 0.050, 1e-7);
  EXPECT_NEAR(clock->TrueFrequencyPpm(), 50, 1e-9);
  // Kernel timestamps of the machine's clock map onto the simulated clock.
  int64_t k = time.Now() - 5 * kSec;
  EXPECT_NEAR(double(clock->FromKernelRealtime(k) - k), 0.3e9, 1);
}

TEST_F(SimFixture, SetOffsetStepsWithNonNegativeNanoseconds) {
  struct Case {
    unsigned modes;
    long sec, frac;
    int rc;
    double stepS;
  } cases[] = {
      {ADJ_SETOFFSET | ADJ_NANO, -2, 500000000, TIME_ERROR, -1.5},
      {ADJ_SETOFFSET | ADJ_NANO, 1, 250000000, TIME_ERROR, 1.25},
      {ADJ_SETOFFSET, 0, 250000, TIME_ERROR, 0.25},
      {ADJ_SETOFFSET | ADJ_NANO, 0, -1, -1, 0},
      {ADJ_SETOFFSET | ADJ_NANO, 0, 1000000000, -1, 0},
      {ADJ_SETOFFSET, 0, 1000000, -1, 0},
  };
  for (const auto& c : cases) {
    Make(0, 0);
    timex tx{};
    tx.modes = c.modes;
    tx.time.tv_sec = c.sec;
    tx.time.tv_usec = c.frac;
    errno = 0;
    EXPECT_EQ(Adj(&tx), c.rc) << c.sec << " " << c.frac;
    if (c.rc < 0) {
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_NEAR(clock->TrueOffsetSeconds(), c.stepS, 1e-9) << c.sec << " " << c.frac;
  }
}

TEST_F(SimFixture, TickAndFrequencyChangeTheRate) {
  Make(0, 0);
  timex tx{};
  tx.modes = ADJ_TICK | ADJ_FREQUENCY;
  tx.tick = 10001;                // +100 ppm
  tx.freq = -20 * 65536;          // -20 ppm
  Adj(&tx);
  EXPECT_NEAR(clock->TrueFrequencyPpm(), 80, 1e-9);
  RunSeconds(100);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0.008, 1e-8);
  // Out-of-range tick: refused, nothing changes (not even the frequency in the same call).
  for (long bad : {8999L, 11001L}) {
    tx = {};
    tx.modes = ADJ_TICK | ADJ_FREQUENCY;
    tx.tick = bad;
    tx.freq = 0;
    errno = 0;
    EXPECT_EQ(Adj(&tx), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NEAR(clock->TrueFrequencyPpm(), 80, 1e-9);
  }
  // The frequency is clamped to the kernel's 500 ppm.
  tx = {};
  tx.modes = ADJ_FREQUENCY | ADJ_TICK;
  tx.tick = 10000;
  tx.freq = 900L * 65536;
  Adj(&tx);
  EXPECT_EQ(Read().freq, 500L * 65536);
}

TEST_F(SimFixture, StatusStateAndErrors) {
  Make(0, 0);
  EXPECT_EQ(Read().status & STA_UNSYNC, STA_UNSYNC);
  EXPECT_EQ(Adj(), TIME_ERROR);
  timex tx{};
  tx.modes = ADJ_STATUS | ADJ_NANO | ADJ_MAXERROR | ADJ_ESTERROR;
  tx.status = STA_PLL;
  EXPECT_EQ(Adj(&tx), TIME_OK);
  EXPECT_EQ(tx.status & (STA_PLL | STA_NANO), STA_PLL | STA_NANO);
  // The error bound grows by 500 µs a second until the clock is unsynchronised (16 s).
  RunSeconds(10);
  EXPECT_NEAR(Read().maxerror, 5000, 500);
  RunSeconds(32100);
  EXPECT_EQ(Adj(), TIME_ERROR);
  // adjtime() mode bits without the offset bit are invalid.
  errno = 0;
  EXPECT_EQ(Adj(0x8000u), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(clock->Adjtime(nullptr), -1);
}

TEST_F(SimFixture, SingleShotSlewsAt500Ppm) {
  Make(0, 0);
  timex tx{};
  tx.modes = ADJ_OFFSET_SINGLESHOT;
  tx.offset = 3000;  // µs
  Adj(&tx);
  EXPECT_EQ(tx.offset, 0);  // previous amount
  // The slew starts at the next second: 500 µs in [1 s, 2 s], half of that by 2.5 s.
  RunSeconds(2.5);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0.00075, 1e-6);
  tx = {};
  tx.modes = ADJ_OFFSET_SS_READ;
  tx.offset = 99999;  // ignored by the read-only form
  Adj(&tx);
  EXPECT_GT(tx.offset, 1000);
  EXPECT_LT(tx.offset, 2500);
  RunSeconds(10);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0.003, 2e-6);
  // Negative amounts slew backwards at the same rate.
  tx = {};
  tx.modes = ADJ_OFFSET_SINGLESHOT;
  tx.offset = -1000;
  Adj(&tx);
  RunSeconds(5);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0.002, 3e-6);
}

// One PLL update: the first after switching the PLL on only sets the phase; later ones also
// move the frequency by offset × interval / 2^(2 × (SHIFT_PLL + 2 + constant)).
TEST_F(SimFixture, PllSlewsPhaseAndLearnsFrequency) {
  Make(0, 0);
  Adj(ADJ_STATUS | ADJ_NANO, 0, STA_PLL);
  EXPECT_EQ(Adj(ADJ_OFFSET | ADJ_NANO, 100000000), TIME_OK);  // +100 ms
  timex tx = Read();
  EXPECT_EQ(tx.freq, 0);
  EXPECT_EQ(tx.offset, 100000000);
  // Each second 1/16 of the remaining phase is slewed (constant 2).
  RunSeconds(3.999);
  double expected = 0.1 * (1 - std::pow(15.0 / 16.0, 3));
  EXPECT_NEAR(clock->TrueOffsetSeconds(), expected, 0.1 / 16 + 1e-6);
  RunSeconds(0.002);
  // 4 seconds after the first update a -10 ms offset moves the frequency by -10 ms × 4 / 4096.
  Adj(ADJ_OFFSET | ADJ_NANO, -10000000);
  EXPECT_NEAR(Read().freq / 65536.0, -10e6 * 4 / 4096 / 1000, 0.01);
  // After a long quiet spell the interval counts as at most 32 s (constant 2), and the phase
  // slew ends without overshoot.
  RunSeconds(400);
  double f0 = Read().freq / 65536.0;
  double before = clock->TrueOffsetSeconds();
  Adj(ADJ_OFFSET | ADJ_NANO, -10000000);
  double f = Read().freq / 65536.0;
  EXPECT_NEAR(f - f0, -10e6 * 32 / 4096 / 1000, 0.001);
  RunSeconds(600);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), before - 0.010 + f * 600e-6, 5e-6);
  EXPECT_EQ(Read().offset, 0);
  // Offsets beyond 0.5 s are clamped; microsecond mode scales by 1000.
  Adj(ADJ_OFFSET | ADJ_NANO, 900000000);
  EXPECT_EQ(Read().offset, 500000000);
  Adj(ADJ_OFFSET | ADJ_MICRO, 2000);
  tx = Read();
  EXPECT_EQ(tx.status & STA_NANO, 0);
  EXPECT_EQ(tx.offset, 2000);
  // With the PLL off, offsets are ignored.
  Adj(ADJ_STATUS | ADJ_NANO, 0, 0);
  long kept = Read().offset;
  Adj(ADJ_OFFSET | ADJ_NANO, 123);
  EXPECT_EQ(Read().offset, kept);
}

// The kernel PLL alone, fed the clock's true error every 16 seconds, pulls in a 3 ms offset and
// a 40 ppm oscillator error.
TEST_F(SimFixture, KernelPllConvergesFromAnOffset) {
  Make(0.003, 40);
  Adj(ADJ_STATUS | ADJ_NANO, 0, STA_PLL);
  for (int i = 0; i < 400; ++i) {
    long measured = long(std::llround(-clock->TrueOffsetSeconds() * 1e9));
    Adj(ADJ_OFFSET | ADJ_NANO | ADJ_STATUS, measured, STA_PLL);
    RunSeconds(16);
  }
  EXPECT_LT(std::fabs(clock->TrueOffsetSeconds()), 5e-6);
  EXPECT_NEAR(clock->TrueFrequencyPpm(), 0, 0.05);
  EXPECT_NEAR(Read().freq / 65536.0, -40, 0.05);
}

TEST_F(SimFixture, LongIntervalsUseTheFll) {
  Make(0, 0);
  Adj(ADJ_STATUS | ADJ_NANO, 0, STA_PLL);
  Adj(ADJ_OFFSET | ADJ_NANO, 0);
  RunSeconds(4000);
  Adj(ADJ_OFFSET | ADJ_NANO, 4000000);  // 4 ms over 4000 s
  timex tx = Read();
  EXPECT_EQ(tx.status & STA_MODE, STA_MODE);
  // FLL: 4 ms / 4000 s / 4 = 0.25 ppm, plus the PLL share with the interval capped at 32 s.
  EXPECT_NEAR(tx.freq / 65536.0, 0.25 + 4e6 * 32 / 4096 / 1000, 1e-3);
}

TEST_F(SimFixture, InsertsALeapSecondAtMidnight) {
  Make(0, 0);
  time.Set((kJune30 + 86400 - 10) * kSec);  // 23:59:50 UTC
  clock->SetTimeSource([this] { return time.Now(); });
  timex tx{};
  tx.modes = ADJ_STATUS | ADJ_NANO | ADJ_MAXERROR | ADJ_ESTERROR;
  tx.status = STA_PLL | STA_INS;
  EXPECT_EQ(Adj(&tx), TIME_OK);
  RunSeconds(1.5);
  EXPECT_EQ(clock->KernelState(), TIME_INS);
  RunSeconds(8.0);  // 23:59:59.5
  EXPECT_EQ(clock->KernelState(), TIME_INS);
  RunSeconds(1.0);  // machine 00:00:00.5, clock shows 23:59:59.5 again (23:59:60)
  EXPECT_EQ(clock->KernelState(), TIME_OOP);
  int64_t shown = clock->RealtimeNs();
  EXPECT_EQ(shown / kSec, kJune30 + 86400 - 1);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), -1.0, 1e-9);
  RunSeconds(1.0);
  EXPECT_EQ(clock->KernelState(), TIME_WAIT);
  EXPECT_EQ(clock->RealtimeNs() / kSec, kJune30 + 86400);
  // Stays waiting while the flag is up; clearing it returns to TIME_OK.
  RunSeconds(5);
  EXPECT_EQ(clock->KernelState(), TIME_WAIT);
  tx = {};
  tx.modes = ADJ_STATUS | ADJ_MAXERROR;
  tx.status = STA_PLL;
  Adj(&tx);
  RunSeconds(1);
  EXPECT_EQ(clock->KernelState(), TIME_OK);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), -1.0, 1e-9);
}

TEST_F(SimFixture, DeletesALeapSecondAndFlagsCanBeWithdrawn) {
  Make(0, 0);
  time.Set((kJune30 + 86400 - 5) * kSec);
  clock->SetTimeSource([this] { return time.Now(); });
  Adj(ADJ_STATUS | ADJ_MAXERROR, 0, STA_PLL | STA_DEL);
  RunSeconds(1.5);
  EXPECT_EQ(clock->KernelState(), TIME_DEL);
  RunSeconds(3.0);  // machine 23:59:59.5: the clock has skipped to midnight
  EXPECT_EQ(clock->KernelState(), TIME_WAIT);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 1.0, 1e-9);

  // An insertion withdrawn before midnight never happens; switching the PLL off also resets
  // the state.
  Make(0, 0);
  time.Set((kJune30 + 86400 - 5) * kSec);
  clock->SetTimeSource([this] { return time.Now(); });
  Adj(ADJ_STATUS | ADJ_MAXERROR, 0, STA_PLL | STA_INS);
  RunSeconds(1.5);
  EXPECT_EQ(clock->KernelState(), TIME_INS);
  Adj(ADJ_STATUS | ADJ_MAXERROR, 0, 0);
  EXPECT_EQ(clock->KernelState(), TIME_OK);  // PLL off resets the state
  Adj(ADJ_STATUS | ADJ_MAXERROR, 0, STA_PLL);
  EXPECT_EQ(clock->KernelState(), TIME_OK);
  RunSeconds(10);
  EXPECT_NEAR(clock->TrueOffsetSeconds(), 0, 1e-9);
}

TEST_F(SimFixture, WritesItsStatusFile) {
  char path[] = "/tmp/simclock_statusXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  SimClock::Params p;
  p.offsetSeconds = -0.5;
  p.freqPpm = 10;
  p.statusFile = path;
  clock = std::make_unique<SimClock>(p);
  clock->SetTimeSource([this] { return time.Now(); });
  RunSeconds(100);
  clock->WriteStatus();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "offset=-0.499000000\nfreq=10.0000\nstate=5\n");
  std::remove(path);
}

}  // namespace
