// Telecom unicast negotiation: parsing ptp:telecomMaster, the lease state machine tick by tick,
// the Signaling TLV walk with its bounds, the Telecom receive filter and master order, and the
// lost-master record under Telecom.
#include <gtest/gtest.h>

#include <cstring>

#include "ptp/ptp_fixture.h"
#include "ptp/ptp_telecom.h"

namespace ptptest {
namespace {

// Turns an address into text for comparisons. Families other than IPv4 and IPv6 give an empty
// string, because buf starts empty.
std::string Text(const sockaddr_storage& a) {
  char buf[64] = "";
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  return buf;
}

TEST(PtpTelecomParse, Entries) {
  struct Case { const char* text; bool ok; const char* address; uint8_t domain; };
  // Every entry is parsed with default domain 7. For IPv4, ',' and ':' both introduce a domain;
  // IPv6 may be bracketed, bare, or bracketed with ':' or ','. Domain 239 parses and 240 does not.
  // Trailing text, leading '#' or quote, prefixes, names and empty text all fail.
  const Case cases[] = {
      {"10.231.0.1", true, "10.231.0.1", 7},
      {"10.231.0.1,4", true, "10.231.0.1", 4},
      {"10.231.0.1:4", true, "10.231.0.1", 4},
      {"10.231.0.1,239", true, "10.231.0.1", 239},
      {"10.231.0.1,240", false, "", 0},
      {"10.231.0.1,", false, "", 0},
      {"10.231.0.1,4x", false, "", 0},
      {"[fd00::1]:4", true, "fd00::1", 4},
      {"[fd00::1],5", true, "fd00::1", 5},
      {"[fd00::1]", true, "fd00::1", 7},
      {"fd00::1", true, "fd00::1", 7},
      {"[fd00::1", false, "", 0},
      {"#10.231.0.1", false, "", 0},
      {"'10.231.0.1", false, "", 0},
      {"10.231.0.0/24", false, "", 0},
      {"master.example", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    sockaddr_storage a{};
    uint8_t d = 0;
    bool ok = TelecomParseMaster(c.text, 7, &a, &d);
    EXPECT_EQ(ok, c.ok) << c.text;
    // When the parse result already disagrees, the mismatch has been reported and nothing further
    // is checked.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(Text(a), c.address) << c.text;
    EXPECT_EQ(d, c.domain) << c.text;
    // Every accepted entry, of either family, must carry port 320.
    uint16_t port = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                           : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    EXPECT_EQ(port, 320) << c.text;
  }
}

// A GRANT (or other TLV chain) from a master to us.
std::vector<uint8_t> Signaling(const PtpPortIdentity& from, uint8_t domain,
                               const std::vector<std::vector<uint8_t>>& tlvs,
                               int lengthOverride = -1) {
  // The first 44 bytes hold the header and the target port identity; the TLVs are appended after
  // them.
  std::vector<uint8_t> b(44, 0);
  PtpHeader h = Header(kMsgSignaling, from, 77, 0x7F, domain);
  for (const auto& t : tlvs) b.insert(b.end(), t.begin(), t.end());
  // Passing lengthOverride sets messageLength to a value that differs from the real datagram size,
  // for bounds tests.
  h.messageLength = uint16_t(lengthOverride >= 0 ? lengthOverride : int(b.size()));
  h.flags0 = 0x04;
  EncodeHeader(h, b.data());
  PtpPortIdentity own = Ptp().portIdentity;
  // Bytes 34–43 carry the target: this engine's clock identity, then its port number big-endian.
  // This addresses the message to us, and GrantsFromElsewhere flips byte 34 to address someone
  // else.
  memcpy(b.data() + 34, own.clockIdentity, 8);
  b[42] = uint8_t(own.portNumber >> 8);
  b[43] = uint8_t(own.portNumber);
  return b;
}

// The type and length fields are big-endian. An explicit length changes only the length field, not
// the bytes appended, so a test can make the two disagree.
std::vector<uint8_t> Tlv(uint16_t type, std::vector<uint8_t> value, int length = -1) {
  uint16_t l = uint16_t(length >= 0 ? length : int(value.size()));
  std::vector<uint8_t> t(4 + value.size(), 0);
  t[0] = uint8_t(type >> 8);
  t[1] = uint8_t(type);
  t[2] = uint8_t(l >> 8);
  t[3] = uint8_t(l);
  std::copy(value.begin(), value.end(), t.begin() + 4);
  return t;
}

// Builds a type-5 TLV with an 8-byte value: the kind in the high nibble of the first byte, the
// interval, the duration big-endian, then 0 and 1. E.g. Grant(0xB, 1, 30) gives 00 05 00 08 B0 01
// 00 00 00 1E 00 01.
std::vector<uint8_t> Grant(uint8_t nibble, int8_t interval, uint32_t duration) {
  return Tlv(5, {uint8_t(nibble << 4), uint8_t(interval), uint8_t(duration >> 24),
                 uint8_t(duration >> 16), uint8_t(duration >> 8), uint8_t(duration), 0, 1});
}

struct Request { uint16_t tlv; uint8_t nibble; int8_t interval; uint32_t duration; };

class PtpTelecom : public PtpTest {
 protected:
  // The master list and lease settings are set before the base SetUp. The profile and transport
  // are forced afterwards, and TelecomLoad then builds the table from the two masters.
  void SetUp() override {
    parms.telecomMasters = {"10.231.0.1,4", "10.231.0.3,4"};
    parms.ptpTelecomLeaseSecs = 30;
    parms.ptpTelecomAnnounce = 1;
    parms.ptpTelecomSync = -3;
    parms.ptpTelecomDelay = 0;
    PtpTest::SetUp();
    parms.ptpProfile = kProfileTelecom2008;
    Ptp().profile = kProfileTelecom2008;
    Ptp().transport = 1;
    TelecomLoad(parms.telecomMasters);
  }
  // Clears the master list and restores the E2E profile so later tests start from the defaults.
  void TearDown() override {
    PtpTest::TearDown();
    parms.telecomMasters.clear();
    parms.ptpProfile = kProfileE2E;
  }
  // Signaling sent to one address, decoded.
  std::vector<Request> SentTo(const char* address) {
    // Keeps only Signaling datagrams of at least 50 bytes sent to the given address. It reads the
    // TLV type from bytes 44–45, the kind from the high nibble of byte 48 and the interval from
    // byte 49. A duration is read only for type 4 (request), from bytes 50–53.
    std::vector<Request> out;
    for (const Sent& s : sent) {
      if (Text(s.to) != address || s.bytes.size() < 50 || (s.bytes[0] & 0x0F) != kMsgSignaling)
        continue;
      Request r{uint16_t(s.bytes[44] << 8 | s.bytes[45]), uint8_t(s.bytes[48] >> 4),
                int8_t(s.bytes[49]), 0};
      if (r.tlv == 4)
        r.duration = uint32_t(s.bytes[50]) << 24 | uint32_t(s.bytes[51]) << 16 |
                     uint32_t(s.bytes[52]) << 8 | s.bytes[53];
      out.push_back(r);
    }
    return out;
  }
  uint8_t FromMaster(const std::vector<uint8_t>& bytes, const char* address = "10.231.0.1") {
    sockaddr_storage from = Addr(address);
    // Delivered as unicast from the first master's address unless another address is given; the
    // return value is the receive code, 0 when accepted.
    return Deliver(bytes, NowNs(), false, &from, false);
  }
  // Works on a snapshot copy, so it reflects the table only at the moment of the call.
  TelecomMaster Entry(int i) { return TelecomSnapshot().entries[i]; }
};

TEST_F(PtpTelecom, LoadKeepsOrderSkipsMalformedAndRepeats) {
  parms.telecomMasters = {"10.231.0.1,4", "#comment", "10.231.0.1:4", "10.231.0.1,5",
                          "[fd00::2]:200", "10.231.0.9,240"};
  parms.ptpSdoId = 4095;
  Ptp().sdoId = 4095;
  TelecomLoad(parms.telecomMasters);
  TelecomMasterTable t = TelecomSnapshot();
  ASSERT_EQ(t.count, 3);
  EXPECT_EQ(t.entries[0].position, 0);
  EXPECT_EQ(t.entries[1].position, 3);
  EXPECT_EQ(t.entries[1].domain, 5);
  EXPECT_EQ(t.entries[2].position, 4);
  EXPECT_EQ(t.entries[2].domain, 200);
  // v2.1 with majorSdoId 1 for the high domains, v2.0 below.
  EXPECT_EQ(t.entries[0].minorVersionPTP, 0);
  EXPECT_EQ(t.entries[2].minorVersionPTP, 1);
  EXPECT_EQ(t.entries[2].majorSdoId, 1);
  EXPECT_TRUE(log.Has("PTP Telecom ignoring malformed master #comment"));
  EXPECT_TRUE(log.Has("PTP Telecom ignoring malformed master 10.231.0.9,240"));
  // TelecomCompare is false for the list that was just loaded and true for a different list.
  EXPECT_FALSE(TelecomCompare(parms.telecomMasters));
  EXPECT_TRUE(TelecomCompare({"10.231.0.1,4"}));
}

TEST_F(PtpTelecom, SubscribeAllAfterLoadSendsAnnounceRequests) {
  TelecomTick();
  auto a = SentTo("10.231.0.1"), b = SentTo("10.231.0.3");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].tlv, 4);
  EXPECT_EQ(a[0].nibble, 0xB);
  EXPECT_EQ(a[0].interval, 1);
  EXPECT_EQ(a[0].duration, 30u);
  const Sent& s = sent[0];
  // 54 bytes = 44 header and target bytes + 4 TLV header bytes + 6 request value bytes.
  ASSERT_EQ(s.bytes.size(), 54u);
  PtpHeader h = s.Header();
  EXPECT_EQ(h.messageType, kMsgSignaling);
  EXPECT_EQ(h.messageLength, 54);
  EXPECT_EQ(h.domainNumber, 4);
  EXPECT_TRUE(h.Unicast());
  EXPECT_EQ(h.controlField, 5);
  EXPECT_EQ(uint8_t(s.bytes[33]), 0x7F);
  // The target identity is all 0xFF while no grant has yet named the master.
  for (int i = 34; i < 44; ++i) EXPECT_EQ(s.bytes[i], 0xFF) << i;  // master not known yet
  EXPECT_EQ(h.sourcePortIdentity, Ptp().portIdentity);
  EXPECT_TRUE(log.Has("PTP Telecom sent Announce lease request for 30 seconds at 2^1 to "));
}

TEST_F(PtpTelecom, SilentMasterGetsThreeRequestsThenWaitsThirty) {
  // Tick by tick: the Announce requests seen at each tick, for the first master.
  std::vector<size_t> perTick;
  // One tick is run per iteration; clearing sent first leaves only that tick's datagrams to count.
  for (int tick = 0; tick < 36; ++tick) {
    sent.clear();
    TelecomTick();
    perTick.push_back(SentTo("10.231.0.1").size());
  }
  const std::vector<size_t> expected = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
  EXPECT_EQ(perTick, expected);
  EXPECT_TRUE(log.Has("PTP Telecom received no response from 10.231.0.1, domain 4; waiting 30 seconds"));
  // Nothing was in force: no cancel went out.
  EXPECT_FALSE(log.Has("sent cancel unicast subscription"));
}

TEST_F(PtpTelecom, DenialRaisesIntervalThenWaitsSixty) {
  // Reloading resets the lease state before the first tick.
  parms.ptpTelecomAnnounce = 1;
  TelecomLoad(parms.telecomMasters);
  TelecomTick();
  struct Step { int8_t denied; int8_t nextRequest; };  // -128: no request at once
  // Each denial (a grant with duration 0) at interval n makes the next request ask for n+1. The
  // denial at 2^4 sends nothing and starts the 60-second wait.
  const Step steps[] = {{1, 2}, {2, 3}, {3, 4}, {4, -128}};
  for (const Step& st : steps) {
    sent.clear();
    FromMaster(Signaling(master, 4, {Grant(0xB, st.denied, 0)}));
    auto r = SentTo("10.231.0.1");
    if (st.nextRequest == -128) {
      EXPECT_TRUE(r.empty()) << int(st.denied);
    } else {
      ASSERT_EQ(r.size(), 1u) << int(st.denied);
      EXPECT_EQ(r[0].interval, st.nextRequest);
    }
  }
  EXPECT_TRUE(log.Has("denied Announce lease at 2^1, domain 4; retrying at 2^2"));
  EXPECT_TRUE(log.Has("denied Announce lease at 2^4, domain 4; waiting 60 seconds"));
  // Next tick: wait 60 and cancel; 60 ticks later a fresh request at the default interval.
  int firstRequestTick = -1;
  // The loop stops at the first tick that sends to the first master; that request is back at the
  // default interval 1.
  for (int tick = 1; tick <= 62 && firstRequestTick < 0; ++tick) {
    sent.clear();
    TelecomTick();
    if (!SentTo("10.231.0.1").empty()) {
      firstRequestTick = tick;
      EXPECT_EQ(SentTo("10.231.0.1")[0].interval, 1);
    }
  }
  EXPECT_EQ(firstRequestTick, 61);
  EXPECT_TRUE(log.Has("PTP Telecom 10.231.0.1, domain 4, denied Announce lease; cancelling "
                      "subscription(s) and waiting 60 seconds"));
}

TEST_F(PtpTelecom, GrantLearnsMasterAndRenewsAtFiveSeconds) {
  TelecomTick();
  FromMaster(Signaling(master, 4, {Grant(0xB, 1, 30)}));
  // The grant supplies the master's identity, which the entry learns.
  TelecomMaster m = Entry(0);
  EXPECT_EQ(m.identity, master);
  EXPECT_EQ(m.lease[kLeaseAnnounce].remaining, 30);
  EXPECT_EQ(m.lease[kLeaseAnnounce].outstanding, 0);
  EXPECT_TRUE(log.Has("granted Announce lease of 30 seconds at 2^1 (renewal invited), domain 4"));
  int renewalTick = -1;
  for (int tick = 1; tick <= 30 && renewalTick < 0; ++tick) {
    sent.clear();
    TelecomTick();
    if (!SentTo("10.231.0.1").empty()) renewalTick = tick;
  }
  // With a 30-second lease, renewal is first sent when 5 seconds remain: 30 − 25 = 5.
  EXPECT_EQ(renewalTick, 25);  // 5 seconds left
  // Requests now target the learnt identity.
  ASSERT_FALSE(sent.empty());
  PtpPortIdentity target;
  // Renewals carry the learnt identity in bytes 34–43 instead of the all-0xFF target.
  memcpy(target.clockIdentity, sent[0].bytes.data() + 34, 8);
  target.portNumber = uint16_t(sent[0].bytes[42] << 8 | sent[0].bytes[43]);
  EXPECT_EQ(target, master);
}

TEST_F(PtpTelecom, ParentGetsSyncAndDelayNonParentKeepsOnlyAnnounce) {
  TelecomTick();
  FromMaster(Signaling(master, 4, {Grant(0xB, 1, 30)}));
  // Parent and tracking: the next tick asks for Sync and Delay_Resp at the defaults.
  {
    // The parent fields are set under bmcMutex, the same lock BestMasterClock is called under in
    // TelecomOrderUsesListPosition.
    std::lock_guard<std::recursive_mutex> lk(Ptp().bmcMutex);
    Ptp().parentPortIdentity = master;
    Ptp().parentClockId = master.ClockId();
    Ptp().parentPort = master.portNumber;
    Ptp().portState = kPortCalibrating;
  }
  sent.clear();
  TelecomTick();
  auto r = SentTo("10.231.0.1");
  // Two requests follow: Sync (kind 0) at −3 and Delay_Resp (kind 9) at 0, the parms defaults.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].nibble, 0x0);
  EXPECT_EQ(r[0].interval, -3);
  EXPECT_EQ(r[1].nibble, 0x9);
  EXPECT_EQ(r[1].interval, 0);
  FromMaster(Signaling(master, 4, {Grant(0x0, -3, 30), Grant(0x9, 0, 30)}));
  EXPECT_EQ(Entry(0).lease[kLeaseSync].remaining, 30);
  EXPECT_EQ(Entry(0).lease[kLeaseDelay].remaining, 30);
  // No longer the parent: Sync and Delay_Resp are cancelled, the Announce lease stays.
  Ptp().parentClockId = 0;
  sent.clear();
  TelecomTick();
  r = SentTo("10.231.0.1");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].tlv, 6);
  EXPECT_EQ(r[0].nibble, 0x0);
  EXPECT_EQ(r[1].tlv, 6);
  EXPECT_EQ(r[1].nibble, 0x9);
  // A cancel is 50 bytes: 44 + 4 TLV header bytes + 2 value bytes.
  EXPECT_EQ(sent[0].bytes.size(), 50u);
  EXPECT_GT(Entry(0).lease[kLeaseAnnounce].remaining, 0);
  EXPECT_EQ(Entry(0).lease[kLeaseSync].remaining, 0);
  EXPECT_TRUE(log.Has("PTP Telecom sent cancel unicast subscription of Sync, Delay to "));
}

