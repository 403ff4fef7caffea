/*
 * Tests the QV2 time client in three layers: the decoder and time arithmetic for its FILETIME
 * replies, the request layout and packet numbering, and TakeSamplesQV2 run end to end over a
 * scripted transport. GoodReply builds one well-formed reply at fixed offsets, and each case
 * copies it and changes one byte or the length to reach one outcome. ScriptedTransport plays one
 * Step per request, echoing the request's packet number and signing keyed replies with the
 * fixture's key ring. The exchange tests then check the returned code, the samples kept and the
 * logged line.
 */
#include "timecheck/qv2_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "common/byteorder.h"
#include "common/clock.h"
#include "config/parms.h"
#include "log_capture.h"
#include "security/key_ring.h"
#include "security/ntp_authenticator.h"
#include "security/signing.h"
#include "timecheck/ntp_packet.h"

namespace {

// Nanoseconds per millisecond and per second; every time in this file is int64 nanoseconds since
// the Unix epoch.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;
// 2026-03-09 12:00:00 UTC.
constexpr int64_t kNow = 1773057600LL * kSec;

// Converts Unix nanoseconds to a FILETIME count of 100 ns ticks offset by kFiletimeUnixEpoch,
// truncating toward zero: 6 ms becomes 60000 ticks past that epoch and -300 ns becomes 3 ticks
// before it.
uint64_t FiletimeOf(int64_t ns) { return uint64_t(ns / 100) + kFiletimeUnixEpoch; }

// Writes the low `bytes` bytes of v least significant first, so 0xCAFEF00D over 4 bytes lands as
// 0D F0 FE CA.
void PutLe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A well-formed reply: server 5 ms ahead, 1 ms each way, revision new enough for leap.
std::vector<uint8_t> GoodReply(uint32_t packet, int64_t t1) {
  // With T2 = T3 = t1 + 6 ms and the transport's t4 = t1 + 2 ms, the offset is ((T2 - t1) + (T3 -
  // t4)) / 2 = (6 + 4) / 2 = 5 ms and the round trip is (t4 - t1) - (T3 - T2) = 2 ms, which are
  // the values the sample test expects.
  std::vector<uint8_t> r(kQv2FiletimeReplyLength);
  // The packet number sits at offset 0 and byte 4 holds the command; the decoder rejects the reply
  // if either differs from what the request used.
  PutLe(r.data(), packet, 4);
  r[4] = 1;
  PutLe(r.data() + 8, FiletimeOf(t1 + 6 * kMs), 8);   // T3
  PutLe(r.data() + 16, 0x12345678, 4);                 // serial
  r[20] = 2;                                           // address family, as stored
  PutLe(r.data() + 48, FiletimeOf(t1 + 6 * kMs), 8);  // T2
  r[76] = 0x5A;
  PutLe(r.data() + 77, 0xCAFEF00D, 4);
  // This revision is above the leap threshold tested below, so the leap byte written next (1) is
  // taken as the sample's leap.
  PutLe(r.data() + 81, 5220110600ULL, 8);
  r[89] = 1;
  // Reference identifier bytes in wire order; the decoder reads them most significant first,
  // giving 0x0A000007, which is logged as 10.0.0.7.
  r[90] = 10, r[91] = 0, r[92] = 0, r[93] = 7;
  r[94] = 2;
  return r;
}

// Little-endian 32-bit read, the inverse of PutLe over 4 bytes; the transport uses it to echo each
// request's packet number into its reply.
uint32_t PacketOf(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---- the pure decoder and arithmetic ----

TEST(FiletimeReply, DecodesFieldsAndChecksInOrder) {
  const std::vector<uint8_t> good = GoodReply(0xA1B2C3D4, kNow);
  FiletimeReply r;
  // Expects 95 bytes and the packet number GoodReply was built with, so every field decodes from
  // its fixed offset.
  ASSERT_EQ(DecodeFiletimeReply(good.data(), good.size(), 95, 0xA1B2C3D4, &r), FiletimeCheck::kOk);
  EXPECT_EQ(r.serial, 0x12345678u);
  EXPECT_EQ(r.serverAddress[0], 2);
  EXPECT_EQ(r.byte76, 0x5A);
  EXPECT_EQ(r.value77, 0xCAFEF00Du);
  EXPECT_EQ(r.revision, 5220110600ULL);
  EXPECT_EQ(r.refId, 0x0A000007u);
  EXPECT_EQ(r.stratum, 2);
  EXPECT_EQ(r.transmitFiletime, FiletimeOf(kNow + 6 * kMs));

  // Each case edits a copy of the good reply and names the check it should fail first. The cases
  // that break two things at once fix the order: length, then packet number, then command, then
  // the zero-T3 check.
  const struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    size_t expected;
    FiletimeCheck result;
  } cases[] = {
      {"short", [](auto& v) { v.resize(94); }, 95, FiletimeCheck::kShort},
      {"unsigned answer to a SHA1 request", [](auto&) {}, 115, FiletimeCheck::kShort},
      // Length is checked before anything the short reply might hold.
      {"short and wrong packet", [](auto& v) { v.resize(20); v[0] ^= 1; }, 95,
       FiletimeCheck::kShort},
      {"packet number", [](auto& v) { v[3] ^= 0x80; }, 95, FiletimeCheck::kWrongPacketNumber},
      {"packet before command", [](auto& v) { v[0] ^= 1; v[4] = 128; }, 95,
       FiletimeCheck::kWrongPacketNumber},
      {"command", [](auto& v) { v[4] = 128; }, 95, FiletimeCheck::kWrongCommand},
      {"T3 zero", [](auto& v) { std::fill(v.begin() + 8, v.begin() + 16, 0); }, 95,
       FiletimeCheck::kClockNotSet},
      {"longer is fine", [](auto& v) { v.resize(115); }, 95, FiletimeCheck::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> v = good;
    c.change(v);
    EXPECT_EQ(DecodeFiletimeReply(v.data(), v.size(), c.expected, 0xA1B2C3D4, &r), c.result);
  }
  // A wrong packet number and a wrong command map to the same result code, so a caller cannot tell
  // them apart by code.
  EXPECT_EQ(FiletimeCheckCode(FiletimeCheck::kShort), rc::kWrongLength);
  EXPECT_EQ(FiletimeCheckCode(FiletimeCheck::kWrongPacketNumber), rc::kPacketNumberMismatch);
  EXPECT_EQ(FiletimeCheckCode(FiletimeCheck::kWrongCommand), rc::kPacketNumberMismatch);
  EXPECT_EQ(FiletimeCheckCode(FiletimeCheck::kClockNotSet), rc::kTimeNotSetOnServer);
}

// FiletimeLeap trusts the leap byte only when the revision exceeds 5220110500. At or below that,
// zero included, the result is 4 whatever the byte says. Above it, bytes 0 to 4 pass through and
// anything larger, such as 200, becomes 4.
TEST(FiletimeReply, LeapAndReferenceIdentifier) {
  const struct {
    uint64_t revision;
    uint8_t byte;
    uint8_t leap;
  } leaps[] = {
      {5220110500ULL, 1, 4},  // not newer: no indication, whatever the byte says
      {0, 2, 4},
      {5220110501ULL, 0, 0}, {5220110501ULL, 1, 1}, {5220110501ULL, 2, 2},
      {5220110501ULL, 3, 3}, {5220110501ULL, 4, 4}, {5220110501ULL, 200, 4},
  };
  for (const auto& c : leaps) {
    FiletimeReply r;
    r.revision = c.revision;
    r.leapByte = c.byte;
    EXPECT_EQ(FiletimeLeap(r), c.leap) << c.revision << " " << int(c.byte);
  }
  // A zero identifier or 0xFFFF0000 is replaced by 0x51563220, which RefIdText shows as QV2 at
  // stratum 1. Other values, 0x0000FFFF included, are kept as sent.
  const struct {
    uint32_t wire, kept;
  } refs[] = {{0, 0x51563220u}, {0xFFFF0000u, 0x51563220u}, {0x0A000007u, 0x0A000007u},
              {0x0000FFFFu, 0x0000FFFFu}};
  for (const auto& c : refs) {
    FiletimeReply r;
    r.refId = c.wire;
    EXPECT_EQ(FiletimeRefId(r), c.kept) << std::hex << c.wire;
  }
  EXPECT_EQ(RefIdText(1, 0x51563220u), "QV2");
}

// FiletimeToNs refuses values instead of wrapping: UINT64_MAX and one tick past the last tick
// count whose nanoseconds fit in int64 both fail, while three ticks before the epoch give -300.
TEST(FiletimeReply, TimesAreComputedWideAndHostileOnesRejected) {
  int64_t ns = 0;
  ASSERT_TRUE(FiletimeToNs(kFiletimeUnixEpoch, &ns));
  EXPECT_EQ(ns, 0);
  EXPECT_FALSE(FiletimeToNs(0, &ns));  // 1601 is beyond 64-bit nanoseconds since 1970
  ASSERT_TRUE(FiletimeToNs(kFiletimeUnixEpoch - 3, &ns));
  EXPECT_EQ(ns, -300);
  EXPECT_FALSE(FiletimeToNs(UINT64_MAX, &ns));
  EXPECT_FALSE(FiletimeToNs(kFiletimeUnixEpoch + uint64_t(INT64_MAX / 100) + 1, &ns));

  // The client's round trip is fixed at 2 ms, and each case varies only the server's receive time
  // (T2) and transmit time (T3).
  const int64_t t1 = kNow, t4 = kNow + 2 * kMs;
  // A server hold equal to the round trip leaves latency 0 and is accepted, while one ms more
  // turns it negative. T3 before T2 is not rejected: delta = (2 s + (t1 - t4)) / 2 = 1 s - 1 ms
  // and latency = 2 ms - (T3 - T2) = 2 s + 2 ms. Sixty years ahead still converts, but a century
  // ahead is out of range.
  const struct {
    const char* name;
    uint64_t t2, t3;
    FiletimeTimes result;
    int64_t delta, latency;
  } cases[] = {
      {"5 ms ahead", FiletimeOf(t1 + 6 * kMs), FiletimeOf(t1 + 6 * kMs), FiletimeTimes::kOk,
       5 * kMs, 2 * kMs},
      {"3 s behind, 0.5 ms held", FiletimeOf(t1 - 3 * kSec + kMs / 2),
       FiletimeOf(t1 - 3 * kSec + kMs), FiletimeTimes::kOk, -3 * kSec - kMs / 4, 3 * kMs / 2},
      {"held exactly the round trip", FiletimeOf(t1), FiletimeOf(t1 + 2 * kMs),
       FiletimeTimes::kOk, 0, 0},
      {"held longer than the round trip", FiletimeOf(t1), FiletimeOf(t1 + 3 * kMs),
       FiletimeTimes::kNegativeRoundTrip, 0, 0},
      {"transmit before receive", FiletimeOf(t1 + 2 * kSec), FiletimeOf(t1),
       FiletimeTimes::kOk, kSec - kMs, 2 * kSec + 2 * kMs},
      {"largest FILETIME", UINT64_MAX, UINT64_MAX, FiletimeTimes::kOutOfRange, 0, 0},
      {"year 1601", 1, 1, FiletimeTimes::kOutOfRange, 0, 0},
      {"a century ahead", FiletimeOf(t1 + 100LL * 365 * 86400 * kSec),
       FiletimeOf(t1 + 100LL * 365 * 86400 * kSec), FiletimeTimes::kOutOfRange, 0, 0},
      {"60 years ahead is still a time", FiletimeOf(t1 + 60LL * 365 * 86400 * kSec),
       FiletimeOf(t1 + 60LL * 365 * 86400 * kSec), FiletimeTimes::kOk,
       60LL * 365 * 86400 * kSec - kMs, 2 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start at 1, so the zeros expected for rejected cases show the function clears
    // them on failure.
    int64_t delta = 1, latency = 1;
    ASSERT_EQ(FiletimeDeltaLatency(t1, t4, c.t2, c.t3, &delta, &latency), c.result);
    EXPECT_EQ(delta, c.delta);
    EXPECT_EQ(latency, c.latency);
  }
}

// Request bytes: the packet number little-endian at 0, command 1 at byte 4, the second argument at
// byte 5 (0 unkeyed, 2 keyed in the exchange tests), 12 at byte 6, then the identifier
// little-endian at 8.
TEST(FiletimeRequest, LayoutAndPacketNumbers) {
  uint8_t req[kQv2FiletimeRequestLength];
  BuildFiletimeRequest(0x01020304, 2, 0xA0B0C0D0, req);
  const uint8_t expect[] = {4, 3, 2, 1, 1, 2, 12, 0, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(memcmp(req, expect, sizeof expect), 0);

  // Packet numbers must never be zero and never repeat back to back, and more than 1990 distinct
  // values in 2000 draws rules out a short cycle.
  uint32_t previous = NextFiletimePacketNumber();
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t n = NextFiletimePacketNumber();
    ASSERT_NE(n, 0u);
    ASSERT_NE(n, previous);
    seen.insert(n);
    previous = n;
  }
  EXPECT_GT(seen.size(), 1990u);  // random, not a counter stuck on a few values
}

// ---- the exchange ----

struct Step {
  // A nonzero error is returned by Exchange instead of a reply, and ETIMEDOUT plays a silent
  // server. Otherwise the good reply is built, signed if asked, and then passed through change.
  ResultCode error = 0;
  std::function<void(std::vector<uint8_t>&)> change;  // alters the good reply
  bool sign = true;  // sign keyed replies with the request's key
};

// Answers each request with GoodReply for its packet number, signed like the request.
class ScriptedTransport : public NtpTransport {
 public:
  explicit ScriptedTransport(std::vector<Step> steps) : steps_(std::move(steps)) {}
  ResultCode Connect(const std::string& address, uint16_t port) override {
    addresses.push_back(address);
    ports.push_back(port);
    return 0;
  }
  ResultCode Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                      size_t* replyLength, int64_t* t1, int64_t* t4) override {
    // Every request and the reply room the client offered are recorded even when the step then
    // fails. Running past the last step answers ETIMEDOUT.
    requests.emplace_back(request, request + length);
    capacities.push_back(capacity);
    if (next_ >= steps_.size()) return ETIMEDOUT;
    const Step& step = steps_[next_++];
    if (step.error != 0) return step.error;
    *t1 = kNow;
    *t4 = kNow + 2 * kMs;
    // t1 and t4 are the client send and receive times the transport reports, 2 ms apart, matching
    // the round trip GoodReply assumes.
    std::vector<uint8_t> r = GoodReply(PacketOf(request), *t1);
    // A keyed request (byte 5 = 2) gets a 115-byte reply with byte 5 set, the key number at 56 and
    // a digest over the first 8 reply bytes. A 16-byte digest goes at 60 and the reply shrinks
    // back to 95; a longer one fills bytes 95 onward.
    if (request[5] == 2 && step.sign) {
      r.resize(115);
      r[5] = 2;
      memcpy(r.data() + 56, request + 12, 4);  // key number, big-endian as in the request
      uint8_t d[kMaxKeyedDigest];
      size_t n = 0;
      KeyedDigest(TheKeyRing(), GetBE32(request + 12), r.data(), 8, d, &n);
      memcpy(r.data() + (n == 16 ? 60 : 95), d, n);
      if (n == 16) r.resize(95);
    }
    // change runs after signing, so a tampered byte breaks the digest or the key number rather
    // than being covered by it.
    if (step.change) step.change(r);
    *replyLength = std::min(r.size(), capacity);
    memcpy(reply, r.data(), *replyLength);
    return 0;
  }
  // Counted so tests can see that the client released the connection.
  void Close() override { ++closes; }

  std::vector<std::string> addresses;
  std::vector<uint16_t> ports;
  std::vector<std::vector<uint8_t>> requests;
  std::vector<size_t> capacities;
  int closes = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

// A valid source with no delay; only the sample count and protocol vary here, plus authType and
// keyId in the keyed test.
TimesourceEntry Entry(uint8_t samples, uint8_t protocol = kProtoQV2UDP) {
  TimesourceEntry e;
  e.serverName = "qv2.example";
  e.address = "10.231.7.2";
  e.port = 1234;  // never used: the time service is on 9909
  e.protocol = protocol;
  e.samples = samples;
  e.delayMs = 0;
  e.valid = true;
  return e;
}

class TakeSamplesQV2Test : public ::testing::Test {
 protected:
  // Keys 1 and 3 are MD5 and key 2 is SHA1, all trusted. The identifier set here shows up in bytes
  // 8 to 11 of every request.
  void SetUp() override {
    TheKeyRing().LoadKeysText(
        "1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
        "3 MD5 other\nTrustedKey 1 2 3\n");
    TheKeyRing().SetIdentifier(0x0BADF00D);
    InstallSecureNtpAuthenticator();  // key type names in sample lines
  }
  // Restores the plain authenticator and an empty key ring so these keys do not carry into other
  // tests in the process.
  void TearDown() override {
    InstallNtpAuthenticator(nullptr);
    TheKeyRing().LoadKeysText("");
  }
  LogCapture log_{kLogDebug};
  TimeCheckContext ctx_;
};

TEST_F(TakeSamplesQV2Test, SamplesOnPort9909AndFillsTheSample) {
  ScriptedTransport t(std::vector<Step>(3));
  SampleList samples;
  // Three steps answer three samples. Connect is recorded once per sample, and every recorded port
  // is 9909 whatever the entry's port says.
  ASSERT_EQ(TakeSamplesQV2(ctx_, Entry(3), samples, t), rc::kOk);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(t.ports, (std::vector<uint16_t>{9909, 9909, 9909}));
  EXPECT_GE(t.closes, 1);
  // An unkeyed request is 12 bytes with auth byte 0, and the client offers 95 bytes of room for
  // the reply.
  ASSERT_EQ(t.requests[0].size(), 12u);
  EXPECT_EQ(t.requests[0][4], 1);
  EXPECT_EQ(t.requests[0][5], 0);
  EXPECT_EQ(t.requests[0][6], 12);
  EXPECT_EQ(PacketOf(t.requests[0].data() + 8), 0x0BADF00Du);
  EXPECT_NE(PacketOf(t.requests[0].data()), PacketOf(t.requests[1].data()));
  EXPECT_EQ(t.capacities[0], 95u);

  const TimeSample& s = samples[0];
  EXPECT_EQ(s.delta, 5 * kMs);
  EXPECT_EQ(s.latency, 2 * kMs);
  // Version, mode and precision are fixed values the client fills in; the reply carries no such
  // fields.
  EXPECT_EQ(s.version, 3);
  EXPECT_EQ(s.mode, 4);
  EXPECT_EQ(s.precision, -23);
  EXPECT_EQ(s.stratum, 2);
  EXPECT_EQ(s.leap, 1);
  EXPECT_EQ(s.refId, 0x0A000007u);
  EXPECT_EQ(s.serialNumber, 0x12345678u);
  EXPECT_EQ(s.qv2Byte76, 0x5A);
  EXPECT_EQ(s.qv2Value77, 0xCAFEF00Du);
  EXPECT_EQ(s.takenByClient, 1);
  EXPECT_EQ(s.localTransmit, NtpFromNs(kNow));
  EXPECT_EQ(s.serverTransmit, NtpFromNs(kNow + 6 * kMs));
  // The log line splits the serial into two 4-digit halves, writes leap 1 as 61 and shows the
  // reference identifier as a dotted address.
  EXPECT_TRUE(log_.Has("Time sample from qv2.example (10.231.7.2) using QV2-UDP, serial "
                       "1234-5678 (Auth N/A); delta +0.005000000 seconds, latency 0.002000, "
                       "leap 61, stratum 2, ref 10.0.0.7"))
      << log_.Text();
}

TEST_F(TakeSamplesQV2Test, FailuresEndTheSourceWithTheirCodes) {
  auto zeroT3 = [](std::vector<uint8_t>& v) { std::fill(v.begin() + 8, v.begin() + 16, 0); };
  // With four samples, timeout, reply, timeout, reply returns kOk and keeps 2, so a silence
  // followed by a reply is forgiven. Two timeouts in a row, or a timeout in the last slot, end the
  // source with kReplyTimedOut and keep the replies taken before it. A negative round trip returns
  // the packet-mismatch code, and an out-of-range time returns the not-set code.
  const struct {
    const char* name;
    std::vector<Step> steps;
    uint8_t samples;
    ResultCode code;
    size_t kept;
    const char* logged;
  } cases[] = {
      {"T3 zero", {Step{0, zeroT3}}, 4, rc::kTimeNotSetOnServer, 0, "clock not set"},
      {"packet number", {Step{}, Step{0, [](auto& v) { v[0] ^= 1; }}}, 4,
       rc::kPacketNumberMismatch, 1, "sent wrong packet number"},
      {"command", {Step{0, [](auto& v) { v[4] = 4; }}}, 2, rc::kPacketNumberMismatch, 0,
       "sent wrong command 4"},
      {"short", {Step{0, [](auto& v) { v.resize(60); }}}, 2, rc::kWrongLength, 0,
       "reply was 60 bytes; expected 95"},
      {"one silence tolerated", {Step{ETIMEDOUT, nullptr, true}, Step{}, Step{ETIMEDOUT, nullptr, true}, Step{}}, 4, rc::kOk, 2,
       "did not reply"},
      {"two silences end it", {Step{}, Step{ETIMEDOUT, nullptr, true}, Step{ETIMEDOUT, nullptr, true}}, 4, rc::kReplyTimedOut, 1,
       "did not reply"},
      {"last slot silent", {Step{}, Step{ETIMEDOUT, nullptr, true}}, 2, rc::kReplyTimedOut, 1, "did not reply"},
      {"negative round trip",
       {Step{0, [](auto& v) { PutLe(v.data() + 8, FiletimeOf(kNow + 10 * kMs), 8); }}}, 1,
       rc::kPacketNumberMismatch, 0, "negative round trip"},
      {"decades away",
       {Step{0, [](auto& v) {
          // Both times near the FILETIME maximum fail the range check before any delta is formed.
          PutLe(v.data() + 8, UINT64_MAX - 5, 8);
          PutLe(v.data() + 48, UINT64_MAX - 6, 8);
        }}},
       1, rc::kTimeNotSetOnServer, 0, "decades away"},
      {"keyed reply to an unkeyed request",
       {Step{0, [](auto& v) { v[5] = 2; }}}, 1, rc::kAuthKeyNotFound, 0, "signature failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ScriptedTransport t(c.steps);
    SampleList samples;
    EXPECT_EQ(TakeSamplesQV2(ctx_, Entry(c.samples), samples, t), c.code);
    EXPECT_EQ(samples.size(), c.kept);
    EXPECT_TRUE(log_.Has(c.logged)) << log_.Text();
  }
}

TEST_F(TakeSamplesQV2Test, KeyedRequestsAndReplies) {
  // Keyed requests grow from 12 to 32 bytes for MD5 and to 36 for SHA1, and the reply room grows
  // to 115 only for SHA1. Signing under key 3 works by rewriting byte 59, the low byte of the
  // big-endian key number. That reply and an unsigned one fail on the secret, a flipped SHA1
  // digest byte fails on the digest, and a SHA1 reply cut to 95 bytes fails on length.
  const struct {
    const char* name;
    uint32_t key;
    Step step;
    size_t requestLength, capacity;
    ResultCode code;
    const char* authText;
  } cases[] = {
      {"MD5", 1, Step{}, 32, 95, rc::kOk, "(MD5 key 1)"},
      {"SHA1", 2, Step{}, 36, 115, rc::kOk, "(SHA1 key 2)"},
      {"unsigned reply", 1, Step{0, nullptr, false}, 32, 95, rc::kAuthSecretMismatch, nullptr},
      {"wrong digest", 2, Step{0, [](auto& v) { v[100] ^= 1; }}, 36, 115, rc::kAuthInvalidDigest,
       nullptr},
      {"signed with another key", 1, Step{0, [](auto& v) { v[59] = 3; }}, 32, 95,
       rc::kAuthSecretMismatch, nullptr},
      {"SHA1 reply cut to 95", 2, Step{0, [](auto& v) { v.resize(95); }}, 36, 115,
       rc::kWrongLength, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    TimesourceEntry e = Entry(1);
    e.authType = 2;
    e.keyId = c.key;
    ScriptedTransport t({c.step});
    SampleList samples;
    EXPECT_EQ(TakeSamplesQV2(ctx_, e, samples, t), c.code);
    ASSERT_EQ(t.requests.size(), 1u);
    EXPECT_EQ(t.requests[0].size(), c.requestLength);
    EXPECT_EQ(t.requests[0][5], 2);
    EXPECT_EQ(t.capacities[0], c.capacity);
    // Only an accepted reply yields a sample; it is marked authState 2 and logged with its key
    // type and number.
    if (c.code == rc::kOk) {
      ASSERT_EQ(samples.size(), 1u);
      EXPECT_EQ(samples[0].authState, 2);
      EXPECT_TRUE(log_.Has(c.authText)) << log_.Text();
    } else {
      EXPECT_TRUE(samples.empty());
    }
  }
}

// Revision 5220110500 is not above the threshold, so leap byte 1 is ignored and leap becomes 4,
// logged as Unknown. The zeroed reference identifier is replaced by the QV2 value.
TEST_F(TakeSamplesQV2Test, OldServerHasNoLeapVoteAndZeroReferenceReadsQV2) {
  ScriptedTransport t({Step{0, [](std::vector<uint8_t>& v) {
    PutLe(v.data() + 81, 5220110500ULL, 8);
    v[89] = 1;
    memset(v.data() + 90, 0, 4);
    v[94] = 1;
  }}});
  SampleList samples;
  ASSERT_EQ(TakeSamplesQV2(ctx_, Entry(1), samples, t), rc::kOk);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].leap, 4);
  EXPECT_EQ(samples[0].refId, 0x51563220u);
  EXPECT_TRUE(log_.Has("leap Unknown, stratum 1, ref QV2")) << log_.Text();
}

// The shutdown flag is checked before any connection or request. It is cleared right after the
// call so a failing check cannot leave it set for later tests.
TEST_F(TakeSamplesQV2Test, ShutdownStopsBeforeAnyExchange) {
  parms.shutdownRequested.Set();
  ScriptedTransport t(std::vector<Step>(2));
  SampleList samples;
  EXPECT_EQ(TakeSamplesQV2(ctx_, Entry(2), samples, t), rc::kShutdownInProgress);
  parms.shutdownRequested.Clear();
  EXPECT_TRUE(t.requests.empty());
}

}  // namespace
