// Test programs run as root. Before any test runs, this drops the capability to set the clock
// from the whole process (bounding, effective, permitted and inheritable sets), so that no test
// can step, slew or re-tune this machine's real clock, whatever clock object it ends up using.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
struct DropClockCapability {
  DropClockCapability() {
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) {
      std::perror("dropping CAP_SYS_TIME");
      std::abort();
    }
  }
} dropClockCapability;
}  // namespace
