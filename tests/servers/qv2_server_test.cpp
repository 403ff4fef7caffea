/*
 * Drives QV2_OnDatagram with crafted request buffers and checks the reply bytes and queued actions
 * in QV2Outcome. The fixture fills a QV2State with a key ring, a fake PTP engine and lambdas that
 * answer from fixture fields, so a test changes a field such as localRoot or authorized and sends
 * again. Req builds requests as a packet number, a command byte at offset 4 and little-endian
 * words at chosen offsets, and SignedReload builds the authenticated reload request. Each request
 * is stamped as received 5000 ns before the fixed reply time, and the audit record test reads that
 * gap back.
 */
#include "servers/qv2_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/timeutil.h"
#include "ptp/status_layout.h"
#include "security/key_ring.h"
#include "servers/qv2_protocol.h"
#include "servers/status_layout.h"

namespace {

constexpr int64_t kSec = 1000000000;
// The 123456789 ns fraction lets millisecond truncation show up as 123 in the time replies.
constexpr int64_t kNow = 1797076800LL * kSec + 123456789;  // 2026-12-12 12:00:00.123 UTC
constexpr uint32_t kSerial = 0xE0B6C5FE;

// The port is never examined by the fixture's allow-list lambda, which compares only the IPv4
// address.
sockaddr_storage V4(const char* text, uint16_t port = 40000) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

// A PTP engine that answers with a fixed snapshot and records what it was asked.
struct FakePtp : PtpStatusSource {
  // Each of the four ResultCode methods returns copyResult, so setting a failure code here makes
  // every PTP request fail at once.
  ResultCode copyResult = rc::kOk;
  int resetTimingsCalls = 0;
  std::string requester;
  // Records which table version CopyObservedNodes was asked for, so a test can see which layout
  // the server chose.
  uint32_t askedVersion = 0;
  ResultCode CopyStatusBlock(PtpStatusSnapshot* s) override {
    s->running = 1;
    s->portState = 9;
    return copyResult;
  }
  ResultCode CopyObservedNodes(uint32_t version, PtpObservedTable* t) override {
    askedVersion = version;
    t->count = 1;
    t->nodes[0].domain = 24;
    return copyResult;
  }
  ResultCode ResetTimings(const std::string& who) override {
    ++resetTimingsCalls;
    requester = who;
    return copyResult;
  }
  ResultCode ResetStatistics() override { return copyResult; }
  uint8_t PortState() override { return 9; }
  uint32_t PtpValue() override { return 7; }
};

class QV2ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ring.Reset();
    // The ring's identifier is set to the same value as st.serial.
    ring.SetIdentifier(kSerial);
    // The first argument reappears as the first word of the GetVersion reply, and the host name is
    // longer than 15 characters so the cut can be checked.
    BuildVersionRecord(1700000000, "hostname-that-is-long", version);
    st.serial = kSerial;
    st.nowNs = kNow;
    st.versionRecord = version;
    st.keyRing = &ring;
    st.ptp = &ptp;
    st.systemDescription = "Debian GNU/Linux 12";
    st.isAllowed = [this](const sockaddr_storage& p) {
      return reinterpret_cast<const sockaddr_in&>(p).sin_addr.s_addr == allowed;
    };
    st.loopbackSenderIsRoot = [this] { return localRoot; };
    st.senderIsLocal = [this] { return senderLocal; };
    st.status = [] {
      StatusInputs in;
      in.serial = kSerial;
      in.versionText = "5.2.b.20260302";
      in.lastSource = "(none since startup)";
      in.udpIn = 777;
      return in;
    };
    // The audit record is built from the same inputs as the status reply.
    st.audit = st.status;
    st.resetStatistics = [this] { ++resets; };
    // Zone "CET" and daylight state 2 reappear at offsets 8 and 73 of the TZGet reply.
    st.refreshTimeZone = [](std::string* zone) {
      *zone = "CET";
      return 2;
    };
    st.updateManagerPassword = [this] { return passwordSet; };
    // The key id and text are ignored; the status comes from the authorized field, which
    // SignedReloadMatrix sets for each case.
    st.isAuthorized = [this](uint32_t, const std::string&) { return authorized; };
    inet_pton(AF_INET, "10.1.2.3", &allowed);
  }

  QV2Outcome Send(std::vector<uint8_t> req, const char* from = "127.0.0.1") {
    QV2Outcome out;
    // The request time is kNow - 5000 ns, while st.nowNs supplies the reply time. The sender's
    // text form is also passed and becomes the requester named in queued actions.
    QV2_OnDatagram(req.data(), req.size(), kNow - 5000, V4(from), from, st, &out);
    return out;
  }
  // Builds a zero-filled request of length bytes, with packet number 0x01020304 at offset 0 and
  // the command at 4. A word whose four bytes would run past the end is dropped, so {16, v} on an
  // 8-byte request writes nothing.
  static std::vector<uint8_t> Req(uint8_t cmd, size_t length = 8, std::vector<std::pair<size_t, uint32_t>> words = {}) {
    std::vector<uint8_t> r(length, 0);
    PutLE32(r.data(), 0x01020304);
    r[4] = cmd;
    for (auto& [off, v] : words)
      if (off + 4 <= r.size()) PutLE32(r.data() + off, v);
    return r;
  }

  KeyRing ring;
  FakePtp ptp;
  QV2State st;
  uint8_t version[64];
  uint32_t allowed = 0;
  bool localRoot = true, passwordSet = false;
  bool senderLocal = false;  // a sender at another address of this machine
  // A nonzero code returned here becomes the reload reply's status.
  ResultCode authorized = rc::kOk;
  int resets = 0;
};

