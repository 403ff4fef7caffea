// Header validation, the per-type checks in their order, duplicate-node detection, accounting,
// and the Sync/Follow_Up path allocating nothing and taking no engine-wide lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ptp/counting_allocator.h"
#include "ptp/ptp_fixture.h"
#include "ptp/servo.h"

namespace ptptest {
namespace {

PtpRxMessage Record(const PtpHeader& h, size_t length) {
  static PtpRxMessage rec;
  uint8_t buf[kPtpMaxMessage] = {};
  EncodeHeader(h, buf);
  PtpFillRecord(rec, buf, length, kBase, false, true);
  return rec;
}

TEST(PtpHeaderValidation, RulesInOrder) {
  struct Case {
    const char* what;
    uint8_t type;
    size_t length;
    uint8_t version, minor, majorSdo, minorSdo, domain;
    uint8_t acceptDomain;
    uint16_t acceptSdo;
    uint8_t code;
  };
  const Case cases[] = {
      {"v2.0 Sync", 0, 44, 2, 0, 0, 0, 0, 0, 4095, 0},
      {"43-byte Sync", 0, 43, 2, 0, 0, 0, 0, 0, 4095, 3},
      {"versionPTP 1 wins over length", 0, 10, 1, 0, 0, 0, 0, 0, 4095, 2},
      {"over 1024 bytes", 0, 1025, 2, 0, 0, 0, 0, 0, 4095, 4},
      {"type 5 long enough", 5, 100, 2, 0, 0, 0, 0, 0, 4095, 6},
      {"type 14", 14, 100, 2, 0, 0, 0, 0, 0, 4095, 6},
      {"Announce 63 bytes", 11, 63, 2, 0, 0, 0, 0, 0, 4095, 3},
      {"Signaling 47 bytes", 12, 47, 2, 0, 0, 0, 0, 0, 4095, 3},
      {"wrong domain", 0, 44, 2, 0, 0, 0, 1, 0, 4095, 5},
      {"Management domain 255 any sdo", 13, 54, 2, 1, 2, 0, 255, 0, 4095, 0},
      {"Management domain 255 even vs SdoId", 13, 54, 2, 1, 2, 0, 255, 0, 5, 0},
      {"SdoId mismatch", 0, 44, 2, 1, 0, 7, 0, 0, 5, 38},
      {"v2.0 domain 130 (dynamic)", 0, 44, 2, 0, 0, 0, 130, 255, 4095, 37},
      {"v2.0 domain 130 (fixed 0)", 0, 44, 2, 0, 0, 0, 130, 0, 4095, 5},
      {"v2.1 sdo 0 domain 0", 0, 44, 2, 1, 0, 0, 0, 255, 4095, 0},
      {"v2.1 sdo 0 domain 128", 0, 44, 2, 1, 0, 0, 128, 255, 4095, 40},
      {"v2.1 sdo 0x100 domain 0", 0, 44, 2, 1, 1, 0, 0, 255, 4095, 40},
      {"v2.1 sdo 0x100 domain 128", 0, 44, 2, 1, 1, 0, 128, 255, 4095, 0},
      {"v2.1 sdo 0x100 domain 239", 0, 44, 2, 1, 1, 0, 239, 255, 4095, 0},
      {"v2.1 sdo 0x100 domain 240", 0, 44, 2, 1, 1, 0, 240, 255, 4095, 40},
      {"v2.1 sdo 0x300 domain 200", 0, 44, 2, 1, 3, 0, 200, 255, 4095, 0},
      {"v2.1 sdo 0xFFE domain 200", 0, 44, 2, 1, 15, 0xFE, 200, 255, 4095, 0},
      {"v2.1 sdo 0x200", 0, 44, 2, 1, 2, 0, 128, 255, 4095, 39},
      {"v2.1 sdo 0x001", 0, 44, 2, 1, 0, 1, 0, 255, 4095, 39},
      {"v2.1 sdo 0xFFF", 0, 44, 2, 1, 15, 0xFF, 200, 255, 4095, 39},
  };
  for (const Case& c : cases) {
    PtpHeader h;
    h.messageType = c.type;
    h.versionPTP = c.version;
    h.minorVersionPTP = c.minor;
    h.majorSdoId = c.majorSdo;
    h.minorSdoId = c.minorSdo;
    h.domainNumber = c.domain;
    PtpRxMessage rec = Record(h, c.length);
    EXPECT_EQ(ValidateHeader(rec, c.acceptDomain, c.acceptSdo), c.code) << c.what;
  }
  PtpHeader h;
  PtpRxMessage rec = Record(h, 44);
  rec.structureId = 0x0504;
  EXPECT_EQ(ValidateHeader(rec, 0, 4095), 1);
}

// The first failing check of each message type, in the order the types check them.
TEST_F(PtpTest, PerTypeChecksInOrder) {
  PtpPortIdentity other = Identity(0x77, 1);
  PtpPortIdentity self;
  self.SetClockId(kOwnId);
  self.portNumber = 1;
  struct Case {
    const char* what;
    uint8_t state;
    uint8_t type;
    bool fromParent;
    uint8_t flags0;
    bool forUs;
    uint8_t domain;
    uint8_t code;
  };
  // Faulty comes first everywhere; Master before Tracking; the parent before the alternate flag.
  const Case cases[] = {
      {"Sync faulty", kPortFaulty, kMsgSync, true, 0, true, 0, 21},
      {"Sync master", kPortMaster, kMsgSync, true, 0, true, 0, 12},
      {"Sync listening", kPortListening, kMsgSync, true, 0, true, 0, 13},
      {"Sync not parent", kPortSlave, kMsgSync, false, 1, true, 0, 9},
      {"Sync alternate", kPortSlave, kMsgSync, true, 1, true, 0, 17},
      {"Follow_Up master", kPortMaster, kMsgFollowUp, true, 0, true, 0, 12},
      {"Follow_Up listening", kPortListening, kMsgFollowUp, false, 0, true, 0, 13},
      {"Follow_Up not parent", kPortSlave, kMsgFollowUp, false, 0, true, 0, 9},
      {"Follow_Up after one-step", kPortSlave, kMsgFollowUp, true, 1, true, 0, 18},
      {"Delay_Resp listening", kPortListening, kMsgDelayResp, true, 0, false, 0, 13},
      {"Delay_Resp not parent", kPortCalibrating, kMsgDelayResp, false, 1, false, 0, 9},
      {"Delay_Resp alternate", kPortSlave, kMsgDelayResp, true, 1, false, 0, 17},
      {"Delay_Resp for another node", kPortSlave, kMsgDelayResp, true, 0, false, 0, 14},
      {"Pdelay_Resp for another node", kPortSlave, kMsgPdelayResp, true, 0, false, 0, 14},
      {"Pdelay_Resp_Follow_Up master", kPortMaster, kMsgPdelayRespFollowUp, true, 0, true, 0, 12},
      {"Announce faulty", kPortFaulty, kMsgAnnounce, false, 1, true, 0, 21},
      {"Announce alternate", kPortListening, kMsgAnnounce, false, 1, true, 0, 17},
      {"Announce while disabled", kPortDisabled, kMsgAnnounce, false, 0, true, 0, 10},
      {"Delay_Req", kPortSlave, kMsgDelayReq, false, 0, true, 0, 11},
      {"Pdelay_Req", kPortSlave, kMsgPdelayReq, false, 0, true, 0, 11},
      {"Signaling", kPortSlave, kMsgSignaling, false, 0, true, 0, 14},
      {"Management not for us", kPortSlave, kMsgManagement, false, 0, true, 0, 14},
  };
  Calibrate();
  for (const Case& c : cases) {
    Ptp().portState = c.state;
    Ptp().syncOneStep = true;
    PtpHeader h = Header(c.type, c.fromParent ? master : other, 5);
    h.flags0 = c.flags0;
    h.domainNumber = c.domain;
    std::vector<uint8_t> bytes;
    if (c.type == kMsgDelayResp || c.type == kMsgPdelayResp || c.type == kMsgPdelayRespFollowUp)
      bytes = Response(h, kBase, c.forUs ? self : other);
    else if (c.type == kMsgAnnounce)
      bytes = Announce(h, AnnounceBody());
    else
      bytes = Wire(h);
    EXPECT_EQ(Deliver(bytes, kBase + 3000000000LL, c.type <= 3), c.code) << c.what;
  }
  // A message from our own portIdentity stops at code 7.
  Ptp().portState = kPortSlave;
  EXPECT_EQ(Deliver(Wire(Header(kMsgSync, self, 1)), kBase, true), 7);
}

TEST_F(PtpTest, AcceptableMasterListAndAccounting) {
  parms.multicastMasters = {"10.231.0.0/24"};
  PtpEngineInit();
  Ptp().running = true;
  Ptp().portState = kPortListening;
  sockaddr_storage stranger = Addr("10.231.5.1");
  PtpHeader h = Header(kMsgAnnounce, Identity(0x66, 1), 1, 1);
  EXPECT_EQ(Deliver(Announce(h, AnnounceBody()), kBase, false, &stranger), 8);
  EXPECT_EQ(SendAnnounce(kBase), 0);
  PtpMessageCounters& c = Ptp().counters;
  EXPECT_EQ(c.accepted.load(), 1u);
  EXPECT_EQ(c.rejected.load(), 1u);
  EXPECT_EQ(c.byReason[8].load(), 1u);
  EXPECT_EQ(c.perType[2].rxCount.load(), 1u);
  EXPECT_EQ(c.perType[2].rxBytes.load(), 64u);
  // Two Announces for another domain: the read-out lists each code once with its count.
  PtpHeader other = Header(kMsgAnnounce, Identity(0x67, 1), 1, 1);
  other.domainNumber = 24;
  sockaddr_storage member = Addr("10.231.0.9");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Deliver(Announce(other, AnnounceBody()), kBase, false, &member), 5);
  EXPECT_EQ(PtpRejectSummary(c),
            "code 5 \"Message addressed to wrong domain\" 2, code 8 \"Not on list of acceptable masters\" 1");
  c.Reset();
  EXPECT_EQ(PtpRejectSummary(c), "");
  parms.multicastMasters.clear();
}

TEST_F(PtpTest, DuplicateNodeMakesThePortFaulty) {
  MakeSlave();
  SendDuplicateQuery();
  Ptp().duplicatePending = true;
  ASSERT_EQ(sent.size(), 2u);
  PtpHeader q = sent[0].Header();
  EXPECT_EQ(q.sourcePortIdentity.portNumber, 0xD1F9);
  EXPECT_EQ(q.sourcePortIdentity.clockIdentity[0], 0x4A);
  EXPECT_EQ(q.sourcePortIdentity.clockIdentity[4], 0xFE);
  EXPECT_EQ(sent[1].Header().domainNumber, 255);
  EXPECT_EQ(sent[1].Header().sequenceId, uint16_t(q.sequenceId + 1));

  // The other node answers from our portIdentity, addressed to the query's source.
  PtpPortIdentity self;
  self.SetClockId(kOwnId);
  self.portNumber = 1;
  auto reply = [&](const PtpPortIdentity& target, uint16_t seq) {
    PtpHeader h = Header(kMsgManagement, self, seq);
    h.messageLength = 56;
    std::vector<uint8_t> b(56, 0);
    EncodeHeader(h, b.data());
    PtpManagementBody m;
    m.targetPortIdentity = target;
    m.actionField = 2;
    m.tlvType = 1;
    m.managementId = 0x200C;
    uint8_t data[2] = {0x02, 0x00};
    m.data = data;
    m.dataLength = 2;
    EncodeManagementBody(m, b.data());
    return b;
  };
  sockaddr_storage otherHost = Addr("10.231.0.9");
  // Addressed to our own portIdentity (the old rule): just our own message.
  EXPECT_EQ(Deliver(reply(self, q.sequenceId), kBase, false, &otherHost), 7);
  EXPECT_EQ(Ptp().portState.load(), kPortSlave);
  // Wrong sequenceId: not an answer to the query.
  EXPECT_EQ(Deliver(reply(q.sourcePortIdentity, uint16_t(q.sequenceId + 2)), kBase, false, &otherHost), 7);
  // From this machine itself (loopback): code 7, no fault.
  sockaddr_storage loop = Addr("127.0.0.1");
  EXPECT_EQ(Deliver(reply(q.sourcePortIdentity, q.sequenceId), kBase, false, &loop), 7);
  EXPECT_EQ(Ptp().portState.load(), kPortSlave);
  EXPECT_EQ(Deliver(reply(q.sourcePortIdentity, uint16_t(q.sequenceId + 1)), kBase, false, &otherHost), 21);
  EXPECT_EQ(Ptp().portState.load(), kPortFaulty);
  EXPECT_EQ(Ptp().statusReason.load(), 21);
  EXPECT_FALSE(Ptp().duplicatePending.load());
  EXPECT_NE(log.Text().find("PTP detected 10.231.0.9 in domain 0 with same portIdentity "
                            "(01fffe-0405-060708.1) as this node; setting state to faulty"),
            std::string::npos);
  auto faults = PtpFaultLogRead();
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults.back().name, "Duplicate node detected");
  EXPECT_EQ(faults.back().severity, 0);
  PtpFaultLogClear();
}

