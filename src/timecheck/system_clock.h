// The clock object: every step, slew, frequency and status change of the system clock goes
// through it (over TheClock().Adjtime, so a simulated clock can stand in for the kernel).
// Frequencies are in ppb; the kernel's freq field is ppm × 65536 and one microsecond of tick is
// worth HZ × 1000 ppb.
#pragma once
#include <sys/timex.h>

#include <cstdint>
#include <functional>

// How slewClock moved the clock: the path it took and, for a fast slew, the phase it moved
// directly (rate above the restored frequency × run time); the other paths hand the offset to
// the kernel, whose remaining part PendingSlewNs reports.
struct SlewDone {
  enum Path { kNone, kPll, kOneShot, kFast } path = kNone;
  double directNs = 0;
};

class SystemClock {
 public:
  // Reads HZ and the clock resolutions; unless testMode, marks the clock synchronised with no
  // leap flag and zero error bounds; computes maxRate from the kernel's tolerance.
  void Init(bool testMode);
  // The kernel clock state (TIME_OK ... TIME_ERROR), or -1 with errno.
  int ReadState();
  // The kernel's frequency correction in ppb (freq plus tick offset); 0 on failure.
  double GetFrequency();
  // Applies a frequency correction in ppb as a tick change plus a fine frequency. Returns the
  // state or -1 with errno.
  int SetFrequency(double ppb);
  // Steps the clock by deltaNs; 0 or errno.
  int StepClock(int64_t deltaNs);
  // Slews deltaNs: fast slew at maxRate for deltas over a millisecond (when enabled), a kernel
  // one-shot for a few milliseconds, else the kernel PLL. Sets *training when a fast slew ran.
  // Returns the state, or -1 with errno (35000 while a leap second is being inserted).
  int slewClock(int64_t deltaNs, bool* training, SlewDone* done = nullptr);
  // The PLL time constant for checks every intervalS seconds: the kernel's default (2) suits
  // updates up to about a minute and a half apart; each doubling of the interval beyond adds
  // one (120 s: 3), as NTP daemons do for their poll interval. With the default at 120 s the
  // loop turned every phase error into a frequency error of nearly the same size and rang for
  // tens of minutes.
  static int PllTimeConstantFor(int intervalS);
  // Phase the kernel has still to slew (PLL offset plus one-shot remainder), ns; 0 on failure.
  int64_t PendingSlewNs();
  // Writes the status word (flags plus any pending leap flag) unless a leap second is in
  // progress. Returns the state or -1 with errno.
  int SetStatus(int flags);
  // Drops a leap flag from the kernel, keeping STA_PLL.
  int ClearLeapFlag();
  // Sets the kernel leap flag for an insertion (1) or a deletion (2).
  int ArmLeap(int pendingLeap);
  // Nominal tick, zero frequency, no PLL phase and no one-shot slew; a pending leap flag stays.
  int ResetTimings();
  // Hands an offset to the kernel PLL (the PTP servo's phase slew).
  int SetOffset(int64_t ns);

  // Fast slew sleeps on the monotonic clock by default; simulations advance their time
  // source instead.
  void SetSleeper(std::function<void(int64_t ns)> sleeper);

  long tickRate = 100;        // HZ
  long nominalTick = 10000;   // µs
  long minTick = 9000, maxTick = 11000;
  int64_t resolution = 1;     // ns, CLOCK_REALTIME
  int64_t monoResolution = 1; // ns, CLOCK_MONOTONIC
  int lastState = TIME_OK;
  double maxRate = 0;         // ppb
  bool fastSlewEnabled = true;
  // Kernel PLL time constant handed with each PLL slew; negative leaves the kernel's.
  int pllTimeConstant = -1;

 private:
  int Adjtime(struct timex* tx);
  int PendingLeapFlag(int state) const;
  void Sleep(int64_t ns);
  std::function<void(int64_t)> sleeper_;
};

// The daemon's one clock object.
extern SystemClock systemClock;
