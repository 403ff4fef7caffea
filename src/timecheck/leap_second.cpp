/*
 * Tracks a leap second from the sources' leap indicators and drives the kernel's leap flag from
 * it. ScheduleLeapSecond takes each summary's indicator. It accepts an announcement only at least
 * 45 days after the last recorded leap, in June or December, from the 28th on, and stores the type
 * and the month's last second in leapState. A cancelling indicator clears it.
 * HandleLeapSecondSchedule arms the kernel flag once that second is within the window. When the
 * flag is gone, it records the completed leap in the state file so that later repeats of the
 * announcement are ignored.
 */
#include "timecheck/leap_second.h"

#include <sys/timex.h>
#include <time.h>

#include <cerrno>

#include "common/clock.h"
#include "common/timeutil.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/log.h"
#include "timecheck/system_clock.h"

// Shared through atomics between the scheduling called from clock correction, the handling after a
// time check, and the refresh hook's readers.
LeapState leapState;

namespace {
// 13 hours is 46800 s, so arming starts once the leap is 46799 s or less away.
constexpr int64_t kArmWindowSeconds = 46799;  // the last 13 hours before the leap
// A pending leap that is not yet armed and is less than 15 s away is dropped instead of armed.
constexpr int64_t kTooLateSeconds = 15;
constexpr int64_t kMinDaysBetweenLeaps = 45;

// Atomic so the hook can be installed while another thread calls Refresh.
std::atomic<void (*)()> g_refreshHook{nullptr};

void Refresh() {
  if (auto fn = g_refreshHook.load()) fn();
}

int64_t NowSeconds() {
  int64_t ns = NowNs();
  int64_t s = ns / 1000000000LL;
  // Floors rather than truncates toward zero: ns = -1 gives 0 by division, and the negative
  // remainder turns it into -1.
  return (ns % 1000000000LL) < 0 ? s - 1 : s;
}

std::string DateText(int64_t unixSeconds, bool local) {
  std::string text = FormatTimeFields(TimeFieldsFromNs(unixSeconds * 1000000000LL, local));
  // Bounds the text to 63 characters.
  if (text.size() > 63) text.resize(63);
  return text;
}

// 23:59:59 UTC on the last day of the month of unixSeconds.
int64_t EndOfMonth(int64_t unixSeconds) {
  time_t t = time_t(unixSeconds);
  tm utc{};
  gmtime_r(&t, &utc);
  tm next{};
  // Only December rolls the year: 15 Dec 2016 gives 1 Jan 2017 00:00:00 UTC, and one second less
  // is 31 Dec 23:59:59.
  next.tm_year = utc.tm_year + (utc.tm_mon == 11 ? 1 : 0);
  next.tm_mon = (utc.tm_mon + 1) % 12;
  next.tm_mday = 1;
  return int64_t(timegm(&next)) - 1;
}

void ClearPending() {
  // Leaves leapArmed alone; HandleLeapSecondSchedule clears it from the kernel state.
  leapState.leapTime = 0;
  leapState.pendingLeap = 0;
  Refresh();
}

// The kernel has done the leap we armed: remember when, so that sources still announcing it
// afterwards are not taken for a new one.
void RecordCompletedLeap(int64_t leapTime) {
  // Kept as Unix seconds; ScheduleLeapSecond subtracts it from now to count days since the last
  // leap.
  state.lastLeapSecond = uint32_t(leapTime);
  PermsSaveSpecial(kItemLastLeapSecond, false);
}
}  // namespace

const char* LeapIndicatorText(int leapIndicator) {
  switch (leapIndicator) {
    case 0: return "None";
    case 1: return "61";
    case 2: return "59";
    case 3: return "Alarm";
    default: return "Unknown";
  }
}

const char* PendingLeapText(int pending, bool clockNotSetForm) {
  switch (pending) {
    case 0: return "No leap second pending";
    case 1: return "Forward leap second scheduled (61-second minute)";
    case 2: return "Backward leap second scheduled (59-second minute)";
    case 3: return clockNotSetForm ? "Clock not set on server" : "Leap status in conflict";
    default: return "Not provided";
  }
}

const char* LeapTypeWord(int type) {
  if (type == 1) return "insertion";
  if (type == 2) return "deletion";
  return "conflict";
}

void SetLeapRefreshHook(void (*hook)()) { g_refreshHook.store(hook); }

void ResetLeapState() {
  leapState.pendingLeap = 0;
  leapState.leapTime = 0;
  leapState.leapArmed = false;
}