TEST_F(PtpTest, SyncAndFollowUpPathAllocatesNothingAndTakesNoEngineLock) {
  Calibrate();
  syncSeq = 99;
  SyncPair(kBase + 2100000000LL, kBase + 2100001000LL);  // warm-up (parent text, first logs)
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < 50; ++i) {
    PtpHeader s = Header(kMsgSync, master, uint16_t(100 + i), -2);
    s.flags0 = 0x02;
    msgs.push_back(Timed(s, kBase));
    msgs.push_back(Timed(Header(kMsgFollowUp, master, uint16_t(100 + i), -2), kBase));
  }
  PtpEngineState& e = Ptp();
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> a(e.bmcMutex);
    std::lock_guard<std::mutex> b(e.statusMutex);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto done = std::async(std::launch::async, [&] {
    uint64_t before = counting_allocator::ThreadAllocations();
    int accepted = 0;
    for (size_t i = 0; i < msgs.size(); ++i)
      accepted += Deliver(msgs[i], kBase + 2200000000LL + int64_t(i) * 1000, i % 2 == 0) == 0;
    return std::make_pair(accepted, counting_allocator::ThreadAllocations() - before);
  });
  bool finished = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(finished) << "the Sync path waited for an engine-wide lock";
  auto [accepted, allocations] = done.get();
  EXPECT_EQ(accepted, 100);
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace ptptest

