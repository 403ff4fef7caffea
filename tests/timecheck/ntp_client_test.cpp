/*
 * Tests the NTP client at three levels: packet encoding and timestamp conversion, TakeSamplesNTP
 * against a scripted in-process transport, and the UDP transport against a real responder on
 * loopback. ScriptedTransport replays a list of Steps and records what it was sent. It builds each
 * good reply from the request's transmit time, so delta and latency are known in advance.
 * FakeAuthenticator writes key IDs and digests and returns results the test picks. Entry parses a
 * timesource line for TakeSamplesNTP, and the fixture clears the global shutdown flag and
 * authenticator around each test. The real-socket test runs in a thread that moves into a private
 * network namespace.
 */
#include "timecheck/ntp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "log_capture.h"
#include "timecheck/ntp_packet.h"

namespace {

// Nanoseconds per millisecond and per second; sample times in these tests are nanoseconds.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// ---- the packet and its conversions ----

TEST(NtpPacket, EncodesBigEndianAndRoundTrips) {
  NtpPacket p;
  p.leap = 1;
  p.version = 4;
  p.mode = 4;
  p.stratum = 2;
  p.poll = 6;
  p.precision = -20;
  p.rootDelay = 0x00010203;
  p.rootDispersion = 0x04050607;
  p.refId = 0x0A000001;
  p.referenceTime = 0x1112131415161718ULL;
  p.originTime = 0x2122232425262728ULL;
  p.receiveTime = 0x3132333435363738ULL;
  p.transmitTime = 0x4142434445464748ULL;
  p.length = 72;
  p.keyId = 0x00000005;
  for (int i = 0; i < 20; ++i) p.digest[i] = uint8_t(0xA0 + i);
  uint8_t wire[kNtpBufferLength];
  // 72 bytes, as p.length asks: a 48-byte header, a 4-byte key ID and a 20-byte digest.
  ASSERT_EQ(NtpEncode(p, wire), 72u);
  // The first byte packs leap into the top two bits, version into the next three and mode into the
  // low three: 1<<6 | 4<<3 | 4 = 0x64.
  EXPECT_EQ(wire[0], 0x64);  // leap 1, version 4, mode 4
  EXPECT_EQ(wire[2], 6);
  // Precision −20 as a signed byte is 0xEC.
  EXPECT_EQ(wire[3], 0xEC);
  // Root delay, root dispersion and refId follow from byte 4, each with its most significant byte
  // first.
  const uint8_t expectRoot[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 10, 0, 0, 1};
  EXPECT_EQ(memcmp(wire + 4, expectRoot, sizeof expectRoot), 0);
  // Byte 16 opens the reference time, byte 47 closes the transmit time, byte 51 closes the key ID
  // and byte 52 opens the digest.
  EXPECT_EQ(wire[16], 0x11);
  EXPECT_EQ(wire[47], 0x48);
  EXPECT_EQ(wire[51], 0x05);
  EXPECT_EQ(wire[52], 0xA0);

  // Decodes the same buffer at each length. The key ID is read only at 52 bytes or more, so the
  // 48-byte decode gives 0.
  for (size_t length : {48u, 52u, 68u, 72u, 60u}) {
    SCOPED_TRACE(length);
    NtpPacket back;
    ASSERT_EQ(NtpDecode(wire, length, &back), 0);
    EXPECT_EQ(back.length, length);
    EXPECT_EQ(back.leap, 1);
    EXPECT_EQ(back.version, 4);
    EXPECT_EQ(back.precision, -20);
    EXPECT_EQ(back.refId, p.refId);
    EXPECT_EQ(back.referenceTime, p.referenceTime);
    EXPECT_EQ(back.originTime, p.originTime);
    EXPECT_EQ(back.receiveTime, p.receiveTime);
    EXPECT_EQ(back.transmitTime, p.transmitTime);
    EXPECT_EQ(back.keyId, length >= 52 ? 5u : 0u);
  }
  NtpPacket none;
  // Both a 47-byte buffer, shorter than a header, and a null buffer fail with kWrongLength.
  EXPECT_EQ(NtpDecode(wire, 47, &none), rc::kWrongLength);
  EXPECT_EQ(NtpDecode(nullptr, 48, &none), rc::kWrongLength);
}

TEST(NtpPacket, TimestampsCrossTheEra) {
  // Seconds 0 is 2036-02-07 06:28:16 UTC, not 1900.
  EXPECT_EQ(NsFromNtp(0), 2085978496LL * kSec);
  // NTP seconds 2208988800 is the Unix epoch. The low 32 bits are a binary fraction, so 0x80000000
  // adds half a second.
  EXPECT_EQ(NsFromNtp(uint64_t(2208988800ULL) << 32), 0);
  EXPECT_EQ(NsFromNtp((uint64_t(2208988800ULL + 5) << 32) | 0x80000000u), 5 * kSec + 500000000);

  const struct {
    int64_t unixSeconds;
    uint32_t ntpSeconds;
    bool era1;
  } cases[] = {
      {0, 2208988800u, true},  // before 1972 in era 0 reads as era 1
      {1773057600, 3982046400u, false},          // 2026
      {2085978495, 4294967295u, false},          // last second of era 0
      {2085978496, 0u, true},                    // first second of era 1
      {2085978496LL + 86400, 86400u, true},
      {2085978496LL + 63071999, 63071999u, true},  // 2038-02-06, still flagged
  };
  // Each Unix time plus a quarter second must encode to the listed seconds with fraction
  // 0x40000000 (0.25 × 2^32) and the listed era1 flag, then decode back exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unixSeconds);
    NtpTime t = NtpTimeFromNs(c.unixSeconds * kSec + 250000000);
    EXPECT_EQ(uint32_t(t.value >> 32), c.ntpSeconds);
    EXPECT_EQ(uint32_t(t.value), 0x40000000u);
    EXPECT_EQ(t.era1, c.era1);
    EXPECT_EQ(NsFromNtp(t.value), c.unixSeconds * kSec + 250000000);
  }
}

