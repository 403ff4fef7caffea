// Socket helpers: DSCP mapping, TCP whole-buffer helpers, multicast join errors, and the
// duplicate filter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "net/counters.h"
#include "net/dup_filter.h"
#include "net/net_env.h"
#include "net/protocol.h"
#include "net/sockets.h"

namespace {

TEST(Dscp, ConfiguredValuesMapToSixBitCodePoints) {
  struct Case {
    int configured, codePoint;
  } cases[] = {
      {0, 0}, {1, 1}, {46, 46}, {63, 63},  // code points as written
      {64, 16}, {96, 24}, {128, 32}, {184, 46}, {224, 56},  // whole type-of-service bytes
  };
  for (const auto& c : cases) EXPECT_EQ(DscpCodePoint(c.configured), c.codePoint) << c.configured;
}

TEST(Dscp, SetDscpKeepsTheEcnBits) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  int tos = 0x02;  // ECT(0)
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
  ASSERT_EQ(SetDscp(fd, 32), 0);
  socklen_t len = sizeof tos;
  ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len), 0);
  EXPECT_EQ(tos, (32 << 2) | 0x02);
  close(fd);
}

TEST(DuplicateHistory, KeepsTheEightNewestPrefixes) {
  DuplicateHistory h(8);
  EXPECT_EQ(h.PrefixLength(), 8u);
  uint8_t msg[16] = {};
  for (uint8_t i = 0; i < 9; ++i) {
    msg[0] = i;
    EXPECT_FALSE(h.CheckAndAdd(msg)) << int(i);
  }
  EXPECT_EQ(h.Count(), 8u);
  // 0 was pushed out by the ninth; 1..8 are still known.
  for (uint8_t i = 1; i < 9; ++i) {
    msg[0] = i;
    EXPECT_TRUE(h.CheckAndAdd(msg)) << int(i);
  }
  msg[0] = 0;
  EXPECT_FALSE(h.CheckAndAdd(msg));
}

TEST(DuplicateHistory, ComparesOnlyThePrefix) {
  struct Case {
    size_t minimum, prefix;
  } cases[] = {{8, 8}, {34, 34}, {48, 48}, {100, 48}};
  for (const auto& c : cases) {
    DuplicateHistory h(c.minimum);
    EXPECT_EQ(h.PrefixLength(), c.prefix);
    std::vector<uint8_t> a(64, 0x11), b(64, 0x11);
    b[c.prefix] = 0x22;  // differs just past the prefix: still a duplicate
    EXPECT_FALSE(h.CheckAndAdd(a.data()));
    EXPECT_TRUE(h.CheckAndAdd(b.data()));
    b[c.prefix - 1] = 0x22;  // differs inside the prefix
    EXPECT_FALSE(h.CheckAndAdd(b.data()));
  }
}

// Two clients' minimal SNTP requests (0x1b and zeros) are the same bytes: only the same
// sender repeating itself is a duplicate.
TEST(DuplicateHistory, KeyedOnTheSender) {
  uint8_t sntp[48] = {0x1B};
  uint8_t control[12] = {0x16, 0x02};
  struct Case {
    const char* name;
    const char* sender;
    uint16_t port;
    const uint8_t* data;
    size_t len;
    bool duplicate;
  } cases[] = {
      {"first_client", "192.0.2.1", 40000, sntp, 48, false},
      {"second_client_same_bytes", "192.0.2.2", 40000, sntp, 48, false},
      {"first_client_again", "192.0.2.1", 40000, sntp, 48, true},
      {"same_address_other_port", "192.0.2.1", 40001, sntp, 48, false},
      {"ipv6_client", "2001:db8::1", 40000, sntp, 48, false},
      {"ipv6_client_again", "2001:db8::1", 40000, sntp, 48, true},
      {"ipv4_mapped_is_another_sender", "::ffff:192.0.2.1", 40000, sntp, 48, false},
      // Short datagrams compare only the bytes that arrived.
      {"control_request", "192.0.2.1", 40000, control, 12, false},
      {"control_request_again", "192.0.2.1", 40000, control, 12, true},
      {"sntp_prefix_of_12", "192.0.2.1", 40000, sntp, 12, false},
  };
  DuplicateHistory h(48);
  for (const auto& c : cases)
    EXPECT_EQ(h.CheckAndAdd(nettest::Addr(c.sender, c.port), c.data, c.len), c.duplicate)
        << c.name;
}

