// Knobs for the listener tests only; the daemon never calls these.
#pragma once
#include <string>

// Pause after a bind attempt that failed with EADDRINUSE (1000 ms in the daemon).
void SetBindRetryDelayMsForTests(int ms);

// Name of the thread that made the last send asking for its transmit stamp ("" before any).
std::string LastStampedSendThreadForTests();
