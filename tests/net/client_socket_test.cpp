// The outgoing client socket: exchanges over UDP and TCP with send and receive times from
// kernel stamps on the clock object, time-outs, source ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "net/adapters.h"
#include "net/client_socket.h"
#include "net/net_env.h"
#include "net/sockets.h"
#include "net/timestamping.h"

namespace {

// The peer spins this long (200 µs) between reading a request and answering it. A client round
// trip measured from kernel stamps must therefore be at least this long.
constexpr int64_t kPeerHandlingNs = 200000;

// A UDP peer that answers every request and records when it got it (its kernel stamp) and
// when it answered (clock read just before its send).
class EchoPeer {
 public:
  // rx is the peer's receive time, and rxKernel says whether it came from a kernel stamp. tx is
  // the clock read taken just before the answer is sent.
  struct Record {
    int64_t rx, tx;
    bool rxKernel;
  };
  // With answer false the peer reads and drops every request, which the time-out test relies on.
  // The bound port is read back with getsockname, so tests get it from port().
  explicit EchoPeer(const char* address, bool answer = true) : answer_(answer) {
    fd_ = nettest::UdpSocket(address);
    socklen_t len = sizeof addr_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    EnableHardwareTS(fd_, "");
    thread_ = std::thread([this] { Run(); });
  }
  // Joins the thread before closing the descriptor it polls.
  ~EchoPeer() {
    Stop();
    close(fd_);
  }
  // Can be called twice: on the second call the thread is no longer joinable, so nothing happens.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return AddressPort(addr_); }
  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
  }

 private:
  // The 20 ms poll bounds how long Stop waits for the loop to notice stop_.
  void Run() {
    uint8_t buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      RecvInfo info;
      ssize_t n = RecvMsgTS(fd_, buf, sizeof buf, 0, &info);
      if (n < 0 || !answer_) continue;
      Record r{info.rxTimeNs, 0, info.rxKernel};
      int64_t until = NowNs() + kPeerHandlingNs;
      // Spins until kPeerHandlingNs have passed since the request was read.
      while (NowNs() < until) {
      }
      // tx is read before SendDatagram, so it is earlier than any receive time the client can
      // stamp.
      r.tx = NowNs();
      SendDatagram(fd_, info.from, buf, size_t(n));
      // The record is stored only after the answer has gone out. Records copies the vector under
      // the same mutex.
      std::lock_guard<std::mutex> lk(mu_);
      records_.push_back(r);
    }
  }
  int fd_ = -1;
  sockaddr_storage addr_{};
  bool answer_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Record> records_;
  std::thread thread_;
};

struct ClientSocketTest : ::testing::Test {
  // Each test starts with default network parms, the global adapterList filled and timestamping
  // detected. TearDown resets the parms again, undoing changes such as sourcePortUDP.
  void SetUp() override {
    if (!nettest::VethReady()) GTEST_SKIP() << nettest::SkipReason();
    nettest::DefaultNetworkParms();
    ASSERT_EQ(EnumerateAdapters(adapterList), 0);
    ASSERT_EQ(GetTimestamping(""), 0);
  }
  void TearDown() override { nettest::DefaultNetworkParms(); }
};

// Takes v by value and sorts the copy. The median is element size/2 and p99 is element
// size*99/100; for example, 260 values give indexes 130 and 257. The deviation divides by the
// count, the population form.
void Report(const char* what, std::vector<int64_t> v) {
  std::sort(v.begin(), v.end());
  double mean = 0, var = 0;
  for (auto x : v) mean += double(x);
  mean /= double(v.size());
  for (auto x : v) var += (double(x) - mean) * (double(x) - mean);
  printf("%s: min %lld ns, median %lld ns, p99 %lld ns, max %lld ns, stddev %.0f ns\n", what,
         (long long)v.front(), (long long)v[v.size() / 2], (long long)v[v.size() * 99 / 100],
         (long long)v.back(), std::sqrt(var / double(v.size())));
}