TEST(NtpPacket, ReferenceIdentifierText) {
  const struct {
    uint8_t stratum;
    uint32_t refId;
    const char* text;
  } cases[] = {
      {2, 0x0A000001, "10.0.0.1"},     {15, 0xC0000205, "192.0.2.5"},
      {3, 0, ""},                      {2, 0xF0A1B2C3, "IPv6 0xa1b2c3"},
      {0, 0x52415445, "RATE"},         {1, 0x47505300, "GPS"},
      {16, 0x494E4954, "INIT"},        {0, 0x20417F80, "A\x7F"},  // blank and 128 dropped
      {1, 0x0A000001, ""},
  };
  // For strata 2 to 15 the refId prints as a dotted IPv4 address, or, when its top byte is 0xF0,
  // as "IPv6" plus the low three bytes in hex. For strata 0, 1 and 16 the bytes print as
  // characters, with 0x00, 0x01, 0x0A, blank and 0x80 dropped while 0x7F is kept.
  for (const auto& c : cases) EXPECT_EQ(RefIdText(c.stratum, c.refId), c.text) << c.text;
}

// ---- the exchange against a scripted responder ----

struct Step {
  ResultCode error = 0;        // the exchange fails with this
  size_t length = 48;          // reply length
  std::function<void(NtpPacket&)> change;  // alters the good reply
};