TEST(DuplicateHistory, AnOldEntryIsNoLongerADuplicate) {
  // A client that opens every session with the same first datagram is answered again once the
  // first copy is over a second old; copies within the second are still dropped.
  uint8_t req[48] = {0x01, 0x02};
  const sockaddr_storage from = nettest::Addr("10.231.0.1", 319);
  const int64_t t0 = 5000000000;
  DuplicateHistory h(44);
  EXPECT_FALSE(h.CheckAndAdd(from, req, 48, t0));
  EXPECT_TRUE(h.CheckAndAdd(from, req, 48, t0 + 2000000));
  EXPECT_TRUE(h.CheckAndAdd(from, req, 48, t0 + DuplicateHistory::kMaxAgeNs));
  EXPECT_FALSE(h.CheckAndAdd(from, req, 48, t0 + DuplicateHistory::kMaxAgeNs + 1));
  EXPECT_TRUE(h.CheckAndAdd(from, req, 48, t0 + DuplicateHistory::kMaxAgeNs + 5));
}

TEST(DuplicateHistory, WhichDatagramsAreChecked) {
  uint8_t ntpControl[12] = {0x16};  // version 2, mode 6
  uint8_t ntpClient[48] = {0x23};   // version 4, mode 3
  struct Case {
    ProtocolKind proto;
    const char* sender;
    uint8_t cast;
    const uint8_t* data;
    size_t len;
    bool checked;
  } cases[] = {
      {kProtoQV2UDP, "192.0.2.1", kCastUnicast, ntpClient, 48, true},
      {kProtoQV2UDP, "127.0.0.1", kCastUnicast, ntpClient, 48, false},
      {kProtoQV2UDP, "::1", kCastUnicast, ntpClient, 48, false},
      {kProtoNTP, "192.0.2.1", kCastUnicast, ntpControl, 12, false},
      {kProtoNTP, "192.0.2.1", kCastMulticast, ntpControl, 12, true},
      {kProtoNTP, "192.0.2.1", kCastUnicast, ntpClient, 48, true},
      {kProtoNTP, "192.0.2.1", kCastUnicast, ntpClient, 0, true},
      {kProtoPTPEvent, "2001:db8::1", kCastMulticast, ntpClient, 44, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DuplicateCheckApplies(c.proto, nettest::Addr(c.sender, 1), c.cast, c.data, c.len),
              c.checked)
        << c.sender << " proto " << int(c.proto);
}

// Who is on this machine: all of 127/8 and ::1 (also IPv4-mapped), and the addresses of its
// interfaces; nothing else.
TEST(IsLocalAddress, LoopbackRangesAndOwnAddressesOnly) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", true},     {"127.255.1.9", true},
      {"::1", true},               {"::ffff:127.0.0.3", true},
      {"192.0.2.77", false},       // documentation ranges: nobody's
      {"2001:db8::77", false},     {"128.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocalAddress(nettest::Addr(c.address, 9909)), c.local) << c.address;
  EXPECT_FALSE(IsLocalAddress(sockaddr_storage{}));
  // An address of one of this machine's interfaces other than loopback, when there is one.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    sockaddr_storage own{};
    std::memcpy(&own, i->ifa_addr, sizeof(sockaddr_in));
    EXPECT_TRUE(IsLocalAddress(own)) << i->ifa_name;
  }
  freeifaddrs(list);
}

