// Packet timestamping: the probe, the per-socket mode, and receive stamps read on the clock
// object.
#include <arpa/inet.h>
#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sim_clock.h"
#include "config/parms.h"
#include "net/adapters.h"
#include "net/net_env.h"
#include "net/sockets.h"
#include "net/timestamping.h"

namespace {

struct TimestampingTest : ::testing::Test {
  void SetUp() override {
    nettest::DefaultNetworkParms();
    ASSERT_EQ(EnumerateAdapters(adapterList), 0);
    MapConfiguredAdapter();
  }
  void TearDown() override {
    InstallClock(MakeKernelClock());
    nettest::DefaultNetworkParms();
    GetTimestamping("");
    timestampSettings.hardwareTimestampsInUse = false;
  }
};

TEST(Timestamping, CastOfDestination) {
  struct Case {
    const char* address;
    uint8_t cast;
  } cases[] = {
      {"239.192.99.9", 3}, {"224.0.1.129", 3}, {"239.255.255.255", 3}, {"223.255.255.255", 1},
      {"240.0.0.1", 1},    {"10.231.9.1", 1},  {"ff05::181", 3},       {"ff02::6b", 3},
      {"fe80::1", 1},      {"2001:db8::5", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CastOfAddress(nettest::Addr(c.address, 0)), c.cast) << c.address;
  EXPECT_EQ(CastOfAddress(sockaddr_storage{}), 0);
}

TEST(Timestamping, HardwareCapableAdapters) {
  const uint32_t rxHw = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
  struct Case {
    uint32_t soTimestamping, txTypes, rxFilters, flags;
    bool capable;
  } cases[] = {
      {rxHw, 1, 1, IFF_UP | IFF_RUNNING, true},
      {rxHw, 3, 0x3FFF, IFF_RUNNING, true},
      {SOF_TIMESTAMPING_RX_SOFTWARE, 1, 1, IFF_RUNNING, false},
      {rxHw, 2, 1, IFF_RUNNING, false},
      {rxHw, 1, 2, IFF_RUNNING, false},
      {rxHw, 1, 1, IFF_UP, false},                            // not running
      {rxHw, 1, 1, IFF_RUNNING | IFF_LOOPBACK, false},
  };
  for (const auto& c : cases) {
    AdapterRecord r;
    r.flags = c.flags;
    r.timestampingInfo.so_timestamping = c.soTimestamping;
    r.timestampingInfo.tx_types = c.txTypes;
    r.timestampingInfo.rx_filters = c.rxFilters;
    EXPECT_EQ(IsHardwareCapable(r), c.capable);
  }
}

TEST_F(TimestampingTest, ProbeFindsSoftwareStampsAndHonoursTheSwitch) {
  REQUIRE_PRIVATE_NET();
  ASSERT_EQ(GetTimestamping(""), 0);
  EXPECT_EQ(timestampSettings.hardwareTimestampFlags.load(), 0u);  // lo and veth have no clock
  EXPECT_EQ(timestampSettings.softwareTimestampFlags.load(), kSoftwareTimestampFlags);
  EXPECT_TRUE(timestampSettings.hasTimestampNS);
  EXPECT_TRUE(timestampSettings.hasTimestamp);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(EnableHardwareTS(fd, ""), kTsSoftware);
  close(fd);

  parms.useTimestamping = false;
  size_t mark = nettest::LogMark();
  ASSERT_EQ(GetTimestamping(""), 0);
  std::string log = nettest::LogSince(mark);
  EXPECT_NE(log.find("SO_TIMESTAMPING:  Disabled by configuration file"), std::string::npos);
  EXPECT_NE(log.find("Software SO_TIMESTAMP  available"), std::string::npos);
  EXPECT_NE(log.find("Software SO_TIMESTAMPNS available"), std::string::npos);
  EXPECT_EQ(timestampSettings.softwareTimestampFlags.load(), 0u);
  // Switched off, sockets still get the plain kernel stamps.
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(EnableHardwareTS(fd, ""), kTsNs);
  close(fd);
}

TEST_F(TimestampingTest, NamedAdapterWithoutHardwareFallsBackToSoftware) {
  REQUIRE_VETH();
  ASSERT_EQ(GetTimestamping("qvt0"), 0);
  // Pretend the probe found a stamping card: the veth refuses SIOCSHWTSTAMP.
  timestampSettings.hardwareTimestampFlags = kHardwareTimestampFlags;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  size_t mark = nettest::LogMark();
  EXPECT_EQ(EnableHardwareTS(fd, "qvt0"), kTsSoftware);
  EXPECT_NE(nettest::LogSince(mark).find("Could not enable hardware timestamping on qvt0"),
            std::string::npos);
  EXPECT_FALSE(timestampSettings.hardwareTimestampsInUse);
  close(fd);
}

// Sends one datagram from a client socket to a receiver and reads it with RecvMsgTS. Returns
// the stamp, with the clock readings just before the send and just after the receive.
struct Stamp {
  int64_t beforeSend, rx, afterRecv;
  RecvInfo info;
};

Stamp SendAndStamp(int tx, int rx, const sockaddr_storage& to) {
  Stamp s{};
  uint8_t msg[48] = {0x23};
  s.beforeSend = NowNs();
  EXPECT_EQ(SendDatagram(tx, to, msg, sizeof msg), 0);
  uint8_t buf[1024];
  s.info.rxTimeNs = 0;
  ssize_t n = RecvMsgTS(rx, buf, sizeof buf, 0, &s.info);
  s.afterRecv = NowNs();
  EXPECT_EQ(n, 48);
  s.rx = s.info.rxTimeNs;
  return s;
}

// The kernel switches receive stamping on a moment after the first socket asks for it (the
// switch is deferred to a work queue): wait until stamps flow before measuring.
bool WarmUp(int tx, int rx, const sockaddr_storage& to) {
  for (int i = 0; i < 200; ++i) {
    if (SendAndStamp(tx, rx, to).info.rxKernel) return true;
    usleep(5000);
  }
  return false;
}

int Receiver(sockaddr_storage* bound, const char* address) {
  int fd = nettest::UdpSocket(address);
  socklen_t len = sizeof *bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len);
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  return fd;
}

TEST_F(TimestampingTest, ReceiveStampLiesBetweenSendAndRead) {
  REQUIRE_VETH();
  ASSERT_EQ(GetTimestamping(""), 0);
  struct Mode {
    const char* name;
    int option, value;
  } modes[] = {
      {"SO_TIMESTAMPING", SO_TIMESTAMPING, int(kSoftwareTimestampFlags)},
      {"SO_TIMESTAMPNS", SO_TIMESTAMPNS, 1},
      {"SO_TIMESTAMP", SO_TIMESTAMP, 1},
  };
  for (const auto& m : modes) {
    sockaddr_storage to;
    int rx = Receiver(&to, nettest::kVethAddress);
    ASSERT_EQ(setsockopt(rx, SOL_SOCKET, m.option, &m.value, sizeof m.value), 0);
    int tx = nettest::UdpSocket(nettest::kVethAddress);
    ASSERT_TRUE(WarmUp(tx, rx, to)) << m.name;
    for (int i = 0; i < 20; ++i) {
      Stamp s = SendAndStamp(tx, rx, to);
      EXPECT_TRUE(s.info.rxKernel) << m.name;
      EXPECT_FALSE(s.info.rxHardware);
      // SO_TIMESTAMP carries microseconds: the stamp may sit up to 1 us before the send read.
      int64_t slack = m.option == SO_TIMESTAMP ? 1000 : 0;
      EXPECT_LE(s.beforeSend - slack, s.rx) << m.name;
      EXPECT_LE(s.rx, s.afterRecv) << m.name;
      EXPECT_EQ(s.info.cast, 1);
      EXPECT_GT(s.info.ifIndex, 0);
      EXPECT_EQ(AddressText(s.info.local), nettest::kVethAddress);
    }
    close(rx);
    close(tx);
  }
}

TEST_F(TimestampingTest, StampsAreMappedOntoTheClockObject) {
  REQUIRE_VETH();
  SimClock::Params p;
  p.offsetSeconds = 1000.0;  // the simulated clock runs 1000 s ahead of the machine
  InstallClock(std::make_unique<SimClock>(p));
  sockaddr_storage to;
  int rx = Receiver(&to, nettest::kVethAddress);
  ASSERT_EQ(EnableHardwareTS(rx, ""), kTsSoftware);
  int tx = nettest::UdpSocket(nettest::kVethAddress);
  ASSERT_TRUE(WarmUp(tx, rx, to));
  Stamp s = SendAndStamp(tx, rx, to);
  EXPECT_TRUE(s.info.rxKernel);
  EXPECT_LE(s.beforeSend, s.rx);
  EXPECT_LE(s.rx, s.afterRecv);
  EXPECT_GT(s.rx - KernelRealtimeNs(), int64_t(999e9));
  close(rx);
  close(tx);
}

TEST_F(TimestampingTest, WithoutStampsTheProvisionalOrALaterReadIsUsed) {
  REQUIRE_VETH();
  timestampSettings.hasTimestampNS = false;
  timestampSettings.hasTimestamp = false;
  sockaddr_storage to;
  int rx = Receiver(&to, nettest::kVethAddress);
  int tx = nettest::UdpSocket(nettest::kVethAddress);
  uint8_t msg[8] = {}, buf[64];
  // A provisional time given by the caller stays.
  ASSERT_EQ(SendDatagram(tx, to, msg, sizeof msg), 0);
  RecvInfo info;
  info.rxTimeNs = 12345;
  ASSERT_EQ(RecvMsgTS(rx, buf, sizeof buf, 0, &info), 8);
  EXPECT_EQ(info.rxTimeNs, 12345);
  EXPECT_FALSE(info.rxKernel);
  // None given: the clock is read after the datagram arrived, not before the wait.
  int64_t before = NowNs();
  ASSERT_EQ(SendDatagram(tx, to, msg, sizeof msg), 0);
  info = RecvInfo{};
  ASSERT_EQ(RecvMsgTS(rx, buf, sizeof buf, 0, &info), 8);
  EXPECT_GE(info.rxTimeNs, before);
  EXPECT_LE(info.rxTimeNs, NowNs());
  close(rx);
  close(tx);
}

// The figure for the report: how far the kernel's receive stamp sits after the sender's read of
// the clock, against a user-space read right after recvmsg returns.
TEST_F(TimestampingTest, MeasureStampJitter) {
  REQUIRE_VETH();
  sockaddr_storage to;
  int rx = Receiver(&to, nettest::kVethAddress);
  ASSERT_EQ(EnableHardwareTS(rx, ""), kTsSoftware);
  int tx = nettest::UdpSocket(nettest::kVethAddress);
  ASSERT_TRUE(WarmUp(tx, rx, to));
  std::vector<int64_t> kernel, user;
  for (int i = 0; i < 2000; ++i) {
    Stamp s = SendAndStamp(tx, rx, to);
    ASSERT_TRUE(s.info.rxKernel);
    kernel.push_back(s.rx - s.beforeSend);
    user.push_back(s.afterRecv - s.beforeSend);
  }
  auto report = [](const char* what, std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    double mean = 0;
    for (auto x : v) mean += double(x);
    mean /= double(v.size());
    double var = 0;
    for (auto x : v) var += (double(x) - mean) * (double(x) - mean);
    double sd = std::sqrt(var / double(v.size()));
    printf("%s: min %lld ns, median %lld ns, p99 %lld ns, max %lld ns, stddev %.0f ns\n", what,
           (long long)v.front(), (long long)v[v.size() / 2], (long long)v[v.size() * 99 / 100],
           (long long)v.back(), sd);
    return v[v.size() / 2];
  };
  int64_t kMedian = report("send->kernel rx stamp", kernel);
  int64_t uMedian = report("send->user read after recv", user);
  EXPECT_LE(kMedian, uMedian);
  close(rx);
  close(tx);
}

}  // namespace
