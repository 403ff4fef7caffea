// Finding the qvsyncd instance that holds the pid file, so maintenance jobs can signal it.
#pragma once
#include <sys/types.h>

// The running daemon's process id, or 0 when none holds the pid file lock.
pid_t FindRunningDaemon();
