// The protocol threads: dispatch to the handlers, filters, replies, counters, receive stamps,
// the TCP framing rules, stop and restart, and a bounded flood of random datagrams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/counters.h"
#include "net/listener_fixture.h"

namespace {

using nettest::Contains;
using nettest::Recorder;

// Each test starts with the NTP server enabled, the protocol threads running and the listeners
// started. When the base fixture has skipped, nothing is started.
class ProtocolThreadTest : public nettest::ListenerFixture {
 protected:
  void SetUp() override {
    nettest::ListenerFixture::SetUp();
    if (IsSkipped()) return;
    parms.ntpServerEnabled = true;
    ASSERT_EQ(StartThreads(), 0);
    // Four protocol threads are expected. The restart test names them QV2, TCP, NTP and PTP, and
    // five listeners must exist after StartListeners.
    ASSERT_EQ(RunningProtocolThreads(), 4);
    StartListeners();
    ASSERT_EQ(ListListeners().size(), 5u);
  }

  // A sender on the veth address (not loopback: subject to the duplicate filter) or on
  // 127.0.0.1.
  int Sender(const char* address) {
    // A failed socket only records a test failure and returns -1. Every descriptor is kept in
    // senders_ so TearDown can close it.
    int fd = nettest::UdpSocket(address);
    EXPECT_GE(fd, 0);
    senders_.push_back(fd);
    return fd;
  }
  // The senders are closed before the base fixture tears down the threads and listeners.
  void TearDown() override {
    for (int fd : senders_) close(fd);
    nettest::ListenerFixture::TearDown();
  }
  std::vector<int> senders_;
};

// A failed ASSERT inside this void helper returns from Send only. The calling test goes on and
// fails later, at its WaitFor.
void Send(int fd, const char* to, uint16_t port, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(SendDatagram(fd, nettest::Addr(to, port), bytes.data(), bytes.size()), 0);
}

// The sequence is stored little-endian in bytes 0 to 3 and the command in byte 4; all other bytes
// are zero. For example, sequence 0xABCDEF gives EF CD AB 00. A length under 5 drops the command,
// and a length under 4 cuts the sequence.
std::vector<uint8_t> Qv2Request(uint32_t sequence, uint8_t command, size_t length = 16) {
  std::vector<uint8_t> b(length, 0);
  for (int i = 0; i < 4 && size_t(i) < length; ++i) b[size_t(i)] = uint8_t(sequence >> (8 * i));
  if (length > 4) b[4] = command;
  return b;
}

TEST_F(ProtocolThreadTest, DatagramsReachTheirHandlerWithCastAndProtocol) {
  Recorder ptp, qv2;
  ptp.Install(kProtoPTPEvent);
  ptp.Install(kProtoPTPGeneral);
  qv2.Install(kProtoQV2UDP);
  int fd = Sender(nettest::kVethAddress);
  // Multicast out through the veth, looped back to this host.
  struct ip_mreqn m {};
  m.imr_ifindex = int(if_nametoindex(nettest::kVethName));
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m), 0);
  int one = 1;
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one), 0);

  struct Case {
    const char* to;
    uint16_t port;
    ProtocolKind proto;
    CastKind cast;
  } cases[] = {
      {"224.0.1.129", 320, kProtoPTPGeneral, kCastMulticast},
      {"224.0.0.107", 319, kProtoPTPEvent, kCastMulticast},
      {nettest::kVethAddress, 319, kProtoPTPEvent, kCastUnicast},
      {nettest::kVethAddress, 320, kProtoPTPGeneral, kCastUnicast},
      {"239.192.99.9", 9909, kProtoQV2UDP, kCastMulticast},
      {nettest::kVethAddress, 9909, kProtoQV2UDP, kCastUnicast},
  };
  // Bytes 30 and 31 carry seq big-endian, so each datagram from this non-loopback sender differs
  // and passes the duplicate filter. For QV2, byte 0 is also set to the already incremented seq.
  // For example, the fifth case sends seq 104 in bytes 30 and 31 and 105 in byte 0.
  uint16_t seq = 100;
  for (const auto& c : cases) {
    Recorder& r = c.proto == kProtoQV2UDP ? qv2 : ptp;
    // Clearing the recorder makes front() this case's datagram, not one left from an earlier case.
    r.Clear();
    std::vector<uint8_t> msg(44, 0);
    msg[0] = 0x0B;  // Announce-like
    msg[30] = uint8_t(seq >> 8);
    msg[31] = uint8_t(seq++);
    msg[0] = c.proto == kProtoQV2UDP ? uint8_t(seq) : msg[0];
    Send(fd, c.to, c.port, msg);
    ASSERT_TRUE(r.WaitFor(1)) << c.to << ":" << c.port;
    nettest::Seen s = r.All().front();
    EXPECT_EQ(s.proto, c.proto) << c.to;
    EXPECT_EQ(s.cast, c.cast) << c.to;
    EXPECT_EQ(s.bytes, msg);
    // For multicast, the local address is the group the datagram was sent to, not the interface
    // address.
    EXPECT_EQ(AddressText(s.local), c.to);
    EXPECT_EQ(AddressPort(s.local), c.port);
    // The source is the veth address in every case, since the sender is bound there, even for the
    // looped-back multicast copies.
    EXPECT_EQ(AddressText(s.from), nettest::kVethAddress);
    EXPECT_GT(s.listenerId, 0);
    // The multicast copy comes back through the veth's own interface.
    if (c.cast == kCastMulticast) {
      EXPECT_EQ(s.ifIndex, m.imr_ifindex);
    }
  }
}

