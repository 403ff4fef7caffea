#include "common/sim_clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

bool SimClock::ParseParams(const std::string& text, Params* out, std::string* error) {
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      if (error) *error = "expected name=value in '" + item + "'";
      return false;
    }
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    char* end = nullptr;
    if (name == "status") {
      out->statusFile = value;
      continue;
    }
    double v = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0') {
      if (error) *error = "bad number '" + value + "' for " + name;
      return false;
    }
    if (name == "offset") out->offsetSeconds = v;
    else if (name == "freq") out->freqPpm = v;
    else {
      if (error) *error = "unknown simulated clock setting '" + name + "'";
      return false;
    }
  }
  return true;
}

SimClock::SimClock(const Params& p) : params_(p) {
  offsetNs_ = p.offsetSeconds * 1e9;
  lastRef_ = KernelRealtimeNs();
}

void SimClock::SetTimeSource(TimeSource fn, void* ctx) {
  std::lock_guard<std::mutex> lk(mu_);
  source_ = fn;
  sourceCtx_ = ctx;
  lastRef_ = Reference();
}

int64_t SimClock::Reference() { return source_ ? source_(sourceCtx_) : KernelRealtimeNs(); }

void SimClock::Advance(int64_t refNs) {
  int64_t dt = refNs - lastRef_;
  if (dt <= 0) return;
  lastRef_ = refNs;
  double ppm = params_.freqPpm + double(freqScaled_) / 65536.0 + (tick_ - 10000) * 100.0;
  offsetNs_ += double(dt) * ppm * 1e-6;
}

int64_t SimClock::RealtimeNs() {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t ref = Reference();
  Advance(ref);
  return ref + int64_t(offsetNs_);
}

int64_t SimClock::FromKernelRealtime(int64_t kernelNs) {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  return kernelNs + int64_t(offsetNs_);
}

int SimClock::Adjtime(struct timex* tx) {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  if (tx->modes & ADJ_SETOFFSET) {
    int64_t ns = int64_t(tx->time.tv_sec) * 1000000000LL +
                 ((tx->modes & ADJ_NANO) ? tx->time.tv_usec : tx->time.tv_usec * 1000LL);
    offsetNs_ += double(ns);
  }
  if (tx->modes & ADJ_FREQUENCY) freqScaled_ = tx->freq;
  if (tx->modes & ADJ_TICK) tick_ = tx->tick;
  if (tx->modes & ADJ_STATUS) status_ = tx->status;
  tx->freq = freqScaled_;
  tx->tick = tick_;
  tx->status = status_;
  return state_;
}

double SimClock::TrueOffsetSeconds() {
  std::lock_guard<std::mutex> lk(mu_);
  Advance(Reference());
  return offsetNs_ * 1e-9;
}

double SimClock::TrueFrequencyPpm() {
  std::lock_guard<std::mutex> lk(mu_);
  return params_.freqPpm + double(freqScaled_) / 65536.0 + (tick_ - 10000) * 100.0;
}

void SimClock::WriteStatus() {
  if (params_.statusFile.empty()) return;
  double off = TrueOffsetSeconds(), f = TrueFrequencyPpm();
  std::string tmp = params_.statusFile + ".tmp";
  if (FILE* fp = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(fp, "offset=%.9f\nfreq=%.4f\n", off, f);
    std::fclose(fp);
    std::rename(tmp.c_str(), params_.statusFile.c_str());
  }
}

std::string SimClock::Describe() const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "simulated clock (offset %+.6f s, frequency error %+.3f ppm)",
                params_.offsetSeconds, params_.freqPpm);
  return buf;
}