namespace ptptest {
namespace {
TEST_F(PtpTest, ObservedNodesFollowOtherNodes) {
  MakeSlave();
  const ObservedNode* node = nullptr;
  for (const auto& n : Ptp().observed)
    if (n.inUse.load() && n.identity == master) node = &n;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->announceCount.load(), 3u);
  EXPECT_EQ(node->syncCount.load(), 1u);
  EXPECT_EQ(node->followUpCount.load(), 1u);
  EXPECT_TRUE(node->syncTwoStep.load());
  EXPECT_EQ(node->syncLogInterval.load(), -2);
  // A Sync from a node that never announced creates nothing; the same identity from another
  // address is another node.
  sockaddr_storage elsewhere = Addr("10.231.0.8");
  Deliver(Wire(Header(kMsgSync, Identity(0x70, 1), 1)), t0, true, &elsewhere);
  SendAnnounce(t0 + 5000000000LL);
  PtpHeader h = Header(kMsgAnnounce, master, 40, 1);
  Deliver(Announce(h, AnnounceBody()), t0 + 5000000000LL, false, &elsewhere);
  int used = 0;
  for (const auto& n : Ptp().observed) used += n.inUse.load();
  EXPECT_EQ(used, 2);
}
}  // namespace
}  // namespace ptptest

