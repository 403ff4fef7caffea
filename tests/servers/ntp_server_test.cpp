/*
 * Exercises the NTP server's answers to incoming datagrams: time replies for modes 1 and 3, signed
 * replies checked against a shared key ring, and ntpq control (mode 6) replies built from
 * association tables and host texts. Most tests build an NtpServerState by hand, usually starting
 * from Synced(). They feed it requests made by ClientRequest or ControlRequest and read reply
 * fields back with the big-endian helpers. The receive time is the fixed kReceiveNs and the
 * transmit clock is FakeNow, so every reply is deterministic and can be pinned byte for byte. The
 * TimeCheckStateTest fixture instead drives the global time-check state and the installed dispatch
 * handler, and resets that shared state after each test.
 */
#include "servers/ntp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/timeutil.h"
#include "config/parms.h"
#include "net/protocol.h"
#include "security/key_ring.h"
#include "security/signing.h"
#include "servers/ntpq.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/source_reach.h"
#include "timecheck/summarize.h"
#include "timecheck/timesource.h"

namespace {

// Nanoseconds per second; used to split kReceiveNs into whole seconds, as in kReceiveNs / kSec for
// nowSec.
constexpr int64_t kSec = 1000000000;
// 2026-12-12 12:00:00 UTC and a little later for the transmit time.
constexpr int64_t kReceiveNs = 1797076800LL * kSec + 250000000;
// Clock value FakeNow returns, 1500 ns after the receive time. The transmit timestamp therefore
// differs from the receive timestamp, and tests can tell the two fields apart.
int64_t gNow = kReceiveNs + 1500;
// Injected in place of the real clock, so the server's transmit timestamp is NsToNtp(gNow) in
// every reply.
int64_t FakeNow() { return gNow; }

// Reads four bytes at offset at as a big-endian (network order) value. The caller must ensure at +
// 3 is inside v.
uint32_t BE32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}
// Big-endian 64-bit read built from two BE32 reads. This matches the layout of NTP timestamps,
// which have 32 bits of seconds followed by 32 bits of fraction.
uint64_t BE64(const std::vector<uint8_t>& v, size_t at) {
  return uint64_t(BE32(v, at)) << 32 | BE32(v, at + 4);
}
// Big-endian 16-bit read, used for the ntpq header words: sequence at 2, status at 4, association
// at 6 and count at 10.
uint16_t BE16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] << 8 | v[at + 1]); }

// Turns hex text into bytes two digits at a time; a trailing odd digit is dropped because the loop
// needs i + 1 < size.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Transmit timestamp placed at offset 40 of every ClientRequest. A correct reply must echo it back
// as its origin timestamp at offset 24.
constexpr uint64_t kClientTransmit = 0xEEC7D0FBA0824000ULL;

// Builds a 48-byte NTP header for the given mode, then cuts or zero-pads it to length. This lets
// tests send short, padded or odd-mode requests.
std::vector<uint8_t> ClientRequest(uint8_t mode = 3, size_t length = 48) {
  std::vector<uint8_t> r(48, 0);
  // LI 0, version 4, and the mode in the low three bits. Mode 3 is client and mode 1 is symmetric
  // active.
  r[0] = uint8_t(0 << 6 | 4 << 3 | mode);
  // Writes kClientTransmit most significant byte first into bytes 40..47. The write happens before
  // the resize, so a short request loses it.
  for (int i = 0; i < 8; ++i) r[40 + i] = uint8_t(kClientTransmit >> (56 - 8 * i));
  // Shrinking below 48 cuts off the transmit field. Growing pads with zeros, so for example a
  // 68-byte request carries key id 0 in bytes 48..51.
  r.resize(length);
  return r;
}

// A read-variables (or other opcode) request for the system, as ntpq sends it.
std::vector<uint8_t> ControlRequestFor(uint8_t opcode) {
  // Twelve zero bytes form the control header with association 0 (the system). Only the first byte
  // (version and mode 6, 0x16) and the opcode are set.
  std::vector<uint8_t> r(12, 0);
  r[0] = 0x16;
  r[1] = opcode;
  return r;
}

// A server state that counts as synchronised: nonzero reference timestamp, stratum 3 and leap
// indicator 1. lastSyncSeconds is left unset, so there is no staleness limit and root dispersion
// is sent as stored.
NtpServerState Synced() {
  NtpServerState s;
  s.sync.referenceTimestamp = 0xEEC7D000'80000000ULL;
  s.sync.leap = 1;
  s.sync.stratum = 3;
  s.sync.rootDelay = 0x00000123;
  s.sync.rootDispersion = 0x00000456;
  s.sync.referenceId = 0x0A0B0C0D;
  s.sync.precision = -22;
  s.sync.referenceProtocol = kProtoNTP;
  // A check interval of 120 s gives poll 7 in replies, because 2^7 = 128 is the smallest power of
  // two that is at least 120.
  s.checkInterval = 120;
  // Without this flag every mode 6 request goes unanswered. Time requests are served either way.
  s.ntpqEnabled = true;
  return s;
}

// Shared fixture: loads one key ring and routes every request through NTP_OnDatagram with the
// fixed receive time and clock.
class NtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys 1, 2, 3 and 5 are trusted. Key 4 is loaded but not listed as trusted, which lets a test
    // show that a correct MAC with an untrusted key gets an unsigned reply.
    ring_.LoadKeysText(
        "1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n4 MD5 notrusted\n"
        "3 SHA256 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
        "5 SHA512 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n"
        "TrustedKey 1 2 3 5\n");
  }
  // The client address string only identifies the peer. Replies depend on the request bytes, the
  // state, the receive time, FakeNow and the ring.
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& req, const NtpServerState& s) {
    return NTP_OnDatagram(req.data(), req.size(), kReceiveNs, s, "192.0.2.9", FakeNow, &ring_);
  }
  // Used both for verifying signed requests and for signing replies, and by the tests to sign
  // requests and check replies themselves.
  KeyRing ring_;
};

TEST_F(NtpServerTest, UnsynchronisedReplyCarriesNoTime) {
  NtpServerState s;  // reference timestamp 0: no successful check yet
  s.sync.rootDelay = 7;
  // A default state still answers a plain client request. The reply signals that the server is
  // unsynchronised instead of staying silent.
  std::vector<uint8_t> reply = Answer(ClientRequest(), s);
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_EQ(reply[0], 0xDC) << "LI 3, VN 3, mode 4";
  EXPECT_EQ(reply[1], 16);
  // The reference timestamp is zero, and the origin and transmit timestamps are zeroed as well.
  // Only the receive timestamp is real.
  EXPECT_EQ(BE64(reply, 16), 0u);
  EXPECT_EQ(BE64(reply, 24), 0u) << "origin";
  EXPECT_EQ(BE64(reply, 32), NsToNtp(kReceiveNs)) << "receive";
  EXPECT_EQ(BE64(reply, 40), 0u) << "transmit";
  // Root delay is copied from the state even when the server is unsynchronised.
  EXPECT_EQ(BE32(reply, 4), 7u);
}

