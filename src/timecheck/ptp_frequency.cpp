#include "timecheck/ptp_frequency.h"

#include "config/parms.h"
#include "config/state_file.h"
#include "timecheck/correct_time.h"
#include "timecheck/system_clock.h"

namespace {
void ApplyFrequency(double ppb) {
  if (!parms.testModeEnabled) systemClock.SetFrequency(ppb);
  // What built up before no longer tells the frequency error.
  ForgetFrequencyBaseline();
}
}  // namespace

bool StartPtpEngine(const PtpEngineControl& engine) {
  engine.start();
  if (!engine.running()) return false;
  // The servo starts from the stored PTP frequency, so the clock does too.
  ApplyFrequency(state.clockFrequencyPTP);
  return true;
}

void StopPtpEngine(const PtpEngineControl& engine) {
  if (!engine.running()) return;
  engine.stop();
  ApplyFrequency(state.clockFrequencyNTP);
}