TEST_F(ProtocolThreadTest, LoopbackOnlyListenerServesLocalRequests) {
  StopAllListeners();
  parms.adapterName = nettest::kVethName;
  StartListeners();
  // The listeners are restarted with adapterName set to the veth. The QV2 listener flagged
  // localhostOnly must still exist, and the last one found is taken.
  int loopbackId = -1;
  for (const auto& l : ListListeners())
    if (l.kind == kProtoQV2UDP && l.localhostOnly) loopbackId = l.id;
  ASSERT_GT(loopbackId, 0);
  Recorder qv2;
  qv2.Install(kProtoQV2UDP);
  int fd = Sender("127.0.0.1");
  Send(fd, "127.0.0.1", 9909, Qv2Request(5, 4));
  ASSERT_TRUE(qv2.WaitFor(1));
  nettest::Seen s = qv2.All().front();
  EXPECT_EQ(s.listenerId, loopbackId);
  EXPECT_EQ(s.cast, kCastUnicast);
  EXPECT_EQ(AddressPort(s.local), 9909);
}

TEST_F(ProtocolThreadTest, RepliesAreSentBackAndCounted) {
  Recorder qv2;
  // The recorder answers every QV2 datagram with these four bytes. The trailing NUL makes the
  // reply usable as a C string below.
  qv2.Install(kProtoQV2UDP, {'A', 'C', 'K', 0});
  int fd = Sender("127.0.0.1");
  // The byte counters are cut to 32 bits so that the differences taken below wrap consistently.
  uint32_t served = serviceCounters.udpRequestsServed, rxBefore = uint32_t(serviceCounters.udpBytesReceived),
           txBefore = uint32_t(serviceCounters.udpBytesSent);
  Send(fd, "127.0.0.1", 9909, Qv2Request(1, 4, 20));
  uint8_t buf[64];
  sockaddr_storage from;
  ASSERT_EQ(nettest::RecvWithin(fd, buf, sizeof buf, 2000, &from), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "ACK");
  // The reply comes from port 9909, so it was sent from the listening socket and not from a
  // separate one.
  EXPECT_EQ(AddressPort(from), 9909);
  // The thread counts right after its send returns; the reply may be here before that.
  for (int i = 0; i < 100 && serviceCounters.udpRequestsServed == served; ++i) usleep(1000);
  EXPECT_EQ(serviceCounters.udpRequestsServed - served, 1u);
  // The 20 bytes received match the request length given to Qv2Request. The 4 bytes sent match the
  // ACK reply.
  EXPECT_EQ(uint32_t(serviceCounters.udpBytesReceived) - rxBefore, 20u);
  EXPECT_EQ(uint32_t(serviceCounters.udpBytesSent) - txBefore, 4u);
}

