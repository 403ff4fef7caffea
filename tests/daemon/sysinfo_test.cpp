// The virtualisation probe: a container is virtualised (its name goes into the processor
// text) but only a virtual machine runs on a guest clock.
#include "daemon/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/paths.h"

namespace {

// Returns at most the first 127 characters of the command's first output line, with trailing
// newlines and spaces cut off; it is empty when popen fails or the command prints nothing, which
// the callers take as "not installed".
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

// Runs systemd-detect-virt directly, with and without --vm, and checks that GatherSystemInfo
// agrees with it: virtualised when the plain answer is not "none", a virtual machine only when the
// --vm answer is a name other than "none".
TEST(SysInfo, VirtualMachineOnlyWhenDetectVirtNamesOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the probe runs only as root";
  const std::string any = FirstLine("systemd-detect-virt 2>/dev/null");
  const std::string vm = FirstLine("systemd-detect-virt --vm 2>/dev/null");
  if (any.empty()) GTEST_SKIP() << "systemd-detect-virt is not installed";
  char tmpl[] = "/tmp/qvsysinfo.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  paths::SetRootForTests(root);
  // GatherSystemInfo runs with the daemon's temporary folder already present under the test root.
  ASSERT_EQ(system(("mkdir -p " + paths::TmpDir()).c_str()), 0);
  GatherSystemInfo();
  // The root is reset before the folder is removed, so later tests use the real paths again.
  paths::SetRootForTests("");
  ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);

  EXPECT_EQ(systemInfo.virtualised, any != "none") << any;
  EXPECT_EQ(systemInfo.virtualMachine, !vm.empty() && vm != "none") << vm;
  // The processor text gains a space and the name with its first letter raised, e.g. "docker"
  // gives " Docker"; vmware is left out because it is shown as " VMware", not " Vmware".
  if (any != "none" && any != "vmware") {
    std::string shown = any;
    shown[0] = char(toupper(shown[0]));
    EXPECT_NE(systemInfo.processor.find(" " + shown), std::string::npos) << systemInfo.processor;
  }
  std::printf("systemd-detect-virt: %s; --vm: %s\n", any.c_str(), vm.c_str());
}

// A temporary root for one GatherSystemInfo run.
class SysInfoRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvsysinfo.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths::SetRootForTests(root_);
    ASSERT_EQ(system(("mkdir -p " + root_ + "/etc " + root_ + "/usr/bin").c_str()), 0);
  }
  void TearDown() override {
    paths::SetRootForTests("");
    ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
  }
  void Write(const std::string& rel, const std::string& text, bool executable = false) {
    std::ofstream(root_ + rel) << text;
    if (executable) {
      ASSERT_EQ(chmod((root_ + rel).c_str(), 0755), 0);
    }
  }
  std::string root_;
};

// With no os-release the text is uname's sysname and release, and kernelMajor is the release's
// leading number, e.g. "6.8.0" gives 6.
TEST_F(SysInfoRoot, OperatingSystemTexts) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  GatherSystemInfo();  // no os-release below the root
  EXPECT_EQ(systemInfo.osText, std::string(u.sysname) + " " + u.release);
  EXPECT_EQ(systemInfo.kernelMajor, unsigned(atoi(u.release)));

  Write("/etc/os-release",
        "NAME=\"Some Linux\"\nID_LIKE=\"rhel centos fedora-extra\"\nVERSION_ID=\"9.4\"\n"
        "PRETTY_NAME=\"Some Linux 9.4 (Plow)\"\nPRETTY_NAME=ignored\n");
  GatherSystemInfo();
  // Only the first PRETTY_NAME counts, joined with the running kernel's release; ID_LIKE is cut to
  // 16 characters, so "rhel centos fedora-extra" becomes "rhel centos fedo".
  EXPECT_EQ(systemInfo.osText, std::string("Some Linux 9.4 (Plow) ") + u.release);
  EXPECT_EQ(systemInfo.osLike, "rhel centos fedo");
  EXPECT_DOUBLE_EQ(systemInfo.osVersion, 9.4);
}

TEST_F(SysInfoRoot, VirtualisationFromAStandIn) {
  if (geteuid() != 0) GTEST_SKIP() << "the probe runs only as root";
  const struct {
    const char* any;
    const char* vm;
    const char* shown;
    bool virtualMachine;
  } cases[] = {
      {"vmware", "vmware", " VMware", true},
      {"docker", "none", " Docker", false},
      {"kvm", "kvm", " Kvm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.any);
    Write("/usr/bin/systemd-detect-virt",
          std::string("#!/bin/sh\nif [ \"$1\" = --vm ]; then echo ") + c.vm + "; else echo " + c.any +
              "; fi\n",
          true);
    GatherSystemInfo();
    EXPECT_TRUE(systemInfo.virtualised);
    EXPECT_EQ(systemInfo.virtualMachine, c.virtualMachine);
    const std::string& p = systemInfo.processor;
    ASSERT_GE(p.size(), strlen(c.shown));
    EXPECT_EQ(p.substr(p.size() - strlen(c.shown)), c.shown) << p;
  }
  Write("/usr/bin/systemd-detect-virt", "#!/bin/sh\necho none\n", true);
  GatherSystemInfo();
  EXPECT_FALSE(systemInfo.virtualised);
  EXPECT_FALSE(systemInfo.virtualMachine);
  // Nothing is left behind in the daemon's temporary folder.
  EXPECT_NE(access((root_ + "/tmp/quorvan/virt.tmp").c_str(), F_OK), 0);
}

TEST(SysInfo, HostNameThatDoesNotResolveGivesWorkgroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child gets its own host name and an empty network namespace; exit code 2 means unshare
  // failed and the test is skipped rather than failed.
  if (child == 0) {
    // Own host name, and no network at all: the lookup fails without asking anyone.
    if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0) _exit(2);
    const char name[] = "qv-unresolvable.example.invalid";
    if (sethostname(name, sizeof name - 1) != 0) _exit(3);
    GatherSystemInfo();
    const std::string out = systemInfo.hostName + "|" + systemInfo.domainName;
    // The child's systemInfo is in its own address space, so the result reaches the parent through
    // the pipe.
    if (write(fds[1], out.data(), out.size()) < 0) _exit(4);
    _exit(0);
  }
  // The parent closes its write end so the read sees end of file once the child exits; the zeroed
  // buffer and the size less one keep buf terminated for EXPECT_STREQ.
  close(fds[1]);
  char buf[256] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no namespaces here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(n, 0);
  // The host name keeps only its first label, and the domain falls back to WORKGROUP when the name
  // does not resolve.
  EXPECT_STREQ(buf, "qv-unresolvable|WORKGROUP");
}

}  // namespace