// The server claims synchronisation only while it has it: never in test mode (the clock is
// not corrected), never above stratum 15, and not once the last successful check is more
// than 8 check intervals old.
TEST_F(NtpServerTest, ClaimsSynchronisationOnlyWhenItHasIt) {
  // Seconds part of the receive time. lastSync values below are offsets from it, so the
  // eight-interval limit is tested exactly at its edge.
  const uint32_t nowSec = uint32_t(kReceiveNs / kSec);
  struct Case {
    const char* name;
    bool testMode;
    uint8_t stratum;
    uint32_t checkInterval;
    uint32_t lastSync;  // 0: unknown
    bool synced;
  } cases[] = {
      {"synchronised", false, 3, 120, nowSec - 10, true},
      {"test_mode", true, 3, 120, nowSec - 10, false},
      {"stratum_15", false, 15, 120, nowSec - 10, true},
      {"stratum_16", false, 16, 120, nowSec - 10, false},
      {"stratum_200", false, 200, 120, nowSec - 10, false},
      {"eight_intervals_old", false, 3, 120, nowSec - 960, true},
      {"more_than_eight_intervals_old", false, 3, 120, nowSec - 961, false},
      {"short_interval_stale_sooner", false, 3, 10, nowSec - 81, false},
      {"a_day_old", false, 3, 120, nowSec - 86400, false},
  };
  // For each case, the same decision must show in three places: NtpServerSynchronised, the time
  // reply and the ntpq system status word.
  for (const Case& c : cases) {
    NtpServerState s = Synced();
    s.testMode = c.testMode;
    s.sync.stratum = c.stratum;
    s.checkInterval = c.checkInterval;
    s.sync.lastSyncSeconds = c.lastSync;
    EXPECT_EQ(NtpServerSynchronised(s, kReceiveNs), c.synced) << c.name;
    std::vector<uint8_t> reply = Answer(ClientRequest(), s);
    ASSERT_EQ(reply.size(), 48u) << c.name;
    // A synchronised reply carries Synced()'s leap value 1. An unsynchronised one carries 3
    // (alarm).
    EXPECT_EQ(reply[0] >> 6, c.synced ? 1 : 3) << c.name << ": leap indicator";
    // Unsynchronised replies report stratum 16 whatever stratum is stored.
    EXPECT_EQ(reply[1], c.synced ? c.stratum : 16) << c.name;
    EXPECT_EQ(BE64(reply, 40) != 0, c.synced) << c.name << ": transmit time";
    // ntpq's system status word says the same.
    std::vector<uint8_t> rv = Answer(ControlRequestFor(2), s);
    ASSERT_GE(rv.size(), 12u) << c.name;
    // 0xC018 is the unsynchronised system status that SystemStatusWord also expects for an empty
    // sync state.
    EXPECT_EQ(BE16(rv, 4) == 0xC018, !c.synced) << c.name;
  }
}

TEST_F(NtpServerTest, SynchronisedReplyFields) {
  NtpServerState s = Synced();
  struct {
    uint8_t requestMode, replyMode, stratum, expectStratum;
  } cases[] = {{3, 4, 3, 3}, {1, 2, 3, 3}, {3, 4, 0, 4}};
  for (auto& c : cases) {
    s.sync.stratum = c.stratum;
    std::vector<uint8_t> reply = Answer(ClientRequest(c.requestMode), s);
    ASSERT_EQ(reply.size(), 48u);
    EXPECT_EQ(reply[0], uint8_t(1 << 6 | 3 << 3 | c.replyMode));
    EXPECT_EQ(reply[1], c.expectStratum);
    EXPECT_EQ(reply[2], 7) << "log2(120) rounded up";
    EXPECT_EQ(int8_t(reply[3]), -22);
    EXPECT_EQ(BE32(reply, 4), 0x123u);
    EXPECT_EQ(BE32(reply, 8), 0x456u) << "no last-sync time: dispersion as stored";
    EXPECT_EQ(BE32(reply, 12), 0x0A0B0C0Du);
    EXPECT_EQ(BE64(reply, 16), s.sync.referenceTimestamp);
    // The origin field holds the request's transmit timestamp unchanged, so the client can pair
    // the reply with its request.
    EXPECT_EQ(BE64(reply, 24), kClientTransmit) << "origin echoes the request's transmit";
    EXPECT_EQ(BE64(reply, 32), NsToNtp(kReceiveNs));
    EXPECT_EQ(BE64(reply, 40), NsToNtp(gNow));
  }
}

// Sends every one of the eight mode values in an otherwise valid 48-byte request.
TEST_F(NtpServerTest, OnlyModesOneAndThreeAreAnswered) {
  NtpServerState s = Synced();
  // With ntpq off, mode 6 is silent as well, so only modes 1 and 3 get any reply.
  s.ntpqEnabled = false;
  for (uint8_t mode = 0; mode < 8; ++mode) {
    std::vector<uint8_t> reply = Answer(ClientRequest(mode), s);
    EXPECT_EQ(!reply.empty(), mode == 1 || mode == 3) << int(mode);
  }
}

// Covers the rules for request length and MAC. A reply is only signed when the request carries a
// MAC of a length the key's algorithm allows and it verifies with a trusted key. Otherwise a valid
// header gets a plain 48-byte reply.
TEST_F(NtpServerTest, RequestLengthsAndSignatures) {
  NtpServerState s = Synced();
  std::vector<uint8_t> md5 = FromHex(
      "e3000000000000000000000000000000000000000000000000000000000000000000000000000000eec7d0fba0"
      "82400000000001e28f308b8d70f2cfdcb103ef95e2967f");
  std::vector<uint8_t> sha1 = FromHex(
      "e3000000000000000000000000000000000000000000000000000000000000000000000000000000eec7d0fbae"
      "ddf00000000002c9a322e14d3fc9e1805651d8cdb34429c4b5c596");
  // Overwrites byte 51, the low byte of the 32-bit key id at offsets 48..51. The digest stays
  // unchanged, so the request names a different key.
  auto withKey = [](std::vector<uint8_t> p, uint8_t key) {
    p[51] = key;
    return p;
  };
  // Extends a packet with 0x5A filler. This turns a plain header into one with a fake key id, or
  // gives a signed packet a MAC of the wrong length.
  auto padded = [](std::vector<uint8_t> p, size_t n) {
    p.resize(n, 0x5A);
    return p;
  };
  // Requests signed here with SHA256/SHA512 keys, whole or cut to 20 bytes.
  auto signedWith = [this](uint32_t key, size_t mac) {
    std::vector<uint8_t> p = ClientRequest();
    // SignNTP appends key id and MAC in place, so the buffer needs room up to kNtpPacketCapacity
    // before signing.
    p.resize(kNtpPacketCapacity);
    size_t n = 0;
    // The last argument is the MAC length to emit. 20 cuts a SHA256 or SHA512 digest down, and n
    // receives the signed packet's full length.
    EXPECT_EQ(SignNTP(ring_, key, p.data(), p.size(), &n, nullptr, mac), rc::kOk);
    p.resize(n);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    size_t replyLength;
    uint32_t replyKey;
  } cases[] = {
      // Shorter than the header: no reply, which would be larger than the request.
      {"one_byte", std::vector<uint8_t>{0x1B}, 0, 0},
      {"short_request", ClientRequest(3, 20), 0, 0},
      {"47_bytes", ClientRequest(3, 47), 0, 0},
      {"symmetric_short", ClientRequest(1, 47), 0, 0},
      {"plain", ClientRequest(), 48, 0},
      {"key_id_without_digest", padded(ClientRequest(), 52), 48, 0},
      {"key_zero_68", ClientRequest(3, 68), 48, 0},
      {"md5_signed", md5, 68, 1},
      {"sha1_signed", sha1, 72, 2},
      {"unknown_key", withKey(md5, 9), 48, 0},
      {"untrusted_key", withKey(md5, 4), 48, 0},
      {"bad_digest", withKey(sha1, 1), 48, 0},
      {"md5_key_with_32_byte_mac", padded(md5, 84), 48, 0},
      // Answered with the MAC length the request used.
      {"sha256_whole_mac", signedWith(3, 32), 84, 3},
      {"sha256_mac_cut_to_20", signedWith(3, 20), 72, 3},
      {"sha512_whole_mac", signedWith(5, 64), 116, 5},
      {"sha512_mac_cut_to_20", signedWith(5, 20), 72, 5},
      {"sha512_key_mac_cut_to_32", padded(signedWith(5, 20), 84), 48, 0},
      {"long_datagram", padded(ClientRequest(), 100), 48, 0},
  };
  // Reply lengths are 48 plus 4 bytes of key id plus the MAC: 68 for a 16-byte MAC, 72 for 20, 84
  // for 32 and 116 for 64. Signed replies reuse the request's key and MAC length.
  for (const Case& c : cases) {
    std::vector<uint8_t> reply = Answer(c.request, s);
    ASSERT_EQ(reply.size(), c.replyLength) << c.name;
    if (reply.empty()) continue;
    EXPECT_EQ(reply[0] & 7, 4) << c.name;
    // For a signed case the reply must verify with the same ring and name the request's key, which
    // shows that the server signs with the key it verified.
    if (c.replyKey) {
      uint32_t key = 0;
      EXPECT_EQ(VerifyNTP(ring_, reply.data(), reply.size(), &key), rc::kOk) << c.name;
      EXPECT_EQ(key, c.replyKey);
      // The origin field must echo the signed request's transmit timestamp, just as it does for
      // unsigned requests.
      EXPECT_EQ(BE64(reply, 24), BE64(c.request, 40)) << c.name;
    }
  }
}

