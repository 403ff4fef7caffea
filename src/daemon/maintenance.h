// The one-argument face of qvsyncd: maintenance options that do one job and exit.
#pragma once

// Runs the option given as the program's single argument; returns the exit status.
int RunMaintenanceOption(const char* arg);
void PrintHelpPage();
