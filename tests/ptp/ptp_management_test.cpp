// Management responder: name tables, which identifier/action pairs are answered and which get
// which error, the reply header rules, the targets, the data set encodings, the fault log
// commands, the text bounds, other nodes' state announcements, and the PTPMon responder with
// its per-source limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "ptp/ptp_fixture.h"
#include "ptp/ptp_management.h"

namespace ptptest {
namespace {

// Checks the name lookups directly, without the engine. Ids and errors outside the named ranges
// fall back to general labels, and the error text joins id, id name, code and code name: 0x2005
// with code 5 gives 'Priority1 ... Not settable'.
TEST(PtpManagementNames, Tables) {
  struct IdCase { uint16_t id; const char* name; };
  const IdCase ids[] = {{0x0000, "Null"}, {0x0007, "FaultLogReset"}, {0x2000, "DefaultDS"},
                        {0x2021, "AltTimeOffsetProperties"}, {0x21FE, "PTPMon Request"},
                        {0x3003, "ExtPortConfigPortDS"}, {0x6001, "LogMinPdelayRequestInterval"},
                        {0xDEEF, "QuorvanProperties"}, {0x4123, "TC"}, {0xC000, "Unknown"},
                        {0xE000, "AltProfile"}, {0xFFFF, "General"}, {0x0008, "General"}, {0x2022, "General"}};
  // The std::hex manipulator makes a failing id print in hexadecimal.
  for (const IdCase& c : ids) EXPECT_STREQ(PtpManagementIdName(c.id), c.name) << std::hex << c.id;
  EXPECT_STREQ(PtpManagementActionName(3), "Cmd");
  EXPECT_STREQ(PtpManagementActionName(5), "Unknown");
  struct ErrCase { uint16_t e; const char* name; };
  const ErrCase errs[] = {{1, "Too big"}, {6, "Not supported"}, {7, "Reserved error"}, {0xBFFF, "Reserved error"},
                          {0xC000, "Undefined error"}, {0xE000, "Alt Profile error"}, {0xFFFE, "General error"},
                          {0xFFFF, "Unknown error"}, {0, "Unknown error"}};
  for (const ErrCase& c : errs) EXPECT_STREQ(PtpManagementErrorName(c.e), c.name) << c.e;
  EXPECT_EQ(PtpManagementErrorText(0x2005, 5), "0x2005 - Priority1 - Code 0x0005: Not settable");
  struct TypeCase { uint16_t t; const char* text; };
  const TypeCase types[] = {{0x8000, "Ordinary clock"}, {0xC000, "Ordinary/Boundary clock"},
                            {0x0800, "Management node"}, {0x8800, "Ordinary clock/Management node"},
                            {0x0000, "Unknown clock type"}, {0x3000, "P2PTransparent/E2ETransparent clock"}};
  for (const TypeCase& c : types) EXPECT_EQ(PtpClockTypeText(c.t), c.text) << c.t;
  const uint8_t telecom[6] = {0x00, 0x19, 0xA7, 0x00, 0x01, 0x00}, zero[6] = {}, other[6] = {1};
  EXPECT_STREQ(PtpProfileIdentityName(telecom), "Telecom 2008");
  EXPECT_STREQ(PtpProfileIdentityName(zero), "Unspecified");
  EXPECT_STREQ(PtpProfileIdentityName(other), "Unknown");
}

class PtpManagement : public PtpTest {
 protected:
  PtpPortIdentity manager = Identity(0x77, 3);
  sockaddr_storage managerAddr = Addr("10.231.0.5", 320);

  // Starts from BuildManagementGet with sequenceId 99, then overwrites byte 46 (action), bytes
  // 48-49 (TLV type) and bytes 50-51 (lengthField = 2 + dataBytes, counting the id). It also sets
  // bytes 2-3 to the buffer size. dataBytes = 20 gives a 74-byte request with lengthField 22.
  std::vector<uint8_t> Request(uint16_t id, uint8_t action, const PtpPortIdentity& target, uint8_t domain = 0,
                               uint16_t tlvType = 1, size_t dataBytes = 0) {
    std::vector<uint8_t> b(54 + dataBytes, 0);
    BuildManagementGet(b.data(), domain, false, manager, target, 99, id);
    b[46] = action;
    b[48] = uint8_t(tlvType >> 8);
    b[49] = uint8_t(tlvType);
    b[50] = 0;
    b[51] = uint8_t(2 + dataBytes);
    b[2] = uint8_t(b.size() >> 8);
    b[3] = uint8_t(b.size());
    return b;
  }