// Keeps embedded NUL bytes, so "R-O" can be compared together with its terminator.
std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(QV2ServerTest, EveryCommandGivesItsReplyLengthAndKeyBytes) {
  struct Case {
    uint8_t cmd;
    size_t length;
    std::vector<std::pair<size_t, uint32_t>> words;
    size_t replyLength;
    const char* replyText;  // compared over replyLength when set
  };
  // The Stats length depends on the words: 355 when the tag at 8 is zero, 547 when it is nonzero
  // and 568 with the extended flag at 16. A variant at 12 selects the PTP summary (696), foreign
  // masters (3088) or the description (4 + 19 characters + NUL), and an unknown variant gets a
  // 4-byte status. AuditDataRequest answers for 1281 at offset 12 but not for 1280. AuditLocate
  // answers only for this serial. LogMonitor's 14 bytes are 13 characters plus NUL.
  const Case cases[] = {
      {kQV2Noop, 8, {}, 4, "ACK"},
      {kQV2Filetime, 8, {}, 0, nullptr},
      {kQV2Systemtime, 8, {}, 16, nullptr},
      {kQV2Localtime, 8, {}, 16, nullptr},
      {kQV2Sync, 8, {}, 4, "ACK"},
      {kQV2GetVersion, 8, {}, 64, nullptr},
      {kQV2TZSet, 8, {}, 4, "NAK"},
      {kQV2TZGet, 12, {{8, 0xABCD}}, 261, nullptr},
      {kQV2ForeignMaster, 8, {}, 4, "NAK"},
      {kQV2AuditTrigger, 8, {}, 4, "NAK"},
      {kQV2Message, 20, {{8, 0x000103E8}}, 4, nullptr},
      {kQV2Stats, 20, {}, 355, nullptr},
      {kQV2Stats, 20, {{8, 5}}, 547, nullptr},
      {kQV2Stats, 20, {{8, 5}, {16, kStatsExtended}}, 568, nullptr},
      {kQV2Stats, 20, {{8, 5}, {12, 0x1234}}, 4, nullptr},
      {kQV2Stats, 20, {{8, 5}, {12, kStatsPtpSummary}}, 696, nullptr},
      {kQV2Stats, 20, {{8, 5}, {12, kStatsForeignMasters}, {16, kStatsForeignMastersArg}}, 3088, nullptr},
      {kQV2Stats, 20, {{8, 5}, {12, kStatsSystemDescription}}, 4 + 19 + 1, nullptr},
      {kQV2ResetStats, 20, {{8, 5}, {16, kStatsExtended}}, 568, nullptr},
      {kQV2SetSlew, 8, {}, 4, nullptr},
      {kQV2GetSlew, 8, {}, 16, nullptr},
      {kQV2AuditDataRequest, 16, {{12, 1281}}, 624, nullptr},
      {kQV2AuditDataRequest, 16, {{12, 1280}}, 0, nullptr},
      {kQV2AuditLocate, 12, {{8, kSerial}}, 624, nullptr},
      {kQV2AuditLocate, 12, {{8, kSerial + 1}}, 0, nullptr},
      {kQV2AuditRecording, 8, {}, 8, nullptr},
      {kQV2AuditSync, 12, {}, 4, "ACK"},
      {kQV2LogMonitor, 8, {}, 14, "NAK: TCP-Only"},
      {kQV2AuditReport, 300, {}, 0, nullptr},
      {130, 8, {}, 0, nullptr},
      {255, 8, {}, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.cmd) << " length " << c.length);
    QV2Outcome out = Send(Req(c.cmd, c.length, c.words));
    // ASSERT rather than EXPECT, because the memcmp below reads replyLength bytes and would
    // overrun a shorter reply.
    ASSERT_EQ(out.reply.size(), c.replyLength);
    if (c.replyText) {
      EXPECT_EQ(0, std::memcmp(out.reply.data(), c.replyText, c.replyLength));
    }
  }
}

