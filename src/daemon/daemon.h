// qvsyncd entry: command line, start-up, main loop, reload and shutdown.
#pragma once

int DaemonMain(int argc, char** argv);