TEST_F(PtpTelecom, CancelAllSendsOnlyLeasesInForce) {
  TelecomTick();
  FromMaster(Signaling(master, 4, {Grant(0xB, 1, 30)}));
  sent.clear();
  TelecomCancelAll();
  // Only the first master's granted lease produces a cancel; the second master, which granted
  // nothing, gets none.
  ASSERT_EQ(sent.size(), 1u);  // the second master never granted anything
  EXPECT_EQ(SentTo("10.231.0.1")[0].tlv, 6);
  sent.clear();
  TelecomTick();  // disabled until the next load
  EXPECT_TRUE(sent.empty());
}

TEST_F(PtpTelecom, MasterCancelIsAcknowledged) {
  TelecomTick();
  FromMaster(Signaling(master, 4, {Grant(0xB, 1, 30)}));
  sent.clear();
  // A master-sent cancel (type 6) of the Announce lease.
  FromMaster(Signaling(master, 4, {Tlv(6, {0xB0, 0})}));
  ASSERT_EQ(sent.size(), 1u);
  const Sent& s = sent[0];
  ASSERT_EQ(s.bytes.size(), 50u);
  PtpHeader h = s.Header();
  EXPECT_EQ(h.messageLength, 50);
  EXPECT_EQ(h.sequenceId, 77);  // mirrors the master's
  EXPECT_EQ(s.bytes[44], 0);
  // The reply starts with TLV type 7 and length 2, followed by the same kind byte.
  EXPECT_EQ(s.bytes[45], 7);
  EXPECT_EQ(s.bytes[47], 2);
  EXPECT_EQ(s.bytes[48], 0xB0);
  PtpPortIdentity target;
  memcpy(target.clockIdentity, s.bytes.data() + 34, 8);
  target.portNumber = uint16_t(s.bytes[42] << 8 | s.bytes[43]);
  EXPECT_EQ(target, master);
  EXPECT_EQ(Entry(0).lease[kLeaseAnnounce].remaining, 0);
  EXPECT_TRUE(log.Has("terminated Announce lease, domain 4; waiting 60 seconds"));
}

