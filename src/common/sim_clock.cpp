#include "common/sim_clock.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/file_io.h"

namespace {
constexpr double kNsPerSec = 1e9;
// ADJ_OFFSET_SINGLESHOT is the adjtime() bit plus the offset bit; the read-only variant adds
// the bit that ADJ_NANO uses in the normal modes.
constexpr int kAdjAdjtime = 0x8000;
constexpr int kAdjOffsetReadOnly = 0x2000;
// Status bits the caller cannot write.
constexpr int kStatusReadOnly = STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR |
                                STA_CLOCKERR | STA_NANO | STA_MODE | STA_CLK;

int64_t FloorDiv(double ns) { return int64_t(std::floor(ns / kNsPerSec)); }

// The status combinations for which the kernel answers TIME_ERROR instead of its leap state.
bool IsErrorStatus(int status) {
  if (status & (STA_UNSYNC | STA_CLOCKERR)) return true;
  if ((status & (STA_PPSFREQ | STA_PPSTIME)) && !(status & STA_PPSSIGNAL)) return true;
  if ((status & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER)) return true;
  if ((status & STA_PPSFREQ) && (status & (STA_PPSWANDER | STA_PPSJITTER))) return true;
  return false;
}
}  // namespace

bool SimClock::ParseParams(const std::string& text, Params* out, std::string* error) {
  std::vector<std::string> items;
  ForEachItem(text, ',', [&](const std::string& i) { items.push_back(i); return true; });
  for (const std::string& item : items) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (error) *error = "expected name=value in '" + item + "'";
      return false;
    }
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    if (name == "status") {
      if (value.empty()) {
        if (error) *error = "empty status file name";
        return false;
      }
      out->statusFile = value;
      continue;
    }
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || end == value.c_str() || *end != '\0' || !std::isfinite(v)) {
      if (error) *error = "bad number '" + value + "' for " + name;
      return false;
    }
    if (name == "offset") {
      // Beyond a day the simulation's double arithmetic still holds, but such a setting is
      // always a typing mistake.
      if (std::fabs(v) > 86400.0 * 366) {
        if (error) *error = "offset out of range: " + value;
        return false;
      }
      out->offsetSeconds = v;
    } else if (name == "hyperv") {
      if (std::fabs(v) > 86400.0 * 366) {
        if (error) *error = "hyperv offset out of range: " + value;
        return false;
      }
      out->hyperV = true;
      out->hyperVOffsetSeconds = v;
    } else if (name == "freq") {
      if (std::fabs(v) > 100000) {
        if (error) *error = "frequency error out of range (at most 100000 ppm): " + value;
        return false;
      }
      out->freqPpm = v;
    } else {
      if (error) *error = "unknown simulated clock setting '" + name + "'";
      return false;
    }
  }
  return true;
}

SimClock::SimClock(const Params& p) : params_(p) {
  offsetNs_ = p.offsetSeconds * kNsPerSec;
  lastRef_ = KernelRealtimeNs();
  NextBoundaryFromNow();
  pllRefSecond_ = nextSecond_ - 1;
}

void SimClock::SetTimeSource(TimeSource fn, void* ctx) {
  if (!fn) {
    SetTimeSource(std::function<int64_t()>());
    return;
  }
  SetTimeSource(std::function<int64_t()>([fn, ctx] { return fn(ctx); }));
}

void SimClock::SetTimeSource(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> lk(mu_);
  source_ = std::move(source);
  lastRef_ = Reference();
  NextBoundaryFromNow();
  pllRefSecond_ = nextSecond_ - 1;
}

int64_t SimClock::Reference() { return source_ ? source_() : KernelRealtimeNs(); }

void SimClock::NextBoundaryFromNow() { nextSecond_ = FloorDiv(double(lastRef_) + offsetNs_) + 1; }

double SimClock::SteadyPpm() const {
  return params_.freqPpm + freqPpm_ + double(tick_ - kNominalTick) * (1e6 / kNominalTick);
}