// Answers like a stratum-2 server 5 ms ahead of the local clock, 1 ms away each direction.
class ScriptedTransport : public NtpTransport {
 public:
  explicit ScriptedTransport(std::vector<Step> steps) : steps_(std::move(steps)) {}
  // Records every address and port requested and returns connectError, which is 0 unless a test
  // sets it.
  ResultCode Connect(const std::string& address, uint16_t port) override {
    addresses.push_back(address);
    ports.push_back(port);
    return connectError;
  }
  // Records the request, then plays the next Step: past the end of the script it times out, a Step
  // with an error returns that error, and otherwise it answers. t1 is the request's transmit time,
  // t4 = t1 + 2 ms, and the server stamps are t1 + 6 ms. So offset = ((T2−T1)+(T3−T4))/2 = (6+4)/2
  // = 5 ms and delay = (T4−T1)−(T3−T2) = 2 ms.
  ResultCode Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                      size_t* replyLength, int64_t* t1, int64_t* t4) override {
    requests.emplace_back(request, request + length);
    if (next_ >= steps_.size()) return ETIMEDOUT;
    const Step& step = steps_[next_++];
    if (step.error != 0) return step.error;
    NtpPacket req;
    NtpDecode(request, std::max<size_t>(length, 48), &req);
    *t1 = NsFromNtp(req.transmitTime);
    *t4 = *t1 + 2 * kMs;
    NtpPacket r;
    r.version = 4;
    r.mode = 4;
    r.stratum = 2;
    r.poll = 6;
    r.precision = -20;
    r.refId = 0x0A000001;
    // A nonzero reference time, since ReplyChecks shows that a zero one is read as a clock that is
    // not set.
    r.referenceTime = NtpFromNs(*t1 - 10 * kSec);
    // Echoes the request's transmit time, which the client compares (see the wrong-origin case).
    r.originTime = req.transmitTime;
    r.receiveTime = NtpFromNs(*t1 + 1 * kMs + 5 * kMs);
    r.transmitTime = r.receiveTime;
    r.length = step.length;
    // change runs last, so a case can override any field of the good reply.
    if (step.change) step.change(r);
    uint8_t wire[kNtpReplyCapacity] = {};
    NtpEncode(r, wire);
    *replyLength = std::min({step.length, capacity, sizeof wire});
    memcpy(reply, wire, *replyLength);
    return 0;
  }
  void Close() override { ++closes; }

  ResultCode connectError = 0;
  std::vector<std::string> addresses;
  std::vector<uint16_t> ports;
  std::vector<std::vector<uint8_t>> requests;
  int closes = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

class FakeAuthenticator : public NtpAuthenticator {
 public:
  // Writes keyId big-endian into bytes 48–51 and fills with 0xAB up to the length for type. That
  // length is 68, 72 or 84 bytes for types 1 to 3 and 116 for any other type. Returns signResult.
  ResultCode Sign(uint32_t keyId, uint8_t* packet, int32_t* keyType, size_t* length) override {
    *keyType = type;
    *length = type == 1 ? 68 : type == 2 ? 72 : type == 3 ? 84 : 116;
    packet[48] = uint8_t(keyId >> 24);
    packet[49] = uint8_t(keyId >> 16);
    packet[50] = uint8_t(keyId >> 8);
    packet[51] = uint8_t(keyId);
    memset(packet + 52, 0xAB, *length - 52);
    return signResult;
  }
  // Records the reply length it was asked to check. SignedRequests reads 0 as proof that Verify
  // was never called.
  ResultCode Verify(const uint8_t*, size_t length, int32_t* keyType) override {
    verifiedLength = length;
    *keyType = type;
    return verifyResult;
  }
  std::string KeyTypeName(int32_t keyType) override {
    return keyType == 1 ? "MD5" : keyType == 2 ? "SHA1" : keyType == 3 ? "SHA256" : "SHA512";
  }
  int32_t type = 2;
  ResultCode signResult = 0, verifyResult = 0;
  size_t verifiedLength = 0;
};

TimesourceEntry Entry(const std::string& options) {
  TimesourceEntry e;
  EXPECT_TRUE(ParseTimesource(e, "timesource 10.0.0.1 proto ntp port 9999 delay 16 " + options,
                              true))
      << e.errorText;
  return e;
}

class NtpClientTest : public ::testing::Test {
 protected:
  // shutdownRequested and the installed authenticator are global, so clearing both before and
  // after each test keeps tests independent.
  void SetUp() override {
    parms.shutdownRequested.Clear();
    InstallNtpAuthenticator(nullptr);
  }
  void TearDown() override {
    parms.shutdownRequested.Clear();
    InstallNtpAuthenticator(nullptr);
  }
  TimeCheckContext ctx_;
};