// Every reply byte for a table of requests and server states, pinned as the server answered
// them before its receive path was batched: any change to the replies shows here.
TEST_F(NtpServerTest, RepliesPinnedByteForByte) {
  // Lowercase hex of each byte, high digit first, so replies compare as strings against the pinned
  // texts.
  auto hex = [](const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
      s += digits[b >> 4];
      s += digits[b & 15];
    }
    return s;
  };
  // Same signing helper as in RequestLengthsAndSignatures. Signatures come out the same each run
  // because the request bytes and key are fixed.
  auto signedWith = [this](uint32_t key, size_t mac) {
    std::vector<uint8_t> p = ClientRequest();
    p.resize(kNtpPacketCapacity);
    size_t n = 0;
    EXPECT_EQ(SignNTP(ring_, key, p.data(), p.size(), &n, nullptr, mac), rc::kOk);
    p.resize(n);
    return p;
  };
  // Changes one byte of a copy of the request, for example the version field or a field the server
  // ignores.
  auto withByte = [](std::vector<uint8_t> p, size_t at, uint8_t v) {
    p[at] = v;
    return p;
  };
  const uint32_t nowSec = uint32_t(kReceiveNs / kSec);
  NtpServerState synced = Synced();
  NtpServerState aged = Synced();
  // 300 s since the last sync with a 2500 ns offset. In aged replies the root dispersion is
  // recomputed rather than copied, leap is 2 and poll becomes 6 from the 64 s interval.
  aged.sync.lastSyncSeconds = nowSec - 300;
  aged.sync.lastOffsetNs = -2500;
  aged.sync.leap = 2;
  aged.checkInterval = 64;
  // Same age as aged, but the PTP reference keeps the stored dispersion, and stratum 0 is stored.
  NtpServerState ptp = aged;
  ptp.sync.referenceProtocol = kProtoPTPEvent;
  ptp.sync.stratum = 0;
  // Test mode must answer like an unsynchronised server while keeping the stored fields it is
  // allowed to send.
  NtpServerState testMode = Synced();
  testMode.testMode = true;
  // Default state: no reference timestamp, so everything except receive time, root delay and the
  // fixed header fields is zero.
  NtpServerState unsynced;
  unsynced.sync.rootDelay = 7;
  // Used only for the mode 6 case, where ntpq is disabled and the expected reply is empty.
  NtpServerState noNtpq = Synced();
  noNtpq.ntpqEnabled = false;
  std::vector<uint8_t> md5 = FromHex(
      "e3000000000000000000000000000000000000000000000000000000000000000000000000000000eec7d0fba0"
      "82400000000001e28f308b8d70f2cfdcb103ef95e2967f");
  // An empty reply string means the request must get no answer at all.
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    const NtpServerState* state;
    const char* reply;
  } cases[] = {
      {"client", ClientRequest(), &synced,
       "5c0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"symmetric_active", ClientRequest(1), &synced,
       "5a0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"client_version_2", withByte(ClientRequest(), 0, 0x13), &synced,
       "5c0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"client_with_garbage_fields", withByte(withByte(ClientRequest(), 1, 0x7F), 24, 0xAB), &synced,
       "5c0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"aged_leap_minus", ClientRequest(), &aged,
       "9c0306ea00000123000001270a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"ptp_reference", ClientRequest(), &ptp,
       "9c0406ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"test_mode", ClientRequest(), &testMode,
       "dc1007ea00000123000004560a0b0c0deec7d000800000000000000000000000eec7b5c04000000000000000"
       "00000000"},
      {"unsynchronised", ClientRequest(), &unsynced,
       "dc1007ec00000007000000000000000000000000000000000000000000000000eec7b5c04000000000000000"
       "00000000"},
      {"unsynchronised_symmetric", ClientRequest(1), &unsynced,
       "da1007ec00000007000000000000000000000000000000000000000000000000eec7b5c04000000000000000"
       "00000000"},
      {"server_mode_ignored", ClientRequest(4), &synced, ""},
      {"short", ClientRequest(3, 47), &synced, ""},
      {"md5_signed", md5, &synced,
       "5c0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a0000000186c747d5cb0225739cab349886f35e17"},
      {"md5_bad_key", withByte(md5, 51, 9), &synced,
       "5c0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a"},
      {"sha256_signed", signedWith(3, 32), &aged,
       "9c0306ea00000123000001270a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a0000000308f6733e8bd71f2976f9915591a0ed68a753bc3d9ce64b3f1f3c2dbeb9ae872d"},
      {"sha512_cut_to_20", signedWith(5, 20), &synced,
       "5c0307ea00000123000004560a0b0c0deec7d00080000000eec7d0fba0824000eec7b5c040000000eec7b5c0"
       "4000192a00000005b638c20ca26de3597414b659c2446c1fd218a9f1"},
      {"control_read_status", ControlRequestFor(1), &synced, "168100004615000000000000"},
      {"control_read_variables_disabled", ControlRequestFor(2), &noNtpq, ""},
  };
  // Each case is first answered through the normal path and compared as hex with the pinned text.
  for (const Case& c : cases) {
    std::string got = hex(Answer(c.request, *c.state));
    EXPECT_EQ(got, c.reply) << c.name;
    // The protocol thread's in-place answer is the same, into a buffer holding old bytes.
    if ((c.request[0] & 7) == 6) continue;
    // The in-place path writes into a caller buffer. The loop above skips mode 6 requests, so only
    // time requests are compared here.
    uint8_t buf[kNtpPacketCapacity];
    // 0xA5 filler makes any byte the answer fails to write, or writes past n, show up as a
    // mismatch against the pinned reply.
    memset(buf, 0xA5, sizeof buf);
    sockaddr_storage from{};
    // n is the number of reply bytes written. For cases whose expected reply is empty, n must be
    // 0.
    size_t n = NTP_AnswerInPlace(c.request.data(), c.request.size(), kReceiveNs, *c.state, from,
                                 buf, sizeof buf, FakeNow, &ring_);
    EXPECT_EQ(hex(std::vector<uint8_t>(buf, buf + n)), c.reply) << c.name << " (in place)";
  }
}

