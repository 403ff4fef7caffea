// The test environment of the network tests (see net_env.h). The namespace is taken before any
// test runs, so nothing a test sends can leave the machine, and multicast never touches the
// root namespace: without a private namespace the tests that send are skipped.
#include "net/net_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/paths.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/log.h"

namespace nettest {
namespace {

bool gPrivateNet = false;
bool gVeth = false;
std::string gSkipReason = "network namespace not set up";
std::string gRoot;

// A new network namespace starts with lo down. This reads lo's current flags and ORs in up and
// running, so the other flags stay as they were. A throwaway datagram socket serves only as the
// handle for the two ioctls and is closed on both paths.
bool BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(fd);
  return ok;
}

// Output is discarded, so a failing command leaves only its status. The result is true only when
// the shell reports exit status zero.
bool Run(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class NetEnvironment : public ::testing::Environment {
 public:
  // Logging is set up before the root and namespace checks, so skipped runs still have a log that
  // LogText can read. DefaultNetworkParms runs on every path. unshare must come before the ip
  // commands, because those children must inherit the new namespace.
  void SetUp() override {
    char tmpl[] = "/tmp/qvnettest.XXXXXX";
    // mkdtemp fills in the X's in place, so tmpl then holds the created directory. On failure
    // gRoot stays empty and no log is opened.
    if (mkdtemp(tmpl)) {
      gRoot = tmpl;
      paths::SetRootForTests(gRoot);
      Run("mkdir -p " + gRoot + "/var/log/quorvan " + gRoot + "/var/opt/quorvan " + gRoot +
          "/tmp/quorvan");
      // The log path matches the var/log/quorvan directory made under gRoot just above.
      snprintf(parms.logPath, sizeof parms.logPath, "%s", "/var/log/quorvan/");
      parms.logLevel = 6;
      LogOpen();
    }
    DefaultNetworkParms();

    // Without an effective uid of 0, unshare(CLONE_NEWNET) cannot be expected to work. gPrivateNet
    // stays false and every REQUIRE macro skips with this reason.
    if (geteuid() != 0) {
      gSkipReason = "needs root for a private network namespace (unshare CLONE_NEWNET)";
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      gSkipReason = std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno);
      return;
    }
    if (!BringLoopbackUp()) {
      gSkipReason = "could not bring lo up in the private namespace";
      return;
    }
    gPrivateNet = true;
    // Child processes (ip) inherit the namespace of this thread.
    gVeth = Run(std::string("ip link add ") + kVethName + " type veth peer name " + kVethPeerName) &&
            Run(std::string("ip addr add ") + kVethAddress + "/24 dev " + kVethName) &&
            Run(std::string("ip addr add ") + kVethSecondAddress + "/32 dev " + kVethName) &&
            Run(std::string("ip -6 addr add ") + kVethIPv6 + "/64 dev " + kVethName + " nodad") &&
            Run(std::string("ip link set ") + kVethName + " up") &&
            Run(std::string("ip link set ") + kVethPeerName + " up");
    // The && chain stops at the first ip command that fails. Any steps that already ran stay in
    // place, and only gVeth and the reason record the failure.
    if (!gVeth) gSkipReason = "could not create the veth pair (ip link add ... type veth)";
  }

  // The log is closed before its directory is removed. The root is reset to empty so nothing later
  // resolves paths under the deleted tree.
  void TearDown() override {
    LogClose();
    paths::SetRootForTests("");
    if (!gRoot.empty()) Run("rm -rf " + gRoot);
    // The namespace and its veth pair go away with the process.
  }
};

// Registering from a namespace-scope initialiser adds the environment during static
// initialisation. gtest therefore runs SetUp before the first test and owns the object.
[[maybe_unused]] ::testing::Environment* const gEnv =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// A missing or unreadable file yields an empty string, so LogMark is then 0.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

bool PrivateNetReady() { return gPrivateNet; }
bool VethReady() { return gPrivateNet && gVeth; }
const std::string& SkipReason() { return gSkipReason; }

std::string LogText() { return ReadAll(LogFolderOnDisk() + "qvsyncd.log"); }
// The mark is a byte offset into the log file. For example, with a mark of 100 and a log of 130
// bytes, LogSince returns the last 30 bytes; if the log is not longer than the mark, it returns an
// empty string.
size_t LogMark() { return LogText().size(); }
std::string LogSince(size_t mark) {
  std::string t = LogText();
  return t.size() > mark ? t.substr(mark) : std::string();
}

void DefaultNetworkParms() {
  parms.adapterName.clear();
  parms.ntpServerEnabled = false;
  parms.ntpqEnabled = false;
  parms.enableIPv6 = false;
  parms.ptpEnabled = true;
  parms.multicastTTL = 8;
  parms.multicastLoopback = false;
  parms.port319dscp = 128;
  parms.port320dscp = 96;
  parms.useTimestamping = true;
  parms.sourcePortUDP = 0;
  parms.logLevel = 6;
}

// Any colon in the text selects IPv6; otherwise the text is read as IPv4. Only the family, address
// and port are filled in, and the rest stays zero. For example, port 9909 is stored through htons.
sockaddr_storage Addr(const char* text, uint16_t port) {
  sockaddr_storage s{};
  if (strchr(text, ':')) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    a.sin6_port = htons(port);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    a.sin_port = htons(port);
  }
  return s;
}

// Binding to port 0 lets the kernel choose a port. Callers read it back with getsockname if they
// need it. The device option is set before bind, and its length includes the terminating NUL. On a
// socket or bind failure the result is -1, and the descriptor is closed on a bind failure.
int UdpSocket(const char* bindAddress, const char* device) {
  sockaddr_storage a = Addr(bindAddress, 0);
  int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (device) setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(strlen(device) + 1));
  // The length passed to bind is the size of the family's own address structure, not of
  // sockaddr_storage.
  socklen_t len = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace nettest