TEST_F(PtpTelecom, SignalingTlvWalkBounds) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> tlvs;
    int messageLength;  // -1: the real one
    size_t cut;         // bytes removed from the end of the datagram
    bool accepted;
    int32_t remaining;
  };
  // Ten filler type-7 TLVs precede the grant, so it is the eleventh TLV; in the "tenth" list the
  // grant replaces the last of ten.
  std::vector<std::vector<uint8_t>> eleven(11, Tlv(7, {0xB0, 0}));
  eleven[10] = Grant(0xB, 1, 30);
  std::vector<std::vector<uint8_t>> tenth(10, Tlv(7, {0xB0, 0}));
  tenth[9] = Grant(0xB, 1, 30);
  // Only the plain grant, the tenth-TLV grant and the grant after the wrong-length cancel are
  // accepted. The walk stops at the 11th TLV, at type 0, at length 0, at a length past the data,
  // at a datagram cut short, or past messageLength (55 < 56 bytes). A grant whose length is not 8
  // is rejected, and so is the unknown kind 3.
  const Case cases[] = {
      {"plain grant", {Grant(0xB, 1, 30)}, -1, 0, true, 30},
      {"grant as the tenth TLV", tenth, -1, 0, true, 30},
      {"grant as the eleventh TLV", eleven, -1, 0, false, 0},
      {"zero type stops the walk", {Tlv(0, {0, 0}), Grant(0xB, 1, 30)}, -1, 0, false, 0},
      {"zero length stops the walk", {Tlv(7, {}, 0), Grant(0xB, 1, 30)}, -1, 0, false, 0},
      {"lengthField 0xFFFF", {Tlv(7, {0xB0, 0}, 0xFFFF), Grant(0xB, 1, 30)}, -1, 0, false, 0},
      {"grant truncated by the datagram", {Grant(0xB, 1, 30)}, -1, 3, false, 0},
      {"grant past messageLength", {Grant(0xB, 1, 30)}, 55, 0, false, 0},
      {"grant with lengthField 6", {Tlv(5, {0xB0, 1, 0, 0, 0, 30})}, -1, 0, false, 0},
      {"grant with lengthField 10", {Tlv(5, {0xB0, 1, 0, 0, 0, 30, 0, 1, 0, 0})}, -1, 0, false, 0},
      {"unknown kind", {Grant(0x3, 1, 30)}, -1, 0, false, 0},
      {"cancel with lengthField 4 is skipped, grant after it used",
       {Tlv(6, {0xB0, 0, 0, 0}), Grant(0xB, 1, 30)}, -1, 0, true, 30},
  };
  for (const Case& c : cases) {
    // Reloading before each case resets the lease left by the previous one.
    TelecomLoad(parms.telecomMasters);
    std::vector<uint8_t> b = Signaling(master, 4, c.tlvs, c.messageLength);
    b.resize(b.size() - c.cut);
    sent.clear();
    uint8_t code = FromMaster(b);
    EXPECT_EQ(code == 0, c.accepted) << c.what << " code " << int(code);
    EXPECT_EQ(Entry(0).lease[kLeaseAnnounce].remaining, c.remaining) << c.what;
    // Only the case whose description begins with 'c' may send anything.
    EXPECT_TRUE(sent.empty() || c.what[0] == 'c') << c.what;
  }
}