// NtpRootDispersion is checked directly, then checked again as it appears at offset 8 of a real
// reply.
TEST_F(NtpServerTest, RootDispersionRecomputed) {
  NtpSyncState base = Synced().sync;
  int64_t nowSec = kReceiveNs / kSec;
  struct Case {
    const char* name;
    ProtocolKind ref;
    uint32_t lastSync;
    int64_t offsetNs;
    uint32_t expected;
  } cases[] = {
      {"ptp_reference_keeps_value", kProtoPTPEvent, uint32_t(nowSec - 100), 1000000, 0x456},
      {"unknown_last_sync", kProtoNTP, 0, 1000000, 0x456},
      {"too_recent", kProtoNTP, uint32_t(nowSec), 1000000, 0x456},
      // 15 µs a second: 1.5 ms after 100 s.
      {"grows_with_age", kProtoNTP, uint32_t(nowSec - 100), -1000000,
       NsToNtpShort(1000000 + 1500000)},
      {"a_day", kProtoNTP, uint32_t(nowSec - 86400), 0, NsToNtpShort(1296000000)},
      {"saturates", kProtoNTP, uint32_t(nowSec - 10), 40000LL * kSec, 0xFFFFFFFF},
  };
  // Worked case: 100 s since sync at 15 µs per second adds 1.5 ms, and the 1 ms offset magnitude
  // gives 2.5 ms in NTP short format. A day with zero offset gives 86400 × 15 µs = 1.296 s.
  for (const Case& c : cases) {
    NtpSyncState sync = base;
    sync.referenceProtocol = c.ref;
    sync.lastSyncSeconds = c.lastSync;
    sync.lastOffsetNs = c.offsetNs;
    // PTP reference, unknown last sync (0) and a last sync in the current second all return the
    // stored 0x456. Only an NTP reference with real age is recomputed.
    EXPECT_EQ(NtpRootDispersion(sync, kReceiveNs), c.expected) << c.name;
    NtpServerState s = Synced();
    s.sync = sync;
    // The same value must appear in the reply's root dispersion field, so the two paths agree.
    EXPECT_EQ(BE32(Answer(ClientRequest(), s), 8), c.expected) << c.name;
  }
}

TEST(NtpPollTest, FromCheckInterval) {
  struct {
    uint32_t interval;
    int poll;
  } cases[] = {{0, 4}, {1, 4}, {16, 4}, {17, 5}, {64, 6}, {65, 7}, {120, 7}, {3600, 12},
               {131072, 17}, {1000000, 17}, {0xFFFFFFFF, 17}};
  // The expected polls are the exponent of the smallest power of two that is at least the
  // interval, clamped to 4..17. For example 17 gives 5, 65 gives 7, and anything above 131072
  // stays at 17.
  for (auto& c : cases) EXPECT_EQ(NtpPollFromInterval(c.interval), c.poll) << c.interval;
}

TEST(NtpModeNameTest, Names) {
  const char* names[] = {"Reserved", "SymmActive", "SymmPassive", "Client",
                         "Server",   "Broadcast",  "Control",     "Private"};
  // Modes 0..7 map to the eight names in order, and any value from 8 up gives "Unknown".
  for (unsigned m = 0; m < 8; ++m) EXPECT_STREQ(NtpModeName(m), names[m]);
  EXPECT_STREQ(NtpModeName(8), "Unknown");
}

// --- NTPQ ---

std::vector<uint8_t> ControlRequest(uint8_t opcode, uint16_t association, uint16_t sequence = 7) {
  // A control request with a chosen sequence and association id. Association 0 addresses the
  // system.
  std::vector<uint8_t> r(12, 0);
  r[0] = 0x16;  // VN 2, mode 6, as ntpq sends
  r[1] = opcode;
  // Sequence number in bytes 2..3. Every reply echoes it, as ReadStatusListsAssociations and
  // ErrorReplies check.
  r[2] = uint8_t(sequence >> 8);
  r[3] = uint8_t(sequence);
  // Association id in bytes 6..7. Ids from 1552 up name table rows in order.
  r[6] = uint8_t(association >> 8);
  r[7] = uint8_t(association);
  return r;
}

// Builds n associations that are identical apart from a status of 0x9000 + i and a source address
// whose last octet is i. This lets tests spot which row a reply came from.
std::vector<NtpAssociation> Table(size_t n) {
  std::vector<NtpAssociation> t(n);
  for (size_t i = 0; i < n; ++i) {
    NtpAssociation& a = t[i];
    // Read-status replies list this value next to each association id, and peer replies return it
    // as the status word.
    a.peerStatus = uint16_t(0x9000 + i);
    auto& sin = reinterpret_cast<sockaddr_in&>(a.source);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0xC0000200 + uint32_t(i));  // 192.0.2.x
    a.protocol = kProtoNTP;
    a.stratum = 2;
    a.leap = 0;
    a.mode = 4;
    a.precision = -20;
    a.reach = 0xFF;
    a.referenceId = 0xC6336401;  // 198.51.100.1
    a.referenceTimestamp = 0x11111111'22222222ULL;
    a.originateTimestamp = 0x33333333'44444444ULL;
    a.receiveTimestamp = 0x55555555'66666666ULL;
    a.offsetNs = -1500000;
    a.delayNs = 250000;
  }
  return t;
}

// Returns the payload of an ntpq reply: the count at bytes 10..11 says how many bytes after the
// 12-byte header are data, so padding is excluded.
std::string Data(const std::vector<uint8_t>& reply) {
  return std::string(reply.begin() + 12, reply.begin() + 12 + BE16(reply, 10));
}

// Adds ntpq helpers to the NTP fixture, sharing its key ring and Answer.
class NtpqTest : public NtpServerTest {
 protected:
  // Synced state plus an n-row association table and host texts. Both are held through shared
  // pointers to const, so the reply code only reads them.
  NtpServerState WithTable(size_t n) {
    NtpServerState s = Synced();
    s.associations = std::make_shared<const std::vector<NtpAssociation>>(Table(n));
    s.system = std::make_shared<const NtpSystemInfo>(
        NtpSystemInfo{"timehost", "example.org", "Debian GNU/Linux 12 (bookworm) 6.1.0"});
    return s;
  }
};

