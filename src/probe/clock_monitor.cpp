/*
 * Reads the clock with Clock::Adjtime and no modes set, and prints what it finds. TickLimitsFor
 * derives the tick range from the rate sysconf(_SC_CLK_TCK) reports. FrequencyPpb turns the timex
 * freq and tick fields into parts per billion. ClockMonitor prints the settings once, then samples
 * in a loop, and gives each sample to a FrequencyFollower. The follower keeps the last rounded
 * value it printed, so a frequency that has not changed prints nothing. The caller's pause
 * callback sets the pace between samples.
 */
#include "probe/clock_monitor.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "common/result.h"

// Nominal is microseconds per tick, rounded to nearest, with a tenth either side as the limits.
// For hz 100: nominal (1000000+50)/100 = 10000, minimum 9000, maximum 11000. For hz 250:
// 1000125/250 = 4000. A zero or negative hz is treated as 100.
TickLimits TickLimitsFor(long hz) {
  TickLimits t;
  t.hz = hz > 0 ? hz : 100;
  t.nominal = (1000000 + t.hz / 2) / t.hz;
  t.minimum = t.nominal - t.nominal / 10;
  t.maximum = t.nominal + t.nominal / 10;
  return t;
}

// freq is ppm scaled by 65536, so times 1000 over 65536 gives ppb: 65536 gives 1000. Each
// microsecond a tick differs from nominal adds hz microseconds per second. At hz 100, tick 10001
// adds 1*100*1000 = 100000 ppb. A tick of 0 (the zeroed timex, never filled) is left out.
double FrequencyPpb(const struct timex& tx, const TickLimits& t) {
  double ppb = double(tx.freq) * 1000.0 / 65536.0;
  if (tx.tick != 0) ppb += double(tx.tick - t.nominal) * double(t.hz) * 1000.0;
  return ppb;
}

// Zeroing first means no stale field from an earlier call is passed back to Adjtime.
int ReadClockOnly(Clock& clock, struct timex* tx) {
  *tx = timex{};
  tx->modes = 0;  // a read: nothing is changed
  return clock.Adjtime(tx);
}

namespace {
// Indices follow the adjtimex clock states 0 to 5. Any other value, including one from a newer
// kernel, shows as "Err".
const char* StateName(int state) {
  static const char* const kNames[] = {"OK", "61", "59", "Leap", "Leapt", "Err"};
  return state >= 0 && state <= 5 ? kNames[state] : "Err";
}

const char* Plural(long n) { return n == 1 ? "second" : "seconds"; }

// The resolution in nanoseconds, or 0 when clock_getres fails.
long ResolutionNs(clockid_t id) {
  timespec ts{};
  if (clock_getres(id, &ts) != 0) return 0;
  return long(ts.tv_sec) * 1000000000L + long(ts.tv_nsec);
}
}  // namespace

// A failed read prints every time and leaves last_ alone, so a value that matches the one printed
// before the failure is not printed again. The first good sample always prints. After that a line
// prints only when the rounded ppb changes: 1000.4 then 999.6 both round to 1000, so the second is
// silent.
void FrequencyFollower::Sample(int state, int error, const struct timex& tx, FILE* out) {
  if (state < 0) {
    std::fprintf(out, "  Current clock frequency:      error %s\n", ResultText(error));
    return;
  }
  const double ppb = FrequencyPpb(tx, limits_);
  const long long rounded = std::llround(ppb);
  if (printed_ && rounded == last_) return;
  printed_ = true;
  last_ = rounded;
  // "%+ 18.02f": the blank flag yields to "+", so the output is the same without it.
  std::fprintf(out, "  Current clock frequency:  %+18.02f, status %s\n", ppb, StateName(state));
}