TEST_F(QV2ServerTest, ReplyFieldsOfTheFixedLayouts) {
  // Systemtime: 2026-12-12 (a Saturday) 12:00:00.123 UTC.
  auto t = Send(Req(kQV2Systemtime)).reply;
  // The 16-bit fields are year at 0, month at 2, day of week at 4, day at 6, hour at 8 and
  // milliseconds at 14. The 123 comes from truncating kNow's 123456789 ns fraction.
  EXPECT_EQ(GetLE16(&t[0]), 2026);
  EXPECT_EQ(GetLE16(&t[2]), 12);
  EXPECT_EQ(GetLE16(&t[4]), 6);
  EXPECT_EQ(GetLE16(&t[6]), 12);
  EXPECT_EQ(GetLE16(&t[8]), 12);
  EXPECT_EQ(GetLE16(&t[14]), 123);
  // GetVersion: constants, texts and the host name cut to 15 characters.
  auto v = Send(Req(kQV2GetVersion)).reply;
  EXPECT_EQ(GetLE32(&v[0]), 1700000000u);
  EXPECT_EQ(GetLE32(&v[4]), 4u);
  // Major 5 and minor 2 match the leading parts of the version text. The words at 12 and 14 are
  // derived from its last dotted part.
  EXPECT_EQ(GetLE16(&v[8]), 5);
  EXPECT_EQ(GetLE16(&v[10]), 2);
  EXPECT_EQ(GetLE16(&v[12]), 2026);
  EXPECT_EQ(GetLE16(&v[14]), 302);
  EXPECT_STREQ(reinterpret_cast<const char*>(&v[24]), "5.2.b.20260302");
  EXPECT_STREQ(reinterpret_cast<const char*>(&v[48]), "hostname-that-i");
  // TZGet: zone at 8, daylight state at 73, the request's value echoed at 249.
  auto z = Send(Req(kQV2TZGet, 12, {{8, 0xABCD}})).reply;
  EXPECT_STREQ(reinterpret_cast<const char*>(&z[8]), "CET");
  EXPECT_EQ(GetLE32(&z[73]), 2u);
  EXPECT_EQ(GetLE32(&z[249]), 0xABCDu);
  EXPECT_EQ(GetLE32(&z[257]), 0u);
  // GetSlew: 1, 1, (all step thresholds 0), 500.
  auto g = Send(Req(kQV2GetSlew)).reply;
  EXPECT_EQ(GetLE32(&g[8]), 0u);
  EXPECT_EQ(GetLE32(&g[12]), 500u);
  // Each Send builds its reply from st afresh, so this flag moves the word at 8 from 0 to 1 on the
  // next request.
  st.stepThresholdsZero = true;
  EXPECT_EQ(GetLE32(&Send(Req(kQV2GetSlew)).reply[8]), 1u);
  // AuditRecording.
  auto a = Send(Req(kQV2AuditRecording)).reply;
  EXPECT_EQ(GetLE32(&a[0]), 0xFFFFFFFFu);
  // Audit record: packet number and request time of this request.
  auto r = Send(Req(kQV2AuditDataRequest, 16, {{12, 5000}})).reply;
  // The audit record echoes the packet number set by Req and converts both times through
  // NsToFiletime, so the 5000 ns gap between request and reply is visible.
  EXPECT_EQ(GetLE32(&r[audit_layout::kPacketNumber]), 0x01020304u);
  EXPECT_EQ(GetLE64(&r[audit_layout::kRequestTime]), NsToFiletime(kNow - 5000));
  EXPECT_EQ(GetLE64(&r[audit_layout::kReplyTime]), NsToFiletime(kNow));
  // System description: 32-bit 0, then the text with its NUL.
  auto d = Send(Req(kQV2Stats, 16, {{8, 1}, {12, kStatsSystemDescription}})).reply;
  EXPECT_EQ(GetLE32(&d[0]), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&d[4]), "Debian GNU/Linux 12");
  // Any other Stats variant: 87.
  EXPECT_EQ(GetLE32(Send(Req(kQV2Stats, 16, {{8, 1}, {12, 99}})).reply.data()), 87u);
}

