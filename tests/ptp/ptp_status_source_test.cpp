// The engine's status answers: the PTP summary block and the observed-node table taken from a
// running engine, carried through the QV2 Stats path, and the statistics reset.
#include "ptp/ptp_status_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "logging/drift_history.h"
#include "ptp/ptp_fixture.h"
#include "security/key_ring.h"
#include "servers/qv2_protocol.h"
#include "servers/qv2_server.h"

namespace ptptest {
namespace {

// Assembles the four bytes low byte first, so the result does not depend on host byte order or
// alignment; e.g. 02 00 00 00 gives 2. The top byte is widened to uint32_t before its 24-bit shift
// so it never shifts into an int sign bit.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Connects a QV2State to the engine's status source, so each test can compare a direct copy with
// the same data decoded from a Stats datagram reply.
class PtpStatusSourceTest : public PtpTest {
 protected:
  // The same source object is installed as st.ptp in SetUp, so direct calls and the Stats path
  // read one engine.
  PtpStatusSource& source = TheEngineStatusSource();
  KeyRing ring;
  QV2State st;

  // The base fixture's SetUp runs first. Clearing the fault log keeps lost-master records from
  // earlier tests out of this one.
  void SetUp() override {
    PtpTest::SetUp();
    PtpFaultLogClear();
    st.nowNs = NowNs();
    st.keyRing = &ring;
    st.ptp = &source;
    // Every sender is allowed and the loopback sender counts as root, so Stats requests are not
    // refused before they reach the status source.
    st.isAllowed = [](const sockaddr_storage&) { return true; };
    st.loopbackSenderIsRoot = [] { return true; };
  }