TEST(JoinMulticastGroup, RefusesBadFamiliesAndGroups) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(JoinMulticastGroup(fd, AF_UNIX, 1, "224.0.1.129", false), EPFNOSUPPORT);
  EXPECT_EQ(JoinMulticastGroup(fd, AF_INET, 1, "not-a-group", false), rc::kMulticastJoinFailed);
  EXPECT_EQ(JoinMulticastGroup(fd, AF_INET, 999999, "224.0.1.129", false),
            rc::kMulticastJoinFailed);
  close(fd);
}

// A connected TCP pair over loopback.
struct TcpPair {
  int client = -1, server = -1;
  TcpPair() {
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a = nettest::Addr("127.0.0.1", 0);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    listen(lfd, 1);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
    server = accept(lfd, nullptr, nullptr);
    close(lfd);
  }
  ~TcpPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

TEST(TcpHelpers, SendAndReceiveWholeBuffersAndCount) {
  REQUIRE_PRIVATE_NET();
  TcpPair p;
  ASSERT_GE(p.server, 0);
  uint64_t sentBefore = serviceCounters.tcpBytesSent, recvBefore = serviceCounters.tcpBytesReceived;
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  std::vector<uint8_t> got(data.size());
  ResultCode recvResult = -1;
  std::thread reader([&] { recvResult = RecvBytesTCP(p.server, got.data(), got.size(), "peer"); });
  EXPECT_EQ(SendBytesTCP(p.client, data.data(), data.size(), "peer"), 0);
  reader.join();
  EXPECT_EQ(recvResult, 0);
  EXPECT_EQ(got, data);
  EXPECT_EQ(serviceCounters.tcpBytesSent - sentBefore, data.size());
  EXPECT_EQ(serviceCounters.tcpBytesReceived - recvBefore, data.size());
}

TEST(TcpHelpers, ErrorsMapToTimeoutAndReset) {
  REQUIRE_PRIVATE_NET();
  {
    // Peer closes before the whole buffer came: "given up" as a time-out.
    TcpPair p;
    const char part[3] = {1, 2, 3};
    ASSERT_EQ(send(p.client, part, 3, 0), 3);
    close(p.client);
    p.client = -1;
    uint8_t buf[8];
    size_t mark = nettest::LogMark();
    EXPECT_EQ(RecvBytesTCP(p.server, buf, sizeof buf, "192.0.2.9"), ETIMEDOUT);
    EXPECT_NE(nettest::LogSince(mark).find("TCP recv from 192.0.2.9 failed"), std::string::npos);
  }
  {
    // Receive time-out.
    TcpPair p;
    timeval tv{0, 100000};
    setsockopt(p.server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[8];
    EXPECT_EQ(RecvBytesTCP(p.server, buf, sizeof buf, ""), ETIMEDOUT);
  }
  {
    // Sending to a peer that is gone: reset, whatever errno the stack picked.
    TcpPair p;
    linger lg{1, 0};
    setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(p.server);
    p.server = -1;
    usleep(20000);
    std::vector<uint8_t> data(1 << 20);
    size_t mark = nettest::LogMark();
    EXPECT_EQ(SendBytesTCP(p.client, data.data(), data.size(), "192.0.2.9"), ECONNRESET);
    EXPECT_NE(nettest::LogSince(mark).find("TCP send to 192.0.2.9 failed"), std::string::npos);
  }
}

TEST(TcpHelpers, SendFileSendsTheWholeFile) {
  REQUIRE_PRIVATE_NET();
  char path[] = "/tmp/qvsendfile.XXXXXX";
  int f = mkstemp(path);
  ASSERT_GE(f, 0);
  std::string content(200000, 'x');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  ASSERT_EQ(write(f, content.data(), content.size()), ssize_t(content.size()));
  lseek(f, 1234, SEEK_SET);  // the position does not matter: the file goes from offset 0
  TcpPair p;
  std::string got(content.size(), 0);
  std::thread reader([&] { RecvBytesTCP(p.server, got.data(), got.size(), ""); });
  EXPECT_EQ(SendFileTCP(f, p.client), 0);
  reader.join();
  EXPECT_EQ(got, content);
  close(f);
  unlink(path);
}

}  // namespace
