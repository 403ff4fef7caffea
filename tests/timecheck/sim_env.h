// A simulated kernel clock installed as the process clock, with time advanced by hand (fast
// slews advance it instead of sleeping) and a record of every adjtimex call, so clock tests
// see exactly what was asked of the kernel. Failures can be injected per mode bit.
#pragma once
#include <sys/timex.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/sim_clock.h"
#include "timecheck/system_clock.h"

class RecordingClock final : public Clock {
 public:
  explicit RecordingClock(std::unique_ptr<SimClock> sim) : sim_(std::move(sim)) {}
  int64_t RealtimeNs() override { return sim_->RealtimeNs(); }
  int Adjtime(struct timex* tx) override {
    calls.push_back(*tx);
    if (failAll || (tx->modes & failModes)) {
      errno = failErrno;
      return -1;
    }
    return sim_->Adjtime(tx);
  }
  int64_t FromKernelRealtime(int64_t k) override { return sim_->FromKernelRealtime(k); }
  bool IsSimulated() const override { return true; }
  std::string Describe() const override { return "recording " + sim_->Describe(); }
  SimClock& sim() { return *sim_; }

  std::vector<timex> calls;
  unsigned failModes = 0;  // calls with any of these mode bits fail
  bool failAll = false;
  int failErrno = EPERM;

 private:
  std::unique_ptr<SimClock> sim_;
};

// 2026-06-30 00:00:00 UTC.
constexpr int64_t kSimJune30 = 1782777600LL;
constexpr int64_t kNsPerSecond = 1000000000LL;

class SimEnv {
 public:
  // Starts at the machine's time unless told otherwise (log files roll over when the date
  // changes, so tests that read the log stay on today's date).
  explicit SimEnv(double offsetS = 0, double freqPpm = 0, int64_t startNs = KernelRealtimeNs())
      : time(startNs) {
    SimClock::Params p;
    p.offsetSeconds = offsetS;
    p.freqPpm = freqPpm;
    auto sim = std::make_unique<SimClock>(p);
    sim->SetTimeSource([this] { return time.Now(); });
    auto rec = std::make_unique<RecordingClock>(std::move(sim));
    clock = rec.get();
    InstallClock(std::move(rec));
    systemClock.SetSleeper([this](int64_t ns) {
      sleeps.push_back(ns);
      time.Advance(ns);
    });
    systemClock.fastSlewEnabled = true;
    systemClock.Init(false);
    clock->calls.clear();
  }
  // Leaves an idle simulated clock behind, never the kernel's: a stray adjustment after the
  // test must not reach the machine's clock.
  ~SimEnv() {
    systemClock.SetSleeper(nullptr);
    InstallClock(std::make_unique<SimClock>(SimClock::Params{}));
  }
  SimEnv(const SimEnv&) = delete;
  SimEnv& operator=(const SimEnv&) = delete;

  SimClock& sim() { return clock->sim(); }
  void Run(double seconds) { time.Advance(int64_t(seconds * 1e9)); }
  timex Kernel() {
    timex tx{};
    sim().Adjtime(&tx);
    return tx;
  }
  ManualTimeSource time;
  RecordingClock* clock = nullptr;
  std::vector<int64_t> sleeps;
};