TEST_F(ClientSocketTest, UdpExchangeTimesBracketThePeersHandling) {
  EchoPeer peer(nettest::kVethAddress);
  ClientSocket s;
  // The arguments are host, port, false for UDP (true in the TCP test), and the time-out in
  // seconds, as the silent-peer test measures.
  ASSERT_EQ(s.Open(nettest::kVethAddress, peer.port(), false, 2), 0);
  EXPECT_EQ(s.timestampingMode, kTsSoftware);
  struct Times {
    int64_t t1, t4;
    bool kernel;
  };
  std::vector<Times> times;
  uint8_t req[48] = {0x23}, reply[64];
  for (int i = 0; i < 300; ++i) {
    // The last byte numbers the request, so each reply can be matched to its own exchange.
    req[47] = uint8_t(i);
    // The final argument is the minimum reply length. The TCP test uses it; UDP passes 0.
    ASSERT_EQ(s.Exchange(req, sizeof req, reply, sizeof reply, 0), 0);
    ASSERT_EQ(s.replyLength, 48u);
    EXPECT_EQ(reply[47], uint8_t(i));
    EXPECT_EQ(AddressText(s.replyFrom), nettest::kVethAddress);
    // An exchange counts as kernel-stamped only when both its send time and its receive time are.
    times.push_back({s.sendTimeNs, s.receiveTimeNs, s.sendTimeFromKernel && s.receiveTimeFromKernel});
  }
  // Stopping the peer first means every answer it sent is in its records, so records and exchanges
  // pair up by index.
  peer.Stop();
  std::vector<EchoPeer::Record> recs = peer.Records();
  ASSERT_EQ(recs.size(), times.size());
  std::vector<int64_t> toPeer, fromPeer;
  int kernelBoth = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    // The kernel turns stamping on a moment after it is first asked: the first exchanges may
    // fall back to clock reads, which still bracket the peer's answer.
    EXPECT_LE(recs[i].tx, times[i].t4) << i;
    EXPECT_LT(times[i].t1, recs[i].tx) << i;
    if (!times[i].kernel || !recs[i].rxKernel) continue;
    ++kernelBoth;
    EXPECT_LE(times[i].t1, recs[i].rx) << i;
    // This needs kernel stamps on both ends; then the round trip includes the peer's 200 µs of
    // spinning.
    EXPECT_GE(times[i].t4 - times[i].t1, kPeerHandlingNs) << i;
    toPeer.push_back(recs[i].rx - times[i].t1);
    fromPeer.push_back(times[i].t4 - recs[i].tx);
  }
  // Requiring 250 of 300 leaves room for the exchanges made before stamping was switched on.
  EXPECT_GT(kernelBoth, 250);
  Report("client send stamp -> peer receive stamp", toPeer);
  Report("peer send read -> client receive stamp", fromPeer);
}

TEST_F(ClientSocketTest, LoopbackDestinationHasNoStampsButStillBrackets) {
  EchoPeer peer("127.0.0.1");
  ClientSocket s;
  ASSERT_EQ(s.Open("127.0.0.1", peer.port(), false, 2), 0);
  // A loopback destination gets timestampingMode 0, so its times are clock reads only.
  EXPECT_EQ(s.timestampingMode, 0);
  uint8_t req[48] = {0x23}, reply[64];
  ASSERT_EQ(s.Exchange(req, sizeof req, reply, sizeof reply, 0), 0);
  peer.Stop();
  ASSERT_EQ(peer.Records().size(), 1u);
  EXPECT_FALSE(s.sendTimeFromKernel);
  EXPECT_LE(peer.Records()[0].tx, s.receiveTimeNs);
}

TEST_F(ClientSocketTest, SilentPeerTimesOut) {
  EchoPeer peer(nettest::kVethAddress, false);
  ClientSocket s;
  ASSERT_EQ(s.Open(nettest::kVethAddress, peer.port(), false, 1), 0);
  uint8_t req[48] = {}, reply[64];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Exchange(req, sizeof req, reply, sizeof reply, 0), ETIMEDOUT);
  auto took = std::chrono::steady_clock::now() - start;
  // With a 1-second time-out, the wait must be at least 900 ms and well under 2.5 s.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // Without a reply buffer only the send happens.
  EXPECT_EQ(s.Exchange(req, sizeof req, nullptr, 0, 0), 0);
  EXPECT_GT(s.sendTimeNs, 0);
}

TEST_F(ClientSocketTest, SourcePortMovesUpWhenTaken) {
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = nettest::Addr("0.0.0.0", 40000);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  parms.sourcePortUDP = 40000;
  ClientSocket s;
  ASSERT_EQ(s.Open(nettest::kVethAddress, 9, false, 1), 0);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len);
  // Port 40000 is held by the blocker, so Open binds the next port, 40001.
  EXPECT_EQ(AddressPort(local), 40001);

  // All five ports taken: the last error comes back.
  s.Close();
  // With 40000 to 40004 all bound, Open tries five ports in turn and returns the last bind error,
  // EADDRINUSE.
  std::vector<int> more;
  for (uint16_t p = 40001; p <= 40004; ++p) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage b = nettest::Addr("0.0.0.0", p);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof(sockaddr_in)), 0);
    more.push_back(fd);
  }
  ClientSocket t;
  EXPECT_EQ(t.Open(nettest::kVethAddress, 9, false, 1), EADDRINUSE);
  // A failed Open leaves the object closed.
  EXPECT_FALSE(t.isOpen());
  for (int fd : more) close(fd);
  close(blocker);
}

TEST_F(ClientSocketTest, ResolverFailures) {
  ClientSocket s;
  // A resolver failure is negative, unlike the positive errno values of the other failures.
  EXPECT_LT(s.Open("", 123, false, 1), 0);  // a resolver error, negative
  EXPECT_FALSE(s.isOpen());
  // The same object can be opened after a failed attempt. An IPv6 literal gives an AF_INET6
  // destination.
  ASSERT_EQ(s.Open(nettest::kVethIPv6, 123, false, 1), 0);
  EXPECT_EQ(s.destination().ss_family, AF_INET6);
  // With nothing to send and no reply buffer, Exchange returns 0.
  EXPECT_EQ(s.Exchange(nullptr, 0, nullptr, 0, 0), 0);
}