  // A QV2 Stats request (command 128) with the words at 8, 12 and 16; the reply bytes.
  std::vector<uint8_t> Stats(uint32_t selector, uint32_t argument, size_t length = 20) {
    // The buffer is zero-filled, so bytes the helper never writes stay zero. A 16-byte request has
    // no argument word at all.
    std::vector<uint8_t> r(length, 0);
    auto put = [&r](size_t off, uint32_t v) {
      // Each word is written little-endian, the same order Le32 reads back.
      for (int i = 0; i < 4; ++i) r[off + size_t(i)] = uint8_t(v >> (8 * i));
    };
    put(0, 0x01020304);
    r[4] = kQV2Stats;
    put(8, 0x5EED);
    put(12, selector);
    // With length 16 the argument word is left out; the summary request in the first test is sent
    // that way.
    if (length >= 20) put(16, argument);
    QV2Outcome out;
    QV2_OnDatagram(r.data(), r.size(), NowNs(), Addr("127.0.0.1", 40000), "127.0.0.1", st, &out);
    return out.reply;
  }
};

TEST_F(PtpStatusSourceTest, SlaveSnapshotThroughTheStatsPath) {
  MakeSlave();
  // Set after MakeSlave, so both the direct copy and the decoded reply must report this exact
  // delay.
  Ptp().meanPathDelay = 2900;
  PtpStatusSnapshot direct;
  ASSERT_EQ(source.CopyStatusBlock(&direct), rc::kOk);

  // The reply must be exactly one encoded status block, with no extra header or padding.
  std::vector<uint8_t> reply = Stats(kStatsPtpSummary, 0, 16);
  ASSERT_EQ(reply.size(), kPtpStatusBlockSize);
  PtpStatusSnapshot s;
  ASSERT_EQ(DecodePtpStatusBlock(reply.data(), reply.size(), &s), rc::kOk);
  // One set of expectations runs over both snapshots, so a field the encoder drops or alters fails
  // under the "after the QV2 round trip" trace.
  for (const PtpStatusSnapshot* p : {&direct, &s}) {
    SCOPED_TRACE(p == &s ? "after the QV2 round trip" : "direct copy");
    EXPECT_EQ(p->running, 1);
    EXPECT_EQ(p->enabled, parms.ptpEnabled ? 1 : 0);
    EXPECT_EQ(p->portState, kPortSlave);
    EXPECT_EQ(p->profile, kProfileE2E);
    EXPECT_EQ(p->transportProfile, kProfileE2E);
    EXPECT_EQ(p->transport, 2);  // multicast (3) travels as 2
    EXPECT_EQ(p->unicast, 0);
    EXPECT_EQ(p->dynamicDomain, 2);
    const uint8_t own[8] = {0x01, 0xFF, 0xFE, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(std::memcmp(p->clockIdentity, own, 8), 0);
    EXPECT_EQ(p->portNumber, 1);
    EXPECT_EQ(std::memcmp(p->parentIdentity, master.clockIdentity, 8), 0);
    EXPECT_EQ(p->parentPort, master.portNumber);
    // The wire address starts with the family in the low 16 bits of its first little-endian word;
    // the IPv4 bytes follow at offset 4.
    EXPECT_EQ(Le32(p->parentAddress) & 0xFFFF, unsigned(AF_INET));
    EXPECT_EQ(std::memcmp(p->parentAddress + 4, "\x0a\xe7\x00\x01", 4), 0);  // 10.231.0.1
    EXPECT_EQ(p->parentAuthenticated, 0);
    EXPECT_EQ(p->meanPathDelayNs, 2900);
    EXPECT_EQ(p->announceReceiptTimeout, 3);
    EXPECT_EQ(p->engineMode, 2);
    EXPECT_EQ(p->servoValid, 1);
    EXPECT_EQ(p->counts[2].packetsIn, 3u);  // Announce
    EXPECT_EQ(p->counts[0].packetsIn, 1u);  // Sync
    EXPECT_EQ(p->counts[1].packetsIn, 1u);  // Follow_Up
    EXPECT_EQ(p->counts[0].bytesIn, 44u);
    EXPECT_EQ(p->counts[2].bytesIn, 3u * 64u);
    // The total is the per-type packet counts added up: 3 Announce + 1 Sync + 1 Follow_Up = 5.
    EXPECT_EQ(p->totalPacketsIn, 5u);
    EXPECT_EQ(p->accepted, 5u);
    EXPECT_NE(p->counts[2].lastInNs, 0u);
    EXPECT_EQ(p->lostMasterTime, 0u);
  }

  // Loss of the parent: the reason and its time travel in the block.
  PtpReceiptTimeout(2);
  reply = Stats(kStatsPtpSummary, 0, 16);
  ASSERT_EQ(DecodePtpStatusBlock(reply.data(), reply.size(), &s), rc::kOk);
  EXPECT_NE(s.portState, kPortSlave);
  EXPECT_EQ(s.lostMasterReason, 2);
  // The loss time is stored in whole seconds; e.g. NowNs() = 1,500,000,000,000 gives 1500.
  EXPECT_EQ(s.lostMasterTime, uint64_t(NowNs() / 1000000000));
  EXPECT_EQ(source.PtpValue(), 2u);
}

TEST_F(PtpStatusSourceTest, IPv6AddressesTravelAsFamily23) {
  // Zero-initialised storage, so the bytes after the IPv6 fields are zero.
  sockaddr_storage a{};
  auto& s6 = reinterpret_cast<sockaddr_in6&>(a);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(320);
  inet_pton(AF_INET6, "fe80::1:2", &s6.sin6_addr);
  uint8_t out[28];
  // PtpWireAddress fills a 28-byte wire address. The family goes little-endian into bytes 0–1, and
  // the 16 IPv6 address bytes go at offset 8.
  PtpWireAddress(a, out);
  EXPECT_EQ(out[0] | out[1] << 8, 23);
  EXPECT_EQ(std::memcmp(out + 8, &s6.sin6_addr, 16), 0);
  // Empty storage gives family 0.
  PtpWireAddress(sockaddr_storage{}, out);
  EXPECT_EQ(out[0] | out[1] << 8, 0);
}

TEST_F(PtpStatusSourceTest, ObservedNodeVersionsAndContents) {
  MakeSlave(NowNs() - 4500000000LL);  // the last Announce half a second ago: not expired
  // A second, worse master announces once: a potential master.
  PtpPortIdentity other = Identity(0x77, 2);
  sockaddr_storage otherAddr = Addr("10.231.0.3");
  PtpHeader h = Header(kMsgAnnounce, other, 9, 1);
  h.flags1 = 0x0C;  // utcOffsetValid, ptpTimescale
  // The expectations on node 1 below show how these arguments land: priority1 200, clockClass 248,
  // and a grandmaster identity starting 0x77.
  PtpAnnounceBody body = AnnounceBody(200, 248, 0x77);
  body.currentUtcOffset = 37;
  Deliver(Announce(h, body), NowNs(), false, &otherAddr);

  // Version 0 gets the old table format, and each supported version is echoed back. A version of
  // 1, or one above the current version, gets no table.
  struct Case { uint32_t asked; uint32_t answered; } cases[] = {
      {0, kPtpObservedVersionOld}, {kPtpObservedVersionOld, kPtpObservedVersionOld},
      {kPtpObservedVersion, kPtpObservedVersion}, {1, 0}, {kPtpObservedVersion + 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::vector<uint8_t> reply = Stats(kStatsForeignMasters, c.asked);
    if (c.answered == 0) {
      // An unsupported version gets a 4-byte reply holding only the code 1305.
      ASSERT_EQ(reply.size(), 4u);
      EXPECT_EQ(Le32(reply.data()), 1305u);
      continue;
    }
    ASSERT_EQ(reply.size(), kPtpObservedTableSize);
    static PtpObservedTable t;
    ASSERT_EQ(DecodePtpObservedTable(reply.data(), reply.size(), &t), rc::kOk);
    EXPECT_EQ(t.version, c.answered);
    // The current master is listed first and the second announcer second.
    ASSERT_EQ(t.count, 2u);
    const PtpObservedNode& m = t.nodes[0];
    EXPECT_EQ(std::memcmp(m.identity, master.clockIdentity, 8), 0);
    EXPECT_EQ(m.port, master.portNumber);
    EXPECT_EQ(m.status, 1);  // current master
    EXPECT_EQ(m.current, 1);
    EXPECT_EQ(m.versionMajor, 2);
    EXPECT_EQ(m.clockClass, 248);
    EXPECT_EQ(m.clockAccuracy, 0xFE);
    EXPECT_EQ(m.timeSource, 0xA0);
    EXPECT_EQ(m.priority1, 128);
    EXPECT_EQ(m.totalAnnounces, 3u);
    // MakeSlave delivered three Announces, so this sequence number must come from the last of
    // them.
    EXPECT_EQ(m.lastAnnounceSeq, 3);  // the latest Announce, not the first
    EXPECT_EQ(m.announceInterval, 1);
    EXPECT_EQ(m.syncPackets, 1u);
    EXPECT_EQ(m.twoStep, 1);
    EXPECT_EQ(m.followUps, 1u);
    EXPECT_EQ(m.followUpsMissing, 0u);
    EXPECT_EQ(m.syncInterval, -2);
    EXPECT_NE(m.lastSyncTime, 0u);
    EXPECT_EQ(m.syncTimestampValid, 1);
    EXPECT_EQ(m.address[0], AF_INET);
    const PtpObservedNode& o = t.nodes[1];
    EXPECT_EQ(o.port, 2);
    EXPECT_EQ(o.status, 4);  // potential
    EXPECT_EQ(o.current, 0);
    EXPECT_EQ(o.clockClass, 248);
    EXPECT_EQ(o.priority1, 200);
    EXPECT_EQ(o.ptpTimescale, 1);
    EXPECT_EQ(o.utcOffsetValid, 1);
    EXPECT_EQ(o.utcOffset, 37);
    EXPECT_EQ(o.grandmaster[0], 0x77);
    EXPECT_EQ(o.lastSyncTime, 0u);  // no Sync yet: "Waiting"
  }

  // After the loss the old parent is a former master; once its Announces are older than the
  // receipt timeout (2^1 s x 3) it is expired.
  PtpReceiptTimeout(2);
  static PtpObservedTable t;
  // The table is copied straight from the source here, with no Stats datagram involved.
  ASSERT_EQ(source.CopyObservedNodes(kPtpObservedVersion, &t), rc::kOk);
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(t.nodes[0].status, 2);
  EXPECT_EQ(t.nodes[0].current, 0);
  // Seven seconds is past the 6 s receipt timeout (2^1 s × 3), so node 0 moves from former (2) to
  // expired (27). Node 1 announced just now, so it stays potential (4).
  Ptp().observed[0].lastAnnounce = NowNs() - 7000000000LL;
  ASSERT_EQ(source.CopyObservedNodes(kPtpObservedVersion, &t), rc::kOk);
  EXPECT_EQ(t.nodes[0].status, 27);
  EXPECT_EQ(t.nodes[1].status, 4);
}

TEST_F(PtpStatusSourceTest, ResetStatisticsClearsCountersAndThePtpDriftHistory) {
  MakeSlave();
  // mkstemp replaces the XXXXXX with a unique suffix and opens the file.
  char path[] = "/tmp/qvdriftptp-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Forty bytes are written so that truncation to zero is visible in st_size.
  ASSERT_EQ(write(fd, std::string(40, 'x').data(), 40), 40);
  {
    // The fd and path are installed under the history's own mutex, the lock that the history's
    // other users take.
    std::lock_guard<std::mutex> lk(driftPtp.mutex);
    driftPtp.fd = fd;
    driftPtp.path = path;
  }
  EXPECT_EQ(source.ResetStatistics(), rc::kOk);
  struct stat sb{};
  ASSERT_EQ(stat(path, &sb), 0);
  // A size of 0 shows the reset truncated the PTP drift history file.
  EXPECT_EQ(sb.st_size, 0);
  PtpStatusSnapshot s;
  ASSERT_EQ(source.CopyStatusBlock(&s), rc::kOk);
  EXPECT_EQ(s.totalPacketsIn, 0u);
  EXPECT_EQ(s.accepted, 0u);
  for (const PtpMessageCount& c : s.counts) {
    EXPECT_EQ(c.packetsIn, 0u);
    EXPECT_EQ(c.lastInNs, 0u);
  }
  // The engine keeps its master; only the statistics went.
  EXPECT_EQ(s.portState, kPortSlave);
  // The history is closed before the file is unlinked, so the second reset below runs with no file
  // open.
  DriftClose(driftPtp);
  unlink(path);
  // Without an open history file the reset still succeeds.
  EXPECT_EQ(source.ResetStatistics(), rc::kOk);
}

}  // namespace
}  // namespace ptptest