TEST_F(ProtocolThreadTest, DuplicateFilterDropsRepeatsFromOtherMachinesOnly) {
  Recorder qv2, ntp;
  qv2.Install(kProtoQV2UDP, {'A', 'C', 'K', 0});
  ntp.Install(kProtoNTP);
  struct Case {
    const char* sender;
    ProtocolKind proto;
    std::vector<uint8_t> msg;
    size_t expectHandled;
  } cases[] = {
      {nettest::kVethAddress, kProtoQV2UDP, Qv2Request(7, 128), 1},
      {"127.0.0.1", kProtoQV2UDP, Qv2Request(8, 128), 2},
      // NTP control (mode 6) by unicast is never a duplicate.
      {nettest::kVethAddress, kProtoNTP, {0x16, 0x02, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 2},
      {nettest::kVethAddress, kProtoNTP, std::vector<uint8_t>(48, 0x23), 1},
  };
  for (const auto& c : cases) {
    Recorder& r = c.proto == kProtoNTP ? ntp : qv2;
    r.Clear();
    int fd = Sender(c.sender);
    uint32_t dups = serviceCounters.duplicatePackets;
    size_t mark = nettest::LogMark();
    uint16_t port = c.proto == kProtoNTP ? 123 : 9909;
    Send(fd, c.sender, port, c.msg);
    ASSERT_TRUE(r.WaitFor(1));
    Send(fd, c.sender, port, c.msg);
    // A marker datagram behind the repeat shows that the repeat has been dealt with.
    std::vector<uint8_t> marker = c.msg;
    // Flipping bytes 1 and 3 makes the marker differ from the repeated message, so the filter does
    // not drop it. For QV2 this changes the sequence. Every case has at least four bytes.
    marker[1] ^= 0x55;
    marker[3] ^= 0x5A;
    Send(fd, c.sender, port, marker);
    // The handler sees the original, the marker and, only if not filtered, the repeat. For
    // example, expectHandled 1 means 2 handled datagrams and a duplicate count of 2 - 1 = 1.
    ASSERT_TRUE(r.WaitFor(c.expectHandled + 1)) << c.sender;
    EXPECT_EQ(r.Count(), c.expectHandled + 1) << c.sender;
    EXPECT_EQ(serviceCounters.duplicatePackets - dups, uint32_t(2 - c.expectHandled));
    // The log line is checked only when the repeat was dropped. "sequence 7" and "len 16" come
    // from Qv2Request(7, 128) with its default length.
    if (c.expectHandled == 1) {
      std::string log = nettest::LogSince(mark);
      if (c.proto == kProtoQV2UDP)
        EXPECT_TRUE(Contains(log, "Duplicate QV2 packet from 10.231.9.1: sequence 7, msg Unknown, len 16"))
            << log;
      else
        EXPECT_TRUE(Contains(log, "Duplicate NTP packet from 10.231.9.1: version 4, mode Unknown, len 48"))
            << log;
    }
    // Drain the replies.
    uint8_t buf[64];
    // The reads drain the ACK replies this case's handler sent to the socket. Each read waits at
    // most 50 ms.
    while (nettest::RecvWithin(fd, buf, sizeof buf, 50) > 0) {
    }
  }
}

// An empty NTP datagram repeated is a duplicate too; its log line has no first byte to read
// and must not take one from an earlier datagram of the same receive area.
TEST_F(ProtocolThreadTest, EmptyDuplicateLogsNoStaleHeader) {
  Recorder ntp;
  ntp.Install(kProtoNTP);
  int fd = Sender(nettest::kVethAddress);
  // The 48-byte datagram fills the receive area with non-zero bytes. The first empty datagram is
  // then handled, because it repeats nothing. Only the second empty one is a duplicate.
  Send(fd, nettest::kVethAddress, 123, std::vector<uint8_t>(48, 0x23));
  ASSERT_TRUE(ntp.WaitFor(1));
  Send(fd, nettest::kVethAddress, 123, {});
  ASSERT_TRUE(ntp.WaitFor(2));
  uint32_t dups = serviceCounters.duplicatePackets;
  size_t mark = nettest::LogMark();
  Send(fd, nettest::kVethAddress, 123, {});
  Send(fd, nettest::kVethAddress, 123, std::vector<uint8_t>(48, 0x1B));  // marker
  // Three handled datagrams means the 48-byte one, the first empty one and the marker, so the
  // dropped repeat has been dealt with before the log is read.
  ASSERT_TRUE(ntp.WaitFor(3));
  EXPECT_EQ(serviceCounters.duplicatePackets - dups, 1u);
  std::string log = nettest::LogSince(mark);
  EXPECT_TRUE(Contains(log, "Duplicate NTP packet from 10.231.9.1: version 0, mode Unknown, len 0"))
      << log;
}

// Each case is followed by a 48-byte marker. A case counts as handled when the recorder then holds
// two entries, and the first entry must keep the full length.
TEST_F(ProtocolThreadTest, LengthRules) {
  Recorder qv2, ntp, ptp;
  qv2.Install(kProtoQV2UDP);
  ntp.Install(kProtoNTP);
  ptp.Install(kProtoPTPEvent);
  int fd = Sender("127.0.0.1");
  struct Case {
    uint16_t port;
    size_t length;
    bool handled;
  } cases[] = {
      {9909, 7, false},   // undersized QV2
      {9909, 8, true},
      {9909, 512, true},
      {9909, 513, false},  // longer than a QV2 request may be: no answer
      {123, 0, true},      // NTP: any length reaches the handler
      {123, 1, true},
      {123, 47, true},
      {123, 1024, true},
      {123, 1025, false},  // longer than the receive buffer: dropped, not cut
      {319, 33, false},    // undersized PTP
      {319, 34, true},
      {319, 1500, false},
  };
  // Across all the cases, exactly two must add to truncatedDatagrams.
  uint32_t truncated = serviceCounters.truncatedDatagrams;
  for (const auto& c : cases) {
    Recorder& r = c.port == 9909 ? qv2 : c.port == 123 ? ntp : ptp;
    r.Clear();
    size_t mark = nettest::LogMark();
    Send(fd, "127.0.0.1", c.port, std::vector<uint8_t>(c.length, 0x42));
    std::vector<uint8_t> marker(48, 0x24);  // long enough for every thread
    Send(fd, "127.0.0.1", c.port, marker);
    // An unhandled case waits only for the marker, so a dropped datagram is confirmed without a
    // fixed sleep.
    ASSERT_TRUE(r.WaitFor(c.handled ? 2 : 1)) << c.port << "/" << c.length;
    std::vector<nettest::Seen> seen = r.All();
    EXPECT_EQ(seen.size(), c.handled ? 2u : 1u) << c.port << "/" << c.length;
    if (c.handled) {
      EXPECT_EQ(seen[0].bytes.size(), c.length);
    }
    if (c.port == 9909 && c.length == 7) {
      EXPECT_TRUE(Contains(nettest::LogSince(mark),
                           "RecvMsgTS returned undersized 7-byte packet on QV2 thread"));
    }
  }
  EXPECT_EQ(serviceCounters.truncatedDatagrams - truncated, 2u);
}

// No recorder is installed for QV2. The datagram must raise unhandledDatagrams, send no reply
// within 300 ms and leave udpRequestsServed unchanged.
TEST_F(ProtocolThreadTest, WithoutAHandlerDatagramsAreCountedAndDropped) {
  int fd = Sender("127.0.0.1");
  uint32_t unhandled = serviceCounters.unhandledDatagrams, served = serviceCounters.udpRequestsServed;
  Send(fd, "127.0.0.1", 9909, Qv2Request(3, 128));
  uint8_t buf[64];
  EXPECT_EQ(nettest::RecvWithin(fd, buf, sizeof buf, 300), -1);  // no reply
  EXPECT_EQ(serviceCounters.unhandledDatagrams - unhandled, 1u);
  EXPECT_EQ(serviceCounters.udpRequestsServed - served, 0u);
}

// Fifty PTP event datagrams are sent one at a time. Each is awaited before the next, so seen[i]
// pairs with before[i]. Bytes 30 and 31 differ per datagram, so the veth sender's datagrams are
// not dropped as duplicates.
TEST_F(ProtocolThreadTest, ReceiveTimeLiesBetweenSendAndHandling) {
  Recorder ptp;
  ptp.Install(kProtoPTPEvent);
  int fd = Sender(nettest::kVethAddress);
  std::vector<int64_t> before;
  for (uint16_t i = 0; i < 50; ++i) {
    std::vector<uint8_t> msg(44, 0);
    msg[30] = uint8_t(i >> 8);
    msg[31] = uint8_t(i);
    before.push_back(NowNs());
    Send(fd, nettest::kVethAddress, 319, msg);
    ASSERT_TRUE(ptp.WaitFor(i + 1u));
  }
  std::vector<nettest::Seen> seen = ptp.All();
  int kernelStamped = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(before[i], seen[i].rxTimeNs) << i;
    EXPECT_LE(seen[i].rxTimeNs, seen[i].handledNs) << i;
    // A kernel stamp is taken at arrival; the thread's provisional time only after ppoll.
    if (seen[i].handledNs - seen[i].rxTimeNs > 0) ++kernelStamped;
  }
  // At least one of the 50 stamps must be strictly earlier than its handling time.
  EXPECT_GT(kernelStamped, 0);
}