TEST_F(PtpTelecom, GrantsFromElsewhereAreIgnored) {
  struct Case { const char* what; const char* from; uint8_t domain; bool multicast; bool ownTarget; };
  // Each case breaks one condition for acceptance: the sender address is not in the table, the
  // domain is wrong, the grant arrives multicast, or the target identity is not ours.
  const Case cases[] = {
      {"address not in the table", "10.231.0.7", 4, false, true},
      {"another domain", "10.231.0.1", 5, false, true},
      {"sent multicast", "10.231.0.1", 4, true, true},
      {"another target", "10.231.0.1", 4, false, false},
  };
  for (const Case& c : cases) {
    TelecomLoad(parms.telecomMasters);
    std::vector<uint8_t> b = Signaling(master, c.domain, {Grant(0xB, 1, 30)});
    // Flipping the first byte of the target identity addresses the grant to another clock.
    if (!c.ownTarget) b[34] ^= 0x55;
    sockaddr_storage from = Addr(c.from);
    uint8_t code = Deliver(b, NowNs(), false, &from, c.multicast);
    EXPECT_NE(code, 0) << c.what;
    TelecomMasterTable t = TelecomSnapshot();
    // No entry may have gained an Announce lease from any of these cases.
    for (int i = 0; i < t.count; ++i)
      EXPECT_EQ(t.entries[i].lease[kLeaseAnnounce].remaining, 0) << c.what;
  }
  EXPECT_TRUE(log.Has("targets domain 5 instead of 4; ignoring"));
}