double SimClock::RatePpm() const { return SteadyPpm() + pllSlewPpm_ + adjtimeSlewPpm_; }

void SimClock::Advance(int64_t refNs) {
  for (;;) {
    double clockNow = double(lastRef_) + offsetNs_;
    double toBoundary = double(nextSecond_) * kNsPerSec - clockNow;
    if (toBoundary <= 0) {
      SecondBoundary(nextSecond_);
      continue;
    }
    if (lastRef_ >= refNs) return;
    // The rates stay constant until the clock reaches its next second.
    double rate = RatePpm() * 1e-6;
    int64_t toReach = int64_t(std::ceil(toBoundary / (1.0 + rate)));
    int64_t step = std::min(refNs - lastRef_, std::max<int64_t>(toReach, 1));
    offsetNs_ += double(step) * rate;
    lastRef_ += step;
  }
}

void SimClock::SecondBoundary(int64_t secs) {
  nextSecond_ = secs + 1;

  // Leap-second state machine: the leap happens at the end of the UTC day.
  switch (state_) {
    case TIME_OK:
      if (status_ & STA_INS) state_ = TIME_INS;
      else if (status_ & STA_DEL) state_ = TIME_DEL;
      break;
    case TIME_INS:
      if (!(status_ & STA_INS)) {
        state_ = TIME_OK;
      } else if (secs % 86400 == 0) {
        // 23:59:60: the clock goes back to 23:59:59 and crosses midnight once more.
        offsetNs_ -= kNsPerSec;
        state_ = TIME_OOP;
        nextSecond_ = secs;
      }
      break;
    case TIME_DEL:
      if (!(status_ & STA_DEL)) {
        state_ = TIME_OK;
      } else if ((secs + 1) % 86400 == 0) {
        // 23:59:59 never shows: the clock jumps to midnight.
        offsetNs_ += kNsPerSec;
        state_ = TIME_WAIT;
        nextSecond_ = secs + 2;
      }
      break;
    case TIME_OOP:
      state_ = TIME_WAIT;
      break;
    case TIME_WAIT:
      if (!(status_ & (STA_INS | STA_DEL))) state_ = TIME_OK;
      break;
    default:
      state_ = TIME_OK;
      break;
  }

  // Without updates the error bound grows by the tolerance until the clock is unsynchronised.
  maxErrorUs_ += kTolerance >> 16;
  if (maxErrorUs_ > kMaxErrorLimitUs) {
    maxErrorUs_ = kMaxErrorLimitUs;
    status_ |= STA_UNSYNC;
  }

  // The PLL slews a fixed share of the remaining phase during the coming second.
  double chunk = std::ldexp(pllOffsetNs_, -(kShiftPll + timeConstant_));
  pllOffsetNs_ -= chunk;
  if (std::fabs(pllOffsetNs_) < 1e-3) pllOffsetNs_ = 0;
  pllSlewPpm_ = chunk / 1000.0;  // ns over one second

  // adjtime(): at most 500 µs per second.
  long step = std::clamp(adjtimeUs_, -kSingleShotUsPerSec, kSingleShotUsPerSec);
  adjtimeUs_ -= step;
  adjtimeSlewPpm_ = double(step);  // µs over one second
}

int64_t SimClock::RealtimeNs() {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  return lastRef_ + std::llround(offsetNs_);
}

int SimClock::PtpSysOffset(int fd, unsigned n, std::vector<PtpSysOffsetTriple>* out) {
  if (!params_.hyperV) return Clock::PtpSysOffset(fd, n, out);
  // The simulated device keeps the machine's time plus its offset; each reading sits between
  // two reads of the simulated system clock, as the kernel's driver does it.
  out->clear();
  if (n > 25) n = 25;
  const int64_t deviceOffset = std::llround(params_.hyperVOffsetSeconds * kNsPerSec);
  for (unsigned i = 0; i < n; ++i) {
    PtpSysOffsetTriple t;
    std::lock_guard<std::mutex> lk(mu_);
    const int64_t ref = Reference();
    Advance(ref);
    t.before = lastRef_ + std::llround(offsetNs_);
    t.device = ref + deviceOffset;
    t.after = t.before;
    out->push_back(t);
  }
  return 0;
}