  // A unicast Delay_Req of a monitor (the 0x21FE query TLV type at its end).
  std::vector<uint8_t> MonQuery(int64_t correctionNs = 0) {
    std::vector<uint8_t> q(48, 0);
    PtpHeader h = Header(kMsgDelayReq, manager, 5, 0x7F, 0);
    h.messageLength = 48;
    h.flags0 = 0x04;
    h.correctionField = correctionNs * 65536LL;
    EncodeHeader(h, q.data());
    q[44] = 0x21;
    q[45] = 0xFE;
    return q;
  }
  // All-ones clock identity and port 0xFFFF: the wildcard target that Targets expects to be
  // answered.
  PtpPortIdentity All() {
    PtpPortIdentity id;
    memset(id.clockIdentity, 0xFF, 8);
    id.portNumber = 0xFFFF;
    return id;
  }
  // The reply built for a request, decoded; empty when unanswered.
  std::vector<uint8_t> Reply(const std::vector<uint8_t>& request, bool unicast = false) {
    PtpRxMessage rec;
    PtpFillRecord(rec, request.data(), request.size(), NowNs(), false, !unicast);
    rec.source = managerAddr;
    uint8_t out[kPtpMaxMessage];
    size_t n = BuildManagementReply(rec, "10.231.0.5", out);
    return std::vector<uint8_t>(out, out + n);
  }
  // Reads a big-endian 16-bit field: bytes 0x21 0xFF give 0x21FF.
  static uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
};

// Expected replyAction is 2 for GET and SET and 4 for a command. An error of 0 means a normal
// management TLV. A non-zero error is the code in the error TLV, together with its display text.
TEST_F(PtpManagement, AcceptedPairsAndErrors) {
  struct Case { uint16_t id; uint8_t action; uint16_t tlv; uint8_t replyAction; uint16_t error; const char* text; };
  std::vector<Case> cases = {
      {0x0000, 0, 1, 2, 0, ""}, {0x0000, 1, 1, 2, 0, ""}, {0x0000, 3, 1, 4, 0, ""},
      {0x0007, 3, 1, 4, 0, ""},
      {0x0007, 0, 1, 2, 2, "FaultLogReset not implemented"},
      {0x2005, 1, 1, 2, 5, "Priority1 Remote op forbidden"},
      {0xC000, 0, 1, 2, 2, "Unknown not implemented"},
      {0x2000, 3, 1, 2, 6, "DefaultDS Command not supported"},
      {0x200D, 0, 1, 2, 2, "EnablePort not implemented"},
      {0x2015, 0, 1, 2, 2, "PathTraceList not implemented"},
      {0x0003, 0, 1, 2, 2, "SaveInNVStorage not implemented"},
      {0x0000, 0, 3, 2, 0xFFFE, "Null Function not implemented"},
      {0x0000, 0, 0x2001, 2, 0xFFFE, "Null Function not implemented"},
  };
  // Each of these ids must be answered to a GET with data and no error.
  for (uint16_t id : {0x0001, 0x0002, 0x0006, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                      0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200F, 0x2010, 0x2011, 0x2012, 0x2013, 0x2014,
                      0x201B, 0x3000, 0x3001, 0x6000, 0x6001, 0xDEED, 0xDEEE, 0xDEEF})
    cases.push_back({id, 0, 1, 2, 0, ""});
  for (const Case& c : cases) {
    std::vector<uint8_t> r = Reply(Request(c.id, c.action, All(), 0, c.tlv));
    // 54 bytes is the minimum reply: the management header up to byte 48, then TLV type,
    // lengthField and managementId at 48, 50 and 52.
    ASSERT_GE(r.size(), 54u) << std::hex << c.id << " action " << int(c.action);
    EXPECT_EQ(r[46], c.replyAction) << std::hex << c.id;
    // messageLength must equal the reply's real size, and that size must be even.
    EXPECT_EQ(U16(r, 2), r.size()) << std::hex << c.id;
    EXPECT_EQ(r.size() % 2, 0u) << std::hex << c.id;
    if (c.error == 0) {
      // TLV type 1 carries the managementId at 52, and the lengthField covers everything after
      // byte 52: the id plus its data.
      EXPECT_EQ(U16(r, 48), 1) << std::hex << c.id;
      EXPECT_EQ(U16(r, 52), c.id);
      EXPECT_EQ(U16(r, 50), r.size() - 52) << std::hex << c.id;  // lengthField counts the id
    } else {
      // An error reply uses TLV type 2, with the error code at 52. The request's managementId is
      // echoed at 54 only when the request used TLV type 1, otherwise 0. The text is
      // length-prefixed at byte 60.
      EXPECT_EQ(U16(r, 48), 2) << std::hex << c.id;
      EXPECT_EQ(U16(r, 52), c.error) << std::hex << c.id;
      EXPECT_EQ(U16(r, 54), c.tlv == 1 ? c.id : 0) << std::hex << c.id;
      uint8_t n = r[60];
      ASSERT_LE(61u + n, r.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[61]), n), c.text);
      EXPECT_EQ(U16(r, 50), r.size() - 52);
    }
  }
  // Responses, acknowledgements and NULL with an action it does not take: no reply.
  EXPECT_TRUE(Reply(Request(0x2000, 2, All())).empty());
  // Action 4 is an acknowledgement, and action 7 lies outside the defined actions.
  EXPECT_TRUE(Reply(Request(0x2000, 4, All())).empty());
  EXPECT_TRUE(Reply(Request(0x2000, 7, All())).empty());
}