TEST_F(PtpTelecom, ReceiveFilterRows) {
  TelecomTick();
  // The Announce lease is granted at interval 2 and the Sync lease at −3.
  FromMaster(Signaling(master, 4, {Grant(0xB, 2, 30), Grant(0x0, -3, 30)}));
  struct Case {
    const char* what;
    uint8_t type;
    const char* from;
    uint8_t domain;
    bool multicast;
    uint8_t code;
  };
  const Case cases[] = {
      {"multicast Announce", kMsgAnnounce, "10.231.0.1", 4, true, kRejMulticastUnsupported},
      {"Announce from outside the table", kMsgAnnounce, "10.231.0.7", 4, false, kRejNotAcceptable},
      {"Announce in the entry's domain (wrong for us) accepted", kMsgAnnounce, "10.231.0.1", 4, false, 0},
      {"Announce in another domain", kMsgAnnounce, "10.231.0.1", 6, false, kRejWrongDomain},
  };
  for (const Case& c : cases) {
    // The port state is reset to Listening before each delivery.
    Ptp().portState = kPortListening;
    PtpHeader h = Header(c.type, master, announceSeq++, 0x7F, c.domain);
    sockaddr_storage from = Addr(c.from);
    uint8_t code = Deliver(Announce(h, AnnounceBody()), NowNs(), false, &from, c.multicast);
    EXPECT_EQ(code, c.code) << c.what;
  }
  // The granted interval replaces the wire's 0x7F.
  PtpRxMessage rec;
  std::vector<uint8_t> s = Timed(Header(kMsgSync, master, 1, 0x7F, 4), 0);
  PtpFillRecord(rec, s.data(), s.size(), NowNs(), true, false);
  rec.source = Addr("10.231.0.1");
  // The code and flag are preset to values that differ from the expected results, so the asserts
  // show TelecomFilter overwrote both.
  uint8_t code = kRejWrongDomain;
  bool domainOK = false;
  TelecomFilter(rec, &code, &domainOK);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(domainOK);
  EXPECT_EQ(rec.hdr.logMessageInterval, -3);
}

