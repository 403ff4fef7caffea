// The virtualisation probe: a container is virtualised (its name goes into the processor
// text) but only a virtual machine runs on a guest clock.
#include "daemon/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/paths.h"

namespace {

std::string FirstLine(const char* command) {
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char buf[128];
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(SysInfo, VirtualMachineOnlyWhenDetectVirtNamesOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the probe runs only as root";
  const std::string any = FirstLine("systemd-detect-virt 2>/dev/null");
  const std::string vm = FirstLine("systemd-detect-virt --vm 2>/dev/null");
  if (any.empty()) GTEST_SKIP() << "systemd-detect-virt is not installed";
  char tmpl[] = "/tmp/qvsysinfo.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  paths::SetRootForTests(root);
  ASSERT_EQ(system(("mkdir -p " + paths::TmpDir()).c_str()), 0);
  GatherSystemInfo();
  paths::SetRootForTests("");
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);

  EXPECT_EQ(systemInfo.virtualised, any != "none") << any;
  EXPECT_EQ(systemInfo.virtualMachine, !vm.empty() && vm != "none") << vm;
  if (any != "none" && any != "vmware") {
    std::string shown = any;
    shown[0] = char(toupper(shown[0]));
    EXPECT_NE(systemInfo.processor.find(" " + shown), std::string::npos) << systemInfo.processor;
  }
  std::printf("systemd-detect-virt: %s; --vm: %s\n", any.c_str(), vm.c_str());
}

}  // namespace