TEST_F(NtpClientTest, ReplyChecks) {
  // Builds a Step change that sets only the reply's stratum.
  auto stratum = [](uint8_t s) { return [s](NtpPacket& r) { r.stratum = s; }; };
  const struct {
    const char* name;
    Step step;
    ResultCode expected;
    const char* logged;
  } cases[] = {
      {"good reply", {}, 0,
       // (the delta's last digit depends on timestamp rounding)
       "Time sample from 10.0.0.1 (10.0.0.1) using NTPv4 (Auth N/A); delta +0.00"},
      {"any length from 48 up is unsigned", {0, 60, {}}, 0, "Time sample from 10.0.0.1"},
      {"52 bytes to an unsigned request", {0, 52, {}}, 0, "NTP server 10.0.0.1 did not sign reply"},
      {"short reply", {0, 40, {}}, rc::kWrongLength,
       "NTP server 10.0.0.1 reply was 40 bytes; expected 48"},
      {"not a server reply", {0, 48, [](NtpPacket& r) { r.mode = 3; }}, rc::kTimeNotSetOnServer,
       "NTP server 10.0.0.1 clock not set"},
      {"alarm", {0, 48, [](NtpPacket& r) { r.leap = 3; }}, rc::kTimeNotSetOnServer,
       "clock not set"},
      // Stratum 0 is tested before LI 3 and the zero times, so a kiss-of-death is seen as one.
      {"kiss-of-death with LI 3 (INIT)",
       {0, 48, [](NtpPacket& r) { r.leap = 3; r.stratum = 0; r.refId = 0x494E4954; }},
       rc::kRequestRefused, "NTP server 10.0.0.1 replied with Kiss-of-Death \"INIT\""},
      {"kiss-of-death with LI 3 and zero times",
       {0, 48, [](NtpPacket& r) {
          r.leap = 3; r.stratum = 0; r.refId = 0x52415445;
          r.referenceTime = r.transmitTime = 0; }},
       rc::kRequestRefused, "replied with Kiss-of-Death \"RATE\""},
      {"zero transmit", {0, 48, [](NtpPacket& r) { r.transmitTime = 0; }},
       rc::kTimeNotSetOnServer, "clock not set"},
      {"zero reference", {0, 48, [](NtpPacket& r) { r.referenceTime = 0; }},
       rc::kTimeNotSetOnServer, "clock not set"},
      {"stratum 16", {0, 48, stratum(16)}, rc::kTimeNotSetOnServer, "clock not set"},
      {"kiss-of-death", {0, 48, [](NtpPacket& r) { r.stratum = 0; r.refId = 0x52415445; }},
       rc::kRequestRefused, "NTP server 10.0.0.1 replied with Kiss-of-Death \"RATE\""},
      {"wrong origin", {0, 48, [](NtpPacket& r) { r.originTime ^= 1; }},
       rc::kPacketNumberMismatch, "NTP server 10.0.0.1 sent mismatched timestamps"},
      // Only a reply as long as a signed request is a signed one: an unsigned request's
      // reply is unsigned at any length, never cut to 72 bytes and checked.
      {"72 bytes to an unsigned request is unsigned", {0, 72, {}}, 0,
       "Time sample from 10.0.0.1 (10.0.0.1) using NTPv4 (Auth N/A)"},
      {"100 bytes to an unsigned request", {0, 100, {}}, 0, "using NTPv4 (Auth N/A)"},
      {"600 bytes to an unsigned request", {0, 600, {}}, 0, "using NTPv4 (Auth N/A)"},
  };
  // Each case gets its own log and a one-step script. A good result yields exactly one sample, and
  // either way the transport is closed and was dialled on port 123.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedTransport t(std::vector<Step>{c.step});
    SampleList samples;
    EXPECT_EQ(TakeSamplesNTP(ctx_, Entry(""), samples, t), c.expected);
    EXPECT_EQ(samples.size(), c.expected == 0 ? 1u : 0u);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    EXPECT_GE(t.closes, 1);
    // Always asked on the NTP port, whatever the line said.
    ASSERT_EQ(t.ports.size(), 1u);
    EXPECT_EQ(t.ports[0], 123);
  }
}

