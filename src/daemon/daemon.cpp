#include "daemon/daemon.h"

int DaemonMain(int, char**) { return 0; }