TEST_F(NtpqTest, DisabledOrShortGetsNothing) {
  NtpServerState s = WithTable(2);
  s.ntpqEnabled = false;
  // Disabled ntpq drops the control request entirely. No error reply is sent.
  EXPECT_TRUE(Answer(ControlRequest(2, 0), s).empty());
  EXPECT_FALSE(Answer(ClientRequest(), s).empty()) << "time requests are still served";
  s.ntpqEnabled = true;
  std::vector<uint8_t> r = ControlRequest(1, 0);
  // Shorter than the 12-byte control header: no answer (it would be larger than the request).
  for (size_t n : {1, 5, 6, 11}) {
    std::vector<uint8_t> cut(r.begin(), r.begin() + n);
    EXPECT_TRUE(Answer(cut, s).empty()) << n;
  }
  // A full 12-byte read-status request with two associations gets 12 header bytes plus 4 bytes per
  // association.
  EXPECT_EQ(Answer(r, s).size(), 12u + 8);
}

TEST_F(NtpqTest, ReadStatusListsAssociations) {
  NtpServerState s = WithTable(3);
  std::vector<uint8_t> reply = Answer(ControlRequest(1, 0, 0x1234), s);
  ASSERT_EQ(reply.size(), 12u + 12);
  EXPECT_EQ(reply[0], 0x16);
  EXPECT_EQ(reply[1], 0x81);
  EXPECT_EQ(BE16(reply, 2), 0x1234);
  // Synced()'s leap 1 lands in the top two bits as 0x4000. The NTP source and event fields make up
  // the rest of 0x4615.
  EXPECT_EQ(BE16(reply, 4), 0x4615) << "leap 1, source NTP, 1 event, code 5";
  EXPECT_EQ(BE16(reply, 6), 0);
  EXPECT_EQ(BE16(reply, 8), 0);
  EXPECT_EQ(BE16(reply, 10), 12);
  for (int i = 0; i < 3; ++i) {
    // Association ids are 1552 + row index, each followed by that row's peer status.
    EXPECT_EQ(BE16(reply, 12 + 4 * i), 1552 + i);
    EXPECT_EQ(BE16(reply, 14 + 4 * i), 0x9000 + i);
  }
  // At most 116 entries fit.
  reply = Answer(ControlRequest(1, 0), WithTable(200));
  // With 200 rows only the first 116 are listed: 116 × 4 = 464 data bytes.
  EXPECT_EQ(BE16(reply, 10), 464);
  EXPECT_EQ(reply.size(), 12u + 464);
}

TEST_F(NtpqTest, SystemStatusWord) {
  NtpSyncState sync;
  // An empty sync state has reference timestamp 0 and reads as unsynchronised, 0xC018.
  EXPECT_EQ(NtpqSystemStatus(sync), 0xC018);
  sync.referenceTimestamp = 1;
  struct {
    uint8_t leap;
    ProtocolKind ref;
    uint16_t status;
  } cases[] = {{0, kProtoNTP, 0x0615}, {2, kProtoNTP, 0x8615}, {3, kProtoNTP, 0x0615},
               {0, kProtoPTPEvent, 0x0715}, {1, kProtoQV2UDP, 0x4715}};
  for (auto& c : cases) {
    sync.leap = c.leap;
    sync.referenceProtocol = c.ref;
    // Leap sits in the top two bits (leap 2 gives 0x8615). Leap 3 while synchronised is reported
    // as 0, and PTP and QV2 sources both give 0x0715 in the low bits.
    EXPECT_EQ(NtpqSystemStatus(sync), c.status) << int(c.leap) << "/" << int(c.ref);
  }
}

TEST_F(NtpqTest, ReadVariablesSystem) {
  NtpServerState s = WithTable(1);
  std::vector<uint8_t> reply = Answer(ControlRequest(2, 0), s);
  std::string expected =
      "version=qvsyncd 5.2.b.20260302,hostname=timehost,domain=example.org,"
      "system=Debian GNU/Linux 12 (bookworm) 6.1.0,processor=x86_x64,"
      "reftime=0xeec7d000.80000000\r\n";
  EXPECT_EQ(reply[1], 0x82);
  EXPECT_EQ(Data(reply), expected);
  // The data area is padded with zeros up to a multiple of 4, for example 93 bytes of text take 96
  // bytes. The count at offset 10 still gives the unpadded length.
  EXPECT_EQ(reply.size(), 12 + ((expected.size() + 3) & ~size_t(3)));
  EXPECT_EQ(reply.size() % 4, 0u);

  // Unsynchronised and without host texts.
  NtpServerState bare;
  // A default state with only ntpq enabled still answers, with empty host texts, a zero reftime
  // and the unsynchronised status.
  bare.ntpqEnabled = true;
  reply = Answer(ControlRequest(2, 0), bare);
  EXPECT_EQ(BE16(reply, 4), 0xC018);
  EXPECT_EQ(Data(reply),
            "version=qvsyncd 5.2.b.20260302,hostname=,domain=,system=,processor=x86_x64,"
            "reftime=0x00000000.00000000\r\n");
}

TEST_F(NtpqTest, HostileHostTextsStayInsideTheDataArea) {
  NtpServerState s = WithTable(1);
  s.system = std::make_shared<const NtpSystemInfo>(
      NtpSystemInfo{std::string(300, 'h'), "a,b=c", std::string(1000, 's') + "\r\n"});
  std::vector<uint8_t> reply = Answer(ControlRequest(2, 0), s);
  std::string text = Data(reply);
  // Oversized host and system names are cut so the text never exceeds kNtpqDataLength.
  EXPECT_LE(text.size(), kNtpqDataLength);
  // Commas and equals signs inside a value are replaced by spaces, so they cannot split the line
  // into extra variables.
  EXPECT_NE(text.find("domain=a b c,"), std::string::npos) << text;
  // Even after truncation the line still ends in CRLF, and the CRLF inside the system text does
  // not end it early.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the line is complete";
}

TEST_F(NtpqTest, PeerVariables) {
  NtpServerState s = WithTable(2);
  // Association 1553 is the second table row, so the reply carries that row's status 0x9001.
  std::vector<uint8_t> reply = Answer(ControlRequest(2, 1553), s);
  EXPECT_EQ(reply[1], 0x82);
  // The status word is the association's peer status, not the system status.
  EXPECT_EQ(BE16(reply, 4), 0x9001);
  EXPECT_EQ(BE16(reply, 6), 1553);
  EXPECT_EQ(Data(reply),
            "dstadr=127.0.0.1,dstport=123,\nsrcadr=192.0.2.1,srcport=123,\n"
            "jitter=0.000,dispersion=0.000,\nprecision=-20,unreach=0,reach=0xff,\n"
            "org=0x33333333.44444444,rec=0x55555555.66666666,\n"
            "leap=0,stratum=2,refid=198.51.100.1,\n"
            "reftime=0x11111111.22222222,offset=-1.5,delay=0.25,\n"
            "pmode=4,hmode=4,hpoll=7,ppoll=7\n");
  // Read status on an association answers the same way.
  EXPECT_EQ(Data(Answer(ControlRequest(1, 1552), s)).substr(0, 30),
            "dstadr=127.0.0.1,dstport=123,\n");
}