int64_t SimClock::FromKernelRealtime(int64_t kernelNs) {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  return kernelNs + std::llround(offsetNs_);
}

void SimClock::UpdatePllOffset(long offset) {
  if (!(status_ & STA_PLL)) return;  // the kernel ignores offsets while the PLL is off
  double off = (status_ & STA_NANO) ? double(offset)
                                     : double(std::clamp(offset, -1000000L, 1000000L)) * 1000.0;
  off = std::clamp(off, double(-kMaxPhaseNs), double(kMaxPhaseNs));

  int64_t nowSec = FloorDiv(double(lastRef_) + offsetNs_);
  int64_t secs = nowSec - pllRefSecond_;
  if ((status_ & STA_FREQHOLD) || secs < 0) secs = 0;
  pllRefSecond_ = nowSec;

  double adjNsPerSec = 0;
  // Long intervals (or STA_FLL) use the frequency-locked loop: offset over interval.
  status_ &= ~STA_MODE;
  if (secs >= kMinSec && ((status_ & STA_FLL) || secs > kMaxSec)) {
    status_ |= STA_MODE;
    adjNsPerSec += std::ldexp(off / double(secs), -kShiftFll);
  }
  // Phase-locked loop: offset times interval, scaled down by the time constant; the interval
  // is capped so that rare updates do not make the loop unstable.
  int64_t pllSecs = std::min<int64_t>(secs, int64_t(1) << (kShiftPll + 1 + timeConstant_));
  adjNsPerSec += std::ldexp(off * double(pllSecs), -2 * (kShiftPll + 2 + timeConstant_));

  freqPpm_ = std::clamp(freqPpm_ + adjNsPerSec / 1000.0, -kMaxFreqPpm, kMaxFreqPpm);
  pllOffsetNs_ = off;
}

int SimClock::StateForCaller() const { return IsErrorStatus(status_) ? TIME_ERROR : state_; }

void SimClock::FillOutput(struct timex* tx) const {
  bool nano = status_ & STA_NANO;
  tx->offset = nano ? long(std::llround(pllOffsetNs_)) : long(std::llround(pllOffsetNs_ / 1000));
  tx->freq = long(std::llround(freqPpm_ * 65536.0));
  tx->maxerror = maxErrorUs_;
  tx->esterror = estErrorUs_;
  tx->status = status_;
  tx->constant = timeConstant_;
  tx->precision = 1;
  tx->tolerance = kTolerance;
  int64_t now = lastRef_ + std::llround(offsetNs_);
  int64_t sec = now / 1000000000LL, ns = now % 1000000000LL;
  if (ns < 0) {
    ns += 1000000000LL;
    --sec;
  }
  tx->time.tv_sec = sec;
  tx->time.tv_usec = nano ? ns : ns / 1000;
  tx->tick = tick_;
  tx->ppsfreq = tx->jitter = tx->stabil = 0;
  tx->shift = 0;
  tx->jitcnt = tx->calcnt = tx->errcnt = tx->stbcnt = 0;
  tx->tai = int(tai_);
}

