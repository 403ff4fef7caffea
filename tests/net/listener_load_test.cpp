// The UDP listeners under load and on machines without multicast: a burst that piles up while a
// handler is busy is served completely, each datagram with its own receive stamp, in a few
// wake-ups; the in-place fast path answers a batch of several senders; and a failed multicast
// join leaves the unicast service running.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "net/counters.h"
#include "net/listener_fixture.h"

namespace {

using nettest::Contains;

// A handler that records every datagram and holds the first one until released, so that what
// is sent meanwhile queues up in the socket.
class GatedRecorder {
 public:
  void Install(ProtocolKind proto) {
    SetDatagramHandler(proto, [this](const Datagram& d, std::vector<DatagramReply>&) {
      std::unique_lock<std::mutex> lk(mu_);
      nettest::Seen s;
      s.bytes.assign(d.data, d.data + d.len);
      s.rxTimeNs = d.rxTimeNs;
      s.handledNs = NowNs();
      seen_.push_back(std::move(s));
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
    });
  }
  bool WaitFor(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return seen_.size() >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<nettest::Seen> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nettest::Seen> seen_;
  bool open_ = false;
};

// A datagram of `length` bytes whose first 4 bytes carry the number, so that no two of a burst
// look alike to the duplicate filter.
std::vector<uint8_t> Numbered(uint32_t number, size_t length) {
  std::vector<uint8_t> b(length, 0x5A);
  for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(number >> (8 * i));
  b[4] = 0x80;  // the test handlers take any command, mode or message type
  return b;
}

uint32_t NumberOf(const std::vector<uint8_t>& b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

struct BurstCase {
  const char* name;
  ProtocolKind proto;
  const char* sender;  // 127.0.0.1 is exempt from the duplicate filter, the veth address is not
  const char* to;
  uint16_t port;
  size_t length;
  uint32_t count;      // datagrams in the burst
  int repeatAt;        // the datagram sent twice in a row (-1: none); the repeat is a duplicate
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class BurstTest : public nettest::ListenerFixture, public ::testing::WithParamInterface<BurstCase> {
 protected:
  void SetUp() override {
    nettest::ListenerFixture::SetUp();
    if (IsSkipped()) return;
    parms.ntpServerEnabled = true;
    ASSERT_EQ(StartThreads(), 0);
    StartListeners();
  }
};

TEST_P(BurstTest, QueuedBurstIsServedWholeWithItsOwnStampsInFewWakeUps) {
  const BurstCase& c = GetParam();
  GatedRecorder rec;
  rec.Install(c.proto);
  // A failed assertion must not leave the thread waiting in the handler (the tear-down stops it).
  struct OpenOnExit {
    GatedRecorder& r;
    ~OpenOnExit() { r.Open(); }
  } guard{rec};
  int fd = nettest::UdpSocket(c.sender);
  ASSERT_GE(fd, 0);
  sockaddr_storage to = nettest::Addr(c.to, c.port);

  // The first datagram occupies the thread; the burst arrives while it waits.
  std::vector<uint8_t> first = Numbered(0xFFFFFFF0u, c.length);
  ASSERT_EQ(SendDatagram(fd, to, first.data(), first.size()), 0);
  ASSERT_TRUE(rec.WaitFor(1, 2000));
  uint32_t wakeUps = serviceCounters.readySocketEvents, dups = serviceCounters.duplicatePackets;
  std::vector<int64_t> before(c.count), after(c.count);
  for (uint32_t i = 0; i < c.count; ++i) {
    std::vector<uint8_t> b = Numbered(i, c.length);
    before[i] = NowNs();
    ASSERT_EQ(SendDatagram(fd, to, b.data(), b.size()), 0) << i;
    after[i] = NowNs();
    if (int(i) == c.repeatAt) {
      ASSERT_EQ(SendDatagram(fd, to, b.data(), b.size()), 0);
    }
  }
  rec.Open();
  ASSERT_TRUE(rec.WaitFor(c.count + 1, 10000)) << "served " << rec.All().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing more may come
  std::vector<nettest::Seen> seen = rec.All();
  ASSERT_EQ(seen.size(), c.count + 1);
  EXPECT_EQ(serviceCounters.duplicatePackets - dups, c.repeatAt >= 0 ? 1u : 0u);

  // In order, none lost, each stamped by the kernel while its own send was under way (not with
  // the time of the wake-up that read it).
  for (uint32_t i = 0; i < c.count; ++i) {
    const nettest::Seen& s = seen[i + 1];
    ASSERT_EQ(NumberOf(s.bytes), i);
    EXPECT_EQ(s.bytes.size(), c.length);
    EXPECT_LE(before[i], s.rxTimeNs) << i;
    EXPECT_LE(s.rxTimeNs, after[i]) << i;
    EXPECT_LE(s.rxTimeNs, s.handledNs) << i;
  }
  // Up to 64 datagrams per wake-up (one recvmmsg): one ppoll per datagram would make this count.
  uint32_t used = serviceCounters.readySocketEvents - wakeUps;
  EXPECT_LE(used, (c.count + 63) / 64 + 2) << "wake-ups for " << c.count << " datagrams";
  close(fd);
}

// 500 requests are more than a 128 KiB receive queue holds (about 315 small datagrams: the
// kernel charges some 830 bytes for each) and fit the 512 KiB queue (about 630).
INSTANTIATE_TEST_SUITE_P(
    Listeners, BurstTest,
    ::testing::Values(
        BurstCase{"NtpFromOtherMachine", kProtoNTP, nettest::kVethAddress, nettest::kVethAddress,
                  123, 48, 500, 377},
        BurstCase{"Qv2FromLocalhost", kProtoQV2UDP, "127.0.0.1", "127.0.0.1", 9909, 16, 500, -1},
        BurstCase{"PtpEvent", kProtoPTPEvent, nettest::kVethAddress, nettest::kVethAddress, 319, 44,
                  300, 150}),
    [](const ::testing::TestParamInfo<BurstCase>& i) { return std::string(i.param.name); });

// ---- no multicast ----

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

std::string LineWith(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (Contains(line, text)) return line;
  return "";
}

class NoMulticastTest : public nettest::ListenerFixture {};

TEST_F(NoMulticastTest, FailedJoinsAreWarningsAndUnicastIsStillServed) {
  parms.ntpServerEnabled = true;
  parms.enableIPv6 = true;
  ASSERT_EQ(StartThreads(), 0);
  nettest::Recorder ntp, qv2, ptp;
  ntp.Install(kProtoNTP, {0x24, 1, 2, 3});
  qv2.Install(kProtoQV2UDP, {'A', 'C', 'K', 0});
  ptp.Install(kProtoPTPEvent);
  size_t mark = nettest::LogMark();
  std::string log;
  std::vector<ListenerInfo> open;

  // A namespace with nothing but lo, entered by one thread: its sockets live there, while the
  // protocol threads (which only poll descriptors) stay where they are.
  std::thread machine([&] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_TRUE(LoopbackUp());
    ASSERT_EQ(DiscoverAdapters(), 0);
    StartListeners();
    log = nettest::LogSince(mark);
    open = ListListeners();

    struct Case {
      const char* to;
      uint16_t port;
      nettest::Recorder* rec;
      size_t replyLength;  // 0: the handler does not answer
    } cases[] = {
        {"127.0.0.1", 123, &ntp, 4},
        {"::1", 123, &ntp, 4},
        {"127.0.0.1", 9909, &qv2, 4},
        {"::1", 9909, &qv2, 4},
        {"127.0.0.1", 319, &ptp, 0},
    };
    for (const auto& c : cases) {
      c.rec->Clear();
      int fd = nettest::UdpSocket(strchr(c.to, ':') ? "::1" : "127.0.0.1");
      ASSERT_GE(fd, 0) << c.to;
      std::vector<uint8_t> msg(48, 0x23);
      ASSERT_EQ(SendDatagram(fd, nettest::Addr(c.to, c.port), msg.data(), msg.size()), 0);
      EXPECT_TRUE(c.rec->WaitFor(1)) << c.to << ":" << c.port;
      if (c.replyLength) {
        uint8_t buf[64];
        EXPECT_EQ(nettest::RecvWithin(fd, buf, sizeof buf, 2000), ssize_t(c.replyLength))
            << c.to << ":" << c.port;
      }
      close(fd);
    }
  });
  machine.join();
  DiscoverAdapters();  // back to this namespace's adapters for whatever runs next

  EXPECT_FALSE(Contains(log, "Could not create")) << log;
  using Key = std::tuple<int, int>;
  std::set<Key> kinds;
  for (const ListenerInfo& l : open) {
    kinds.insert({int(l.kind), l.family});
    EXPECT_FALSE(l.joined) << int(l.kind) << "/" << l.family;
  }
  EXPECT_EQ(kinds, (std::set<Key>{{kProtoQV2UDP, AF_INET}, {kProtoQV2TCP, AF_INET},
                                  {kProtoNTP, AF_INET}, {kProtoPTPEvent, AF_INET},
                                  {kProtoPTPGeneral, AF_INET}, {kProtoQV2UDP, AF_INET6},
                                  {kProtoQV2TCP, AF_INET6}, {kProtoNTP, AF_INET6},
                                  {kProtoPTPEvent, AF_INET6}, {kProtoPTPGeneral, AF_INET6}}));
  for (const char* text :
       {"QV2-UDP IPv4 UDP listener serves unicast only; Join mcast group1 failed (239.192.99.9)",
        "NTP IPv4 UDP listener serves unicast only; Join mcast group1 failed (224.0.1.1)",
        "NTP IPv6 UDP listener serves unicast only; Join mcast group1 failed (FF05::101)",
        "PTP IPv4 UDP listener serves unicast only; Join mcast group1 failed (224.0.1.129)",
        "PTP IPv4 UDP listener serves unicast only; Join mcast group2 failed (224.0.0.107)",
        "PTP IPv6 UDP listener serves unicast only; Join mcast group2 failed (FF02::6B)"}) {
    std::string line = LineWith(log, text);
    EXPECT_TRUE(Contains(line, "WARNING:")) << text << "\n" << log;
  }
  EXPECT_TRUE(Contains(log, "Started NTP IPv4 service on [ALL]:123/udp")) << log;
}

}  // namespace

namespace {

// ---- the in-place fast path ----

// Byte 4 of a test datagram says how the in-place handler takes it.
constexpr uint8_t kAnswerInPlace = 0x80, kNoAnswer = 0x81, kNeedsGeneral = 0x82;
std::atomic<int> gBatchesBegun{0};
std::atomic<int> gAnsweredInPlace{0};

void CountBatch() { ++gBatchesBegun; }

// Answers with "I" and the datagram's number, right into the thread's reply buffer.
size_t AnswerNumbered(const Datagram& d, uint8_t* reply, size_t capacity) {
  if (d.len < 5 || capacity < 5) return 0;
  if (d.data[4] == kNoAnswer) return 0;
  if (d.data[4] == kNeedsGeneral) return kInPlaceUseHandler;
  reply[0] = 'I';
  memcpy(reply + 1, d.data, 4);
  ++gAnsweredInPlace;
  return 5;
}

const InPlaceHandler kTestInPlace{CountBatch, AnswerNumbered};

class InPlaceTest : public nettest::ListenerFixture {
 protected:
  void SetUp() override {
    nettest::ListenerFixture::SetUp();
    if (IsSkipped()) return;
    parms.ntpServerEnabled = true;
    ASSERT_EQ(StartThreads(), 0);
    StartListeners();
  }
  void TearDown() override {
    SetInPlaceHandler(kProtoNTP, nullptr);
    nettest::ListenerFixture::TearDown();
  }
};

// A batch holds requests of several senders, some answered in place, one that needs the general
// handler and some that get no answer: every sender gets exactly its own answers, the handler's
// state is taken once per batch, not once per datagram.
TEST_F(InPlaceTest, BatchedRepliesReachTheirOwnSenders) {
  // The general handler holds the first datagram until the others queued up; it answers "G".
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, held = false;
  SetDatagramHandler(kProtoNTP, [&](const Datagram& d, std::vector<DatagramReply>& out) {
    std::unique_lock<std::mutex> lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    DatagramReply r;
    r.bytes = {'G', d.data[0], d.data[1], d.data[2], d.data[3]};
    out.push_back(std::move(r));
  });
  gBatchesBegun = 0;
  gAnsweredInPlace = 0;
  SetInPlaceHandler(kProtoNTP, &kTestInPlace);
  sockaddr_storage to = nettest::Addr(nettest::kVethAddress, 123);
  constexpr int kSenders = 3, kEach = 40;
  int fds[kSenders];
  for (int& fd : fds) ASSERT_GE(fd = nettest::UdpSocket(nettest::kVethAddress), 0);

  std::vector<uint8_t> first = Numbered(0xFFFFFF00u, 48);
  first[4] = kNeedsGeneral;
  ASSERT_EQ(SendDatagram(fds[0], to, first.data(), first.size()), 0);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(2), [&] { return held; }));
  }
  // Interleaved: sender s sends numbers s*1000 + i; every 10th gets no answer, number 25 of the
  // second sender needs the general handler.
  for (int i = 0; i < kEach; ++i)
    for (int s = 0; s < kSenders; ++s) {
      std::vector<uint8_t> b = Numbered(uint32_t(s * 1000 + i), 48);
      if (i % 10 == 9) b[4] = kNoAnswer;
      if (s == 1 && i == 25) b[4] = kNeedsGeneral;
      ASSERT_EQ(SendDatagram(fds[s], to, b.data(), b.size()), 0);
    }
  int batchesBefore = gBatchesBegun;
  {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
  }
  cv.notify_all();

  for (int s = 0; s < kSenders; ++s) {
    std::vector<std::string> got;
    uint8_t buf[64];
    ssize_t n;
    while ((n = nettest::RecvWithin(fds[s], buf, sizeof buf, 300)) > 0) {
      ASSERT_EQ(n, 5) << "sender " << s;
      got.push_back(std::string(1, char(buf[0])) +
                    std::to_string(NumberOf(std::vector<uint8_t>(buf + 1, buf + 5))));
    }
    std::vector<std::string> expected;
    if (s == 0) expected.push_back("G" + std::to_string(0xFFFFFF00u));
    for (int i = 0; i < kEach; ++i) {
      if (i % 10 == 9) continue;
      expected.push_back((s == 1 && i == 25 ? "G" : "I") + std::to_string(s * 1000 + i));
    }
    EXPECT_EQ(got, expected) << "sender " << s;
    close(fds[s]);
  }
  EXPECT_EQ(gAnsweredInPlace, kSenders * (kEach - 4) - 1);
  // 120 queued datagrams: two batches of up to 64 (a few more if the thread woke in between).
  int batches = gBatchesBegun - batchesBefore;
  EXPECT_GE(batches, 2);
  EXPECT_LE(batches, 5);
}

}  // namespace
