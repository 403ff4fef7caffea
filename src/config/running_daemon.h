// Finding the qvsyncd instance that holds the pid file, so maintenance jobs can signal it.
#pragma once
#include <sys/types.h>

// The running daemon's process id, or 0 when none holds the pid file lock. A pid file that
// nobody locks, or that names pid 0/1, a dead process or a process that is not qvsyncd, gives 0.
pid_t FindRunningDaemon();

// After a job changed the configuration or the state file: SIGHUP to a running daemon, and
// "systemctl -q reload qvsyncd.service" when the signal cannot be sent. Nothing when no daemon
// runs. True when a daemon was found.
bool ReloadRunningDaemon();