namespace ptptest {
namespace {
// Two-step Syncs that keep coming without their Follow_Ups must still let the Follow_Up
// countdown run out: only a Follow_Up (or a one-step Sync) re-arms or stops it.
TEST_F(PtpTest, FollowUpCountdownRunsOutWhileSyncsContinue) {
  MakeSlave();
  PtpEngineState& e = Ptp();
  e.countdown[kCdFollowUp] = -1;
  for (int i = 0; i < 3; ++i) {
    PtpHeader s = Header(kMsgSync, master, uint16_t(500 + i), -2);
    s.flags0 = 0x02;  // two-step
    ASSERT_EQ(Deliver(Timed(s, kBase), kBase + 3000000000LL + i * 250000000LL, true), 0);
    if (i == 0) {
      ASSERT_GE(e.countdown[kCdFollowUp].load(), 0);
    }
    e.countdown[kCdFollowUp].fetch_sub(1);  // engine ticks between the Syncs
  }
  const int32_t armed = e.syncTimeout.load();
  EXPECT_EQ(e.countdown[kCdFollowUp].load(), armed - 3) << "every Sync reloaded the countdown";
  // A Follow_Up for the last Sync stops it; the next two-step Sync arms it afresh.
  ASSERT_EQ(Deliver(Timed(Header(kMsgFollowUp, master, 502, -2), kBase), kBase + 3600000000LL, false), 0);
  EXPECT_EQ(e.countdown[kCdFollowUp].load(), -1);
}
}  // namespace
}  // namespace ptptest