TEST_F(NtpClientTest, SampleCarriesTheReply) {
  LogCapture log;
  ScriptedTransport t(std::vector<Step>(1));
  SampleList samples;
  ASSERT_EQ(TakeSamplesNTP(ctx_, Entry(""), samples, t), 0);
  const TimeSample& s = samples[0];
  // The 5 ms delta and 2 ms latency ScriptedTransport builds in, give or take 2 ns of timestamp
  // rounding.
  EXPECT_NEAR(double(s.delta), 5.0 * kMs, 2);
  EXPECT_NEAR(double(s.latency), 2.0 * kMs, 2);
  EXPECT_EQ(s.serverName, "10.0.0.1");
  EXPECT_EQ(s.protocol, 1);
  EXPECT_EQ(s.version, 4);
  EXPECT_EQ(s.mode, 4);
  EXPECT_EQ(s.stratum, 2);
  EXPECT_EQ(s.poll, 6);
  EXPECT_EQ(s.precision, -20);
  EXPECT_EQ(s.refId, 0x0A000001u);
  EXPECT_EQ(s.takenByClient, 1);
  EXPECT_TRUE(log.Has("seconds, latency 0.002000, leap None, stratum 2, ref 10.0.0.1\n"))
      << log.Text();
  EXPECT_EQ(s.authState, 0);
  EXPECT_EQ(s.address.ss_family, AF_INET);
  EXPECT_NE(s.serverReceive, 0u);
  // The two local stamps differ by the scripted 2 ms round trip.
  EXPECT_EQ(NsFromNtp(s.localReceive) - NsFromNtp(s.localTransmit), 2 * kMs);

  // The request: 48 bytes, leap 0, version 3, mode 3, origin and transmit both "now".
  ASSERT_EQ(t.requests.size(), 1u);
  const std::vector<uint8_t>& req = t.requests[0];
  ASSERT_EQ(req.size(), 48u);
  // 0x1B = 0<<6 | 3<<3 | 3.
  EXPECT_EQ(req[0], 0x1B);
  // Origin (bytes 24–31) equals transmit (bytes 40–47).
  EXPECT_EQ(memcmp(req.data() + 24, req.data() + 40, 8), 0);
  NtpPacket decoded;
  NtpDecode(req.data(), req.size(), &decoded);
  // The transmit stamp must lie within 5 s of the real clock.
  EXPECT_LT(std::llabs(NsFromNtp(decoded.transmitTime) - NowNs()), 5 * kSec);
}

TEST_F(NtpClientTest, TimeoutsFirstToleratedSecondEnds) {
  const Step ok{};
  const Step lost{ETIMEDOUT, 48, {}};
  const struct {
    const char* name;
    int samples;
    std::vector<Step> steps;
    ResultCode expected;
    size_t taken, exchanges;
  } cases[] = {
      {"every exchange times out", 4, {lost, lost, lost, lost}, rc::kReplyTimedOut, 0, 2},
      {"one lost, then replies", 4, {lost, ok, ok, ok}, 0, 3, 4},
      {"lost slots apart", 4, {lost, ok, lost, ok}, 0, 2, 4},
      {"last slot lost", 2, {ok, lost}, rc::kReplyTimedOut, 1, 2},
      {"single slot lost", 1, {lost}, rc::kReplyTimedOut, 0, 1},
      {"two lost after a reply", 4, {ok, lost, lost, ok}, rc::kReplyTimedOut, 1, 3},
  };
  // Across the cases, one lost exchange is tolerated and the next slot is tried. Two losses in a
  // row end the source with kReplyTimedOut, as does a loss in the last slot, and samples already
  // taken are kept. For example, {ok, lost, lost, ok} stops after the third exchange with one
  // sample.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedTransport t(c.steps);
    SampleList samples;
    EXPECT_EQ(TakeSamplesNTP(ctx_, Entry("samples " + std::to_string(c.samples)), samples, t),
              c.expected);
    EXPECT_EQ(samples.size(), c.taken);
    EXPECT_EQ(t.requests.size(), c.exchanges);
    EXPECT_TRUE(log.Has("NTP server 10.0.0.1 did not reply; ")) << log.Text();
  }
}

