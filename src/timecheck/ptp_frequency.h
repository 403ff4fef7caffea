// Which saved frequency the clock runs on. The one learnt from the time checks
// (clockFrequencyNTP) is the clock's frequency until the PTP engine really disciplines it: the
// servo's (clockFrequencyPTP) is applied when the port first becomes a slave after the engine
// started, and when that engine stops the NTP one comes back. Starting an engine that finds no
// master, or a reload, never discards what the time checks learnt.
#pragma once

// The engine as the daemon core drives it.
struct PtpEngineControl {
  void (*start)() = nullptr;
  void (*stop)() = nullptr;
  bool (*running)() = nullptr;
};

// Starts the engine; returns whether it runs. The clock's frequency is left alone.
bool StartPtpEngine(const PtpEngineControl& engine);
// The engine's port became a slave (any thread): the first time since the engine started,
// applies clockFrequencyPTP, the frequency the servo starts from.
void PtpServoTakesFrequency();
// Stops a running engine; applies clockFrequencyNTP again when the PTP one had been applied.
void StopPtpEngine(const PtpEngineControl& engine);
