/*
 * Kills the process with SIGKILL when CrashPoint gets the name held in QUORVAN_CRASH_POINT. The
 * variable is read once, and an unset or empty value disables every point.
 */
#include "common/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
const char* Configured() {
  static const char* const name = [] {
    const char* v = getenv("QUORVAN_CRASH_POINT");
    return (v != nullptr && *v != 0) ? v : nullptr;
  }();
  return name;
}
}  // namespace

void CrashPoint(const char* name) {
  const char* want = Configured();
  if (want == nullptr || strcmp(want, name) != 0) return;
  kill(getpid(), SIGKILL);
  _exit(137);  // not reached
}
