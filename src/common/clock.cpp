/*
 * Supplies the kernel-backed clock, the process-wide clock slot, a factory that picks the kernel
 * or simulated clock from a text spec, and the shared PTP_SYS_OFFSET sampling. TheClock returns
 * whatever the static slot holds, which starts as a KernelClock and changes only through
 * InstallClock. PtpSysOffset passes the system-time halves of each sample through the virtual
 * FromKernelRealtime, so a subclass can map device readings onto its own time.
 */
#include "common/clock.h"

#include <linux/ptp_clock.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <mutex>

#include "common/sim_clock.h"

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t BoottimeNs() {
  timespec ts{};
  // Falls back to CLOCK_MONOTONIC when CLOCK_BOOTTIME cannot be read, so a failed call does not
  // leave the result at zero.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int64_t KernelRealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int Clock::PtpSysOffset(int fd, unsigned n, std::vector<PtpSysOffsetTriple>* out) {
  out->clear();
  if (n == 0) return 0;
  if (n > PTP_MAX_SAMPLES) n = PTP_MAX_SAMPLES;
  ptp_sys_offset request{};
  request.n_samples = n;
  // Returns EIO when the ioctl fails without setting errno, so a failure is never reported as 0.
  if (ioctl(fd, PTP_SYS_OFFSET, &request) != 0) return errno ? errno : EIO;
  auto ns = [](const ptp_clock_time& t) { return int64_t(t.sec) * 1000000000LL + t.nsec; };
  // The kernel's returned count is clamped again before ts is indexed.
  const unsigned got = request.n_samples <= PTP_MAX_SAMPLES ? request.n_samples : PTP_MAX_SAMPLES;
  for (unsigned i = 0; i < got; ++i) {
    PtpSysOffsetTriple t;
    // ts holds system, device, system, ... with 2n+1 entries, and sample i uses entries 2i, 2i+1
    // and 2i+2. The after-time of one sample is therefore the before-time of the next. With n=3,
    // ts[0] to ts[6] are read.
    t.before = FromKernelRealtime(ns(request.ts[2 * i]));
    t.device = ns(request.ts[2 * i + 1]);
    t.after = FromKernelRealtime(ns(request.ts[2 * i + 2]));
    out->push_back(t);
  }
  return 0;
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
  // A function-local static, created on first use with thread-safe initialisation. It never holds
  // null because InstallClock ignores a null argument.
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
  // Any spec beginning with sim is simulated, and only text after "sim:" is parsed as parameters.
  // So "sim" and "sim:" both parse empty parameters.
  if (spec.rfind("sim", 0) == 0) {
    SimClock::Params p;
    std::string rest = spec.size() > 3 && spec[3] == ':' ? spec.substr(4) : "";
    if (!SimClock::ParseParams(rest, &p, error)) return nullptr;
    return std::make_unique<SimClock>(p);
  }
  if (error) *error = "unknown clock '" + spec + "' (use kernel or sim:offset=<s>,freq=<ppm>)";
  return nullptr;
}
