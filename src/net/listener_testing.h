// Knobs for the listener tests only; the daemon never calls these.
#pragma once

// Pause after a bind attempt that failed with EADDRINUSE (1000 ms in the daemon).
void SetBindRetryDelayMsForTests(int ms);
