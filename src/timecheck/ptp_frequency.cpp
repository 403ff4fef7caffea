#include "timecheck/ptp_frequency.h"

#include "config/parms.h"
#include "config/state_file.h"
#include "timecheck/correct_time.h"
#include "timecheck/system_clock.h"

#include <atomic>

namespace {
std::atomic<bool> g_ptpFrequencyApplied{false};

void ApplyFrequency(double ppb) {
  if (!parms.testModeEnabled) systemClock.SetFrequency(ppb);
  // What built up before no longer tells the frequency error.
  ForgetFrequencyBaseline();
}
}  // namespace

bool StartPtpEngine(const PtpEngineControl& engine) {
  g_ptpFrequencyApplied = false;
  engine.start();
  return engine.running();
}

void PtpServoTakesFrequency() {
  // The servo starts from the stored PTP frequency, so the clock does too.
  if (!g_ptpFrequencyApplied.exchange(true)) ApplyFrequency(std::atomic_ref<double>(state.clockFrequencyPTP).load());
}

void StopPtpEngine(const PtpEngineControl& engine) {
  if (!engine.running()) return;
  engine.stop();
  if (g_ptpFrequencyApplied.exchange(false)) ApplyFrequency(std::atomic_ref<double>(state.clockFrequencyNTP).load());
}
