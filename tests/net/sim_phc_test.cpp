// The simulated PTP hardware clock: an adapter that reports hardware stamping, accepts
// SIOCSHWTSTAMP, and whose receive stamps come as raw hardware stamps through the PHC.
#include "net/sim_phc.h"

#include <linux/net_tstamp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "common/clock.h"
#include "config/parms.h"
#include "net/adapters.h"
#include "net/net_env.h"
#include "net/sockets.h"
#include "net/timestamping.h"

namespace {

// The text is an adapter name, optionally followed by comma-separated offset= and freq= values,
// and a missing value stays 0. Every rejected text must give a non-empty error. The rejections
// cover an empty text, no adapter, an empty or non-numeric value, an unknown key, a freq of 1e9
// and a 22-character name.
TEST(SimPhc, ParsesTheVariable) {
  struct Case {
    const char* text;
    bool ok;
    const char* adapter;
    double offset, freq;
  } cases[] = {
      {"eth0", true, "eth0", 0, 0},
      {"vS,offset=0.25,freq=-12.5", true, "vS", 0.25, -12.5},
      {"vS,freq=3", true, "vS", 0, 3},
      {"", false, "", 0, 0},
      {"offset=1", false, "", 0, 0},
      {"vS,offset=", false, "", 0, 0},
      {"vS,offset=abc", false, "", 0, 0},
      {"vS,drift=1", false, "", 0, 0},
      {"vS,freq=1e9", false, "", 0, 0},
      {"averyveryverylongname0", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SimPhcParams p;
    std::string error;
    EXPECT_EQ(ParseSimPhc(c.text, &p, &error), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(p.adapter, c.adapter);
    EXPECT_EQ(p.offsetSeconds, c.offset);
    EXPECT_EQ(p.freqPpm, c.freq);
  }
}

TEST(SimPhc, PhcTimeRunsWithItsOwnOffsetAndFrequency) {
  InstallSimPhc({"qvt0", 0.5, 100});
  const int64_t t0 = NowNs();
  // The tolerance is 1 ms either way around the 0.5 s offset.
  EXPECT_NEAR(double(SimPhcFromSystem(t0) - t0), 0.5e9, 1e6);
  // 100 ppm over 1000 s is 100 ms more.
  const int64_t later = t0 + 1000 * 1000000000LL;
  // The total is 0.5 s of offset plus 100e-6 × 1000 s = 0.1 s of drift, so 0.6 s.
  EXPECT_NEAR(double(SimPhcFromSystem(later) - later), 0.6e9, 1e6);
  InstallSimPhc({});
  EXPECT_FALSE(SimPhcActive());
}

struct SimPhcNetTest : ::testing::Test {
  void SetUp() override { nettest::DefaultNetworkParms(); }
  // The sim is removed and the adapters are enumerated again, so the list no longer shows the
  // simulated card. Timestamping is then probed with no adapter and hardware use is cleared, so
  // later tests start from software stamping.
  void TearDown() override {
    InstallSimPhc({});
    nettest::DefaultNetworkParms();
    EnumerateAdapters(adapterList);
    GetTimestamping("");
    timestampSettings.hardwareTimestampsInUse = false;
  }
};

// The named adapter looks like a card with a clock: the probe picks the hardware flags and the
// socket ends up in hardware mode, with no SIOCSHWTSTAMP failure.
TEST_F(SimPhcNetTest, AdapterReportsHardwareAndSwitchesOn) {
  REQUIRE_VETH();
  // The sim is installed before enumeration, so only the named adapter's record shows hardware
  // capability, while its peer does not.
  InstallSimPhc({nettest::kVethName, 0, 0});
  ASSERT_EQ(EnumerateAdapters(adapterList), 0);
  {
    // adapterListMutex is held while the records are read, and the pointers are used only inside
    // this block.
    std::lock_guard<std::mutex> lk(adapterListMutex);
    const AdapterRecord* rec = FindAdapter(adapterList, nettest::kVethName);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(IsHardwareCapable(*rec));
    const AdapterRecord* peer = FindAdapter(adapterList, nettest::kVethPeerName);
    ASSERT_NE(peer, nullptr);
    EXPECT_FALSE(IsHardwareCapable(*peer));
  }
  ASSERT_EQ(GetTimestamping(nettest::kVethName), 0);
  EXPECT_EQ(timestampSettings.hardwareTimestampFlags.load(), kHardwareTimestampFlags);
  // The mark is taken just before EnableHardwareTS, so only its own log output is searched.
  const size_t mark = nettest::LogMark();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(EnableHardwareTS(fd, nettest::kVethName), kTsHardware);
  EXPECT_TRUE(timestampSettings.hardwareTimestampsInUse);
  EXPECT_EQ(nettest::LogSince(mark).find("Could not enable hardware timestamping"), std::string::npos);
  close(fd);
}

// Stamps of datagrams that arrive on the simulated adapter come through the PHC, and only on
// sockets that asked for hardware stamps.
TEST_F(SimPhcNetTest, ReceiveStampsComeThroughThePhc) {
  REQUIRE_VETH();
  ASSERT_EQ(GetTimestamping(""), 0);
  // Each receiver is bound to the veth address on a kernel-chosen port, which getsockname reads
  // back. IP_PKTINFO supplies ifIndex, and the stamping flags are chosen per socket.
  auto receiver = [](int flags, sockaddr_storage* to) {
    int fd = nettest::UdpSocket(nettest::kVethAddress);
    socklen_t len = sizeof *to;
    getsockname(fd, reinterpret_cast<sockaddr*>(to), &len);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
    return fd;
  };
  sockaddr_storage hwTo, swTo;
  int hw = receiver(int(kHardwareTimestampFlags), &hwTo);
  int sw = receiver(int(kSoftwareTimestampFlags), &swTo);
  int tx = nettest::UdpSocket(nettest::kVethAddress);
  uint8_t msg[44] = {0x10}, buf[256];
  auto exchange = [&](int rx, const sockaddr_storage& to, RecvInfo* info) {
    *info = RecvInfo{};
    EXPECT_EQ(SendDatagram(tx, to, msg, sizeof msg), 0);
    EXPECT_EQ(RecvMsgTS(rx, buf, sizeof buf, 0, info), ssize_t(sizeof msg));
  };
  // The interface these datagrams arrive on becomes the simulated card; wait until the kernel
  // stamps them.
  RecvInfo info;
  // This tries up to 200 times, 5 ms apart. No sim is installed yet, so the stamp must be a kernel
  // one and not a hardware one.
  for (int i = 0; i < 200; ++i) {
    exchange(hw, hwTo, &info);
    if (info.rxKernel) break;
    usleep(5000);
  }
  ASSERT_TRUE(info.rxKernel);
  ASSERT_GT(info.ifIndex, 0);
  char name[IF_NAMESIZE] = {};
  ASSERT_NE(if_indextoname(unsigned(info.ifIndex), name), nullptr);
  EXPECT_FALSE(info.rxHardware);

  struct Row {
    double offset;
    bool hardwareSocket;
    bool rxHardware;
    double shiftS;
  } rows[] = {{0, true, true, 0}, {0.25, true, true, 0.25}, {0.25, false, false, 0}};
  // With freq 0 there is no drift. A hardware socket's stamp is shifted by the offset: for 0.25
  // that is 250,000,000 ns added to the [before, after] window. A software socket gets neither the
  // hardware flag nor the shift, even while the sim is installed.
  for (const Row& r : rows) {
    InstallSimPhc({name, r.offset, 0});
    for (int i = 0; i < 5; ++i) {
      const int64_t before = NowNs();
      exchange(r.hardwareSocket ? hw : sw, r.hardwareSocket ? hwTo : swTo, &info);
      const int64_t after = NowNs();
      EXPECT_TRUE(info.rxKernel);
      EXPECT_EQ(info.rxHardware, r.rxHardware) << r.offset;
      const int64_t shift = int64_t(r.shiftS * 1e9);
      EXPECT_LE(before + shift, info.rxTimeNs) << r.offset;
      EXPECT_LE(info.rxTimeNs, after + shift) << r.offset;
    }
  }
  close(hw);
  close(sw);
  close(tx);
}

}  // namespace
