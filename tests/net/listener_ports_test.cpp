// Who may bind the listeners' ports, how a port in use is waited for, and multicast groups that
// could not be joined at start-up.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/listener_fixture.h"

namespace {

using nettest::Contains;
using Clock = std::chrono::steady_clock;

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

bool WriteText(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return bool(out.flush());
}

// One bind that another user tries beside a listener.
struct Attempt {
  int family;       // of the socket
  int type;         // SOCK_DGRAM / SOCK_STREAM
  const char* address;
  uint16_t port;
  bool reuseAddr, reusePort, dualStack;
  std::string Describe() const {
    std::ostringstream o;
    o << (type == SOCK_STREAM ? "tcp " : "udp ") << address << ":" << port
      << (reuseAddr ? " SO_REUSEADDR" : "") << (reusePort ? " SO_REUSEPORT" : "")
      << (dualStack ? " dual-stack" : "");
    return o.str();
  }
};

// errno of the bind (0: bound).
int TryBind(const Attempt& a) {
  int fd = socket(a.family, a.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1, zero = 0;
  if (a.reuseAddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (a.family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, a.dualStack ? &zero : &one, sizeof one);
  sockaddr_storage addr = nettest::Addr(a.address, a.port);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&addr), AddressLength(addr));
  int e = r == 0 ? 0 : errno;
  close(fd);
  return e;
}

// Runs the attempts as user and group 65534 in a child process; the errno of each, in order.
std::vector<int> BindAsNobody(const std::vector<Attempt>& attempts) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Raw calls: only this one thread exists in the child.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
      _exit(2);
    for (const Attempt& a : attempts) {
      int e = TryBind(a);
      if (write(fds[1], &e, sizeof e) != sizeof e) _exit(3);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<int> out;
  int e;
  while (read(fds[0], &e, sizeof e) == sizeof e) out.push_back(e);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

class ListenerPortsTest : public nettest::ListenerFixture {
 protected:
  void SetUp() override {
    nettest::ListenerFixture::SetUp();
    if (IsSkipped()) return;
    // Ports below 1024 open to every user in this namespace, so that only the daemon's own
    // sockets stand in the way of 123, 319 and 320.
    savedPortStart_ = ReadText(kPortStart);
    ASSERT_TRUE(WriteText(kPortStart, "0"));
  }
  void TearDown() override {
    if (!savedPortStart_.empty()) WriteText(kPortStart, savedPortStart_);
    nettest::ListenerFixture::TearDown();
  }
  static constexpr const char* kPortStart = "/proc/sys/net/ipv4/ip_unprivileged_port_start";
  std::string savedPortStart_;
};

TEST_F(ListenerPortsTest, NoOtherUserSharesTheListeningPorts) {
  parms.ntpServerEnabled = true;
  parms.enableIPv6 = true;
  StartListeners();
  std::vector<ListenerInfo> open = ListListeners();
  ASSERT_EQ(open.size(), 10u);

  std::vector<Attempt> attempts;
  for (const ListenerInfo& l : open) {
    const int type = l.isTCP ? SOCK_STREAM : SOCK_DGRAM;
    std::vector<const char*> addresses =
        l.family == AF_INET ? std::vector<const char*>{"0.0.0.0", "127.0.0.1", nettest::kVethAddress}
                            : std::vector<const char*>{"::", "::1", nettest::kVethIPv6};
    for (const char* address : addresses)
      for (int reuse = 0; reuse < 4; ++reuse)
        attempts.push_back({l.family, type, address, l.port, (reuse & 1) != 0, (reuse & 2) != 0, false});
    if (l.family == AF_INET)  // an IPv6 socket that also takes IPv4
      attempts.push_back({AF_INET6, type, "::", l.port, true, true, true});
  }
  const size_t taken = attempts.size();
  // Controls: the same user binds a free port with the same options.
  attempts.push_back({AF_INET, SOCK_DGRAM, "0.0.0.0", 9911, true, true, false});
  attempts.push_back({AF_INET, SOCK_STREAM, "0.0.0.0", 9911, true, true, false});
  attempts.push_back({AF_INET6, SOCK_DGRAM, "::", 319 + 1000, true, false, false});

  std::vector<int> result = BindAsNobody(attempts);
  ASSERT_EQ(result.size(), attempts.size());
  for (size_t i = 0; i < taken; ++i)
    EXPECT_EQ(result[i], EADDRINUSE) << attempts[i].Describe() << ": " << strerror(result[i]);
  for (size_t i = taken; i < attempts.size(); ++i)
    EXPECT_EQ(result[i], 0) << "control " << attempts[i].Describe() << ": " << strerror(result[i]);

  // The daemon's own user may still put a socket of its own on a listener's port.
  EXPECT_EQ(TryBind({AF_INET, SOCK_DGRAM, "127.0.0.1", 9909, false, true, false}), 0);
}

TEST_F(ListenerPortsTest, APortInUseIsWaitedForWithoutHoldingTheThreadsLock) {
  SetBindRetryDelayMsForTests(150);
  // Port 319 held by a socket that shares nothing; 320 is free.
  int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage a = nettest::Addr("0.0.0.0", 319);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(StartThreads(), 0);
  nettest::Recorder general;
  general.Install(kProtoPTPGeneral);
  size_t mark = nettest::LogMark();

  std::atomic<bool> done{false};
  auto started = Clock::now();
  std::thread starter([&] {
    StartListeners(true);
    done = true;
  });
  auto hasPort = [](uint16_t port) {
    for (const ListenerInfo& l : ListListeners())
      if (l.port == port && !l.isTCP) return true;
    return false;
  };
  while (!hasPort(320) && Clock::now() - started < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(hasPort(320));
  ASSERT_FALSE(done.load()) << "gave up on 319 too soon";

  // While 319 is waited for, the PTP thread serves 320 and sends go out at once.
  uint8_t msg[44] = {0x0B, 0x02};
  auto before = Clock::now();
  EXPECT_EQ(SendFromListener(nettest::Addr(nettest::kVethSecondAddress, 320), 0, msg, sizeof msg), 0);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(100));
  int client = nettest::UdpSocket(nettest::kVethSecondAddress);
  ASSERT_GE(client, 0);
  ASSERT_EQ(SendDatagram(client, nettest::Addr(nettest::kVethAddress, 320), msg, sizeof msg), 0);
  EXPECT_TRUE(general.WaitFor(1, 500));
  EXPECT_FALSE(done.load());
  close(client);

  // Freed during the wait: the next round takes it, long before the tenth.
  close(blocker);
  starter.join();
  EXPECT_TRUE(hasPort(319));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(9 * 150));
  EXPECT_FALSE(Contains(nettest::LogSince(mark), "Could not create")) << nettest::LogSince(mark);
  StopAllListeners();

  // Two ports in use: waited for in the same rounds (nine pauses, not eighteen), then reported.
  SetBindRetryDelayMsForTests(100);
  int blockers[2];
  uint16_t ports[2] = {123, 319};
  for (int i = 0; i < 2; ++i) {
    blockers[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage b = nettest::Addr("0.0.0.0", ports[i]);
    ASSERT_EQ(bind(blockers[i], reinterpret_cast<sockaddr*>(&b), sizeof(sockaddr_in)), 0)
        << ports[i] << ": " << strerror(errno);
  }
  parms.ntpServerEnabled = true;
  mark = nettest::LogMark();
  before = Clock::now();
  StartListeners(true);
  auto took = Clock::now() - before;
  std::string log = nettest::LogSince(mark);
  EXPECT_GE(took, std::chrono::milliseconds(9 * 100));
  EXPECT_LT(took, std::chrono::milliseconds(15 * 100));
  EXPECT_TRUE(Contains(log, "Could not create NTP IPv4 UDP listener; Bind failed: error 98")) << log;
  EXPECT_TRUE(Contains(log, "Could not create PTP IPv4 UDP listener; Bind failed: error 98")) << log;

  // A reload tries once and does not wait.
  StopAllListeners();
  mark = nettest::LogMark();
  before = Clock::now();
  StartListeners(false);
  took = Clock::now() - before;
  log = nettest::LogSince(mark);
  EXPECT_LT(took, std::chrono::milliseconds(100));
  EXPECT_TRUE(Contains(log, "Could not create NTP IPv4 UDP listener; Bind failed: error 98")) << log;
  EXPECT_TRUE(hasPort(9909));
  for (int fd : blockers) close(fd);
}

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (fd >= 0) close(fd);
  return ok;
}

TEST_F(ListenerPortsTest, GroupsThatFailedAtStartUpAreJoinedOnceAnAdapterIsUp) {
  ASSERT_EQ(StartThreads(), 0);
  nettest::Recorder qv2;
  qv2.Install(kProtoQV2UDP);
  size_t mark = nettest::LogMark();
  std::string firstLog, retryLog;
  int nothingYet = -1, joined = -1, again = -1;
  std::vector<ListenerInfo> before, after;

  // A machine whose only adapter comes up after the daemon started: a namespace with lo
  // alone, entered by one thread (its sockets live there), then a veth adapter.
  std::thread machine([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_TRUE(LoopbackUp());
    ASSERT_EQ(DiscoverAdapters(), 0);
    StartListeners();
    before = ListListeners();
    nothingYet = RetryMulticastJoins();
    firstLog = nettest::LogSince(mark);

    ASSERT_EQ(system("ip link add qvm0 type veth peer name qvm1 && "
                     "ip addr add 10.231.8.1/24 dev qvm0 && ip link set qvm1 up && "
                     "ip link set qvm0 up"),
              0);
    mark = nettest::LogMark();
    joined = RetryMulticastJoins();
    retryLog = nettest::LogSince(mark);
    after = ListListeners();
    again = RetryMulticastJoins();

    // The group now reaches the listener: a datagram to it, looped back on the new adapter.
    int fd = nettest::UdpSocket("10.231.8.1");
    ASSERT_GE(fd, 0);
    ip_mreqn m{};
    m.imr_ifindex = int(if_nametoindex("qvm0"));
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m), 0);
    uint8_t msg[16] = {1, 2, 3, 4, 5};
    ASSERT_EQ(SendDatagram(fd, nettest::Addr("239.192.99.9", 9909), msg, sizeof msg), 0);
    EXPECT_TRUE(qv2.WaitFor(1));
    close(fd);
  });
  machine.join();
  DiscoverAdapters();  // back to this namespace's adapters

  for (const ListenerInfo& l : before) {
    if (!l.isTCP) {
      EXPECT_FALSE(l.joined) << int(l.kind);
    }
  }
  EXPECT_EQ(nothingYet, 0);
  EXPECT_FALSE(Contains(firstLog, "Joined multicast group")) << firstLog;
  EXPECT_EQ(joined, 5);  // QV2 one group, PTP event and general two each
  for (const char* line : {"Joined multicast group 239.192.99.9 for QV2 IPv4 service on [ALL]:9909/udp",
                           "Joined multicast group 224.0.1.129 for PTP IPv4 service on [ALL]:319/udp",
                           "Joined multicast group 224.0.0.107 for PTP IPv4 service on [ALL]:320/udp"}) {
    EXPECT_TRUE(Contains(retryLog, line)) << line << "\n" << retryLog;
  }
  EXPECT_TRUE(Contains(retryLog, "Info:")) << retryLog;
  for (const ListenerInfo& l : after) {
    if (!l.isTCP && l.family == AF_INET) {
      EXPECT_TRUE(l.joined) << int(l.kind);
    }
  }
  EXPECT_EQ(again, 0);  // joined groups are not joined twice
  ASSERT_FALSE(qv2.All().empty());
  EXPECT_EQ(qv2.All()[0].cast, kCastMulticast);
}

}  // namespace
