// A simulated kernel clock: it runs beside the machine's clock with its own offset and
// oscillator error and answers clock_adjtime the way the Linux kernel's NTP code does (tick
// and frequency, the phase-locked loop with its per-second slew, one-shot adjtime slews, the
// status word and the leap-second state machine), so the whole daemon can discipline it
// without touching the real clock.
//
// Simulated time advances with a time source: the machine's CLOCK_REALTIME by default, or a
// source that tests drive by hand so that hours of discipline run in milliseconds.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/clock.h"

// A time source advanced by hand (tests, benchmarks).
class ManualTimeSource {
 public:
  explicit ManualTimeSource(int64_t startNs) : now_(startNs) {}
  int64_t Now() const { return now_.load(); }
  void Advance(int64_t ns) { now_.fetch_add(ns); }
  void Set(int64_t ns) { now_.store(ns); }

 private:
  std::atomic<int64_t> now_;
};

class SimClock final : public Clock {
 public:
  struct Params {
    double offsetSeconds = 0;  // initial offset from the machine's clock
    double freqPpm = 0;        // frequency error of the simulated oscillator
    std::string statusFile;    // when set, WriteStatus writes true offset and frequency there
    // hyperv=<s>: every PTP clock device reads as the machine's time plus this offset (the
    // Hyper-V time source on machines without such a device).
    bool hyperV = false;
    double hyperVOffsetSeconds = 0;
  };
  // Parses "offset=<s>,freq=<ppm>[,status=<path>][,hyperv=<s>]"; false with a message on bad
  // text.
  static bool ParseParams(const std::string& text, Params* out, std::string* error);

  // Kernel constants the simulation follows.
  static constexpr int kHz = 100;                       // USER_HZ: tick is µs per 1/100 s
  static constexpr long kNominalTick = 10000;           // µs
  static constexpr long kMaxPhaseNs = 500000000;        // PLL offset clamp (0.5 s)
  static constexpr double kMaxFreqPpm = 500;            // PLL frequency clamp
  static constexpr long kTolerance = 500L << 16;        // timex.tolerance (ppm << 16)
  static constexpr int kShiftPll = 2;
  static constexpr int kShiftFll = 2;
  static constexpr int kMaxTimeConstant = 10;
  static constexpr long kMinSec = 256;                  // FLL needs at least this interval
  static constexpr long kMaxSec = 2048;                 // beyond it FLL is used without STA_FLL
  static constexpr long kSingleShotUsPerSec = 500;      // adjtime slew rate (500 ppm)
  static constexpr long kMaxErrorLimitUs = 16000000;    // maxerror beyond it sets STA_UNSYNC

  explicit SimClock(const Params& p);
  int64_t RealtimeNs() override;
  int Adjtime(struct timex* tx) override;
  int64_t FromKernelRealtime(int64_t kernelNs) override;
  bool IsSimulated() const override { return true; }
  int PtpSysOffset(int fd, unsigned n, std::vector<PtpSysOffsetTriple>* out) override;
  std::string Describe() const override;

  // The simulated clock's error against its time source (the machine's clock), in seconds,
  // and its steady frequency error (oscillator error plus the tick and frequency corrections,
  // without the PLL's and adjtime's passing phase slews) in ppm.
  double TrueOffsetSeconds();
  double TrueFrequencyPpm();
  // The kernel's leap state (TIME_OK ... TIME_WAIT) as the next adjtimex would return it.
  int KernelState();

  // Replaces the time source; the simulation continues from the source's current value.
  using TimeSource = int64_t (*)(void* ctx);
  void SetTimeSource(TimeSource fn, void* ctx);
  void SetTimeSource(std::function<int64_t()> source);
  // Writes "offset=", "freq=" and "state=" lines to the status file now (the daemon calls it
  // once a second when a status file is configured). Written under a temporary name and
  // renamed so that readers never see half a file.
  void WriteStatus();
  const std::string& StatusFile() const { return params_.statusFile; }

 private:
  int64_t Reference();
  void Advance(int64_t refNs);        // runs the simulation up to machine time refNs
  void SecondBoundary(int64_t secs);  // the kernel's once-a-second work, at clock second secs
  double RatePpm() const;             // current rate including the passing slews
  double SteadyPpm() const;
  int StateForCaller() const;
  void NextBoundaryFromNow();
  void UpdatePllOffset(long offset);
  void FillOutput(struct timex* tx) const;

  std::mutex mu_;
  Params params_;
  std::function<int64_t()> source_;
  int64_t lastRef_ = 0;      // machine time the simulation has reached
  double offsetNs_ = 0;      // simulated clock minus machine time
  int64_t nextSecond_ = 0;   // clock second whose start runs the next once-a-second work

  // Kernel NTP variables.
  double freqPpm_ = 0;           // kernel frequency correction (timex.freq / 65536)
  long tick_ = kNominalTick;
  int status_ = STA_UNSYNC;
  int state_ = TIME_OK;
  int timeConstant_ = 2;
  double pllOffsetNs_ = 0;       // phase still to slew by the PLL
  double pllSlewPpm_ = 0;        // PLL slew applied during the current second
  int64_t pllRefSecond_ = 0;     // clock second of the last PLL offset update
  long adjtimeUs_ = 0;           // adjtime() amount still to slew
  double adjtimeSlewPpm_ = 0;    // adjtime slew applied during the current second
  long maxErrorUs_ = kMaxErrorLimitUs;
  long estErrorUs_ = kMaxErrorLimitUs;
  long tai_ = 0;
};
