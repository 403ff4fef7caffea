#include "common/clock.h"

#include <mutex>

#include "common/sim_clock.h"

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t BoottimeNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t KernelRealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {
class KernelClock final : public Clock {
 public:
  int64_t RealtimeNs() override { return KernelRealtimeNs(); }
  int Adjtime(struct timex* tx) override { return clock_adjtime(CLOCK_REALTIME, tx); }
  int64_t FromKernelRealtime(int64_t kernelNs) override { return kernelNs; }
  std::string Describe() const override { return "kernel clock"; }
};

std::unique_ptr<Clock>& ClockSlot() {
  static std::unique_ptr<Clock> clock = std::make_unique<KernelClock>();
  return clock;
}
}  // namespace

std::unique_ptr<Clock> MakeKernelClock() { return std::make_unique<KernelClock>(); }

Clock& TheClock() { return *ClockSlot(); }

void InstallClock(std::unique_ptr<Clock> clock) {
  if (clock) ClockSlot() = std::move(clock);
}

std::unique_ptr<Clock> MakeClock(const std::string& spec, std::string* error) {
  if (spec.empty() || spec == "kernel") return std::make_unique<KernelClock>();
  if (spec.rfind("sim", 0) == 0) {
    SimClock::Params p;
    std::string rest = spec.size() > 3 && spec[3] == ':' ? spec.substr(4) : "";
    if (!SimClock::ParseParams(rest, &p, error)) return nullptr;
    return std::make_unique<SimClock>(p);
  }
  if (error) *error = "unknown clock '" + spec + "' (use kernel or sim:offset=<s>,freq=<ppm>)";
  return nullptr;
}