// ---- TCP ----

int Connect(const char* from, const char* to) {
  // The source is bound to from, so a connection can come from the veth address and not from
  // loopback. The port is always 9909 over IPv4, and a failed connect returns -1.
  sockaddr_storage local = nettest::Addr(from, 0), remote = nettest::Addr(to, 9909);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(sockaddr_in));
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> TcpHeader(uint8_t command, uint16_t length) {
  // Byte 4 holds the command and bytes 6 and 7 hold the length little-endian. For example, a
  // length of 600 gives 0x58, 0x02.
  std::vector<uint8_t> h = {1, 0, 0, 0, command, 0, uint8_t(length), uint8_t(length >> 8)};
  return h;
}

// Reads until the peer closes; what arrived, and how long the close took.
std::string ReadUntilClosed(int fd, int timeoutMs, int64_t* tookMs) {
  auto start = std::chrono::steady_clock::now();
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) break;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  *tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  return got;
}

TEST_F(ProtocolThreadTest, TcpFramingRules) {
  // Atomics are used because the handler runs on the TCP thread while the test reads the values.
  std::atomic<int> calls{0};
  std::atomic<bool> lastAllowed{false};
  std::atomic<size_t> lastLength{0};
  SetTcpCommandHandler(kTcpCmdAcknowledge, [&](const TcpRequest& r) {
    ++calls;
    lastAllowed = r.allowed;
    lastLength = r.length;
    const char* text = r.allowed ? "ACK" : "NAK";
    SendBytesTCP(r.socket, text, 4, r.peerText);
    return TcpCommandResult{};
  });
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string reply;
    const char* logLine;  // with the error code
    int64_t minMs;
  } cases[] = {
      {"web client", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, "", nullptr, 0},
      {"web client, lower case", {'h', 'e', 'a', 'd', ' ', '/', 'x', 'y'}, "", nullptr, 0},
      {"unknown command", TcpHeader(210, 8), "", "TCP recv from 127.0.0.1 failed: error 56", 0},
      {"too long", TcpHeader(207, 600), "", "TCP recv from 127.0.0.1 failed: error 90", 0},
      {"silent after the header", TcpHeader(0, 20), "", "TCP recv from 127.0.0.1 failed: error 110",
       1900},
      {"acknowledge", TcpHeader(0, 8), std::string("ACK\0", 4), nullptr, 0},
  };
  // Each case opens a new connection from loopback. The server must close it in under 3500 ms. The
  // silent case must also take at least 1900 ms, and the accept counter must rise by exactly one.
  for (const auto& c : cases) {
    uint32_t errors = serviceCounters.tcpReceiveErrors, accepted = serviceCounters.tcpConnectionsAccepted;
    size_t mark = nettest::LogMark();
    int fd = Connect("127.0.0.1", "127.0.0.1");
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), 0), ssize_t(c.bytes.size()));
    int64_t took = 0;
    EXPECT_EQ(ReadUntilClosed(fd, 4000, &took), c.reply) << c.name;
    EXPECT_GE(took, c.minMs) << c.name;
    EXPECT_LT(took, 3500) << c.name;
    close(fd);
    EXPECT_EQ(serviceCounters.tcpConnectionsAccepted - accepted, 1u) << c.name;
    if (c.logLine) {
      EXPECT_TRUE(Contains(nettest::LogSince(mark), c.logLine)) << c.name << "\n" << nettest::LogSince(mark);
      EXPECT_GE(serviceCounters.tcpReceiveErrors - errors, 1u) << c.name;
    } else {
      EXPECT_EQ(serviceCounters.tcpReceiveErrors - errors, 0u) << c.name;
    }
  }
  // Only the acknowledge case reaches the handler, and as a loopback peer it was allowed.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(lastAllowed);

  // A body announced in the header arrives with the request; a peer that is not loopback is
  // allowed only by the authoriser.
  std::vector<uint8_t> req = TcpHeader(0, 24);
  // The header length counts the header itself. TcpHeader(0, 24) is 8 bytes, so resizing appends
  // 16 body bytes, and the handler sees a length of 24.
  req.resize(24, 0x77);
  for (bool authorise : {false, true}) {
    // The authoriser is installed only on the second pass, and it stays set for the rest of the
    // test.
    if (authorise) SetTcpPeerAuthorizer([](const sockaddr_storage&, socklen_t) { return true; });
    int fd = Connect(nettest::kVethAddress, nettest::kVethAddress);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), 24);
    int64_t took;
    EXPECT_EQ(ReadUntilClosed(fd, 3000, &took), std::string(authorise ? "ACK" : "NAK", 4));
    EXPECT_EQ(lastAllowed.load(), authorise);
    EXPECT_EQ(lastLength.load(), 24u);
    close(fd);
  }

  // No handler for an accepted command: the connection is closed and counted.
  uint32_t unhandled = serviceCounters.unhandledTcpCommands;
  int fd = Connect("127.0.0.1", "127.0.0.1");
  std::vector<uint8_t> get = TcpHeader(207, 8);
  ASSERT_EQ(send(fd, get.data(), get.size(), 0), 8);
  int64_t took;
  EXPECT_EQ(ReadUntilClosed(fd, 3000, &took), "");
  EXPECT_EQ(serviceCounters.unhandledTcpCommands - unhandled, 1u);
  close(fd);
}

