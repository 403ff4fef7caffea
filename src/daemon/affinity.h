// Thread placement on machines with several processors: Main, the signal thread and the alert
// thread on the general CPU set, the PTP Handler on the PTP set, the other protocol handlers
// on the I/O set (the sets come from the configuration loader).
#pragma once
#include <string>
#include <vector>

#include "config/parms.h"

// Ascending CPU numbers, runs of consecutive numbers as "a-b": "0-3,6"; "None" when empty.
std::string CpuListText(const CpuSet& set);

// The Trace lines that say which CPUs serve what.
std::vector<std::string> AffinityLines(const CpuSet& general, const CpuSet& ptp, const CpuSet& io);

// Which set a thread of this name belongs on: 'g' general, 'p' PTP, 'i' I/O, 0 none of ours.
char AffinityGroup(const std::string& threadName);

// Pins every thread of the process by its name and logs the placement (tag ChangeAffinity).
// A CPU the process may not use (EINVAL in a restricted cpuset) is logged and skipped.
void ChangeAffinity();