// The reply's boundaryHops is the request's startingBoundaryHops, and its starting value is start
// minus hops, floored at 0. Start 8 with hops 5 gives 3 and 8; start 2 with hops 9 gives 0 and 2.
TEST_F(PtpManagement, ReplyHeaderRules) {
  struct Case { const char* what; uint8_t start, hops; bool unicast; uint8_t minor; uint8_t domain;
                uint8_t replyStart, replyHops; };
  // Own domain 0, so replies to requests sent in domain 0 and in domain 255 both carry domain 0.
  Ptp().domainNumber = 0;
  const Case cases[] = {
      {"hops used", 8, 5, false, 0, 0, 3, 8},
      {"boundaryHops above start clamps at 0", 2, 9, false, 0, 0, 0, 2},
      {"unicast request", 0, 0, true, 0, 0, 0, 0},
      {"v2.1 request", 1, 1, false, 1, 0, 0, 1},
      {"domain 255", 8, 8, false, 0, 255, 0, 8},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> q = Request(0x2000, 0, All(), c.domain);
    // Byte 1 holds the minor version in its high nibble and versionPTP 2 in its low nibble.
    q[1] = uint8_t(c.minor << 4 | 2);
    q[44] = c.start;
    q[45] = c.hops;
    // The unicast flag in byte 6; the reply must carry the same flag.
    if (c.unicast) q[6] |= 0x04;
    std::vector<uint8_t> r = Reply(q, c.unicast);
    ASSERT_FALSE(r.empty()) << c.what;
    PtpHeader h;
    DecodeHeader(r.data(), &h);
    EXPECT_EQ(h.domainNumber, 0) << c.what;
    EXPECT_EQ(h.Unicast(), c.unicast) << c.what;
    // controlField is 4 for a v2.0 request and 0 when the minor version is 1.
    EXPECT_EQ(h.controlField, c.minor ? 0 : 4) << c.what;
    EXPECT_EQ(h.minorVersionPTP, c.minor) << c.what;
    EXPECT_EQ(h.sequenceId, 99) << c.what;
    EXPECT_EQ(uint8_t(h.logMessageInterval), 0x7F) << c.what;
    EXPECT_EQ(h.sourcePortIdentity, Ptp().portIdentity) << c.what;
    EXPECT_EQ(r[44], c.replyStart) << c.what;
    EXPECT_EQ(r[45], c.replyHops) << c.what;
    PtpPortIdentity target;
    // The reply's target identity (bytes 34-43) is the requester, here the manager.
    memcpy(target.clockIdentity, &r[34], 8);
    target.portNumber = U16(r, 42);
    EXPECT_EQ(target, manager) << c.what;
  }
}

