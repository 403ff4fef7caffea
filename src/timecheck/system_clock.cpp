/*
 * Wraps every kernel clock adjustment in one object: each call builds a timex request and passes
 * it through Adjtime, which records the returned state in lastState. Init must run first, since it
 * derives nominalTick, the tick bounds and maxRate that SetFrequency, GetFrequency and fast
 * slewing rely on. A status write replaces the whole word, so StepClock, slewClock, SetStatus and
 * ResetTimings read the state first and put any pending leap flag back through PendingLeapFlag.
 */
#include "timecheck/system_clock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/clock.h"
#include "common/result.h"
#include "logging/log.h"

SystemClock systemClock;

namespace {
constexpr int kStatusWriteModes = ADJ_NANO | ADJ_STATUS | ADJ_MAXERROR | ADJ_ESTERROR;
}

// lastState is the state of the latest kernel call of any kind, which slewClock inspects right
// after ReadState.
int SystemClock::Adjtime(struct timex* tx) {
  int r = TheClock().Adjtime(tx);
  lastState = r;
  return r;
}

// TIME_INS or TIME_DEL means a leap is armed but not yet applied; the matching status bit is
// returned so that a status write keeps it, and every other state gives 0.
int SystemClock::PendingLeapFlag(int state) const {
  if (state == TIME_INS) return STA_INS;
  if (state == TIME_DEL) return STA_DEL;
  return 0;
}

void SystemClock::SetSleeper(std::function<void(int64_t ns)> sleeper) {
  sleeper_ = std::move(sleeper);
}

