// Which saved frequency the clock runs on. The one learnt from the time checks
// (clockFrequencyNTP) is the clock's frequency until the PTP engine really runs: only then is
// the servo's (clockFrequencyPTP) applied, and when a running engine stops the NTP one comes
// back. Starting an engine that does not come up, or a reload, never discards what the time
// checks learnt.
#pragma once

// The engine as the daemon core drives it.
struct PtpEngineControl {
  void (*start)() = nullptr;
  void (*stop)() = nullptr;
  bool (*running)() = nullptr;
};

// Starts the engine; if it runs afterwards, applies clockFrequencyPTP. Returns whether it runs.
bool StartPtpEngine(const PtpEngineControl& engine);
// Stops a running engine and applies clockFrequencyNTP; nothing when it does not run.
void StopPtpEngine(const PtpEngineControl& engine);
