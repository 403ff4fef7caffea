// Which listeners the configuration opens, what they log, and how they are closed again.
#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <tuple>

#include "net/listener_fixture.h"

namespace {

using nettest::Contains;
using nettest::ListenerFixture;

// kind, family, localhostOnly, port
using Key = std::tuple<int, int, bool, uint16_t>;

std::set<Key> OpenListeners() {
  std::set<Key> out;
  for (const ListenerInfo& l : ListListeners())
    out.insert({int(l.kind), l.family, l.localhostOnly, l.port});
  return out;
}

struct ConfigCase {
  const char* name;
  const char* adapter;
  bool ntp, ipv6, ptp;
  std::set<Key> listeners;
  std::vector<std::string> logLines;
};

class StartListenersTest : public ListenerFixture,
                           public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(StartListenersTest, OpensWhatTheConfigurationAsksForAndLogsIt) {
  const ConfigCase& c = GetParam();
  parms.adapterName = c.adapter;
  parms.ntpServerEnabled = c.ntp;
  parms.enableIPv6 = c.ipv6;
  parms.ptpEnabled = c.ptp;
  ASSERT_EQ(DiscoverAdapters(), 0);
  ASSERT_EQ(StartThreads(), 0);
  size_t mark = nettest::LogMark();
  StartListeners();
  std::string log = nettest::LogSince(mark);
  EXPECT_EQ(OpenListeners(), c.listeners);
  for (const std::string& line : c.logLines) EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  EXPECT_FALSE(Contains(log, "Could not create")) << log;

  // Unchanged configuration: a second call creates nothing and logs nothing.
  std::vector<int> ids;
  for (const auto& l : ListListeners()) ids.push_back(l.id);
  mark = nettest::LogMark();
  StartListeners();
  EXPECT_EQ(nettest::LogSince(mark), "");
  std::vector<int> after;
  for (const auto& l : ListListeners()) after.push_back(l.id);
  EXPECT_EQ(after, ids);

  mark = nettest::LogMark();
  StopAllListeners();
  EXPECT_TRUE(ListListeners().empty());
  log = nettest::LogSince(mark);
  for (std::string line : c.logLines) {
    line.replace(0, strlen("Started"), "Stopped");
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
}

const Key kQv2v4{kProtoQV2UDP, AF_INET, false, 9909}, kQv2v4lo{kProtoQV2UDP, AF_INET, true, 9909},
    kTcpv4{kProtoQV2TCP, AF_INET, false, 9909}, kNtpv4{kProtoNTP, AF_INET, false, 123},
    kEv4{kProtoPTPEvent, AF_INET, false, 319}, kGen4{kProtoPTPGeneral, AF_INET, false, 320},
    kQv2v6{kProtoQV2UDP, AF_INET6, false, 9909}, kQv2v6lo{kProtoQV2UDP, AF_INET6, true, 9909},
    kTcpv6{kProtoQV2TCP, AF_INET6, false, 9909}, kNtpv6{kProtoNTP, AF_INET6, false, 123},
    kEv6{kProtoPTPEvent, AF_INET6, false, 319}, kGen6{kProtoPTPGeneral, AF_INET6, false, 320};

INSTANTIATE_TEST_SUITE_P(
    Configurations, StartListenersTest,
    ::testing::Values(
        ConfigCase{"Defaults", "", false, false, true,
                   {kQv2v4, kTcpv4, kEv4, kGen4},
                   {"Started QV2 IPv4 service on [ALL]:9909/udp",
                    "Started QV2 IPv4 service on [ALL]:9909/tcp",
                    "Started PTP IPv4 service on [ALL]:319/udp",
                    "Started PTP IPv4 service on [ALL]:320/udp"}},
        ConfigCase{"NoPtp", "", false, false, false, {kQv2v4, kTcpv4}, {}},
        ConfigCase{"NtpServer", "", true, false, false,
                   {kQv2v4, kTcpv4, kNtpv4},
                   {"Started NTP IPv4 service on [ALL]:123/udp"}},
        ConfigCase{"Everything", "", true, true, true,
                   {kQv2v4, kTcpv4, kNtpv4, kEv4, kGen4, kQv2v6, kTcpv6, kNtpv6, kEv6, kGen6},
                   {"Started QV2 IPv6 service on [ALL]:9909/udp",
                    "Started QV2 IPv6 service on [ALL]:9909/tcp",
                    "Started NTP IPv6 service on [ALL]:123/udp",
                    "Started PTP IPv6 service on [ALL]:319/udp",
                    "Started PTP IPv6 service on [ALL]:320/udp"}},
        ConfigCase{"AdapterNamedInOtherCase", "QVT0", false, true, true,
                   {kQv2v4, kQv2v4lo, kTcpv4, kEv4, kGen4, kQv2v6, kQv2v6lo, kTcpv6, kEv6, kGen6},
                   {"Started QV2 IPv4 service on QVT0:9909/udp",
                    "Started QV2 IPv4 service on localhost:9909/udp",
                    "Started QV2 IPv6 service on localhost:9909/udp",
                    "Started QV2 IPv4 service on QVT0:9909/tcp",
                    "Started PTP IPv4 service on QVT0:319/udp"}}),
    [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

TEST_F(ListenerFixture, ReloadHelpersCloseOnlyTheirListeners) {
  parms.ntpServerEnabled = true;
  parms.enableIPv6 = true;
  StartListeners();
  ASSERT_EQ(ListListeners().size(), 10u);

  size_t mark = nettest::LogMark();
  StopNtpListeners();
  std::string log = nettest::LogSince(mark);
  EXPECT_TRUE(Contains(log, "Stopped NTP IPv4 service on [ALL]:123/udp")) << log;
  EXPECT_TRUE(Contains(log, "Stopped NTP IPv6 service on [ALL]:123/udp")) << log;
  EXPECT_EQ(OpenListeners(), (std::set<Key>{kQv2v4, kTcpv4, kEv4, kGen4, kQv2v6, kTcpv6, kEv6, kGen6}));

  StopIPv6Listeners();
  EXPECT_EQ(OpenListeners(), (std::set<Key>{kQv2v4, kTcpv4, kEv4, kGen4}));
  StopPtpListeners();
  EXPECT_EQ(OpenListeners(), (std::set<Key>{kQv2v4, kTcpv4}));

  // The next reload brings back what the configuration still enables.
  parms.ntpServerEnabled = false;
  parms.enableIPv6 = false;
  StartListeners();
  EXPECT_EQ(OpenListeners(), (std::set<Key>{kQv2v4, kTcpv4, kEv4, kGen4}));
}

TEST_F(ListenerFixture, FailuresAreLoggedAndLeaveTheOthersRunning) {
  // Port 123 held by a socket that does not share it: ten bind attempts, then "Bind failed".
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = nettest::Addr("0.0.0.0", 123);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  parms.ntpServerEnabled = true;
  size_t mark = nettest::LogMark();
  auto start = std::chrono::steady_clock::now();
  StartListeners();
  auto took = std::chrono::steady_clock::now() - start;
  std::string log = nettest::LogSince(mark);
  EXPECT_TRUE(Contains(log, "Could not create NTP IPv4 UDP listener; Bind failed: error 98")) << log;
  EXPECT_GE(took, std::chrono::milliseconds(9 * 10));  // nine pauses between ten attempts
  EXPECT_EQ(OpenListeners(), (std::set<Key>{kQv2v4, kTcpv4, kEv4, kGen4}));
  close(blocker);
  // Once the port is free the next reload opens it.
  StartListeners();
  EXPECT_TRUE(OpenListeners().count(kNtpv4));
  StopAllListeners();

  // An adapter that does not exist.
  parms.adapterName = "nosuch0";
  parms.ntpServerEnabled = false;
  parms.ptpEnabled = false;
  mark = nettest::LogMark();
  StartListeners();
  log = nettest::LogSince(mark);
  EXPECT_TRUE(Contains(log, "Could not create QV2-UDP IPv4 UDP listener; Bind to interface failed"))
      << log;
  EXPECT_TRUE(Contains(log, "Could not create QV2-TCP IPv4 TCP listener; Bind to interface failed"))
      << log;
  // The loopback-only listener does not depend on the adapter.
  EXPECT_EQ(OpenListeners(), (std::set<Key>{kQv2v4lo}));
}

TEST_F(ListenerFixture, MulticastSettingsReachThePtpSockets) {
  StartListeners();
  for (const auto& l : ListListeners()) {
    if (l.kind != kProtoPTPEvent && l.kind != kProtoPTPGeneral) continue;
    EXPECT_TRUE(l.joined);
    EXPECT_EQ(l.multicastTTL, 8u);
    EXPECT_FALSE(l.multicastLoop);
    EXPECT_EQ(l.timestampingMode, 2);
  }
  parms.multicastTTL = 16;
  parms.multicastLoopback = true;
  ApplyMulticastSettings();
  int ptp = 0;
  for (const auto& l : ListListeners()) {
    if (l.kind != kProtoPTPEvent && l.kind != kProtoPTPGeneral) continue;
    ++ptp;
    EXPECT_EQ(l.multicastTTL, 16u);
    EXPECT_TRUE(l.multicastLoop);
  }
  EXPECT_EQ(ptp, 2);
  EXPECT_EQ(SetMulticastTTL(16), 0);  // unchanged value: nothing to do
  RefreshMulticast();                  // drops and re-joins without error
}

TEST_F(ListenerFixture, SendFromListenerUsesThePortOfTheMessageAndItsDscp) {
  StartListeners();
  struct Case {
    uint16_t port;  // destination port: picks the listener that sends
    int tos;        // default DSCP keys: 128 -> CS4 for events, 96 -> CS3 for general messages
    bool withSendTime;
  } cases[] = {{319, 32 << 2, true}, {320, 24 << 2, false}};
  for (const auto& c : cases) {
    // A peer on our own address and the PTP port: the more specific binding gets the datagram.
    // It shares the port as the daemon's own sockets may (same user, SO_REUSEPORT).
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(rx, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(rx, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
    sockaddr_storage peer = nettest::Addr(nettest::kVethAddress, c.port);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in)), 0);

    uint8_t msg[44] = {0x01, 0x02};
    int64_t before = NowNs(), sent = 0;
    ASSERT_EQ(SendFromListener(peer, 0, msg, sizeof msg, c.withSendTime ? &sent : nullptr), 0);
    if (c.withSendTime) {
      EXPECT_GE(sent, before);
      EXPECT_LE(sent, NowNs());
    }
    uint8_t buf[64];
    alignas(cmsghdr) uint8_t control[128];
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(recvmsg(rx, &m, 0), 44);
    EXPECT_EQ(AddressPort(from), c.port);
    int tos = -1;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
      if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_TOS) tos = *CMSG_DATA(h);
    EXPECT_EQ(tos, c.tos) << c.port;
    close(rx);
  }
  // No listener on that port.
  uint8_t msg[44] = {};
  EXPECT_EQ(SendFromListener(nettest::Addr(nettest::kVethAddress, 5000), 0, msg, sizeof msg), EFAULT);
  EXPECT_EQ(SendFromListener(nettest::Addr(nettest::kVethIPv6, 319), 0, msg, sizeof msg), EFAULT);
}

// A send that asks for its transmit stamp is made by the PTP Handler thread, the one waiting on
// the socket: made from another thread, the stamp queued on the socket wakes the handler from
// inside the transmit path, and the datagram leaves microseconds behind its stamp (every
// measured path delay too long). Without a running handler the caller sends itself.
TEST_F(ListenerFixture, StampedSendsGoThroughThePtpHandlerThread) {
  StartListeners();
  ASSERT_EQ(StartThreads(), 0);
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(rx, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_storage peer = nettest::Addr(nettest::kVethAddress, 319);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&peer), sizeof(sockaddr_in)), 0);
  char self[16] = "";
  pthread_getname_np(pthread_self(), self, sizeof self);
  const struct {
    bool handlerRunning;
    std::string sender;
  } rows[] = {{true, "PTP Handler"}, {false, self}};
  for (const auto& r : rows) {
    if (!r.handlerRunning) StopThreads();
    uint8_t msg[44] = {0x01, 0x02};
    int64_t before = NowNs(), sent = 0;
    ASSERT_EQ(SendFromListener(peer, 0, msg, sizeof msg, &sent), 0);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, NowNs());
    EXPECT_EQ(LastStampedSendThreadForTests(), r.sender);
    uint8_t buf[64];
    EXPECT_EQ(nettest::RecvWithin(rx, buf, sizeof buf, 2000), 44);
  }
  close(rx);
}

}  // namespace