TEST_F(QV2ServerTest, ShortRequestsReadMissingBytesAsZero) {
  // A 12-byte Stats request with a tag: offset 12 reads 0, so 547 bytes (qvprobe -authorize).
  EXPECT_EQ(Send(Req(kQV2Stats, 12, {{8, 9}})).reply.size(), 547u);
  // An 8-byte Stats request: offset 8 reads 0 → 355 bytes.
  EXPECT_EQ(Send(Req(kQV2Stats, 8)).reply.size(), 355u);
  // TZGet of 8 bytes echoes 0, not what lay behind the datagram.
  std::vector<uint8_t> big = Req(kQV2TZGet, 16, {{8, 0x55555555}});
  QV2Outcome out;
  // Only 8 of the 16 bytes are passed, so the value at 8 lies in the buffer but outside the
  // datagram, and the echo must read it as 0.
  QV2_OnDatagram(big.data(), 8, kNow, V4("127.0.0.1"), "127.0.0.1", st, &out);
  EXPECT_EQ(GetLE32(&out.reply[249]), 0u);
  // AuditDataRequest of 12 bytes: value at 12 reads 0 → no answer.
  big = Req(kQV2AuditDataRequest, 16, {{12, 5000}});
  QV2_OnDatagram(big.data(), 12, kNow, V4("127.0.0.1"), "127.0.0.1", st, &out);
  EXPECT_TRUE(out.reply.empty());
  // Lengths outside 8-512 get nothing.
  EXPECT_TRUE(Send(Req(kQV2Noop, 7)).reply.empty());
  EXPECT_TRUE(Send(Req(kQV2Noop, 513)).reply.empty());
  EXPECT_EQ(Send(Req(kQV2Noop, 512)).reply.size(), 4u);
}