// A target is answered when it names all clocks or this clock and its port is either its own or
// 0xFFFF. The domain must be the own domain or 255.
TEST_F(PtpManagement, Targets) {
  PtpPortIdentity own = Ptp().portIdentity, allQuorvan, ownAnyPort = own, ownOtherPort = own;
  const uint8_t aq[8] = {0x4A, 0x7D, 0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF};
  memcpy(allQuorvan.clockIdentity, aq, 8);
  allQuorvan.portNumber = 0xFFFF;
  ownAnyPort.portNumber = 0xFFFF;
  ownOtherPort.portNumber = 2;
  struct Case { const char* what; PtpPortIdentity target; uint8_t domain; bool answered; };
  const Case cases[] = {
      {"all ones", All(), 0, true},         {"AllQuorvan", allQuorvan, 0, true},
      {"own identity", own, 0, true},       {"own clock, any port", ownAnyPort, 0, true},
      {"own clock, port 2", ownOtherPort, 0, false},
      {"another clock", Identity(0x55, 1), 0, false},
      {"another domain", All(), 3, false},  {"domain 255", All(), 255, true},
  };
  for (const Case& c : cases) EXPECT_EQ(!Reply(Request(0x2000, 0, c.target, c.domain)).empty(), c.answered) << c.what;
}

// Engine state is set first; each data set's expected bytes are then derived from those values.
TEST_F(PtpManagement, DataSetEncodings) {
  PtpEngineState& e = Ptp();
  e.stepsRemoved = 1;
  e.offsetFromMaster = -1500;
  e.meanPathDelay = 2;
  e.utcOffset = 37;
  e.timeFlags = 0x0C;  // utcValid, ptpTimescale
  e.timeSource = 0x20;
  e.portState = kPortSlave;
  e.syncLog = -2;
  struct Case { uint16_t id; std::vector<uint8_t> data; };
  // Ten fixed bytes, the own clock identity and two zero bytes: 20 bytes, the same size as the
  // data field of the full-size GET below.
  std::vector<uint8_t> dds = {0x02, 0, 0, 1, 254, 255, 0xFE, 0xFF, 0xFF, 254};
  dds.insert(dds.end(), e.portIdentity.clockIdentity, e.portIdentity.clockIdentity + 8);
  dds.insert(dds.end(), {0, 0});
  // -1500 ns scaled by 2^16 gives -98,304,000, which is written as 8 big-endian two's-complement
  // bytes.
  const int64_t off = -1500 * 65536LL;
  std::vector<uint8_t> cds = {0, 1};
  for (int i = 0; i < 8; ++i) cds.push_back(uint8_t(uint64_t(off) >> (56 - 8 * i)));
  // Mean path delay 2 ns scaled by 2^16 gives 131072 = 0x20000, hence the bytes 0 0 0 0 0 2 0 0.
  cds.insert(cds.end(), {0, 0, 0, 0, 0, 2, 0, 0});
  const Case cases[] = {
      {0x2000, dds},
      {0x2001, cds},
      {0x2003, {0, 37, 0x0C, 0x20}},
      {0x2005, {254, 0}},
      {0x2007, {0, 0}},
      {0x2008, {1, 0}},
      {0x200B, {0xFE, 0}},
      {0x200C, {2, 0}},
      {0x2011, {0, 37, 0x04, 0}},
      {0x2013, {0x08, 0x20}},
      {0x6000, {1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = Reply(Request(c.id, 0, All()));
    // The reply holds exactly the data set, with nothing after it.
    ASSERT_EQ(r.size(), 54 + c.data.size()) << std::hex << c.id;
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 54, r.end()), c.data) << std::hex << c.id;
  }
  // PortDS is 26 bytes: portState sits at 64 after the 10-byte port identity at 54,
  // logSyncInterval at 76 and versionNumber at 79.
  std::vector<uint8_t> pds = Reply(Request(0x2004, 0, All()));
  ASSERT_EQ(pds.size(), 54u + 26u);
  EXPECT_EQ(pds[64], kPortSlave);
  EXPECT_EQ(int8_t(pds[76]), -2);  // logSyncInterval
  EXPECT_EQ(pds[79], 2);           // versionNumber
  std::vector<uint8_t> parent = Reply(Request(0x2002, 0, All()));
  EXPECT_EQ(parent.size(), 54u + 32u);
  // A GET carrying a full-size data field (as pmc sends) is answered the same way.
  std::vector<uint8_t> full = Reply(Request(0x2000, 0, All(), 0, 1, 20));
  // The request's 20 data bytes are not added to the reply, which stays at 54 plus DefaultDS's 20.
  EXPECT_EQ(full.size(), 54u + 20u);
}