// Each case changes one row's protocol, stratum, reference id or precision and checks how the peer
// text renders it.
TEST_F(NtpqTest, PeerVariantsByProtocolAndStratum) {
  struct Case {
    const char* name;
    ProtocolKind proto;
    uint8_t stratum;
    uint32_t refid;
    int8_t precision;
    const char* expectPort;
    const char* expectRefid;
    const char* expectPrecision;
  } cases[] = {
      {"ptp", kProtoPTPEvent, 1, 0x50545000, 0, "dstport=319,", "refid=PTP,", "precision=-11,"},
      {"qv2", kProtoQV2UDP, 16, 0x51563220, -23, "dstport=9909,", "refid=QV2,",
       "precision=-23,"},
      {"ipv6_refid", kProtoNTP, 3, 0xF0ABCDEF, -20, "dstport=123,", "refid=IPv6 0xabcdef,",
       "precision=-20,"},
      {"zero_refid", kProtoNTP, 4, 0, -20, "dstport=123,", "refid=,", "precision=-20,"},
      {"kiss_code", kProtoNTP, 0, 0x52415445, -20, "dstport=123,", "refid=RATE,",
       "precision=-20,"},
      {"unprintable_refid", kProtoNTP, 1, 0x01FF2C47, -20, "dstport=123,", "refid=G,",
       "precision=-20,"},
  };
  // The fresh one-row table replaces the one WithTable built, so only the changed fields differ
  // from PeerVariables.
  for (const Case& c : cases) {
    NtpServerState s = WithTable(1);
    std::vector<NtpAssociation> t = Table(1);
    t[0].protocol = c.proto;
    t[0].stratum = c.stratum;
    t[0].referenceId = c.refid;
    t[0].precision = c.precision;
    // As the expected values show, PTP reports port 319 and precision -11 whatever precision is
    // stored, and QV2 reports port 9909. A reference id with top byte 0xF0 prints as IPv6 plus its
    // low 24 bits. Stratum 0 prints the id as a kiss code, and unprintable bytes are dropped.
    s.associations = std::make_shared<const std::vector<NtpAssociation>>(t);
    std::string text = Data(Answer(ControlRequest(2, 1552), s));
    EXPECT_NE(text.find(c.expectPort), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(c.expectRefid), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(c.expectPrecision), std::string::npos) << c.name << "\n" << text;
  }
}

// Every field is pushed to its longest text form, to show that the peer text still fits in the
// data area without truncation.
TEST_F(NtpqTest, LongestPeerTextFits) {
  NtpServerState s = WithTable(1);
  std::vector<NtpAssociation> t = Table(1);
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(t[0].source);
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", &sin6.sin6_addr);
  // Extreme signed and unsigned values make the longest decimal renderings of precision, stratum,
  // leap and mode.
  t[0].precision = -128;
  t[0].stratum = 255;
  t[0].leap = 255;
  t[0].mode = 255;
  t[0].referenceId = 0x41424344;
  // INT64_MIN has no positive counterpart, so formatting its magnitude needs care. A negative
  // delay is printed as given.
  t[0].offsetNs = INT64_MIN;
  t[0].delayNs = -123456789012345678;
  s.associations = std::make_shared<const std::vector<NtpAssociation>>(t);
  // The largest check interval pins hpoll and ppoll at their upper clamp of 17.
  s.checkInterval = 0xFFFFFFFF;
  std::string text = Data(Answer(ControlRequest(2, 1552), s));
  // Strictly less than the limit, and the final newline shows that nothing was cut.
  EXPECT_LT(text.size(), kNtpqDataLength);
  EXPECT_EQ(text.back(), '\n') << "not truncated";
}