TEST_F(QV2ServerTest, SenderCheckAndReadOnly) {
  EXPECT_EQ(Send(Req(kQV2Noop), "10.1.2.3").reply.size(), 4u);
  EXPECT_TRUE(Send(Req(kQV2Noop), "10.1.2.4").reply.empty());
  EXPECT_TRUE(Send(Req(kQV2Stats, 20), "192.0.2.7").reply.empty());

  // With readOnly set, write commands answer the four bytes "R-O" plus NUL and queue no actions.
  st.readOnly = true;
  QV2Outcome sync = Send(Req(kQV2Sync), "10.1.2.3");
  EXPECT_EQ(Text(sync.reply), std::string("R-O", 4));
  EXPECT_TRUE(sync.actions.empty());
  EXPECT_EQ(Text(Send(Req(kQV2AuditSync, 12), "10.1.2.3").reply), std::string("R-O", 4));
  // ResetStats: refused remotely, accepted from the local root user.
  QV2Outcome reset = Send(Req(kQV2ResetStats, 20, {{8, 1}}), "10.1.2.3");
  ASSERT_EQ(reset.reply.size(), 4u);
  EXPECT_EQ(GetLE32(reset.reply.data()), PeerStatusCode(rc::kManagerWriteDenied));
  EXPECT_EQ(resets, 0);
  // readOnly is still set, yet the same reset sent from loopback by root is carried out: the
  // 547-byte record comes back and the resetStatistics hook runs once.
  EXPECT_EQ(Send(Req(kQV2ResetStats, 20, {{8, 1}})).reply.size(), 547u);
  EXPECT_EQ(resets, 1);
  // resettimings refused.
  std::vector<uint8_t> m = Req(kQV2Message, 24, {{8, kMessageCommand}});
  // The text follows the message code at offset 12. Its twelve characters fill the 24-byte request
  // exactly, so the datagram holds no NUL after them.
  std::memcpy(&m[12], "resettimings", 12);
  EXPECT_EQ(GetLE32(Send(m, "10.1.2.3").reply.data()), PeerStatusCode(rc::kManagerWriteDenied));
  EXPECT_EQ(ptp.resetTimingsCalls, 0);
}

TEST_F(QV2ServerTest, LocalSenderThatIsNotRootIsReadOnly) {
  localRoot = false;
  EXPECT_EQ(Text(Send(Req(kQV2Sync)).reply), std::string("R-O", 4));
  EXPECT_EQ(Send(Req(kQV2Stats, 20)).reply.size(), 355u);  // queries answered
  QV2Outcome reset = Send(Req(kQV2ResetStats, 20, {{8, 1}}));
  EXPECT_EQ(GetLE32(reset.reply.data()), PeerStatusCode(rc::kManagerWriteDenied));
  EXPECT_EQ(resets, 0);
  localRoot = true;
  QV2Outcome ok = Send(Req(kQV2Sync));
  // As root, Sync queues one time check with reason 16 and a one-second delay, and names the
  // sender's address text as requester.
  ASSERT_EQ(ok.actions.size(), 1u);
  EXPECT_EQ(ok.actions[0].kind, QV2ActionKind::kTimeCheck);
  EXPECT_EQ(ok.actions[0].reason, 16);
  EXPECT_EQ(ok.actions[0].delaySeconds, 1u);
  EXPECT_EQ(ok.actions[0].requester, "127.0.0.1");
}

TEST_F(QV2ServerTest, MessagesAndResetTimings) {
  std::vector<uint8_t> m = Req(kQV2Message, 24, {{8, kMessageCommand}});
  std::memcpy(&m[12], "resettimings", 12);
  // The PTP engine is absent: the status is PeerStatusCode(50000), never 0.
  ptp.copyResult = rc::kNotSupported;
  QV2Outcome out = Send(m);
  EXPECT_EQ(GetLE32(out.reply.data()), PeerStatusCode(rc::kNotSupported));
  EXPECT_NE(GetLE32(out.reply.data()), 0u);
  ptp.copyResult = rc::kOk;
  EXPECT_EQ(GetLE32(Send(m).reply.data()), 0u);
  // Both attempts reached ResetTimings, including the one whose result was a failure, so the count
  // is 2.
  EXPECT_EQ(ptp.resetTimingsCalls, 2);
  EXPECT_EQ(ptp.requester, "127.0.0.1");  // named in "Timings reset by %s"
  // Any other text or code: 22.
  std::memcpy(&m[12], "resetsomething", 12);
  EXPECT_EQ(GetLE32(Send(m).reply.data()), 22u);
  EXPECT_EQ(GetLE32(Send(Req(kQV2Message, 20, {{8, 0xC00203EA}})).reply.data()), 22u);
}