void ClockMonitor(Clock& clock, const std::string& hostName, FILE* out, long rounds,
                  const std::function<void()>& pause) {
  std::fprintf(out, "Clock Monitor on %s\n", hostName.c_str());
  const TickLimits t = TickLimitsFor(sysconf(_SC_CLK_TCK));
  const long realRes = ResolutionNs(CLOCK_REALTIME), monoRes = ResolutionNs(CLOCK_MONOTONIC);
  std::fprintf(out, "  Running at:                   %lu HZ\n", (unsigned long)t.hz);
  std::fprintf(out, "  CLOCK_REALTIME resolution:    %lu nano%s\n", (unsigned long)realRes, Plural(realRes));
  std::fprintf(out, "  CLOCK_MONITONIC resolution:   %lu nano%s\n", (unsigned long)monoRes, Plural(monoRes));
  std::fprintf(out, "  Tick resolution:              %lu\n", (unsigned long)(t.hz * 1000));
  std::fprintf(out, "  Nominal tick:                 %lu\n", (unsigned long)t.nominal);
  // Seconds the clock advances per real second at this tick: 9000 * 100 * 1e-6 = 0.9 at hz 100.
  std::fprintf(out, "  Minimum tick:                 %lu, %.5f seconds per second\n",
               (unsigned long)t.minimum, double(t.minimum) * double(t.hz) * 1e-6);
  std::fprintf(out, "  Maximum tick:                 %lu, %.5f seconds per second\n",
               (unsigned long)t.maximum, double(t.maximum) * double(t.hz) * 1e-6);

  struct timex tx{};
  int state = ReadClockOnly(clock, &tx);
  // errno is captured at once, because the fprintf calls that follow may change it.
  int error = state < 0 ? errno : 0;
  if (state >= 0) {
    std::fprintf(out, "      tx.modes:                 0x%08x\n", tx.modes);
    std::fprintf(out, "      tx.offset:                %ld\n", long(tx.offset));
    std::fprintf(out, "      tx.freq:                  %ld\n", long(tx.freq));
    std::fprintf(out, "      tx.maxerror:              %ld\n", long(tx.maxerror));
    std::fprintf(out, "      tx.esterror:              %ld\n", long(tx.esterror));
    std::fprintf(out, "      tx.status:                0x%08x\n", unsigned(tx.status));
    std::fprintf(out, "      tx.constant:              %ld\n", long(tx.constant));
    std::fprintf(out, "      tx.precision:             %ld\n", long(tx.precision));
    std::fprintf(out, "      tx.tick:                  %ld\n", long(tx.tick));
    std::fprintf(out, "      tx.ppsfreq:               %ld\n", long(tx.ppsfreq));
    std::fprintf(out, "      tx.jitter:                %ld\n", long(tx.jitter));
    std::fprintf(out, "      tx.shift:                 %d\n", int(tx.shift));
    std::fprintf(out, "      tx.stabil:                %ld\n", long(tx.stabil));
    std::fprintf(out, "      tx.jitcnt:                %ld\n", long(tx.jitcnt));
    std::fprintf(out, "      tx.errcnt:                %ld\n", long(tx.errcnt));
    std::fprintf(out, "      tx.stbcnt:                %ld\n", long(tx.stbcnt));
  } else {
    std::fprintf(out, "  Reading the clock failed: %s\n", ResultText(error));
  }
  std::fprintf(out,
               "\nDisplay will update clock frequency changes every second. If no change\n"
               "occurs, no new output will be generated.\n\n"
               "Press Ctrl+C to stop display and close the program.\n");
  std::fflush(out);

  FrequencyFollower follow(t);
  // A negative rounds runs until the process is stopped. Zero prints only the settings. pause runs
  // after every sample, including the last one.
  for (long i = 0; rounds < 0 || i < rounds; ++i) {
    state = ReadClockOnly(clock, &tx);
    error = state < 0 ? errno : 0;
    follow.Sample(state, error, tx, out);
    std::fflush(out);  // the program ends by Ctrl+C: nothing may wait in the buffer
    pause();
  }
}