TEST_F(PtpTelecom, LeaseFailureMakesAnnouncesCode36) {
  TelecomTick();
  FromMaster(Signaling(master, 4, {Grant(0xB, 1, 30)}));
  Ptp().portState = kPortListening;
  auto announce = [&] {
    PtpHeader h = Header(kMsgAnnounce, master, announceSeq++, 0x7F, 4);
    sockaddr_storage from = Addr("10.231.0.1");
    return Deliver(Announce(h, AnnounceBody()), NowNs(), false, &from, false);
  };
  EXPECT_EQ(announce(), 0);
  // A denial has been handled for this master.
  FromMaster(Signaling(master, 4, {Grant(0x0, -3, 0)}));
  EXPECT_EQ(announce(), kRejLeaseFailure);
}

TEST_F(PtpTelecom, TelecomOrderUsesListPosition) {
  TelecomLoad({"10.231.0.3,4", "10.231.0.1,4"});
  auto entry = [](const char* addr, uint8_t cls, uint8_t p2) {
    ForeignMasterEntry f;
    f.address = Addr(addr);
    f.hdr.domainNumber = 4;
    f.ann = AnnounceBody(128, cls);
    f.ann.grandmasterPriority2 = p2;
    return f;
  };
  struct Case { const char* what; ForeignMasterEntry best, cand; bool wins; };
  const Case cases[] = {
      {"class 84 beats 90", entry("10.231.0.1", 90, 128), entry("10.231.0.3", 84, 128), true},
      {"class 90 loses", entry("10.231.0.3", 84, 128), entry("10.231.0.1", 90, 128), false},
      {"priority2 decides", entry("10.231.0.3", 84, 128), entry("10.231.0.1", 84, 127), true},
      {"earlier in the list wins", entry("10.231.0.1", 84, 128), entry("10.231.0.3", 84, 128), true},
      {"later in the list loses", entry("10.231.0.3", 84, 128), entry("10.231.0.1", 84, 128), false},
      {"entry beats no entry", entry("10.231.0.9", 6, 1), entry("10.231.0.1", 248, 255), true},
  };
  // The order is used by BestMasterClock; exercise it through two qualified masters.
  for (const Case& c : cases) {
    ForeignMasterClear();
    Ptp().portState = kPortListening;
    {
      std::lock_guard<std::recursive_mutex> lk(Ptp().bmcMutex);
      int64_t now = NowNs();
      // The best entry goes into slot 0 with identity 0x40 and the candidate into slot 1 with
      // 0x41. Two Announces 1000 ns apart and a count of 2 make both entries qualified.
      ForeignMasterEntry* slots[2] = {&Ptp().foreign[0], &Ptp().foreign[1]};
      const ForeignMasterEntry* src[2] = {&c.best, &c.cand};
      for (int i = 0; i < 2; ++i) {
        *slots[i] = *src[i];
        slots[i]->hdr.sourcePortIdentity = Identity(uint8_t(0x40 + i), 1);
        slots[i]->hdr.logMessageInterval = 1;
        slots[i]->announceCount = 2;
        slots[i]->times[0] = now - 1000;
        slots[i]->times[1] = now;
      }
      BestMasterClock(nullptr, "", 0);
      // The candidate wins when BestMasterClock picks identity 0x41 as the parent.
      bool candChosen = Ptp().parentPortIdentity == Identity(0x41, 1);
      EXPECT_EQ(candChosen, c.wins) << c.what;
    }
  }
}

TEST_F(PtpTelecom, LostMasterUnderTelecomIsRecorded) {
  PtpFaultLogClear();
  {
    std::lock_guard<std::recursive_mutex> lk(Ptp().bmcMutex);
    Ptp().parentPortIdentity = master;
    Ptp().parentClockId = master.ClockId();
    Ptp().parentPort = master.portNumber;
    Ptp().portState = kPortSlave;
  }
  // The receipt timeout with reason 1 moves the slave back to Listening.
  PtpReceiptTimeout(1);
  EXPECT_EQ(Ptp().portState.load(), kPortListening);
  EXPECT_TRUE(log.Has("PTP lost contact with "));
  bool recorded = false;
  // The fault log must hold a "Lost master" record for this loss.
  for (const PtpFaultRecord& r : PtpFaultLogRead()) recorded |= r.name == "Lost master";
  EXPECT_TRUE(recorded);
  EXPECT_EQ(Ptp().lostMasterReason.load(), 1);
}

}  // namespace
}  // namespace ptptest