TEST_F(QV2ServerTest, PtpBlocksAndTheirFailures) {
  auto block = Send(Req(kQV2Stats, 20, {{8, 1}, {12, kStatsPtpSummary}})).reply;
  ASSERT_EQ(block.size(), 696u);
  // The PTP summary begins with its own total length, 696, followed by a fixed word.
  EXPECT_EQ(GetLE32(&block[0]), 696u);
  EXPECT_EQ(GetLE32(&block[4]), 0x0132B730u);
  // A foreign-masters argument at 16 selects kPtpObservedVersion; when that word is zero, the
  // older table version is requested instead.
  Send(Req(kQV2Stats, 20, {{8, 1}, {12, kStatsForeignMasters}, {16, kStatsForeignMastersArg}}));
  EXPECT_EQ(ptp.askedVersion, kPtpObservedVersion);
  Send(Req(kQV2Stats, 20, {{8, 1}, {12, kStatsForeignMasters}}));
  EXPECT_EQ(ptp.askedVersion, kPtpObservedVersionOld);
  // With the engine failing, the whole block is replaced by a single four-byte status word.
  ptp.copyResult = rc::kNotSupported;
  auto failed = Send(Req(kQV2Stats, 20, {{8, 1}, {12, kStatsPtpSummary}})).reply;
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(GetLE32(failed.data()), 50000u);
}

TEST_F(QV2ServerTest, AuditSyncRemembersOrClearsThePeer) {
  // A word of 0 at offset 8 makes the sender the audit peer and also queues a time check with
  // reason 14 and no delay, while 1 clears the peer.
  QV2Outcome set = Send(Req(kQV2AuditSync, 12, {{8, 0}}));
  ASSERT_EQ(set.actions.size(), 2u);
  EXPECT_EQ(set.actions[0].kind, QV2ActionKind::kSetAuditPeer);
  EXPECT_EQ(set.actions[1].reason, 14);
  EXPECT_EQ(set.actions[1].delaySeconds, 0u);
  QV2Outcome clear = Send(Req(kQV2AuditSync, 12, {{8, 1}}));
  EXPECT_EQ(clear.actions[0].kind, QV2ActionKind::kClearAuditPeer);
  // While a check is in progress, AuditSync answers "ACK" and "ADJ", each with its NUL, and queues
  // nothing.
  st.checkInProgress = true;
  QV2Outcome busy = Send(Req(kQV2AuditSync, 12));
  EXPECT_EQ(Text(busy.reply), std::string("ACK\0ADJ\0", 8));
  EXPECT_TRUE(busy.actions.empty());
}

TEST_F(QV2ServerTest, CommandNames) {
  EXPECT_STREQ(QV2CommandName(0), "Noop");
  EXPECT_STREQ(QV2CommandName(128), "Stats");
  EXPECT_STREQ(QV2CommandName(204), "AuditSync");
  // 206 reads "Unknown" even though 204 and 222 have names, so the named commands do not form one
  // contiguous range.
  EXPECT_STREQ(QV2CommandName(206), "Unknown");
  EXPECT_STREQ(QV2CommandName(222), "GetSecrets");
  EXPECT_STREQ(QV2CommandName(99), "Unknown");
}

// --- the signed reload request ---
std::vector<uint8_t> SignedReload(uint8_t type, uint32_t keyId, int32_t action, const std::string& secret,
                                  bool password, uint32_t serial, bool corrupt = false) {
  // Builds a 36-byte request: packet number 77 at 0, command and auth type at 4 and 5, its own
  // length 36 as 16 bits at 6, and a fixed word at 8. The key id sits at 12, a 16-byte digest at
  // 16 and the action at 32.
  std::vector<uint8_t> r(36, 0);
  PutLE32(r.data(), 77);
  r[4] = kQV2ReloadParms;
  r[5] = type;
  PutLE16(&r[6], 36);
  PutLE32(&r[8], 0x0A000001);
  PutLE32(&r[12], keyId);
  PutLE32(&r[32], uint32_t(action));
  uint8_t digest[32];
  // Password type: SHA-256 over the secret, key id, serial and the first 8 request bytes.
  // Otherwise, MD5 through Digest2 over the secret and the first 8 request bytes. In both cases
  // only the first 16 digest bytes are stored.
  if (password) {
    std::string data = secret;
    uint8_t tail[8];
    PutLE32(tail, keyId);
    PutLE32(tail + 4, serial);
    data.append(reinterpret_cast<char*>(tail), 8);
    data.append(reinterpret_cast<char*>(r.data()), 8);
    Digest(HashAlgo::kSHA256, data.data(), data.size(), digest);
  } else {
    Digest2(HashAlgo::kMD5, secret.data(), secret.size(), r.data(), 8, digest);
  }
  // Flipping one bit in a stored byte makes the digest wrong without changing the request's
  // length.
  if (corrupt) digest[3] ^= 1;
  std::memcpy(&r[16], digest, 16);
  return r;
}