void ScheduleLeapSecond(int leapIndicator, const std::string& sourceName) {
  static const char* kTag = "ScheduleLeapSecond";
  const int L = leapIndicator;
  const int pending = leapState.pendingLeap.load();
  const char* source = sourceName.c_str();
  if (L != pending && LogLevelEnabled(kLogTrace)) {
    QVLOG_TAG(kLogTrace, 0, kTag, "Discovered leap status is %s; existing status is %s",
              LeapIndicatorText(L), LeapIndicatorText(pending));
  }

  // No leap, alarm and no vote all end a pending leap. If the armed time has already passed, the
  // silence counts as completion, not as cancellation.
  if (L == 0 || L == 3 || L == 4) {
    if (pending != 0) {
      int64_t leapTime = leapState.leapTime.load();
      if (leapState.leapArmed && leapTime != 0 && NowSeconds() >= leapTime) {
        // Sources stop announcing once the second has passed: that is completion.
        RecordCompletedLeap(leapTime);
      } else if (L == 3) {
        QVLOG_TAG(kLogWarning, 0, kTag, "Inconsistent leap second indicators received; leap second %s cancelled by %s",
                  LeapTypeWord(pending), source);
      } else {
        QVLOG_TAG(kLogInfo, 0, kTag, "Leap second %s cancelled by %s", LeapTypeWord(pending), source);
      }
    }
    ClearPending();
    return;
  }
  // Any other indicator value drops the pending type but leaves leapTime as it was.
  if (L != 1 && L != 2) {
    leapState.pendingLeap = 0;
    Refresh();
    return;
  }

  if (!parms.kernelLeapSeconds) {
    ClearPending();
    return;
  }
  // A repeat of the same announcement keeps the stored leapTime and logs nothing more.
  if (L == pending) return;

  const int64_t now = NowSeconds();
  // Whole days since the recorded leap. With no leap recorded, this is the days since 1970 and
  // passes the 45-day test.
  const int64_t days = (now - int64_t(state.lastLeapSecond)) / 86400;
  const TimeFields today = TimeFieldsFromNs(now * 1000000000LL, false);
  bool ignore = true;
  if (days < kMinDaysBetweenLeaps) {
    int64_t shown = days < 1 ? 1 : days;
    QVLOG_TAG(kLogTrace, 0, kTag, "Leap second %s signal from %s is within %lld day%s of the last leap; ignoring",
              LeapTypeWord(L), source, static_cast<long long>(shown), shown == 1 ? "" : "s");
  } else if (today.month != 6 && today.month != 12) {
    QVLOG_TAG(kLogTrace, 0, kTag, "Leap second %s signal from %s, but this is not Jun or Dec; ignoring",
              LeapTypeWord(L), source);
  } else if (today.day < 28) {
    QVLOG_TAG(kLogTrace, 0, kTag, "Leap second %s signal from %s set before the 28th; ignoring for now",
              LeapTypeWord(L), source);
  } else {
    ignore = false;
  }
  if (ignore) {
    leapState.pendingLeap = 0;
    Refresh();
    return;
  }

  // The leap is always placed at the end of the current month, for example 30 Jun 23:59:59 UTC for
  // a signal on 28 Jun.
  const int64_t leapTime = EndOfMonth(now);
  leapState.leapTime = leapTime;
  leapState.pendingLeap = uint8_t(L);
  Refresh();
  QVLOG_TAG(kLogInfo, 0, kTag, "%s by %s for %s UTC (%s local)", PendingLeapText(L), source,
            DateText(leapTime, false).c_str(), DateText(leapTime, true).c_str());
}

void HandleLeapSecondSchedule() {
  static const char* kTag = "HandleLeapSecondSchedule";
  const int S = systemClock.ReadState();
  const int pending = leapState.pendingLeap.load();

  // Nothing pending: clear any stray kernel flag. If we had armed and the kernel is not in the
  // leap second itself, the leap is over and is recorded.
  if (pending != 1 && pending != 2) {
    if (S == TIME_INS || S == TIME_DEL) systemClock.ClearLeapFlag();
    if (leapState.leapArmed && S != TIME_OOP) {
      leapState.leapArmed = false;
      int64_t leapTime = leapState.leapTime.load();
      if (leapTime != 0) {
        leapState.leapTime = 0;
        RecordCompletedLeap(leapTime);
      }
    }
    return;
  }

  const int64_t now = NowSeconds();
  const int64_t leapTime = leapState.leapTime.load();
  if (leapState.leapArmed) {
    // Still flagged in the kernel: wait for it.
    if (S == TIME_INS || S == TIME_DEL) return;
    leapState.leapArmed = false;
    // The flag vanished before the leap time, so the code falls through and arms again.
    if (leapTime != 0 && now >= leapTime) {
      // The kernel has done it (its flag is gone and the time has passed).
      RecordCompletedLeap(leapTime);
      ClearPending();
      return;
    }
  }

  const int64_t d = leapTime - now;
  if (d < kTooLateSeconds) {
    ClearPending();
    return;
  }
  if (d > kArmWindowSeconds) return;  // arming waits for the last 13 hours

  // Cleared so that a negative result with no errno is reported as EINVAL instead of a stale
  // value.
  errno = 0;
  int r = systemClock.ArmLeap(pending);
  ResultCode code = 0;
  if (r == TIME_ERROR) code = 16;
  else if (r < 0) code = errno ? errno : EINVAL;
  if (code != 0) {
    QVLOG_TAG(kLogError, code, kTag, "Could not set leap second %s; will try again at next loop interval",
              LeapTypeWord(pending));
    return;
  }
  leapState.leapArmed = true;
  WriteLog(kLogInfo, true, 0, kTag, __LINE__, nullptr);
  QVLOG_TAG(kLogInfo, 0, kTag, "Leap second %s will occur at %s UTC (%s local)", LeapTypeWord(pending),
            DateText(leapTime, false).c_str(), DateText(leapTime, true).c_str());
}

bool LeapInProgress() { return systemClock.ReadState() == TIME_OOP; }

// Clears the kernel flag only when it is set for insertion or deletion, then forgets the pending
// leap entirely.
void DisableKernelLeapSeconds() {
  int S = systemClock.ReadState();
  if (S == TIME_INS || S == TIME_DEL) systemClock.ClearLeapFlag();
  leapState.leapArmed = false;
  leapState.pendingLeap = 0;
  leapState.leapTime = 0;
  Refresh();
}
