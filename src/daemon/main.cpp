/*
 * Process entry: DaemonMain's return value becomes the exit status.
 */
#include "daemon/daemon.h"

int main(int argc, char** argv) { return DaemonMain(argc, argv); }
