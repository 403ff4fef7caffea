// qvprobe -clockMonitor: the kernel clock's settings, then its frequency once a second. It only
// reads the clock (clock_adjtime with no modes, through the clock object).
#pragma once
#include <sys/timex.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/clock.h"

// The tick limits for a kernel running at hz.
struct TickLimits {
  long hz = 0, nominal = 0, minimum = 0, maximum = 0;
};
TickLimits TickLimitsFor(long hz);

// The frequency adjustment in parts per billion: freq (scaled ppm) plus the tick's share.
double FrequencyPpb(const struct timex& tx, const TickLimits& t);

// Reads the clock without changing it: a zeroed timex with modes 0. The clock state or -1.
int ReadClockOnly(Clock& clock, struct timex* tx);

// The follower: prints a frequency line when the rounded value changes (or on a failed read).
class FrequencyFollower {
 public:
  explicit FrequencyFollower(const TickLimits& t) : limits_(t) {}
  // One sample: state is Adjtime's result (-1 with error set on failure).
  void Sample(int state, int error, const struct timex& tx, FILE* out);

 private:
  TickLimits limits_;
  bool printed_ = false;
  long long last_ = 0;
};

// The monitor. Runs `rounds` frequency samples (negative: for ever), calling pause between them.
void ClockMonitor(Clock& clock, const std::string& hostName, FILE* out, long rounds,
                  const std::function<void()>& pause);