namespace ptptest {
namespace {
// Offsets measured before the parent's first path delay would carry no delay and jump by the
// whole delay once it arrives; the servo's frequency estimate would read that jump as a
// frequency error. No sample reaches the servo until a delay was measured (unless no delay
// mechanism runs at all).
TEST_F(PtpTest, NoServoSampleBeforeTheFirstPathDelay) {
  MakeSlave();
  PtpEngineState& e = Ptp();
  const struct {
    const char* what;
    bool measured;
    uint8_t profile;
    bool reachesServo;
  } cases[] = {
      {"no delay measured yet", false, kProfileE2E, false},
      {"delay measured", true, kProfileE2E, true},
      {"delay mechanism disabled", false, kProfileDisabled, true},
  };
  int64_t t = kBase + 5000000000LL;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    e.pathDelayMeasured = c.measured;
    e.profile = c.profile;
    ptpservo::EmptySampleQueue();
    for (int i = 0; i < 8; ++i, t += 250000000LL) SyncPair(t, t + 1000);
    EXPECT_EQ(ptpservo::QueueSize() > 0, c.reachesServo) << ptpservo::QueueSize();
  }
  e.profile = kProfileE2E;
}

// Every length from 0 to 1100 bytes of every kind of message, in Listening and in Slave (where
// the parent's messages reach the delay and servo code): short ones are refused as short,
// overlong ones as long, and nothing reads past what arrived (the sanitizer build checks that,
// as each datagram is a buffer of exactly its own length).
TEST_F(PtpTest, EveryLengthOfEveryMessage) {
  parms.testModeEnabled = true;
  PtpPortIdentity self = Ptp().portIdentity;
  std::vector<std::pair<std::vector<uint8_t>, bool>> messages;  // bytes, event port
  PtpHeader sync = Header(kMsgSync, master, 900, -2);
  sync.flags0 = 0x02;
  messages.push_back({Timed(sync, kBase), true});
  messages.push_back({Timed(Header(kMsgFollowUp, master, 900, -2), kBase), false});
  messages.push_back({Announce(Header(kMsgAnnounce, master, 901, 1), AnnounceBody()), false});
  messages.push_back({Response(Header(kMsgDelayResp, master, 7, 0), kBase, self), false});
  messages.push_back({Response(Header(kMsgPdelayResp, master, 8, 0), kBase, self), true});
  messages.push_back({Response(Header(kMsgPdelayRespFollowUp, master, 8, 0), kBase, self), false});
  messages.push_back({Timed(Header(kMsgPdelayReq, master, 9, 0), kBase), true});
  messages.push_back({Timed(Header(kMsgDelayReq, master, 10, 0), kBase), true});
  {
    PtpHeader h = Header(kMsgManagement, master, 11);
    std::vector<uint8_t> b(56, 0);
    EncodeHeader(h, b.data());
    PtpManagementBody m;
    m.targetPortIdentity = self;
    m.actionField = 0;  // GET
    m.tlvType = 1;
    m.managementId = 0x2000;
    EncodeManagementBody(m, b.data());
    messages.push_back({b, false});
  }
  {
    PtpHeader h = Header(kMsgSignaling, master, 12);
    std::vector<uint8_t> b(54, 0);
    EncodeHeader(h, b.data());
    messages.push_back({b, false});
  }
  for (int slave = 0; slave < 2; ++slave) {
    ForeignMasterClear();
    Ptp().portState = kPortListening;
    if (slave) MakeSlave();
    for (const auto& [bytes, event] : messages) {
      std::vector<uint8_t> full(bytes);
      full.resize(1100, 0x5A);
      uint8_t type = bytes[0] & 0x0F;
      for (size_t n = 0; n <= full.size(); ++n) {
        std::vector<uint8_t> d(full.begin(), full.begin() + ptrdiff_t(n));
        uint8_t code = Deliver(d, kBase + int64_t(n) * 1000, event);
        SCOPED_TRACE("type " + std::to_string(type) + ", " + std::to_string(n) + " bytes");
        if (n < 2) {
          EXPECT_EQ(code, kRejNotV2);  // not even the version byte arrived
        } else if (n < PtpMinimumLength(type)) {
          EXPECT_EQ(code, kRejTooShort);
        } else if (n > kPtpMaxMessage) {
          EXPECT_EQ(code, kRejTooLong);
        } else {
          EXPECT_NE(code, kRejTooShort);
          EXPECT_NE(code, kRejTooLong);
        }
        if (::testing::Test::HasFailure()) break;
      }
    }
  }
  parms.testModeEnabled = false;
}

// The engine's start-up resets the whole filter, not only the servo: after PTP is switched off
// and on again the first offsets are not smoothed with the previous master's history.
TEST_F(PtpTest, EngineStartResetsTheWholeFilter) {
  parms.testModeEnabled = true;
  MakeSlave();
  Ptp().pathDelayMeasured = true;
  int64_t t = kBase + 5000000000LL;
  for (int i = 0; i < 8; ++i, t += 250000000LL) SyncPair(t, t + 40000);  // 40 us off
  ASSERT_NE(ptpservo::FilteredOffset(), 0);
  PTPShutdown(false);
  PTPStartup();
  EXPECT_EQ(ptpservo::FilteredOffset(), 0);
  EXPECT_EQ(ptpservo::PublishedOffset(), 0);
  parms.testModeEnabled = false;
}
}  // namespace
}  // namespace ptptest
