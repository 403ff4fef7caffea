/*
 * Drives the leap-second scheduler through a simulated kernel clock and checks its state, log text
 * and refresh-hook calls. The LeapTest fixture owns a LogCapture and a SimEnv. At() replaces the
 * SimEnv with one whose clock starts at a chosen UTC second. Pending() writes leapState directly,
 * so a schedule can be set up without ScheduleLeapSecond. Tests then call ScheduleLeapSecond with
 * a source's indicator, HandleLeapSecondSchedule to arm or clear the kernel flag, and env->Run to
 * let simulated time pass. parms, state, leapState and the hook are process globals, so the
 * fixture sets them in its constructor and restores them in its destructor.
 */
#include "timecheck/leap_second.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "timecheck/log_capture.h"
#include "timecheck/sim_env.h"

namespace {

// Converts a UTC calendar time to Unix seconds. tm counts years from 1900 and months from 0, and
// timegm reads the fields as UTC, so the local time zone plays no part. The hour defaults to noon,
// so Utc(2026, 6, 15) is 15 June 2026 12:00:00 UTC.
int64_t Utc(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return int64_t(timegm(&t));
}

// The leap time every June case expects ScheduleLeapSecond to choose: the last second of 30 June.
const int64_t kLeapJune = Utc(2026, 6, 30, 23, 59, 59);

// Counts calls of the refresh hook; tests zero it before a step and compare it afterwards.
int g_refreshes = 0;

struct LeapTest : ::testing::Test {
  // Declared before env, so the temporary root and the open log exist before any SimEnv is built.
  LogCapture log;
  std::unique_ptr<SimEnv> env;