TEST_F(PtpManagement, ClockAndUserDescriptionBounds) {
  // ClockDescription is only checked to contain the fixed text.
  std::vector<uint8_t> r = Reply(Request(0x0001, 0, All()));
  ASSERT_GT(r.size(), 54u);
  std::string all(r.begin() + 54, r.end());
  EXPECT_NE(all.find("Veltrane;qvsyncd;"), std::string::npos);
  std::vector<uint8_t> u = Reply(Request(0x0002, 0, All()));
  ASSERT_GE(u.size(), 56u);
  // The UserDescription text is at most 128 bytes and its length byte at 54 never points past the
  // reply.
  EXPECT_LE(u[54], 128);
  EXPECT_LE(55u + u[54], u.size());
}

// One record with name 'Lost master' (11 bytes), value '00-11-22' (8) and a 27-byte description.
// Record length = 10 timestamp + 1 severity + 3 length bytes + 46 text = 60.
TEST_F(PtpManagement, FaultLogAndReset) {
  PtpFaultLogClear();
  PtpFaultLogAppend(kBase, 3, "Lost master", "00-11-22", "Did not see announce packet");
  std::vector<uint8_t> r = Reply(Request(0x0006, 0, All()));
  ASSERT_GE(r.size(), 58u);
  EXPECT_EQ(U16(r, 54), 1);  // numberOfFaultRecords
  uint16_t recordLength = U16(r, 56);
  EXPECT_EQ(recordLength, 10 + 1 + 3 + 11 + 8 + 27);
  // kBase's 1.7e9 seconds are below 2^32, so the top 16 bits of the 48-bit seconds field are zero.
  EXPECT_EQ(U16(r, 58), 0);                     // seconds, high 16 bits
  EXPECT_EQ(r[68], 3);                          // severity
  EXPECT_EQ(r[69], 11);                         // faultName length
  EXPECT_EQ(std::string(r.begin() + 70, r.begin() + 81), "Lost master");
  EXPECT_EQ(r.size() % 2, 0u);
  // FaultLogReset as a command (action 3) is acknowledged with action 4 and no data. The log then
  // holds only a record of the reset, whose description is the address text passed to
  // BuildManagementReply.
  std::vector<uint8_t> ack = Reply(Request(0x0007, 3, All()));
  ASSERT_EQ(ack.size(), 54u);
  EXPECT_EQ(ack[46], 4);
  std::vector<PtpFaultRecord> left = PtpFaultLogRead();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "Fault log cleared");
  EXPECT_EQ(left[0].value, "Management command");
  EXPECT_EQ(left[0].description, "10.231.0.5");
  EXPECT_EQ(left[0].severity, 6);
}

// Listening with reason 0 must not be logged; Slave and Disabled are logged with their reason
// texts.
TEST_F(PtpManagement, OtherNodesStateAnnouncements) {
  struct Case { uint8_t state, reason; bool logged; const char* text; };
  const Case cases[] = {
      {kPortSlave, 5, true, "announced state change: Slave, acquired master"},
      {kPortListening, 0, false, "announced state change: Listening"},
      {kPortDisabled, 7, true, "announced state change: Disabled, service stopped"},
  };
  for (const Case& c : cases) {
    uint8_t b[88];
    size_t n = BuildStateAnnouncement(b, c.state, c.reason);
    std::vector<uint8_t> msg(b, b + n);
    // From another node of this system.
    memcpy(&msg[20], Identity(0x66, 1).clockIdentity, 8);
    log.Clear();
    sockaddr_storage from = Addr("10.231.0.9");
    Deliver(msg, NowNs(), false, &from, true);
    EXPECT_EQ(log.Has(c.text), c.logged) << c.text << "\n" << log.Text();
  }
}