TEST_F(ProtocolThreadTest, ThreadsStopAndStartAgain) {
  Recorder qv2;
  qv2.Install(kProtoQV2UDP, {'A', 'C', 'K', 0});
  size_t mark = nettest::LogMark();
  // After StopThreads no protocol thread may run, and the log must show that both the QV2 and PTP
  // threads ended.
  StopThreads();
  EXPECT_EQ(RunningProtocolThreads(), 0);
  std::string log = nettest::LogSince(mark);
  EXPECT_TRUE(Contains(log, "QV2 thread shutdown requested")) << log;
  EXPECT_TRUE(Contains(log, "PTP thread stopping")) << log;

  int fd = Sender("127.0.0.1");
  // Sent while the threads are stopped, the request stays queued in the listener's socket. No
  // reply arrives within 200 ms, but one comes within 2 s after the restart.
  Send(fd, "127.0.0.1", 9909, Qv2Request(9, 0));  // waits in the socket meanwhile
  uint8_t buf[16];
  EXPECT_EQ(nettest::RecvWithin(fd, buf, sizeof buf, 200), -1);
  mark = nettest::LogMark();
  ASSERT_EQ(StartThreads(), 0);
  EXPECT_EQ(RunningProtocolThreads(), 4);
  log = nettest::LogSince(mark);
  for (const char* name : {"QV2", "TCP", "NTP", "PTP"})
    EXPECT_TRUE(Contains(log, std::string("Started ") + name + " Handler thread")) << log;
  EXPECT_EQ(nettest::RecvWithin(fd, buf, sizeof buf, 2000), 4);
  // Calling StartThreads again while the threads run still returns 0 and leaves the count at four.
  EXPECT_EQ(StartThreads(), 0);  // already running: nothing more
  EXPECT_EQ(RunningProtocolThreads(), 4);
}