TEST_F(QV2ServerTest, SignedReloadMatrix) {
  // serialText is the secret used for key-type (type 2) requests.
  const std::string serialText = "E0B6-C5FE";
  struct Case {
    const char* name;
    uint8_t type;
    bool passwordSet;
    uint32_t keyId;
    bool goodDigest;
    bool readOnly;
    int32_t action;
    bool restartAllowed;
    ResultCode authorizedResult;
    ResultCode expected;
    int actionKind;  // -1 none
  };
  const int kNone = -1;
  // Action 0 reloads and 1 loads defaults. Action -1 does nothing and reports 0 even when
  // read-only. Action 2 restarts only when managerRestart is set and otherwise gets 13, and 7 gets
  // 95. A nonzero authorized result such as 126 or 129 is passed through as a restart's status.
  // Type 4 needs a set password, type 2 is refused while one is set, and types 0 and 3 get
  // kAuthRequired.
  const Case cases[] = {
      {"key, reload", 2, false, kBuiltInManagerKey, true, false, 0, false, 0, 0, int(QV2ActionKind::kReload)},
      {"key, defaults", 2, false, kBuiltInManagerKey, true, false, 1, false, 0, 0, int(QV2ActionKind::kLoadDefaults)},
      {"key, nothing", 2, false, kBuiltInManagerKey, true, false, -1, false, 0, 0, kNone},
      {"key, restart off", 2, false, kBuiltInManagerKey, true, false, 2, false, 0, 13, kNone},
      {"key, restart", 2, false, kBuiltInManagerKey, true, false, 2, true, 0, 0, int(QV2ActionKind::kRestart)},
      {"key, restart unlisted", 2, false, kBuiltInManagerKey, true, false, 2, true, 126, 126, kNone},
      {"key, restart bad hash", 2, false, kBuiltInManagerKey, true, false, 2, true, 129, 129, kNone},
      {"key, unknown action", 2, false, kBuiltInManagerKey, true, false, 7, false, 0, 95, kNone},
      {"key, wrong key id", 2, false, 1234, true, false, 0, false, 0, rc::kAuthWrongKeyType, kNone},
      {"key, bad digest", 2, false, kBuiltInManagerKey, false, false, 0, false, 0, rc::kAuthInvalidDigest, kNone},
      {"key while password set", 2, true, kBuiltInManagerKey, true, false, 0, false, 0, rc::kPasswordRequired, kNone},
      {"key, read-only", 2, false, kBuiltInManagerKey, true, true, 0, false, 0, rc::kManagerWriteDenied, kNone},
      {"key, read-only nothing", 2, false, kBuiltInManagerKey, true, true, -1, false, 0, 0, kNone},
      {"password, reload", 4, true, 0x1111, true, false, 0, false, 0, 0, int(QV2ActionKind::kReload)},
      {"password, wrong", 4, true, 0x1111, false, false, 0, false, 0, rc::kInvalidPassword, kNone},
      {"password unset", 4, false, 0x1111, true, false, 0, false, 0, rc::kAuthWrongKeyType, kNone},
      {"password, read-only", 4, true, 0x1111, true, true, 1, false, 0, rc::kManagerWriteDenied, kNone},
      {"type 3", 3, false, kBuiltInManagerKey, true, false, 0, false, 0, rc::kAuthRequired, kNone},
      {"type 0", 0, true, kBuiltInManagerKey, true, false, 0, false, 0, rc::kAuthRequired, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    passwordSet = c.passwordSet;
    // The password state is set in the ring and separately in passwordSet, which
    // updateManagerPassword returns.
    if (c.passwordSet) ring.SetManagerPassword("s3cret", 6);
    else ring.ClearManagerPassword();
    st.readOnly = c.readOnly;
    st.managerRestart = c.restartAllowed;
    authorized = c.authorizedResult;
    const bool byPassword = c.type == 4;
    auto req = SignedReload(c.type, c.keyId, c.action, byPassword ? "s3cret" : serialText, byPassword, kSerial,
                            !c.goodDigest);
    QV2Outcome out = Send(req, "10.1.2.3");
    ASSERT_EQ(out.reply.size(), 12u);
    // The reply echoes the first 6 request bytes (packet number, command and type), then carries
    // its own length 12 and the status word.
    EXPECT_EQ(0, std::memcmp(out.reply.data(), req.data(), 6));
    EXPECT_EQ(GetLE16(&out.reply[6]), 12);
    EXPECT_EQ(GetLE32(&out.reply[8]), c.expected == 0 ? 0u : PeerStatusCode(c.expected));
    if (c.actionKind == kNone) {
      EXPECT_TRUE(out.actions.empty());
    } else {
      ASSERT_EQ(out.actions.size(), 1u);
      EXPECT_EQ(int(out.actions[0].kind), c.actionKind);
    }
  }
  // What a manager sees on the wire: password set → type 2 gets 1347; a wrong password 86.
  EXPECT_EQ(PeerStatusCode(rc::kPasswordRequired), 1347u);
  EXPECT_EQ(PeerStatusCode(rc::kInvalidPassword), 86u);
}

}  // namespace