TEST_F(NtpClientTest, SignedRequests) {
  const struct {
    const char* name;
    int32_t keyType;
    size_t replyLength;
    ResultCode verify;
    ResultCode expected;
    size_t requestLength;
    uint8_t authState;
  } cases[] = {
      {"MD5 key signs 68 bytes, signed reply", 1, 68, 0, 0, 68, 2},
      {"SHA1 key signs 72 bytes, signed reply", 2, 72, 0, 0, 72, 2},
      {"plain 48-byte reply to a keyed source is refused", 2, 48, 0, rc::kAuthMissingDigest, 72, 0},
      {"60-byte reply to a keyed source is refused", 2, 60, 0, rc::kAuthMissingDigest, 72, 0},
      {"52-byte reply to a signed request", 2, 52, 0, rc::kAuthMissingDigest, 72, 0},
      {"bad digest", 2, 72, rc::kAuthInvalidDigest, rc::kAuthInvalidDigest, 72, 0},
      {"SHA256 key signs 84 bytes, signed reply", 3, 84, 0, 0, 84, 2},
      {"SHA512 key signs 116 bytes, signed reply", 4, 116, 0, 0, 116, 2},
      {"72-byte reply to an 84-byte request is not signed", 3, 72, 0, rc::kAuthMissingDigest,
       84, 0},
      {"reply longer than the signed request", 2, 84, 0, rc::kAuthMissingDigest, 72, 0},
      {"130-byte reply to a SHA512 request", 4, 130, 0, rc::kAuthMissingDigest, 116, 0},
  };
  // The request has the signed length for the key type and carries key ID 5 in byte 51. A reply
  // counts as signed, and goes to Verify, only when its length equals the request's. Any other
  // length is refused with kAuthMissingDigest before Verify is called, and a failing Verify's code
  // is returned unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAuthenticator auth;
    auth.type = c.keyType;
    auth.verifyResult = c.verify;
    InstallNtpAuthenticator(&auth);
    ScriptedTransport t(std::vector<Step>{Step{0, c.replyLength, {}}});
    SampleList samples;
    EXPECT_EQ(TakeSamplesNTP(ctx_, Entry("key 5"), samples, t), c.expected);
    ASSERT_EQ(t.requests.size(), 1u);
    EXPECT_EQ(t.requests[0].size(), c.requestLength);
    EXPECT_EQ(t.requests[0][51], 5);
    if (c.expected == 0) {
      ASSERT_EQ(samples.size(), 1u);
      EXPECT_EQ(samples[0].authState, c.authState);
      EXPECT_EQ(samples[0].authType, 2);
    }
    EXPECT_EQ(auth.verifiedLength, c.replyLength == c.requestLength ? c.replyLength : 0u);
  }
  InstallNtpAuthenticator(nullptr);

  // Without message signing a keyed entry is not asked at all.
  LogCapture log;
  ScriptedTransport t(std::vector<Step>(1));
  SampleList samples;
  EXPECT_EQ(TakeSamplesNTP(ctx_, Entry("key 5"), samples, t), rc::kAuthKeyNotFound);
  EXPECT_TRUE(t.requests.empty());
  EXPECT_TRUE(log.Has("NTP request could not be signed: Auth key not found")) << log.Text();
}

