// A daemon holds an exclusive flock on its pid file for its whole life; if we can take the
// lock, nobody runs.
#include "config/running_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "common/paths.h"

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
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long pid = std::strtol(text, nullptr, 10);
  if (pid < 2 || pid > 0x7FFFFFFFL) return 0;
  if (kill(pid_t(pid), 0) != 0) return 0;
  return pid_t(pid);
}