  // Puts the globals into a known starting state: kernel leap seconds on, no recorded last leap,
  // nothing pending, and a hook that counts refreshes.
  LeapTest() {
    parms.kernelLeapSeconds = true;
    state.lastLeapSecond = 0;
    ResetLeapState();
    g_refreshes = 0;
    SetLeapRefreshHook([] { ++g_refreshes; });
  }
  // Undoes the constructor so the next test sees neither this test's hook nor its leap state; env
  // is released here, before log is destroyed.
  ~LeapTest() override {
    SetLeapRefreshHook(nullptr);
    ResetLeapState();
    env.reset();
  }
  // A simulated clock at that UTC time; the log is read from there on.
  void At(int64_t unixSeconds) {
    // The old SimEnv is destroyed before the new one is made, so only one exists at a time.
    env.reset();
    env = std::make_unique<SimEnv>(0, 0, unixSeconds * kNsPerSecond);
    QVLOG(kLogInfo, 0, "New date for the log");
    log.Clear();
  }
  // Writes the pending type, leap time and armed flag straight into leapState, skipping
  // ScheduleLeapSecond's calendar checks.
  void Pending(int type, int64_t leapTime, bool armed = false) {
    leapState.pendingLeap = uint8_t(type);
    leapState.leapTime = leapTime;
    leapState.leapArmed = armed;
  }
  // Returns the whole text of the state file under the test root.
  std::string StateFileText() {
    std::ifstream in(paths::StateFile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(LeapTest, ScheduleFollowsTheCalendarRules) {
  struct Case {
    const char* name;
    int64_t now;
    int64_t lastLeap;  // 0: none
    int indicator;
    bool kernelLeaps;
    int pending;
    int64_t leapTime;
    const char* logged;
  } cases[] = {
      {"15 June", Utc(2026, 6, 15), 0, 1, true, 0, 0,
       "Leap second insertion signal from ntp1 set before the 28th; ignoring for now"},
      {"28 June", Utc(2026, 6, 28), 0, 1, true, 1, kLeapJune,
       "Forward leap second scheduled (61-second minute) by ntp1 for Tue Jun 30 2026 23:59:59 UTC ("},
      {"31 Dec deletion", Utc(2026, 12, 31, 8), 0, 2, true, 2, Utc(2026, 12, 31, 23, 59, 59),
       "Backward leap second scheduled (59-second minute) by ntp1 for Thu Dec 31 2026 23:59:59 UTC"},
      {"March", Utc(2026, 3, 29), 0, 1, true, 0, 0,
       "Leap second insertion signal from ntp1, but this is not Jun or Dec; ignoring"},
      {"20 days after the last", Utc(2026, 6, 28), Utc(2026, 6, 8), 1, true, 0, 0,
       "Leap second insertion signal from ntp1 is within 20 days of the last leap; ignoring"},
      {"half a day after the last", Utc(2026, 6, 28), Utc(2026, 6, 28) - 43200, 2, true, 0, 0,
       "Leap second deletion signal from ntp1 is within 1 day of the last leap; ignoring"},
      {"45 days after the last", Utc(2026, 6, 28), Utc(2026, 6, 28) - 45 * 86400, 1, true, 1, kLeapJune,
       "Forward leap second scheduled"},
      {"kernel leap seconds off", Utc(2026, 6, 28), 0, 1, false, 0, 0, ""},
  };
  // Each case starts from a fresh clock and leap state. Indicator 1 asks for insertion and 2 for
  // deletion, and pending ends as 1, 2 or 0 for none. The cases show a signal 20 days after the
  // last leap being refused and one 45 days after being accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    At(c.now);
    ResetLeapState();
    state.lastLeapSecond = uint32_t(c.lastLeap);
    parms.kernelLeapSeconds = c.kernelLeaps;
    g_refreshes = 0;
    ScheduleLeapSecond(c.indicator, "ntp1");
    EXPECT_EQ(leapState.pendingLeap, c.pending);
    EXPECT_EQ(leapState.leapTime, c.leapTime);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    // Every case, whether the signal is kept or ignored, logs the discovered status and calls the
    // refresh hook at least once.
    EXPECT_TRUE(log.Has("Discovered leap status is ")) << log.Text();
    EXPECT_GE(g_refreshes, 1);
    // With kernel leap seconds off, no leap-second message may appear at all.
    if (!c.kernelLeaps) {
      EXPECT_FALSE(log.Has("Leap second")) << log.Text();
    }
  }
  // The last case leaves kernelLeapSeconds false, and parms is global, so it is restored here.
  parms.kernelLeapSeconds = true;
}

TEST_F(LeapTest, SourcesCancelOrConfirm) {
  At(Utc(2026, 6, 29));
  ScheduleLeapSecond(1, "ntp1");
  ASSERT_EQ(leapState.pendingLeap, 1);
  EXPECT_TRUE(log.Has("Discovered leap status is 61; existing status is None"));

  // The same indication again changes nothing.
  log.Clear();
  g_refreshes = 0;
  ScheduleLeapSecond(1, "ntp1");
  EXPECT_EQ(leapState.pendingLeap, 1);
  EXPECT_EQ(g_refreshes, 0);
  EXPECT_EQ(log.Text().find("Leap"), std::string::npos);

  struct Case {
    int indicator;
    const char* logged;
  } cases[] = {
      {3, "WARNING:"},
      {0, "Leap second insertion cancelled by ntp2"},
      {4, "Leap second insertion cancelled by ntp2"},
  };
  // Each case restarts from a pending June insertion. Indicators 0, 3 and 4 from a second source
  // each clear both pendingLeap and leapTime.
  for (const auto& c : cases) {
    Pending(1, kLeapJune);
    log.Clear();
    ScheduleLeapSecond(c.indicator, "ntp2");
    EXPECT_EQ(leapState.pendingLeap, 0);
    EXPECT_EQ(leapState.leapTime, 0);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
  }
  Pending(1, kLeapJune);
  log.Clear();
  // Indicator 3 against a pending insertion counts as inconsistent, and the message names the
  // source that cancelled.
  ScheduleLeapSecond(3, "ntp2");
  EXPECT_TRUE(log.Has("Inconsistent leap second indicators received; leap second insertion cancelled by ntp2"));
  // Unknown indicators drop the pending state.
  Pending(2, kLeapJune);
  ScheduleLeapSecond(5, "ntp2");
  EXPECT_EQ(leapState.pendingLeap, 0);

  // A kernel flag left from a cancelled leap is cleared at the next schedule step.
  ASSERT_GE(systemClock.SetStatus(STA_PLL), 0);
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  env->Run(1.5);
  ASSERT_EQ(systemClock.ReadState(), TIME_INS);
  HandleLeapSecondSchedule();
  // Masking both bits and expecting STA_PLL alone means STA_INS was cleared and STA_PLL stayed.
  EXPECT_EQ(env->Kernel().status & (STA_INS | STA_PLL), STA_PLL);
}

// Arming waits for the last 13 hours: d = 46799 arms, d = 46800 does not.
TEST_F(LeapTest, ArmsOnlyInTheLast13Hours) {
  struct Case {
    int64_t now;
    bool armed;
  } cases[] = {
      {kLeapJune - 46800, false},
      {kLeapJune - 46799, true},
      {kLeapJune - 15, true},
  };
  // Arming sets leapArmed and the kernel's STA_INS together and leaves pendingLeap set. The
  // 15-second case shows it still arms close to the leap.
  for (const auto& c : cases) {
    At(c.now);
    Pending(1, kLeapJune);
    HandleLeapSecondSchedule();
    // The streamed value is d, the seconds left before the leap, so a failure shows which case
    // broke.
    EXPECT_EQ(leapState.leapArmed.load(), c.armed) << kLeapJune - c.now;
    EXPECT_EQ((env->Kernel().status & STA_INS) != 0, c.armed);
    EXPECT_EQ(leapState.pendingLeap, 1);
    if (c.armed) {
      EXPECT_TRUE(log.Has("Leap second insertion will occur at Tue Jun 30 2026 23:59:59 UTC (")) << log.Text();
    }
  }
  // Deletion arms STA_DEL.
  At(kLeapJune - 3600);
  Pending(2, kLeapJune);
  HandleLeapSecondSchedule();
  EXPECT_TRUE(leapState.leapArmed);
  EXPECT_EQ(env->Kernel().status & STA_DEL, STA_DEL);
  EXPECT_TRUE(log.Has("Leap second deletion will occur"));

  // A refused flag is logged and retried next time.
  At(kLeapJune - 3600);
  Pending(1, kLeapJune);
  // With ADJ_STATUS in failModes the simulated clock refuses the status change, so arming fails
  // and leapArmed stays false. Once failModes is cleared, the next call arms.
  env->clock->failModes = ADJ_STATUS;
  HandleLeapSecondSchedule();
  EXPECT_FALSE(leapState.leapArmed);
  EXPECT_TRUE(log.Has("Could not set leap second insertion; will try again at next loop interval"));
  env->clock->failModes = 0;
  HandleLeapSecondSchedule();
  EXPECT_TRUE(leapState.leapArmed);
}

TEST_F(LeapTest, TooLateDropsThePendingStateButNotAnArmedKernelFlag) {
  // Ten seconds before the leap, the kernel is armed directly rather than through
  // HandleLeapSecondSchedule.
  At(kLeapJune - 10);
  ASSERT_GE(systemClock.ArmLeap(1), 0);
  env->Run(1);
  ASSERT_EQ(systemClock.ReadState(), TIME_INS);
  // Armed and the kernel agrees: nothing more to do.
  Pending(1, kLeapJune, true);
  HandleLeapSecondSchedule();
  EXPECT_EQ(leapState.pendingLeap, 1);
  // Not armed by us (say the arming was lost): too late, the pending state goes.
  Pending(1, kLeapJune, false);
  g_refreshes = 0;
  HandleLeapSecondSchedule();
  EXPECT_EQ(leapState.pendingLeap, 0);
  EXPECT_EQ(leapState.leapTime, 0);
  EXPECT_EQ(g_refreshes, 1);
  // The kernel flag is left in place: ten simulated seconds later the leap moment has passed and
  // the kernel, still armed, reports TIME_OOP.
  EXPECT_EQ(systemClock.ReadState(), TIME_INS);
  env->Run(10);
  EXPECT_EQ(systemClock.ReadState(), TIME_OOP);
}

// The whole life of a leap second on the simulated kernel: scheduled, armed 13 hours ahead,
// inserted at midnight while the main loop waits, then recorded as the last leap.
TEST_F(LeapTest, InsertsTheSecondAndRecordsIt) {
  At(Utc(2026, 6, 28, 9));
  ScheduleLeapSecond(1, "ntp1");
  ASSERT_EQ(leapState.pendingLeap, 1);

  // d = 50000 s is beyond the 46800 s window, so this pass does not arm. After 4000 s, d is 46000
  // and the next pass arms.
  At(kLeapJune - 50000);
  ASSERT_GE(systemClock.SetStatus(STA_PLL), 0);
  HandleLeapSecondSchedule();
  EXPECT_FALSE(leapState.leapArmed);
  env->Run(50000 - 46000);
  ScheduleLeapSecond(1, "ntp1");
  HandleLeapSecondSchedule();
  ASSERT_TRUE(leapState.leapArmed);

  // Checks go on while armed; nothing changes.
  env->Run(46000 - 30);
  ScheduleLeapSecond(1, "ntp1");
  HandleLeapSecondSchedule();
  EXPECT_TRUE(leapState.leapArmed);
  EXPECT_EQ(systemClock.ReadState(), TIME_INS);
  EXPECT_FALSE(LeapInProgress());

  env->Run(31.5);  // machine 00:00:00.5: the clock shows 23:59:60
  EXPECT_TRUE(LeapInProgress());
  // Once the second is inserted, the simulated clock runs one second behind true time.
  EXPECT_NEAR(env->sim().TrueOffsetSeconds(), -1.0, 1e-6);
  // One more second leaves the inserted second, so LeapInProgress turns false.
  env->Run(1);
  EXPECT_FALSE(LeapInProgress());

  // After midnight the sources stop announcing it.
  QVLOG(kLogInfo, 0, "New date for the log");
  log.Clear();
  // Indicator 0 after the leap ends the schedule as completed rather than cancelled. leapArmed is
  // cleared, kLeapJune is recorded as the last leap, and the value is written to the state file.
  ScheduleLeapSecond(0, "ntp1");
  HandleLeapSecondSchedule();
  EXPECT_EQ(leapState.pendingLeap, 0);
  EXPECT_EQ(leapState.leapTime, 0);
  EXPECT_FALSE(leapState.leapArmed);
  EXPECT_EQ(state.lastLeapSecond, uint32_t(kLeapJune));
  EXPECT_FALSE(log.Has("cancelled")) << log.Text();
  EXPECT_NE(StateFileText().find("lastLeapSecond=0x6a44587f"), std::string::npos) << StateFileText();

  // A source still announcing the leap a day later is ignored (not June, and within 45 days).
  ScheduleLeapSecond(1, "ntp1");
  EXPECT_EQ(leapState.pendingLeap, 0);
}

TEST_F(LeapTest, SwitchingKernelLeapSecondsOffClearsEverything) {
  At(kLeapJune - 3600);
  ASSERT_GE(systemClock.SetStatus(STA_PLL), 0);
  Pending(1, kLeapJune);
  HandleLeapSecondSchedule();
  ASSERT_TRUE(leapState.leapArmed);
  env->Run(1);
  g_refreshes = 0;
  // Switching off with a leap armed clears STA_INS while keeping STA_PLL, clears all leapState
  // fields, and calls the hook exactly once.
  DisableKernelLeapSeconds();
  EXPECT_EQ(env->Kernel().status & (STA_INS | STA_PLL), STA_PLL);
  EXPECT_FALSE(leapState.leapArmed);
  EXPECT_EQ(leapState.pendingLeap, 0);
  EXPECT_EQ(leapState.leapTime, 0);
  EXPECT_EQ(g_refreshes, 1);
  // 3601 s carries the clock 2 s past kLeapJune; a zero true offset shows that no second was
  // inserted.
  env->Run(3601);
  EXPECT_NEAR(env->sim().TrueOffsetSeconds(), 0, 1e-9);
}

}  // namespace