// Every failure case gets a 16-byte error reply instead of silence.
TEST_F(NtpqTest, ErrorReplies) {
  NtpServerState s = WithTable(2);
  struct Case {
    const char* name;
    uint8_t byte1;
    uint16_t association;
    uint8_t error;
  } cases[] = {
      {"unknown_association_after_table", 2, 1554, kNtpqUnknownAssociation},
      {"association_below_first", 2, 1551, kNtpqUnknownAssociation},
      {"association_one", 1, 1, kNtpqUnknownAssociation},
      {"association_max", 2, 0xFFFF, kNtpqUnknownAssociation},
      // Error codes as ntpq reads them: 2 bad format, 3 bad opcode, 4 unknown association.
      {"opcode_zero", 0, 0, 3},
      {"opcode_write", 3, 0, 3},
      {"opcode_mru", 10, 0, 3},
      {"opcode_nonce", 12, 0, 3},
      {"response_bit", 0x81, 0, 2},
      {"error_bit", 0x42, 0, 2},
      {"more_bit", 0x22, 1552, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> reply = Answer(ControlRequest(c.byte1, c.association, 99), s);
    // 12 header bytes plus the 4-byte data area that the count at offset 10 reports.
    ASSERT_EQ(reply.size(), 16u) << c.name;
    EXPECT_EQ(reply[0], 0x16) << c.name;
    // Keeps the request's opcode bits and sets the response and error bits. For example 0x22
    // becomes 0xC2, which clears the more bit.
    EXPECT_EQ(reply[1], (c.byte1 & 0x1F) | 0xC0) << c.name;
    EXPECT_EQ(BE16(reply, 2), 99) << c.name;
    // The error code sits in the high byte of the status word, and the low byte is 0.
    EXPECT_EQ(reply[4], c.error) << c.name;
    EXPECT_EQ(reply[5], 0) << c.name;
    EXPECT_EQ(BE16(reply, 6), c.association) << c.name;
    // The association id is echoed even when it is unknown.
    EXPECT_EQ(BE16(reply, 10), 4) << c.name;
  }
  // Without a table every association is unknown.
  NtpServerState empty = Synced();
  // Without an association table, even the first id 1552 is unknown.
  EXPECT_EQ(Answer(ControlRequest(2, 1552), empty)[4], kNtpqUnknownAssociation);
}

// --- Robustness: nothing from the network crashes or overflows the reply. ---

void CheckReplyShape(const std::vector<uint8_t>& req, const std::vector<uint8_t>& reply) {
  // No reply is always acceptable. Only replies that were produced must have a legal shape.
  if (reply.empty()) return;
  unsigned mode = req.empty() ? 0 : req[0] & 7;
  // Control replies must come from full 12-byte requests, fit the data limit, be padded to 4
  // bytes, and have a count no larger than the bytes present.
  if (mode == 6) {
    ASSERT_GE(req.size(), 12u);
    ASSERT_LE(reply.size(), 12 + kNtpqDataLength);
    ASSERT_EQ(reply.size() % 4, 0u);
    ASSERT_LE(size_t(BE16(reply, 10)), reply.size() - 12);
  } else {
    ASSERT_TRUE(mode == 1 || mode == 3);
    ASSERT_GE(req.size(), 48u);
    // Time replies must come from 48-byte or longer mode 1 or 3 requests and have one of the five
    // lengths: plain, or with a 16, 20, 32 or 64-byte MAC.
    ASSERT_TRUE(reply.size() == 48 || reply.size() == 68 || reply.size() == 72 ||
                reply.size() == 84 || reply.size() == 116)
        << reply.size();
  }
}

TEST_F(NtpqTest, MalformedDatagramsNeverCrash) {
  // Three states are used: a bare state with ntpq on, a state with three associations, and a state
  // with an empty table.
  NtpServerState states[] = {NtpServerState{}, WithTable(3), WithTable(0)};
  states[0].ntpqEnabled = true;
  // A fixed seed makes the random contents the same on every run, so any failure can be
  // reproduced.
  std::mt19937 rng(12345);
  for (const NtpServerState& s : states) {
    // Every length 0-130, every first byte, random contents.
    for (size_t len = 0; len <= 130; ++len) {
      for (int first = 0; first < 256; ++first) {
        std::vector<uint8_t> req(len);
        for (auto& b : req) b = uint8_t(rng());
        // Zero-length requests keep no byte to overwrite, and they are passed to the server as a
        // null pointer.
        if (len) req[0] = uint8_t(first);
        std::vector<uint8_t> reply =
            NTP_OnDatagram(len ? req.data() : nullptr, len, kReceiveNs, s, "x", FakeNow, &ring_);
        CheckReplyShape(req, reply);
      }
    }
    // Mode 6 with every opcode byte and a range of association ids.
    for (int byte1 = 0; byte1 < 256; ++byte1)
      for (uint32_t assoc : {0u, 1u, 1551u, 1552u, 1553u, 1554u, 1555u, 1668u, 0x8000u, 0xFFFFu}) {
        std::vector<uint8_t> req = ControlRequest(uint8_t(byte1), uint16_t(assoc));
        CheckReplyShape(req, Answer(req, s));
      }
  }
}

// --- State taken from the time-check engine, and the installed handler ---

class TimeCheckStateTest : public ::testing::Test {
 protected:
  // These tests change process-wide state: correction results, pending leap, reach registers and
  // the server list. Each reset here stops one test's sources or correction from leaking into the
  // next.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lk(correctionResults.mutex);
      correctionResults.referenceTimestamp = 0;
      correctionResults.stratum = 16;
      correctionResults.correctionTime = 0;
      correctionResults.protocol = 255;
    }
    leapState.pendingLeap = 0;
    ReachReset();
    std::lock_guard<std::mutex> lk(TheServerList().mutex);
    TheServerList().servers.clear();
  }
  // Records a correction taken at 1797076700, 100 s before the fixed receive time, with fixed
  // delay, dispersion, offset and latency.
  void SetCorrection(uint64_t reference, uint8_t stratum, uint8_t protocol) {
    std::lock_guard<std::mutex> lk(correctionResults.mutex);
    correctionResults.referenceTimestamp = reference;
    correctionResults.stratum = stratum;
    correctionResults.protocol = protocol;
    correctionResults.rootDelay = 0x10;
    correctionResults.rootDispersion = 0x20;
    correctionResults.lastDeltaNs = -5000;
    correctionResults.lastLatencyNs = 7000;
    correctionResults.correctionTime = 1797076700;
  }
  // Fills the shared server list under its mutex with n NTP sources whose address ends in 1 + i.
  void SetServers(size_t n, uint32_t usedFrom) {
    std::lock_guard<std::mutex> lk(TheServerList().mutex);
    TheServerList().servers.clear();
    for (size_t i = 0; i < n; ++i) {
      ServerRecord r;
      r.protocol = kProtoNTP;
      auto& sin = reinterpret_cast<sockaddr_in&>(r.address);
      sin.sin_family = AF_INET;
      sin.sin_addr.s_addr = htonl(0xC0000201 + uint32_t(i));
      // The first source has 12 samples and the others have i. The resulting reach shows that up
      // to eight samples fill the register: 12 gives 0xFF, 2 gives 0x03.
      r.samples = uint32_t(i == 0 ? 12 : i);
      // Sources from usedFrom onward count as used. With usedFrom 1 the first used source is the
      // second one, which becomes the reference.
      r.used = i >= usedFrom ? 1 : 0;
      r.lastDelta = int64_t(i) * 1000;
      r.lastLatency = 2000;
      r.stratum = 2;
      r.mode = 4;
      r.precision = -21;
      r.refId = 0x0A000001;
      r.localTransmit = 0x1111;
      r.localReceive = 0x2222;
      r.serverReference = 0x3333;
      TheServerList().servers.push_back(r);
    }
  }
};