void SystemClock::Sleep(int64_t ns) {
  if (ns <= 0) return;
  if (sleeper_) {
    sleeper_(ns);
    return;
  }
  timespec ts{time_t(ns / 1000000000LL), long(ns % 1000000000LL)};
  // clock_nanosleep returns the error number instead of setting errno and, on EINTR, leaves the
  // unslept time in ts, so the loop resumes for the remainder only.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

void SystemClock::Init(bool testMode) {
  long hz = sysconf(_SC_CLK_TCK);
  tickRate = hz > 0 ? hz : 100;
  // 1000000 / HZ rounded to the nearest µs; HZ 100 gives (50 + 1000000) / 100 = 10000, with
  // minTick 9000 and maxTick 11000.
  nominalTick = (tickRate / 2 + 1000000) / tickRate;
  minTick = nominalTick - nominalTick / 10;
  maxTick = nominalTick + nominalTick / 10;
  timespec res{};
  if (clock_getres(CLOCK_REALTIME, &res) == 0) resolution = int64_t(res.tv_sec) * 1000000000 + res.tv_nsec;
  if (clock_getres(CLOCK_MONOTONIC, &res) == 0) monoResolution = int64_t(res.tv_sec) * 1000000000 + res.tv_nsec;

  timex tx{};
  if (!testMode) {
    tx.modes = kStatusWriteModes;
    tx.status = 0;
    tx.maxerror = 0;
    tx.esterror = 0;
  }
  // 500 ppm in the kernel's scaled units, used if the read fails.
  long tolerance = 500L << 16;
  if (Adjtime(&tx) >= 0) tolerance = tx.tolerance;
  // Tolerance is ppm × 65536.
  double tolerancePpb = double(tolerance) * 1000.0 / 65536.0;
  double hzPpb = double(tickRate) * 1000.0;
  // With HZ 100 and a 500 ppm tolerance, 2 × 500000 ≥ 100000, so maxRate = 10000 / 10 × 100000 =
  // 1e8 ppb, reached through the tick field; otherwise the frequency field's tolerance alone
  // bounds the rate.
  if (2 * tolerancePpb >= hzPpb) {
    maxRate = double(nominalTick) / 10.0 * hzPpb;
  } else {
    maxRate = tolerancePpb;
  }
}

int SystemClock::ReadState() {
  timex tx{};
  tx.modes = ADJ_MAXERROR | ADJ_ESTERROR;
  int r = Adjtime(&tx);
  // The request also writes zero error bounds; if the kernel still answers TIME_ERROR, a plain
  // read is made and its state is returned.
  if (r == TIME_ERROR) {
    tx = {};
    r = Adjtime(&tx);
  }
  return r;
}

double SystemClock::GetFrequency() {
  timex tx{};
  if (Adjtime(&tx) < 0) return 0;
  double ppb = double(tx.freq) * 1000.0 / 65536.0;
  // Each µs of tick above nominal adds HZ × 1000 ppb, so with HZ 100 a tick of 10002 adds 200000
  // ppb.
  if (tx.tick != 0) ppb += double(tickRate) * 1000.0 * double(tx.tick - nominalTick);
  return ppb;
}

int SystemClock::SetFrequency(double ppb) {
  timex tx{};
  tx.modes = ADJ_TICK | ADJ_NANO | ADJ_FREQUENCY;
  double hzPpb = 1000.0 * double(tickRate);
  // Whole µs of tick carry the bulk and freq the rest: with HZ 100, 150000 ppb rounds to tick
  // 10002 (+200000 ppb), leaving -50000 ppb, which times 65.536 gives freq -3276800 (ppm × 65536).
  tx.tick = nominalTick + long(std::round(ppb / hzPpb));  // std::round: half away from zero
  tx.freq = long(std::llround((ppb - hzPpb * double(tx.tick - nominalTick)) * 65.536));
  return Adjtime(&tx);
}

int SystemClock::StepClock(int64_t deltaNs) {
  int state = ReadState();
  // Switching the PLL on and off restarts the kernel's loop and leap state from scratch.
  timex tx{};
  tx.modes = ADJ_STATUS;
  tx.status = STA_PLL;
  Adjtime(&tx);
  tx = {};
  tx.modes = ADJ_STATUS;
  tx.status = 0;
  Adjtime(&tx);

  tx = {};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  // ADJ_SETOFFSET needs a non-negative sub-second part, which under ADJ_NANO is in nanoseconds, so
  // the remainder is normalised into [0, 1e9).
  int64_t sec = deltaNs / 1000000000LL, ns = deltaNs % 1000000000LL;
  if (ns < 0) {  // -1.5 s is -2 s + 500000000 ns
    ns += 1000000000LL;
    --sec;
  }
  tx.time.tv_sec = time_t(sec);
  tx.time.tv_usec = long(ns);
  if (Adjtime(&tx) < 0) return errno ? errno : EINVAL;

  // The leap flag that the PLL toggle dropped goes back.
  tx = {};
  tx.modes = kStatusWriteModes;
  tx.status = PendingLeapFlag(state);
  Adjtime(&tx);
  return 0;
}

int SystemClock::slewClock(int64_t deltaNs, bool* training, SlewDone* done) {
  SlewDone ignored;
  if (!done) done = &ignored;
  *done = SlewDone{};
  int state = ReadState();
  // Here lastState is the state ReadState has just read, so a leap second in progress refuses the
  // slew.
  if (lastState == TIME_OOP) {
    errno = rc::kLeapInProgress;
    return -1;
  }
  // llabs(INT64_MIN) overflows, hence the explicit case.
  int64_t magnitude = deltaNs == INT64_MIN ? INT64_MAX : std::llabs(deltaNs);
  if (magnitude > 999999 && fastSlewEnabled) {
    if (training) *training = true;
    double m = double(deltaNs) / 1e6;  // milliseconds
    double f0 = GetFrequency();
    double rate = deltaNs > 0 ? maxRate : -maxRate;
    int64_t S = 0, N = 0;
    // Above 100 ms the run length grows with the delta, with S whole seconds at about 1% of the
    // millisecond figure (500 ms gives S = 5), capped at 10 s below; from 5 to 100 ms, fixed runs
    // of 62.5 to 500 ms apply.
    if (std::fabs(m) > 100) {
      // Negative deltas run shorter.
      double mm = std::fabs(deltaNs > 0 ? m : 0.75 * m);
      // S ends capped at 10 s anyway; the cap keeps absurd deltas within integer range.
      if (mm > 1e9) mm = 1e9;
      S = int64_t(std::llround(mm * 0.01));
      N = int64_t(mm * 1e6 - double(S));
      if (N > 999999999) {  // whole seconds move from N to S
        S += N / 1000000000;
        N %= 1000000000;
      }
    } else {
      double am = std::fabs(m);
      if (am > 50) N = 500000000;
      else if (am > 25) N = 250000000;
      else if (am > 12.5) N = 125000000;
      else if (am >= 5) N = 62500000;
      else {
        // A few milliseconds: the kernel's own 500 ppm slew does it without blocking.
        timex tx{};
        tx.modes = ADJ_OFFSET_SINGLESHOT;
        // ADJ_OFFSET_SINGLESHOT takes microseconds, so the sub-µs part is dropped.
        tx.offset = long(deltaNs / 1000);
        done->path = SlewDone::kOneShot;
        return Adjtime(&tx);
      }
    }
    if (S > 10) S = 10;
    QVLOG(kLogDebug, 0, "Fast slew: Running at max for %.03f seconds", double(S) + double(N) / 1e9);
    // If the full rate is refused, half is tried; either way f0 is restored after the sleep.
    if (SetFrequency(rate) < 0) SetFrequency(rate / 2);
    // What the clock really ran at: the kernel may have taken the half rate.
    double applied = GetFrequency();
    Sleep(S * 1000000000LL + N);
    done->path = SlewDone::kFast;
    // The phase moved is the rate difference in ppb × 1e-9 × the run time in ns; 1e8 ppb over 0.5
    // s moves 5e7 ns.
    done->directNs = (applied - f0) * 1e-9 * double(S * 1000000000LL + N);
    return SetFrequency(f0);
  }

  timex tx{};
  tx.modes = ADJ_NANO | ADJ_STATUS | ADJ_OFFSET;
  tx.offset = long(deltaNs);
  // Writing STA_PLL together with the pending leap flag turns the PLL on without losing an armed
  // leap.
  tx.status = STA_PLL | PendingLeapFlag(state);
  if (pllTimeConstant >= 0) {
    tx.modes |= ADJ_TIMECONST;
    tx.constant = pllTimeConstant;
  }
  if (training) *training = false;
  done->path = SlewDone::kPll;
  return Adjtime(&tx);
}

int SystemClock::PllTimeConstantFor(int intervalS) {
  if (intervalS < 1) intervalS = 1;
  // An interval of 1 s gives -4, clamped to 2; 3600 s gives round(11.81) - 4 = 8; 16384 s and
  // beyond give the cap of 10.
  int tc = int(std::lround(std::log2(double(intervalS)))) - 4;  // 128 s (2^7) → 3
  return std::clamp(tc, 2, 10);
}

int64_t SystemClock::PendingSlewNs() {
  timex tx{};
  if (Adjtime(&tx) < 0) return 0;
  // The PLL offset is in ns only when the kernel reports STA_NANO, otherwise in µs;
  // ADJ_OFFSET_SS_READ returns the one-shot remainder in µs.
  int64_t pending = (tx.status & STA_NANO) ? int64_t(tx.offset) : int64_t(tx.offset) * 1000;
  tx = {};
  tx.modes = ADJ_OFFSET_SS_READ;
  if (Adjtime(&tx) >= 0) pending += int64_t(tx.offset) * 1000;
  return pending;
}

int SystemClock::SetStatus(int flags) {
  int state = ReadState();
  // While a leap second is being inserted nothing is written, and TIME_OOP is returned as the
  // state.
  if (state == TIME_OOP) return state;
  timex tx{};
  tx.modes = kStatusWriteModes;
  tx.status = flags | PendingLeapFlag(state);
  return Adjtime(&tx);
}

int SystemClock::ClearLeapFlag() {
  timex tx{};
  int r = Adjtime(&tx);
  if (r < 0) return r;
  // Only the PLL bit survives; the write also zeroes maxerror and esterror.
  int keep = tx.status & STA_PLL;
  tx = {};
  tx.modes = kStatusWriteModes;
  tx.status = keep;
  return Adjtime(&tx);
}

int SystemClock::ArmLeap(int pendingLeap) {
  // Any value other than 2 arms an insertion.
  int flag = pendingLeap == 2 ? STA_DEL : STA_INS;
  // Arming must not switch the PLL off: that would restart its frequency learning.
  timex tx{};
  if (Adjtime(&tx) < 0) return -1;
  return SetStatus(flag | (tx.status & STA_PLL));
}

int SystemClock::ResetTimings() {
  int state = ReadState();
  timex tx{};
  tx.modes = ADJ_TICK | ADJ_FREQUENCY | ADJ_NANO | ADJ_STATUS | ADJ_OFFSET;
  tx.tick = nominalTick;
  tx.freq = 0;
  tx.offset = 0;
  tx.status = STA_PLL | PendingLeapFlag(state);
  int r = Adjtime(&tx);
  if (r < 0) return r;
  tx = {};
  // A zero single-shot offset cancels any one-shot slew still running.
  tx.modes = ADJ_OFFSET_SINGLESHOT;
  tx.offset = 0;
  return Adjtime(&tx);
}

int SystemClock::SetOffset(int64_t ns) {
  timex tx{};
  // The status word is left alone, so the offset only takes effect while STA_PLL is already set.
  tx.modes = ADJ_NANO | ADJ_OFFSET;
  tx.offset = long(ns);
  return Adjtime(&tx);
}
