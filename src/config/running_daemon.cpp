// A daemon holds an exclusive flock on its pid file for its whole life; if we can take the
// lock, nobody runs.
#include "config/running_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/paths.h"
#include "common/result.h"

namespace {
// A stale pid file may name any process by now. The lock's holder, as the kernel lists it,
// must be the process the file names; where the lock list cannot tell (an unusual file
// system), the process must at least be a qvsyncd.
bool IsQvsyncd(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[32] = {};
  ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  if (n <= 0) return false;
  name[std::strcspn(name, "\n")] = '\0';
  return std::strcmp(name, "qvsyncd") == 0;
}

// 1 when `pid` holds a flock on the file, 0 when another process does, -1 when unknown.
int HoldsLock(int fd, pid_t pid) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return -1;
  int verdict = -1;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16], mode[16], access[16], where[64];
    long holder = 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:123456 0 EOF"; blocked waiters start "1: ->".
    if (std::sscanf(line, "%*s %15s %15s %15s %ld %63s", kind, mode, access, &holder, where) != 5)
      continue;
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(where, id) != 0) continue;
    if (holder == pid) { verdict = 1; break; }
    verdict = 0;
  }
  std::fclose(f);
  return verdict;
}
}  // namespace

pid_t FindRunningDaemon() {
  int fd = open(paths::PidFile().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    close(fd);
    return 0;
  }
  char text[32];
  ssize_t n = read(fd, text, sizeof text - 1);
  if (n <= 0) {
    close(fd);
    return 0;
  }
  text[n] = '\0';
  long pid = std::strtol(text, nullptr, 10);
  int holds = pid >= 2 && pid <= 0x7FFFFFFFL ? HoldsLock(fd, pid_t(pid)) : 0;
  close(fd);
  if (pid < 2 || pid > 0x7FFFFFFFL) return 0;
  if (kill(pid_t(pid), 0) != 0) return 0;
  if (holds == 0 || (holds < 0 && !IsQvsyncd(pid_t(pid)))) return 0;
  return pid_t(pid);
}

bool ReloadRunningDaemon() {
  pid_t pid = FindRunningDaemon();
  if (pid == 0) return false;
  if (kill(pid, SIGHUP) != 0)
    RunShellCommand(ShellQuote(paths::SystemctlProgram()) + " -q reload qvsyncd.service");
  return true;
}