// Random datagrams of every length from 0 to 2000 on every port, and random bytes on TCP, for
// a bounded time; afterwards every thread still runs and answers.
TEST_F(ProtocolThreadTest, RandomFloodKeepsThreadsAlive) {
  // IPv6 is enabled before StartListeners is called again, so the ::1 sender's datagrams also take
  // part in the flood.
  parms.logLevel = 3;  // the drops would otherwise fill the log
  parms.enableIPv6 = true;
  StartListeners();
  Recorder qv2, ntp, ptp;
  qv2.Install(kProtoQV2UDP, {'A', 'C', 'K', 0});
  ntp.Install(kProtoNTP, std::vector<uint8_t>(48, 0x24));
  ptp.Install(kProtoPTPEvent);
  ptp.Install(kProtoPTPGeneral);
  SetTcpCommandHandler(kTcpCmdAcknowledge, [](const TcpRequest& r) {
    SendBytesTCP(r.socket, "ACK", 4, "");
    return TcpCommandResult{};
  });

  // The fixed seed makes the sequence of lengths and bytes repeatable. How many datagrams are sent
  // still depends on timing.
  std::mt19937 rng(12345);
  int v4 = Sender(nettest::kVethAddress), lo = Sender("127.0.0.1"), v6 = Sender("::1");
  const uint16_t ports[] = {9909, 123, 319, 320};
  std::vector<uint8_t> buf(2001);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  size_t sent = 0, tcp = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The length ranges from 0 to 2000, and buf has 2001 bytes, so it always fits.
    size_t len = rng() % 2001;
    for (size_t i = 0; i < len; ++i) buf[i] = uint8_t(rng());
    uint16_t port = ports[rng() % 4];
    int which = int(rng() % 3);
    int fd = which == 0 ? v4 : which == 1 ? lo : v6;
    const char* to = which == 0 ? nettest::kVethAddress : which == 1 ? "127.0.0.1" : "::1";
    sockaddr_storage dst = nettest::Addr(to, port);
    // MSG_DONTWAIT keeps a full send buffer from blocking the loop, and the result of sendto is
    // not checked.
    sendto(fd, buf.data(), len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&dst),
           AddressLength(dst));
    ++sent;
    // Every 200th datagram opens a TCP connection and sends up to 600 of the same random bytes.
    // MSG_NOSIGNAL keeps a connection the server has already closed from raising SIGPIPE.
    if (sent % 200 == 0) {
      int c = Connect("127.0.0.1", "127.0.0.1");
      if (c >= 0) {
        send(c, buf.data(), std::min<size_t>(len, 600), MSG_NOSIGNAL);
        close(c);
        ++tcp;
      }
    }
    if (sent % 64 == 0) std::this_thread::yield();
  }
  printf("flood: %zu datagrams, %zu TCP connections in 1.5 s\n", sent, tcp);
  EXPECT_EQ(RunningProtocolThreads(), 4);

  // Still answering: QV2 over UDP and TCP, NTP, and PTP reaching its handler.
  uint8_t reply[64];
  // Replies left over from the flood are drained until the socket stays quiet for 100 ms.
  while (nettest::RecvWithin(lo, reply, sizeof reply, 100) > 0) {
  }
  Send(lo, "127.0.0.1", 9909, Qv2Request(0xABCDEF, 4));
  ssize_t n;
  // Reads skip replies of other lengths still arriving from the flood. The loop ends at the 4-byte
  // ACK, a timeout or an error.
  do {
    n = nettest::RecvWithin(lo, reply, sizeof reply, 2000);
  } while (n > 0 && n != 4);
  EXPECT_EQ(n, 4);
  Send(lo, "127.0.0.1", 123, std::vector<uint8_t>(48, 0x1B));
  do {
    n = nettest::RecvWithin(lo, reply, sizeof reply, 2000);
  } while (n > 0 && n != 48);
  EXPECT_EQ(n, 48);
  // The sync datagram's 44 bytes are above the 34-byte PTP minimum, so it must be recorded, one
  // more than the count taken before.
  size_t before = ptp.Count();
  std::vector<uint8_t> sync(44, 0x5A);
  Send(lo, "127.0.0.1", 319, sync);
  EXPECT_TRUE(ptp.WaitFor(before + 1));
  int c = Connect("127.0.0.1", "127.0.0.1");
  ASSERT_GE(c, 0);
  std::vector<uint8_t> ack = TcpHeader(0, 8);
  send(c, ack.data(), ack.size(), 0);
  int64_t took;
  EXPECT_EQ(ReadUntilClosed(c, 3000, &took), std::string("ACK", 4));
  close(c);
}

}  // namespace