// Command 219 goes to the alert target handler with the sender's read-only state; without a
// handler it is counted as dropped and not answered.
TEST_F(QV2ServerTest, AlertTargetRequestsReachTheirHandler) {
  // A 44-byte command-219 request is sent while alertTargets is still unset.
  QV2Outcome dropped = Send(Req(kQV2AuditReport, 44));
  EXPECT_TRUE(dropped.alertRequestDropped);
  EXPECT_TRUE(dropped.reply.empty());
  std::vector<bool> readOnlySeen;
  // The handler records the read-only flag it was given and echoes at most the first 8 request
  // bytes, so each accepted 44-byte request gets an 8-byte reply.
  st.alertTargets = [&](const uint8_t* data, size_t length, const sockaddr_storage&, bool readOnly,
                        std::vector<uint8_t>* reply) {
    readOnlySeen.push_back(readOnly);
    reply->assign(data, data + (length < 8 ? length : 8));
  };
  struct Case {
    bool localRoot, managerReadOnly;
    const char* from;
    bool local;  // 10.1.2.3 is an address of this machine
    bool readOnly;
  };
  const Case cases[] = {{true, false, "127.0.0.1", false, false},
                        {false, false, "127.0.0.1", false, true},
                        {true, true, "127.0.0.1", false, true},
                        {true, false, "10.1.2.3", false, false},
                        {true, true, "10.1.2.3", false, true},
                        // A user of this machine who is not root, from another of its addresses.
                        {false, false, "10.1.2.3", true, true},
                        {true, false, "10.1.2.3", true, false}};
  for (const Case& c : cases) {
    localRoot = c.localRoot;
    senderLocal = c.local;
    st.readOnly = c.managerReadOnly;
    QV2Outcome out = Send(Req(kQV2AuditReport, 44), c.from);
    EXPECT_FALSE(out.alertRequestDropped);
    EXPECT_EQ(out.reply.size(), 8u);
    // A sync is a write: refused exactly when read-only.
    QV2Outcome sync = Send(Req(kQV2Sync), c.from);
    EXPECT_EQ(sync.actions.empty(), c.readOnly) << c.from << " local " << c.local << " root " << c.localRoot;
  }
  // senderLocal is cleared so the final allow-list check runs as a plain remote sender.
  senderLocal = false;
  EXPECT_EQ(readOnlySeen, (std::vector<bool>{false, true, true, false, true, true, false}));
  // A sender outside the allow list never reaches it.
  EXPECT_TRUE(Send(Req(kQV2AuditReport, 44), "10.9.9.9").reply.empty());
  EXPECT_EQ(readOnlySeen.size(), 7u);
}
