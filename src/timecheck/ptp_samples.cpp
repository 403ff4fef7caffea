#include "timecheck/ptp_samples.h"

#include <atomic>

namespace {

// The engine is not written into the time check yet: it never runs and is never a slave.
class IdlePtpSource final : public PtpSampleSource {
 public:
  bool EngineRunning() override { return false; }
  uint8_t PortState() override { return 1; }  // INITIALIZING
  uint32_t PTPSamples(SampleList&, bool* ready) override {
    *ready = false;
    return 0;
  }
  std::string ReferenceText() override { return "PTP"; }
  std::string AuthenticationText() override { return "Auth N/A"; }
};

IdlePtpSource g_idle;
std::atomic<PtpSampleSource*> g_source{nullptr};

}  // namespace

PtpSampleSource& ThePtpSampleSource() {
  PtpSampleSource* s = g_source.load();
  return s != nullptr ? *s : g_idle;
}

void InstallPtpSampleSource(PtpSampleSource* source) { g_source.store(source); }
