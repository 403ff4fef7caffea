// A simulated kernel clock: it runs beside the machine's clock with its own offset and
// frequency error and implements clock_adjtime the way the Linux kernel does, so the whole
// daemon can discipline it without touching the real clock.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "common/clock.h"

class SimClock final : public Clock {
 public:
  struct Params {
    double offsetSeconds = 0;  // initial offset from the machine's clock
    double freqPpm = 0;        // frequency error of the simulated oscillator
    std::string statusFile;    // when set, true offset and frequency are written there
  };
  // Parses "offset=<s>,freq=<ppm>[,status=<path>]"; false with a message on bad text.
  static bool ParseParams(const std::string& text, Params* out, std::string* error);

  explicit SimClock(const Params& p);
  // Simulation time source; tests can drive it by hand (see SetTimeSource).
  int64_t RealtimeNs() override;
  int Adjtime(struct timex* tx) override;
  int64_t FromKernelRealtime(int64_t kernelNs) override;
  bool IsSimulated() const override { return true; }
  std::string Describe() const override;

  // The simulated clock's error against the machine's clock, in seconds, and its total
  // frequency error (oscillator error plus the frequency and tick corrections) in ppm.
  double TrueOffsetSeconds();
  double TrueFrequencyPpm();
  // Replaces the machine-clock reader (tests advance time by hand).
  using TimeSource = int64_t (*)(void* ctx);
  void SetTimeSource(TimeSource fn, void* ctx);
  // Writes the status file now (the daemon calls it once a second when one is configured).
  void WriteStatus();

 private:
  int64_t Reference();          // machine time from the time source
  void Advance(int64_t refNs);  // brings the simulation up to refNs
  std::mutex mu_;
  Params params_;
  TimeSource source_ = nullptr;
  void* sourceCtx_ = nullptr;
  int64_t lastRef_ = 0;     // machine time of the last advance
  double offsetNs_ = 0;     // simulated minus machine time
  long freqScaled_ = 0;     // timex.freq (ppm << 16)
  long tick_ = 10000;       // timex.tick (microseconds per 1/100 s)
  int status_ = 0x40;       // STA_UNSYNC
  int state_ = 0;           // TIME_OK
};