// Also checks the per-source reply limit within one second and the reset of that limit at the next
// second.
TEST_F(PtpManagement, PtpMonReplyAndRateLimit) {
  PtpMonReset();
  std::vector<uint8_t> q = MonQuery(1234);
  // Rounds up to the next whole second, so all queries below fall inside one rate window: a NowNs
  // of 5.3e9 gives t = 6e9.
  int64_t t = (NowNs() / 1000000000LL + 1) * 1000000000LL;  // start of a second
  sent.clear();
  EXPECT_EQ(Deliver(q, t, true, &managerAddr, false), 0);
  // Each answered query produces three datagrams: a Delay_Resp carrying the TLV, then a two-step
  // Sync and its Follow_Up.
  ASSERT_EQ(sent.size(), 3u);
  const Sent& resp = sent[0];
  // 132 bytes = 54 of Delay_Resp with its body, 4 of TLV type and length, and the 74-byte value.
  ASSERT_EQ(resp.bytes.size(), 132u);
  EXPECT_EQ(resp.bytes[0] & 0x0F, kMsgDelayResp);
  // t4 is the arrival and the correction the request's own: no handler time added, which
  // would shift the client's offset by half of it.
  PtpHeader rh = resp.Header();
  // 1234 ns scaled by 2^16 is 80,871,424, taken unchanged from the query.
  EXPECT_EQ(rh.correctionField, 1234 * 65536LL);
  EXPECT_EQ(rh.sequenceId, 5);
  PtpResponseBody rb;
  DecodeResponseBody(resp.bytes.data(), &rb);
  // The receive timestamp converts back exactly to t, the arrival time given to Deliver.
  EXPECT_EQ(PtpTimestampToNs(rb.timestamp, Ptp().utcOffset.load()), t);
  EXPECT_EQ(rb.requestingPortIdentity, manager);
  EXPECT_EQ(U16(resp.bytes, 54), 0x21FF);
  EXPECT_EQ(U16(resp.bytes, 56), 74);
  EXPECT_EQ(U16(resp.bytes, 60), 1);  // PortAddress: UDP/IPv4
  EXPECT_EQ(U16(resp.bytes, 62), 4);
  EXPECT_EQ(sent[1].bytes.size(), 44u);
  EXPECT_EQ(sent[1].bytes[0] & 0x0F, kMsgSync);
  EXPECT_TRUE(sent[1].Header().TwoStep());
  EXPECT_EQ(sent[2].bytes[0] & 0x0F, kMsgFollowUp);
  // Four replies a second per source; the rest are counted. Another source is served.
  for (int i = 0; i < 5; ++i) Deliver(q, t + 1000 * (i + 1), true, &managerAddr, false);
  // Six queries in one second from one source: four are served and two are dropped.
  EXPECT_EQ(PtpMonDropped(), 2u);
  sockaddr_storage other = Addr("10.231.0.6", 319);
  sent.clear();
  // A different source within the same second still gets its full three-datagram reply.
  EXPECT_EQ(Deliver(q, t + 10000, true, &other, false), 0);
  EXPECT_EQ(sent.size(), 3u);
  // Next second: served again.
  EXPECT_EQ(Deliver(q, t + 1000000000LL, true, &managerAddr, false), 0);
}

// The per-source limit holds while a flood of other (possibly spoofed) sources passes by: a
// source already at its limit gets nothing more in that second, however many others come.
TEST_F(PtpManagement, PtpMonLimitSurvivesFloodOfOtherSources) {
  // Starts from a reset limiter, so earlier tests' counts do not affect the manager's quota.
  PtpMonReset();
  std::vector<uint8_t> q = MonQuery();
  int64_t t = (NowNs() / 1000000000LL + 1) * 1000000000LL;
  // Uses up the manager's whole quota for this second, at t, t+1 ns and so on.
  for (int i = 0; i < kPtpMonPerSecond; ++i) Deliver(q, t + i, true, &managerAddr, false);
  for (int i = 0; i < 100; ++i) {
    char text[32];
    snprintf(text, sizeof text, "10.231.1.%d", i + 1);
    sockaddr_storage other = Addr(text, 319);
    Deliver(q, t + 1000 + i, true, &other, false);
  }
  sent.clear();
  // Half a second in, the manager is still at its limit and must get nothing.
  Deliver(q, t + 500000, true, &managerAddr, false);
  EXPECT_TRUE(sent.empty()) << "the victim got " << sent.size() << " more replies this second";
  // The next second the source is served again.
  sent.clear();
  // At t plus one second a new window begins, and the manager gets all three datagrams again.
  Deliver(q, t + 1000000000LL, true, &managerAddr, false);
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
}  // namespace ptptest