TEST_F(NtpClientTest, ConnectFailureAndShutdown) {
  {
    LogCapture log;
    ScriptedTransport t(std::vector<Step>(1));
    t.connectError = ENETUNREACH;
    SampleList samples;
    // The connect error is returned unchanged and logged.
    EXPECT_EQ(TakeSamplesNTP(ctx_, Entry(""), samples, t), ENETUNREACH);
    EXPECT_TRUE(log.Has("NTP prepconnect to 10.0.0.1 failed; ")) << log.Text();
  }
  {
    ScriptedTransport t(std::vector<Step>(2));
    // A shutdown already requested stops the source before the first request.
    parms.shutdownRequested.Set();
    SampleList samples;
    EXPECT_EQ(TakeSamplesNTP(ctx_, Entry("samples 2"), samples, t), rc::kShutdownInProgress);
    EXPECT_TRUE(t.requests.empty());
    parms.shutdownRequested.Clear();
  }
  {
    // A shutdown during the pause between samples ends the source; earlier samples stay.
    ScriptedTransport t(std::vector<Step>(2));
    // Sets the flag after the first exchange, while TakeSamplesNTP waits out the delay before the
    // second sample.
    std::thread stopper([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      parms.shutdownRequested.Set();
    });
    SampleList samples;
    EXPECT_EQ(TakeSamplesNTP(ctx_, Entry("samples 2 delay 1000"), samples, t),
              rc::kShutdownInProgress);
    stopper.join();
    EXPECT_EQ(samples.size(), 1u);
    parms.shutdownRequested.Clear();
  }
}

// ---- the production transport against a real UDP responder ----