// A UDP reply counts only from the address and port the request went to: another socket that
// reaches the client's port first (known in advance when sourcePortUDP is set) is not heard.
TEST(ClientSocketUdp, ReplyFromAnotherSenderIsNotTaken) {
  int server = nettest::UdpSocket("127.0.0.1");  // answers only when told to
  int intruder = nettest::UdpSocket("127.0.0.1");
  ASSERT_GE(server, 0);
  ASSERT_GE(intruder, 0);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is restored right after Open, before any assertion, so a failure does not leave it
  // set for other tests.
  const uint16_t savedPort = parms.sourcePortUDP;
  parms.sourcePortUDP = 40110;
  ClientSocket s;
  ResultCode opened = s.Open("127.0.0.1", AddressPort(a), false, 1);
  parms.sourcePortUDP = savedPort;
  ASSERT_EQ(opened, 0);
  sockaddr_storage local{};
  len = sizeof local;
  ASSERT_EQ(getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  // The port is at least 40110 because Open moves up when a port is taken.
  ASSERT_GE(AddressPort(local), 40110);

  const uint8_t forged[48] = {0x24, 1};
  // The intruder sends before the exchange, so its datagram is already queued at the client's
  // port.
  ASSERT_EQ(SendDatagram(intruder, nettest::Addr("127.0.0.1", AddressPort(local)), forged,
                         sizeof forged), 0);
  uint8_t req[48] = {0x23}, reply[64];
  // The server does not answer this request, so the only datagram available is the intruder's. The
  // exchange must time out rather than take it.
  EXPECT_EQ(s.Exchange(req, sizeof req, reply, sizeof reply, 0), ETIMEDOUT);
  EXPECT_NE(reply[0], 0x24);

  // The server's own answer is taken.
  uint8_t buf[64];
  sockaddr_storage from{};
  len = sizeof from;
  // Drains the first request so that the thread below answers the second one.
  ASSERT_EQ(recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 48);
  // Started before Exchange so that the answer arrives within the 1-second time-out.
  std::thread answer([&] {
    socklen_t l = sizeof from;
    ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
    if (n > 0) SendDatagram(server, from, buf, size_t(n));
  });
  req[1] = 7;
  EXPECT_EQ(s.Exchange(req, sizeof req, reply, sizeof reply, 0), 0);
  answer.join();
  EXPECT_EQ(s.replyLength, 48u);
  EXPECT_EQ(reply[0], 0x23);
  EXPECT_EQ(reply[1], 7);
  close(server);
  close(intruder);
}

// A TCP server that answers the request in two parts.
TEST_F(ClientSocketTest, TcpExchangeWaitsForTheReplyMinimum) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage a = nettest::Addr(nettest::kVethAddress, 0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // Round 0 answers in two parts 50 ms apart, 4 bytes then 8. Round 1 reads the request and closes
  // without answering.
  std::thread server([lfd] {
    for (int round = 0; round < 2; ++round) {
      int c = accept(lfd, nullptr, nullptr);
      char buf[64];
      recv(c, buf, sizeof buf, 0);
      if (round == 0) {
        send(c, "0123", 4, 0);
        usleep(50000);
        send(c, "456789ab", 8, 0);
        usleep(50000);
      }
      close(c);  // second round: closes without a reply
    }
  });
  ClientSocket s;
  ASSERT_EQ(s.Open(nettest::kVethAddress, AddressPort(a), true, 2), 0);
  uint8_t req[8] = {1}, reply[64];
  // With a minimum of 12, the exchange keeps reading past the first 4-byte part.
  ASSERT_EQ(s.Exchange(req, sizeof req, reply, sizeof reply, 12), 0);
  EXPECT_EQ(s.replyLength, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 12), "0123456789ab");
  EXPECT_TRUE(s.sendTimeFromKernel);
  EXPECT_GT(s.receiveTimeNs, s.sendTimeNs);
  ClientSocket t;
  ASSERT_EQ(t.Open(nettest::kVethAddress, AddressPort(a), true, 2), 0);
  // A connection closed with no reply gives ECONNRESET.
  EXPECT_EQ(t.Exchange(req, sizeof req, reply, sizeof reply, 12), ECONNRESET);
  // After the join the listening socket is closed, so the next connection is refused.
  server.join();
  close(lfd);
  ClientSocket u;
  // Open still succeeds here; the refusal shows up as Exchange's result.
  ASSERT_EQ(u.Open(nettest::kVethAddress, AddressPort(a), true, 2), 0);
  EXPECT_EQ(u.Exchange(req, sizeof req, reply, sizeof reply, 12), ECONNREFUSED);
}

}  // namespace