TEST_F(TimeCheckStateTest, SyncStateFromLastCorrection) {
  // Read before SetCorrection, after TearDown has reset the globals, so nothing has been corrected
  // yet.
  NtpSyncState s = NtpSyncStateFromTimeCheck();
  EXPECT_EQ(s.referenceTimestamp, 0u) << "nothing corrected yet";
  SetCorrection(0xEEC7D000'00000001ULL, 3, kProtoNTP);
  leapState.pendingLeap = 1;
  s = NtpSyncStateFromTimeCheck();
  EXPECT_EQ(s.referenceTimestamp, 0xEEC7D000'00000001ULL);
  EXPECT_EQ(s.stratum, 3);
  EXPECT_EQ(s.leap, 1);
  EXPECT_EQ(s.rootDelay, 0x10u);
  EXPECT_EQ(s.rootDispersion, 0x20u);
  EXPECT_EQ(s.lastOffsetNs, -5000);
  EXPECT_EQ(s.lastSyncSeconds, 1797076700u);
  EXPECT_EQ(s.referenceProtocol, kProtoNTP);
  EXPECT_LT(s.precision, 0);
  EXPECT_GE(s.precision, -30);
  // With an empty server list there is no used source to name, so the reference id stays 0.
  EXPECT_EQ(s.referenceId, 0u) << "no source was used";

  // The first source whose samples were used names the reference; looked up per check.
  SetServers(3, 1);
  SetCorrection(0xEEC7D000'00000002ULL, 3, kProtoNTP);
  // The second source is the first used one, so its IPv4 address becomes the reference id.
  EXPECT_EQ(NtpSyncStateFromTimeCheck().referenceId, 0xC0000202u);
}

TEST(NtpReferenceIdTest, FromAddress) {
  sockaddr_storage ss{};
  // A zeroed address with no family gives reference id 0.
  EXPECT_EQ(NtpReferenceIdOf(ss), 0u);
  auto& sin = reinterpret_cast<sockaddr_in&>(ss);
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.7", &sin.sin_addr);
  // IPv4 addresses are used directly as the 32-bit value in host order.
  EXPECT_EQ(NtpReferenceIdOf(ss), 0xC6336407u);
  sockaddr_storage ss6{};
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss6);
  sin6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
  uint32_t id = NtpReferenceIdOf(ss6);
  // IPv6 addresses map to a value with top byte 0xF0, which NtpqRefIdText prints with the "IPv6
  // 0x" prefix.
  EXPECT_EQ(id >> 24, 0xF0u);
  EXPECT_EQ(NtpqRefIdText(2, id).substr(0, 7), "IPv6 0x");
  inet_pton(AF_INET6, "2001:db8::2", &sin6.sin6_addr);
  // Different IPv6 addresses must give different ids, so the id is derived from the address bytes.
  EXPECT_NE(NtpReferenceIdOf(ss6), id);
}

TEST_F(TimeCheckStateTest, AssociationsFromServerList) {
  SetServers(3, 1);
  std::vector<NtpAssociation> t = NtpAssociationsFromTimeCheck();
  ASSERT_EQ(t.size(), 3u);
  // The status tells apart an unused source, the first used source and later used sources.
  EXPECT_EQ(t[0].peerStatus, 0x9014) << "reached, not used: rejected";
  EXPECT_EQ(t[1].peerStatus, 0x961A) << "first used source: system peer";
  EXPECT_EQ(t[2].peerStatus, 0x9414) << "later used sources: candidates";
  // Reach comes from the sample count here: 12 samples fill all 8 bits, 1 sets one bit and 2 set
  // two.
  EXPECT_EQ(t[0].reach, 0xFF);
  EXPECT_EQ(t[1].reach, 0x01);
  EXPECT_EQ(t[2].reach, 0x03);
  EXPECT_EQ(t[2].offsetNs, 2000);
  EXPECT_EQ(t[2].originateTimestamp, 0x1111u);
  EXPECT_EQ(t[2].receiveTimestamp, 0x2222u);
  EXPECT_EQ(t[2].referenceTimestamp, 0x3333u);
  EXPECT_EQ(t[2].precision, -21);
  EXPECT_EQ(t[2].referenceId, 0x0A000001u);
}

// Every configured source stays in the table, in configured order, with its reach across
// checks, also when it failed the last check; sources outside the list (PTP) follow.
TEST_F(TimeCheckStateTest, ConfiguredSourcesKeepTheirReach) {
  std::vector<TimesourceEntry> entries(3);
  const char* lines[] = {"timesource 192.0.2.1 proto ntp", "timesource 192.0.2.7 proto ntp",
                         "timesource 192.0.2.8 proto ntp"};
  // The final true argument is passed to every line. Parsing must succeed before the reach
  // registers can be driven.
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(ParseTimesource(entries[i], lines[i], true));
  // Four checks: .1 always answers, .7 answers the first three, .8 never.
  for (int check = 0; check < 4; ++check) {
    // Each check begins by matching the registers to the configured entries, and each source then
    // records whether it answered.
    ReachBeginCheck(entries);
    ReachRecord(entries[0], true);
    ReachRecord(entries[1], check < 3);
    ReachRecord(entries[2], false);
  }
  // Only the first source has samples from the last check, so only it can become the system peer.
  SetServers(1, 0);  // the last check's samples: 192.0.2.1 only
  {
    // And a PTP source that is no timesource line.
    std::lock_guard<std::mutex> lk(TheServerList().mutex);
    ServerRecord r;
    r.protocol = kProtoPTPEvent;
    r.samples = 2;
    TheServerList().servers.push_back(r);
  }
  // The three configured sources come first in order, followed by the PTP source from the server
  // list.
  std::vector<NtpAssociation> t = NtpAssociationsFromTimeCheck();
  ASSERT_EQ(t.size(), 4u);
  struct Expect {
    const char* source;
    uint8_t reach, stratum;
    uint16_t status;
  } expected[] = {
      {"192.0.2.1", 0x0F, 2, 0x961A},   // system peer
      {"192.0.2.7", 0x0E, 16, 0x9013},  // reachable, failed the last check
      {"192.0.2.8", 0x00, 16, 0x8013},  // never reached
      {"", 0x03, 0, 0x9014},            // PTP samples of the last check
  };
  // A source that answered earlier but not in the last check keeps its reach bits, for example
  // 0x0E from three answers followed by one miss. It is reported with stratum 16.
  for (size_t i = 0; i < 4; ++i) {
    char text[INET_ADDRSTRLEN] = "";
    if (t[i].source.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(t[i].source).sin_addr, text, sizeof text);
    EXPECT_STREQ(text, expected[i].source) << i;
    EXPECT_EQ(t[i].reach, expected[i].reach) << i;
    EXPECT_EQ(t[i].stratum, expected[i].stratum) << i;
    EXPECT_EQ(t[i].peerStatus, expected[i].status) << i;
  }
  // A reload that drops .7 drops its register; one that brings it back starts it at 0.
  ReachBeginCheck({entries[0], entries[2]});
  ReachBeginCheck(entries);
  // After the reload that dropped the second entry, bringing it back gives it a fresh, zero
  // register.
  EXPECT_EQ(ReachSnapshot()[1].reach, 0);
  // The first source's register is unchanged by the two begin-check calls. Starting a check does
  // not shift reach by itself.
  EXPECT_EQ(ReachSnapshot()[0].reach, 0x0F);
}

TEST_F(TimeCheckStateTest, InstalledHandlerAnswersThroughDispatch) {
  // Registers the NTP handler for dispatch. The test removes it again at the end so later tests
  // see no handler.
  NtpServerInstall();
  // Duplicate-filter and other log lines name the NTP mode.
  EXPECT_STREQ(MessageName(kProtoNTP, 3), "Client");
  EXPECT_STREQ(MessageName(kProtoNTP, 6), "Control");
  // The installed handler reads its settings from the global parms rather than from a state passed
  // in.
  parms.ntpqEnabled = true;
  parms.checkInterval = 64;
  std::vector<uint8_t> req = ClientRequest();
  Datagram d;
  d.data = req.data();
  d.len = req.size();
  d.rxTimeNs = kReceiveNs;
  d.proto = kProtoNTP;
  std::vector<DatagramReply> out;
  // The handler builds its state from the time-check globals on each dispatch. Before any
  // correction the reply reports stratum 16.
  ASSERT_TRUE(DispatchDatagram(d, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes[1], 16) << "not synchronised yet";

  SetCorrection(0xEEC7D000'00000000ULL, 3, kProtoNTP);
  SetServers(4, 0);
  NtpPublishSystemInfo({"h", "d", "s"});
  out.clear();
  ASSERT_TRUE(DispatchDatagram(d, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes[1], 3);
  // A 64 s check interval gives poll 6.
  EXPECT_EQ(out[0].bytes[2], 6) << "poll from loop:checkInterval";
  EXPECT_NE(BE64(out[0].bytes, 40), 0u);

  std::vector<uint8_t> rs = ControlRequest(1, 0);
  d.data = rs.data();
  d.len = rs.size();
  out.clear();
  ASSERT_TRUE(DispatchDatagram(d, out));
  ASSERT_EQ(out.size(), 1u);
  // Four sources from SetServers give four 4-byte read-status entries.
  EXPECT_EQ(BE16(out[0].bytes, 10), 16) << "four sources in the list";

  std::vector<uint8_t> rv = ControlRequest(2, 0);
  d.data = rv.data();
  d.len = rv.size();
  out.clear();
  ASSERT_TRUE(DispatchDatagram(d, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(Data(out[0].bytes).find(",hostname=h,domain=d,system=s,"), std::string::npos);

  // With ntpq disabled, dispatch still returns true but produces no reply datagram.
  parms.ntpqEnabled = false;
  out.clear();
  ASSERT_TRUE(DispatchDatagram(d, out));
  EXPECT_TRUE(out.empty());
  // Uninstalls the handler so it does not carry over to later tests.
  SetDatagramHandler(kProtoNTP, nullptr);
}

}  // namespace