// Brings the loopback interface of the current network namespace up.
bool LoopbackUp() {
  // SIOCGIFFLAGS reads lo's flags, UP and RUNNING are added, and SIOCSIFFLAGS writes them back; a
  // new network namespace starts with lo down.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Serves `replies` NTP requests on 127.0.0.1:123, answering 3 ms ahead of the local clock;
// a negative count stays silent. Replies are replyLength bytes long (zeros after the header)
// and, with a replyFrom address and port, are sent from there instead.
class LoopbackServer {
 public:
  bool Start(int replies, const char* replyFrom = nullptr, uint16_t replyPort = 123,
             size_t replyLength = 48) {
    replyLength_ = replyLength;
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(123);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    sendFd_ = fd_;
    if (replyFrom != nullptr) {
      sendFd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_port = htons(replyPort);
      inet_pton(AF_INET, replyFrom, &b.sin_addr);
      if (sendFd_ < 0 || bind(sendFd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0)
        return false;
    }
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this, replies] { Serve(replies); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sendFd_ >= 0 && sendFd_ != fd_) close(sendFd_);
    if (fd_ >= 0) close(fd_);
  }
  std::atomic<int> received{0};
  std::vector<std::vector<uint8_t>> requests;  // read after Stop

 private:
  void Serve(int replies) {
    while (!stop_) {
      uint8_t buf[128];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      requests.emplace_back(buf, buf + n);
      received++;
      // Once more than `replies` requests have arrived, or when the count is negative, the request
      // is still counted and kept but not answered. For example, Start(100) answers the first 100.
      if (replies >= 0 && received > replies) continue;
      if (replies < 0) continue;
      NtpPacket req;
      if (NtpDecode(buf, size_t(n), &req) != 0) continue;
      // 3 ms ahead of the local clock, with equal receive and transmit stamps.
      const int64_t now = NowNs() + 3 * kMs;
      NtpPacket r;
      r.version = 4;
      r.mode = 4;
      r.stratum = 3;
      r.refId = 0x7F000001;
      r.referenceTime = NtpFromNs(now - kSec);
      r.originTime = req.transmitTime;
      r.receiveTime = NtpFromNs(now);
      r.transmitTime = NtpFromNs(now);
      uint8_t wire[kNtpReplyCapacity] = {};
      NtpEncode(r, wire);
      // Zeros pad the reply past the encoded header up to replyLength, limited by the buffer size.
      sendto(sendFd_, wire, std::min(replyLength_, sizeof wire), 0,
             reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1, sendFd_ = -1;
  size_t replyLength_ = 48;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(NtpClientTest, RealUdpExchangeInPrivateNamespace) {
  // unshare(CLONE_NEWNET) needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  // The namespace belongs to a thread of its own, so the rest of the tests keep theirs.
  std::string skip;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
      skip = "could not make a network namespace";
      return;
    }
    {
      // Allows 100 replies, far more than the three samples need.
      LoopbackServer server;
      ASSERT_TRUE(server.Start(100));
      TimesourceEntry e;
      ASSERT_TRUE(ParseTimesource(e, "timesource 127.0.0.1 proto ntp samples 3 delay 16", true));
      SampleList samples;
      TimeCheckContext ctx;
      // The overload without a transport argument sends real UDP to the responder.
      EXPECT_EQ(TakeSamplesNTP(ctx, e, samples), 0);
      server.Stop();
      ASSERT_EQ(samples.size(), 3u);
      for (const TimeSample& s : samples) {
        // The server's stamp lies somewhere inside the round trip: the error of the offset is
        // at most half the round trip (a loaded machine may delay the responder thread).
        EXPECT_GE(s.latency, 0);
        EXPECT_LT(s.latency, 50 * kMs);
        EXPECT_NEAR(double(s.delta), 3.0 * kMs, double(s.latency) / 2 + 100000);
        EXPECT_EQ(s.stratum, 3);
      }
      ASSERT_EQ(server.requests.size(), 3u);
      EXPECT_EQ(server.requests[0].size(), 48u);
      EXPECT_EQ(server.requests[0][0], 0x1B);
    }
    {
      // A silent server: the first loss is tolerated, the second ends the source.
      LoopbackServer server;
      ASSERT_TRUE(server.Start(-1));
      // The factory is replaced for this block and reset to empty afterwards, so later blocks get
      // the default again.
      SetNtpTransportFactory([] { return MakeUdpNtpTransport(300); });
      TimesourceEntry e;
      ASSERT_TRUE(ParseTimesource(e, "timesource 127.0.0.1 proto ntp samples 4 delay 16", true));
      SampleList samples;
      TimeCheckContext ctx;
      EXPECT_EQ(TakeSamplesNTP(ctx, e, samples), rc::kReplyTimedOut);
      SetNtpTransportFactory({});
      server.Stop();
      EXPECT_TRUE(samples.empty());
      // Two requests: the first loss is tolerated and the second ends the source, so the fourth
      // sample slot is never reached.
      EXPECT_EQ(server.received.load(), 2);
    }
    // Replies from another address or port than the server's are not the server's: the
    // socket is connected, so they never reach the client.
    for (auto [from, port] : {std::pair{"127.0.0.2", uint16_t(123)},
                              std::pair{"127.0.0.1", uint16_t(1123)}}) {
      SCOPED_TRACE(std::string(from) + ":" + std::to_string(port));
      LoopbackServer server;
      ASSERT_TRUE(server.Start(100, from, port));
      SetNtpTransportFactory([] { return MakeUdpNtpTransport(300); });
      TimesourceEntry e;
      ASSERT_TRUE(ParseTimesource(e, "timesource 127.0.0.1 proto ntp samples 2 delay 16", true));
      SampleList samples;
      TimeCheckContext ctx;
      EXPECT_EQ(TakeSamplesNTP(ctx, e, samples), rc::kReplyTimedOut);
      SetNtpTransportFactory({});
      server.Stop();
      EXPECT_TRUE(samples.empty());
      EXPECT_EQ(server.received.load(), 2) << "both requests were answered, from elsewhere";
    }
    {
      // A long reply is read whole and taken as unsigned, not cut to a signed length.
      LoopbackServer server;
      // 200-byte replies, zero-filled after the header.
      ASSERT_TRUE(server.Start(100, nullptr, 123, 200));
      TimesourceEntry e;
      ASSERT_TRUE(ParseTimesource(e, "timesource 127.0.0.1 proto ntp samples 1", true));
      SampleList samples;
      TimeCheckContext ctx;
      EXPECT_EQ(TakeSamplesNTP(ctx, e, samples), 0);
      server.Stop();
      ASSERT_EQ(samples.size(), 1u);
      EXPECT_EQ(samples[0].authState, 0);
    }
  });
  worker.join();
  // The skip is reported from the main thread, because a GTEST_SKIP inside the worker would only
  // return from the lambda.
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
