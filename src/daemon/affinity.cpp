/*
 * Pins the process's own threads to CPU sets by thread name and turns CPU sets into log text.
 * ChangeAffinity walks /proc/self/task, reads each thread's comm name, maps it through
 * AffinityGroup to the general, PTP or I/O set from parms, and calls sched_setaffinity for each
 * thread. Threads with names it does not know stay where they are. Nothing happens when
 * parms.processorCount is 0.
 */
#include "daemon/affinity.h"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_io.h"
#include "logging/log.h"

namespace {
const char* const kTag = "ChangeAffinity";
}

std::string CpuListText(const CpuSet& set) {
  std::string out;
  const size_t n = set.size();
  for (size_t i = 0; i < n; ++i) {
    if (!set.test(i)) continue;
    // j runs to the end of a run of consecutive set bits, so bits 0,1,2,3,6 give "0-3" and then
    // "6".
    size_t j = i;
    while (j + 1 < n && set.test(j + 1)) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
    if (j > i) out.append("-").append(std::to_string(j));
    // The loop's ++i then resumes just past the run.
    i = j;
  }
  return out.empty() ? "None" : out;
}

std::vector<std::string> AffinityLines(const CpuSet& general, const CpuSet& ptp,
                                       const CpuSet& io) {
  const std::string g = CpuListText(general), p = CpuListText(ptp), i = CpuListText(io);
  // Equal sets share one line; when general equals PTP but not I/O, the last return gives three
  // lines.
  if (general == ptp && general == io) return {"CPU " + g + " dedicated to all tasks"};
  if (io == general)
    return {"CPU " + g + " dedicated to general tasks", "CPU " + p + " dedicated to PTP processing"};
  if (ptp == io)
    return {"CPU " + g + " dedicated to general tasks", "CPU " + i + " dedicated to IO processing"};
  return {"CPU " + g + " dedicated to general tasks", "CPU " + p + " dedicated to PTP processing",
          "CPU " + i + " dedicated to IO processing"};
}

char AffinityGroup(const std::string& name) {
  if (name == "Main" || name == "Signal Thread" || name == "RTAlerts") return 'g';
  if (name == "PTP Handler") return 'p';
  if (name == "QV2 Handler" || name == "TCP Handler" || name == "NTP Handler") return 'i';
  return 0;
}

void ChangeAffinity() {
  if (parms.processorCount == 0) return;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    const int e = errno;
    WriteLog(kLogWarning, true, e, kTag, __LINE__, "Could not list the threads; %s", strerror(e));
    return;
  }
  while (dirent* d = readdir(dir)) {
    // The "." and ".." entries parse as 0 and are skipped here.
    const pid_t tid = pid_t(std::strtol(d->d_name, nullptr, 10));
    if (tid <= 0) continue;
    std::string name;
    ReadSystemText(std::string("/proc/self/task/") + d->d_name + "/comm", &name, 64);
    // comm ends in a newline, which would keep the name from matching.
    name = name.substr(0, name.find('\n'));
    const char group = AffinityGroup(name);
    if (group == 0) continue;
    const CpuSet& set = group == 'g' ? parms.cpuGeneral : group == 'p' ? parms.cpuPtp : parms.cpuIo;
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // CPUs at or above CPU_SETSIZE are left out, since cpu_set_t cannot hold them.
    for (size_t c = 0; c < set.size() && c < size_t(CPU_SETSIZE); ++c)
      if (set.test(c)) CPU_SET(c, &mask);
    if (sched_setaffinity(tid, sizeof mask, &mask) != 0) {
      // A cpuset that leaves out some of these CPUs: the thread keeps running where it may.
      const int e = errno;
      WriteLog(kLogWarning, true, e, kTag, __LINE__, "Could not pin %s to CPU %s; %s",
               name.c_str(), CpuListText(set).c_str(), strerror(e));
    }
  }
  closedir(dir);
  // The placement lines are built only when Trace is enabled.
  if (LogLevelEnabled(kLogTrace)) {
    for (const std::string& line : AffinityLines(parms.cpuGeneral, parms.cpuPtp, parms.cpuIo))
      WriteLog(kLogTrace, true, 0, kTag, __LINE__, "%s", line.c_str());
  }
}