int SimClock::Adjtime(struct timex* tx) {
  if (!tx) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  const unsigned modes = tx->modes;

  // adjtime(): only the offset counts, in microseconds; the old amount is returned.
  if (modes & kAdjAdjtime) {
    if (!(modes & ADJ_OFFSET)) {
      errno = EINVAL;
      return -1;
    }
    long previous = adjtimeUs_;
    if (!(modes & kAdjOffsetReadOnly)) adjtimeUs_ = tx->offset;
    FillOutput(tx);
    tx->offset = previous;
    return StateForCaller();
  }

  // Everything is checked before anything changes.
  if ((modes & ADJ_TICK) &&
      (tx->tick < 900000 / kHz || tx->tick > 1100000 / kHz)) {
    errno = EINVAL;
    return -1;
  }
  if (modes & ADJ_SETOFFSET) {
    long limit = (modes & ADJ_NANO) ? 1000000000L : 1000000L;
    if (tx->time.tv_usec < 0 || tx->time.tv_usec >= limit) {
      errno = EINVAL;
      return -1;
    }
  }

  if (modes & ADJ_SETOFFSET) {
    double ns = double(tx->time.tv_sec) * kNsPerSec +
                ((modes & ADJ_NANO) ? double(tx->time.tv_usec) : double(tx->time.tv_usec) * 1000.0);
    offsetNs_ += ns;
    NextBoundaryFromNow();
  }
  if (modes & ADJ_STATUS) {
    bool wasPll = status_ & STA_PLL, wantPll = tx->status & STA_PLL;
    if (wasPll && !wantPll) {
      // Leaving the PLL forgets the leap state and the read-only bits.
      state_ = TIME_OK;
      status_ = STA_UNSYNC;
    }
    if (!wasPll && wantPll) pllRefSecond_ = FloorDiv(double(lastRef_) + offsetNs_);
    status_ = (status_ & kStatusReadOnly) | (tx->status & ~kStatusReadOnly);
  }
  if (modes & ADJ_NANO) status_ |= STA_NANO;
  if (modes & ADJ_MICRO) status_ &= ~STA_NANO;
  if (modes & ADJ_FREQUENCY) {
    freqPpm_ = std::clamp(double(tx->freq) / 65536.0, -kMaxFreqPpm, kMaxFreqPpm);
  }
  if (modes & ADJ_MAXERROR) maxErrorUs_ = std::clamp(tx->maxerror, 0L, kMaxErrorLimitUs);
  if (modes & ADJ_ESTERROR) estErrorUs_ = std::clamp(tx->esterror, 0L, kMaxErrorLimitUs);
  if (modes & ADJ_TIMECONST) {
    long tc = tx->constant;
    if (!(status_ & STA_NANO)) tc += 4;  // microsecond callers count from the old base
    timeConstant_ = int(std::clamp(tc, 0L, long(kMaxTimeConstant)));
  }
  if ((modes & ADJ_TAI) && tx->constant >= 0) tai_ = tx->constant;
  if (modes & ADJ_OFFSET) UpdatePllOffset(tx->offset);
  if (modes & ADJ_TICK) tick_ = tx->tick;

  FillOutput(tx);
  return StateForCaller();
}

double SimClock::TrueOffsetSeconds() {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  return offsetNs_ / kNsPerSec;
}

double SimClock::TrueFrequencyPpm() {
  std::lock_guard<std::mutex> lk(mu_);
  return SteadyPpm();
}

int SimClock::KernelState() {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  return StateForCaller();
}

void SimClock::WriteStatus() {
  if (params_.statusFile.empty()) return;
  double off = TrueOffsetSeconds(), f = TrueFrequencyPpm();
  int st = KernelState();
  std::string tmp = params_.statusFile + ".tmp";
  FILE* fp = std::fopen(tmp.c_str(), "w");
  if (!fp) return;
  bool ok = std::fprintf(fp, "offset=%.9f\nfreq=%.4f\nstate=%d\n", off, f, st) > 0;
  ok = (std::fclose(fp) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), params_.statusFile.c_str()) != 0) std::remove(tmp.c_str());
}

std::string SimClock::Describe() const {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf,
                        "simulated clock (offset %+.6f s, frequency error %+.3f ppm)",
                        params_.offsetSeconds, params_.freqPpm);
  if (params_.hyperV && n > 1 && size_t(n) < sizeof buf) {
    std::snprintf(buf + n - 1, sizeof buf - size_t(n) + 1, ", Hyper-V device at %+.6f s)",
                  params_.hyperVOffsetSeconds);
  }
  return buf;
}
