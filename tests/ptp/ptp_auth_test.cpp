// The AUTHENTICATION TLV: the reference vectors and their changes as one table, our signer
// reproducing every vector, the signer's failure logs, the requirement rules of the receive
// path, the preference for signed masters in every comparison order, and the wiping of keys.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ptp/ptp_auth.h"
#include "ptp/ptp_telecom.h"
#include "ptp/ptp_fixture.h"
#include "ptp/ptp_status_source.h"
#include "ptp/status_layout.h"
#include "security/key_ring.h"

namespace ptptest {
namespace {

// Key ring text loaded before every test. Keys 1 and 2 are SHA256 and SHA512 keys named on the
// TrustedKey line. Key 3 is left off that line, so the tables expect the untrusted result for it.
// ptpSPP sets the ring's SPP and ptpDelayReq sets the key that signs our Delay_Req. Cases append
// lines after these, and the appended values take effect.
const char kKeys[] =
    "1 SHA256 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
    "2 SHA512 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a"
    "6b6c6d6e6f707172737475767778797a7b7c7d7e7f\n"
    "3 SHA256 202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f\n"
    "TrustedKey 1 2\n"
    "ptpSPP 0\n"
    "ptpDelayReq 1\n";

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped because the loop
// needs two characters.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Each vector is a whole datagram: header, body, then the AUTHENTICATION TLV with its ICV. The
// tests pass 64 as V1's body length and 44 as V2's and V5's, so that is where each TLV begins.
const std::string kV1 =
    "0b12005a0000000c0000000000000000000000000a1b2cfffe3d4e5f00011234000100006553f100075bcd1500250080"
    "06214e5d800a1b2cfffe3d4e5f00002080090016000000000001b45b93dbd04596eb8bd355b6d7c8a195";
const std::string kV2 =
    "00120056000002000000000000000000000000000a1b2cfffe3d4e5f0001004200fd00006553f1010000000080090026"
    "030000000002f9ac51ab3259ed956110e6e067fad404fcc0e0c74bbb471869025c55df9dbe21";
const std::string kV3 =
    "08120046000000000000000012340000000000000a1b2cfffe3d4e5f0001004200fd00006553f101000000fa80090016"
    "0000000000019ef693f7b066e424a64266fc4cbec74d";
const std::string kV4 =
    "09120050000000000000000000000000000000000a1b2cfffe3d4e5f00010100000000006553f1023b9ac9ff02aabbff"
    "fe000001000180090016000000000001287faeeebe0e76b1ab6ee9a375bf2965";
const std::string kV5 =
    "011200460000000000000000000000000000000002aabbfffe00000100017001007f00006553f103000001f480090016"
    "000000000001466aae75f2558fb2f7719f97ba7368c8";
const std::string kV6 =
    "00120046000000000000000000000000000000010a1b2cfffe3d4e5f0001004300fd00006553f1010773594080090016"
    "000000000001b47b47caf0fac71636f37872c46a28ef";
const std::string kN6 =
    "0b1200740000000c0000000000000000000000000a1b2cfffe3d4e5f00011234000100006553f100075bcd1500250080"
    "06214e5d800a1b2cfffe3d4e5f0000208009001600000000000700000000000000000000000000000000800900160000"
    "00000001236ec003f26c7b908ad0827732e96663";

// Keys loaded, security on, the engine initialised (PtpTest) so the receive check can run.
class PtpAuthTest : public PtpTest {
 protected:
  // Every test starts with security on and every optional requirement off, so each case switches
  // on only what it checks.
  void SetUp() override {
    PtpTest::SetUp();
    TheKeyRing().LoadKeysText(kKeys);
    parms.ptpSecurityEnabled = true;
    parms.ptpPreferSignedAnnounces = false;
    parms.ptpSignOutgoingDelay = false;
    parms.requiredSignatures = 0;
  }
  // Puts back every global SetUp changed and clears the wipe hook, so the next test starts from
  // the defaults and not from this test's key ring.
  void TearDown() override {
    TheKeyRing().Reset();
    TheKeyRing().LoadKeysText("");
    parms.ptpSecurityEnabled = false;
    parms.ptpPreferSignedAnnounces = false;
    parms.ptpSignOutgoingDelay = false;
    parms.requiredSignatures = 0;
    ptpauth::SetWipeHook(nullptr);
    PtpTest::TearDown();
  }
  // The receive path's check of a datagram: fill the record, run the authentication check.
  uint8_t Check(const std::vector<uint8_t>& bytes, uint16_t* keyId = nullptr, uint8_t* spp = nullptr) {
    PtpRxMessage rec;
    PtpFillRecord(rec, bytes.data(), bytes.size(), 0, true, true);
    uint8_t r = PtpAuthenticationCheck(rec);
    // The check stores its result in the fourth messageTypeSpecific byte of the record header as
    // well as returning it; the two must agree.
    EXPECT_EQ(rec.hdr.messageTypeSpecific[3], r);
    // keyId and spp are reported only when the caller passes somewhere to put them.
    if (keyId) *keyId = rec.authKeyId;
    if (spp) *spp = rec.authSpp;
    return r;
  }
};

// Each row takes a vector, applies a byte edit, may append key-ring lines, and expects the result,
// key id and SPP that the check reports. Per the row names, a result of 0 means the TLV was not
// checked at all.
TEST_F(PtpAuthTest, VectorsAndTheirChanges) {
  using Change = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* what;
    const std::string& hex;
    Change change;
    const char* keysExtra;
    uint8_t result;
    uint16_t keyId;
    uint8_t spp;
  };
  const Change none = [](std::vector<uint8_t>&) {};
  // V1's TLV starts at 64, so the edits hit these fields as the row names say: 65 is the TLV type,
  // 66-67 the lengthField, 69 secParamIndicator, 73 the low keyID byte, and 89 the last byte of
  // the ICV. The cut rows keep body + 26 = 70 bytes of V2 and body + 25 = 89 bytes of V1.
  const Case cases[] = {
      {"V1 Announce SHA256", kV1, none, "", 16, 1, 0},
      {"V2 Sync SHA512 SPP 3", kV2, none, "", 17, 2, 3},
      {"V3 Follow_Up, correctionField changed after signing", kV3, none, "", 16, 1, 0},
      {"V4 Delay_Resp", kV4, none, "", 16, 1, 0},
      {"V5 our Delay_Req", kV5, none, "", 16, 1, 0},
      // Fails anything that clears bytes 16-19 before checking.
      {"V6 one-step Sync with messageTypeSpecific", kV6, none, "", 16, 1, 0},
      {"N6 a bogus TLV, then the valid one: the last counts", kN6, none, "", 16, 1, 0},
      {"V1 secParamIndicator 1", kV1, [](auto& b) { b[69] = 1; }, "", 6, 0, 0},
      {"V1 lengthField 40", kV1, [](auto& b) { b[66] = 0; b[67] = 0x28; }, "", 7, 0, 0},
      {"V1 ICV last byte flipped", kV1, [](auto& b) { b[89] ^= 1; }, "", 5, 1, 0},
      {"V1 keyID 9, not in the ring", kV1, [](auto& b) { b[73] = 9; }, "", 3, 9, 0},
      {"V1 keyID 3, not trusted", kV1, [](auto& b) { b[73] = 3; }, "", 4, 3, 0},
      {"V1 keyID 2, SHA512 under a 16-byte ICV", kV1, [](auto& b) { b[73] = 2; }, "", 3, 2, 0},
      {"V1 with ptpSPP 5", kV1, none, "ptpSPP 5\n", 2, 1, 0},
      {"V2 cut to body + 26", kV2, [](auto& b) { b.resize(70); }, "", 7, 0, 0},
      {"V1 cut to body + 25: not checked", kV1, [](auto& b) { b.resize(89); }, "", 0, 0, 0},
      {"V1 correctionField changed: no second try without the second field",
       kV1, [](auto& b) { b[15] = 1; b[89] ^= 1; }, "", 5, 1, 0},
      {"V1 correctionField changed after signing", kV1, [](auto& b) { b[12] = 0x55; }, "", 16, 1, 0},
      {"V1 covered byte changed", kV1, [](auto& b) { b[48] ^= 0x80; }, "", 5, 1, 0},
      {"V1 as a Management message", kV1, [](auto& b) { b[0] = 0x0d; }, "", 0, 0, 0},
      {"V1 as v2.0", kV1, [](auto& b) { b[1] = 0x02; }, "", 0, 0, 0},
      {"V1 without the TLV type", kV1, [](auto& b) { b[65] = 0x08; }, "", 0, 0, 0},
  };
  // Reloading the ring on every row drops an earlier row's ptpSPP line before this row's lines are
  // appended.
  for (const Case& c : cases) {
    TheKeyRing().LoadKeysText(std::string(kKeys) + c.keysExtra);
    std::vector<uint8_t> b = FromHex(c.hex);
    c.change(b);
    uint16_t keyId = 0;
    uint8_t spp = 0;
    EXPECT_EQ(Check(b, &keyId, &spp), c.result) << c.what;
    EXPECT_EQ(keyId, c.keyId) << c.what;
    EXPECT_EQ(spp, c.spp) << c.what;
  }
}

TEST_F(PtpAuthTest, VerifyReadsNothingPastTheReceivedLength) {
  // V2 cut to 70 bytes in a buffer whose bytes behind it would complete a valid TLV: the
  // result must come from the 70 bytes alone.
  std::vector<uint8_t> b = FromHex(kV2);
  // The first 70 bytes give the bad-length result even though the rest of the valid TLV sits in
  // memory behind them. Given the full size, the same buffer verifies.
  EXPECT_EQ(ptpauth::VerifyBytes(b.data(), 70, 44, nullptr, nullptr), 7);
  EXPECT_EQ(ptpauth::VerifyBytes(b.data(), b.size(), 44, nullptr, nullptr), 17);
  // A TLV header in the last 4 bytes with a huge lengthField.
  std::vector<uint8_t> tail(kPtpMaxMessage, 0);
  std::vector<uint8_t> v1 = FromHex(kV1);
  memcpy(tail.data(), v1.data(), 64);
  const uint8_t tlv[4] = {0x80, 0x09, 0xFF, 0xFF};
  memcpy(tail.data() + kPtpMaxMessage - 4, tlv, 4);
  // Filler TLVs walk from 64 to 1020.
  for (size_t off = 64; off < kPtpMaxMessage - 4; off += 4 + 952) {
    tail[off] = 0x00; tail[off + 1] = 0x03; tail[off + 2] = uint8_t(952 >> 8); tail[off + 3] = uint8_t(952 & 0xFF);
  }
  // The final TLV claims 65535 bytes with nothing after its header. It gets the same result as the
  // table's too-short lengthField row.
  EXPECT_EQ(ptpauth::VerifyBytes(tail.data(), kPtpMaxMessage, 64, nullptr, nullptr), 7);
}

// Rebuilds each vector from its header and body alone and signs it. The output must match the
// vector byte for byte, which fixes the covered bytes, the TLV layout, the SPP and the key.
TEST_F(PtpAuthTest, SignerReproducesEveryVector) {
  struct Case {
    const char* what;
    const std::string& hex;
    uint32_t key;
    const char* keysExtra;
    uint64_t correctionAfter;  // rewritten after signing (V3)
  };
  const Case cases[] = {
      {"V1", kV1, 1, "", 0},
      {"V2 with ptpSPP 3", kV2, 2, "ptpSPP 3\n", 0},
      {"V3", kV3, 1, "", 0x12340000},
      {"V4", kV4, 1, "", 0},
      {"V5 (parent SPP 0)", kV5, 1, "", 0},
      {"V6", kV6, 1, "", 0},
  };
  // Only V5, our Delay_Req, is named with the parent's SPP. The value 0 agrees with the ring's
  // ptpSPP 0 from kKeys; V2's row changes the ring to 3 and still signs.
  Ptp().parentSpp = 0;
  for (const Case& c : cases) {
    TheKeyRing().LoadKeysText(std::string(kKeys) + c.keysExtra);
    std::vector<uint8_t> want = FromHex(c.hex);
    // The body length comes from the message type in the low nibble of byte 0, so the copy stops
    // before the TLV.
    size_t body = PtpBodyLength(want[0] & 15);
    uint8_t buf[kPtpMaxMessage] = {};
    memcpy(buf, want.data(), body);
    // correctionField (bytes 8-15) is cleared and messageLength is set to the body alone, so the
    // signer must extend the length itself. buf[3] can hold the length whole because every body
    // here is under 256 bytes.
    memset(buf + 8, 0, 8);
    buf[2] = 0;
    buf[3] = uint8_t(body);
    size_t n = PTPSignOutgoingPacket(c.key, buf, body, sizeof buf);
    // Writes correctionAfter big-endian over bytes 8-15 after signing; V3's 0x12340000 becomes 00
    // 00 00 00 12 34 00 00. The other rows write zeros over zeros.
    for (int i = 0; i < 8; ++i) buf[8 + i] = uint8_t(c.correctionAfter >> (56 - 8 * i));
    ASSERT_EQ(n, want.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), want) << c.what;
  }
  // No room for the TLV: nothing is signed and nothing is written past the capacity.
  std::vector<uint8_t> v1 = FromHex(kV1);
  // Signing V1's 64 bytes needs 64 + 26 = 90 bytes, one more than the 89 of capacity, so the
  // length comes back unchanged.
  EXPECT_EQ(PTPSignOutgoingPacket(1, v1.data(), 64, 89), 64u);
  // Signaling and Management are never signed.
  for (uint8_t type : {uint8_t(kMsgSignaling), uint8_t(kMsgManagement)}) {
    uint8_t m[128] = {};
    m[0] = type;
    m[1] = 0x12;
    EXPECT_EQ(PTPSignOutgoingPacket(1, m, 54, sizeof m), 54u) << int(type);
    EXPECT_EQ(m[54], 0);
  }
}

// At level 3 none of these lines may appear; at level 4 each must appear on a line that also
// carries "WARNING:". Every failure returns the unsigned length 44 and leaves byte 44 zero.
// sequenceId 28673 is 0x7001, V5's.
TEST_F(PtpAuthTest, SignerFailureLogsAtTheirLevels) {
  // Delay_Req bytes of V5 with the parent's SPP given per case.
  struct Case {
    const char* what;
    uint32_t key;
    const char* keys;
    uint8_t parentSpp;
    const char* line;
  };
  const std::string ring(kKeys);
  const Case cases[] = {
      {"SPP", 1, "ptpSPP 5\n", 0,
       "PTP v2.1 SdoId 0x000 \"Delay Request\" sequenceId 28673; SPP 0 does not match keyring"},
      {"missing", 9, "", 0,
       "PTP v2.1 SdoId 0x000 \"Delay Request\" sequenceId 28673; KeyId 9 not found in keyring"},
      {"untrusted", 3, "", 0,
       "PTP v2.1 SdoId 0x000 \"Delay Request\" sequenceId 28673; SHA256 KeyId 3 found but marked "
       "untrusted"},
      {"MD5 key", 4, "4 MD5 secretword\nTrustedKey 4\n", 0,
       "PTP v2.1 SdoId 0x000 \"Delay Request\" sequenceId 28673; KeyId 4 is not SHA256 or SHA512"},
  };
  const std::vector<uint8_t> v5 = FromHex(kV5);
  for (int level : {3, 4}) {
    parms.logLevel = level;
    for (const Case& c : cases) {
      TheKeyRing().LoadKeysText(ring + c.keys);
      log.Clear();
      uint8_t buf[128] = {};
      memcpy(buf, v5.data(), 44);
      EXPECT_EQ(PTPSignOutgoingPacketWithSpp(c.key, buf, 44, sizeof buf, c.parentSpp), 44u) << c.what;
      EXPECT_EQ(buf[44], 0) << c.what;
      std::string text = log.Text();
      if (level < 4) {
        EXPECT_EQ(text.find(c.line), std::string::npos) << c.what << "\n" << text;
      } else {
        size_t at = text.find(c.line);
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << text;
        // The line's prefix runs from just after the previous newline to the match. When there is
        // no newline, start is npos, so start + 1 wraps to 0 and at - start wraps to at + 1, and
        // the substring still starts at the head of the log.
        size_t start = text.rfind('\n', at);
        std::string line = text.substr(start == std::string::npos ? 0 : start + 1, at - start);
        EXPECT_NE(line.find("WARNING:"), std::string::npos) << c.what << ": " << line;
      }
    }
  }
  // Any other failure: the message has no room for the TLV.
  parms.logLevel = 4;
  TheKeyRing().LoadKeysText(ring);
  log.Clear();
  uint8_t buf[60] = {};
  memcpy(buf, v5.data(), 44);
  // The message needs 44 + 26 = 70 bytes and the buffer holds 60, so this failure produces the
  // generic error line, not one of the specific ones above.
  EXPECT_EQ(PTPSignOutgoingPacketWithSpp(1, buf, 44, sizeof buf, 0), 44u);
  EXPECT_TRUE(log.Has("\"Delay Request\" sequenceId 28673; KeyId 1, unexpected error 0x5A"))
      << log.Text();
  // Success at level 5.
  parms.logLevel = 5;
  log.Clear();
  uint8_t ok[128] = {};
  memcpy(ok, v5.data(), 44);
  // 70 is the 44-byte Delay_Req plus the 26-byte SHA256 TLV.
  EXPECT_EQ(PTPSignOutgoingPacketWithSpp(1, ok, 44, sizeof ok, 0), 70u);
  EXPECT_TRUE(log.Has("PTP v2.1 SdoId 0x000 \"Delay Request\" sequenceId 28673 signed with SPP 0, keyId 1"))
      << log.Text();
  // Puts the log level back for the tests that follow.
  parms.logLevel = kLogSpew;
}

// Copies of what the hook is handed, taken at the moment of the call. RecordWipe captures nothing,
// so the copies go to a global.
std::vector<std::vector<uint8_t>> gWiped;
void RecordWipe(const uint8_t* p, size_t n) { gWiped.emplace_back(p, p + n); }

// Every path, pass or fail, sign or verify, must hand the hook exactly two 64-byte buffers, and
// both must already be all zero when handed over.
TEST_F(PtpAuthTest, KeyBuffersAreZeroAfterEveryPath) {
  ptpauth::SetWipeHook(RecordWipe);
  const std::vector<uint8_t> v1 = FromHex(kV1), v5 = FromHex(kV5);
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"verify pass", [&] { EXPECT_EQ(ptpauth::VerifyBytes(v1.data(), v1.size(), 64, nullptr, nullptr), 16); }},
      {"verify mismatch with the second try", [&] {
         // Byte 80 lies in V1's ICV (bytes 74-89), and byte 12 lies in correctionField. Changing
         // both makes the ICV mismatch.
         auto b = v1; b[12] = 1; b[80] ^= 1;
         EXPECT_EQ(ptpauth::VerifyBytes(b.data(), b.size(), 64, nullptr, nullptr), 5); }},
      {"verify untrusted key", [&] {
         auto b = v1; b[73] = 3;
         EXPECT_EQ(ptpauth::VerifyBytes(b.data(), b.size(), 64, nullptr, nullptr), 4); }},
      {"sign", [&] {
         uint8_t m[128] = {}; memcpy(m, v5.data(), 44);
         EXPECT_EQ(PTPSignOutgoingPacketWithSpp(1, m, 44, sizeof m, 0), 70u); }},
      {"sign untrusted", [&] {
         uint8_t m[128] = {}; memcpy(m, v5.data(), 44);
         EXPECT_EQ(PTPSignOutgoingPacketWithSpp(3, m, 44, sizeof m, 0), 44u); }},
      {"sign without room", [&] {
         uint8_t m[50] = {}; memcpy(m, v5.data(), 44);
         // A 50-byte buffer cannot hold 44 + 26 bytes, so this row takes the no-room failure, and
         // the key buffers must still be wiped.
         EXPECT_EQ(PTPSignOutgoingPacketWithSpp(1, m, 44, sizeof m, 0), 44u); }},
  };
  for (const Case& c : cases) {
    gWiped.clear();
    c.run();
    ASSERT_EQ(gWiped.size(), 2u) << c.what << ": the key buffer and the digest buffer";
    for (const auto& buffer : gWiped) {
      EXPECT_EQ(buffer.size(), 64u) << c.what;
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 64) << c.what;
    }
  }
}

// ---- receive requirements ----

std::vector<uint8_t> Signed(std::vector<uint8_t> b, uint32_t key = 1) {
  // Adds 64 spare bytes, enough for the 26-byte SHA256 TLV or the larger SHA512 one. Signs with
  // parent SPP 0, then trims to the returned length, which stays the input size if signing fails.
  size_t n = b.size();
  b.resize(n + 64);
  n = PTPSignOutgoingPacketWithSpp(key, b.data(), n, b.size(), 0);
  b.resize(n);
  return b;
}

// required is a bit set of the flags below, stored in requiredSignatures; code is Deliver's
// rejection, with 0 meaning accepted. Outside Slave, an unsigned Follow_Up or
// Pdelay_Resp_Follow_Up under its flag gets the authentication rejection before the not-slave one.
// Sync and Delay_Resp are turned away as not-slave first.
TEST_F(PtpAuthTest, RequirementRules) {
  enum Flag : uint32_t { kAnn = 1, kSync = 2, kResp = 4 };
  struct Case {
    const char* what;
    bool slave;       // else Listening
    uint8_t type;
    bool v21, sign;
    uint32_t required;
    bool enabled;
    uint8_t code;
  };
  const Case cases[] = {
      {"Announce unsigned", false, kMsgAnnounce, true, false, kAnn, true, kRejAuthentication},
      {"Announce signed", false, kMsgAnnounce, true, true, kAnn, true, 0},
      {"Announce v2.0 is held to requireSignedAnnounces", false, kMsgAnnounce, false, false, kAnn, true, kRejAuthentication},
      {"Announce unsigned, other flags", false, kMsgAnnounce, true, false, kSync | kResp, true, 0},
      {"Announce unsigned, security off", false, kMsgAnnounce, true, false, kAnn, false, 0},
      {"Follow_Up before not Tracking", false, kMsgFollowUp, true, false, kSync, true, kRejAuthentication},
      {"Follow_Up signed", false, kMsgFollowUp, true, true, kSync, true, kRejOnlySlave},
      {"Follow_Up v2.0 exempt", false, kMsgFollowUp, false, false, kSync, true, kRejOnlySlave},
      {"Follow_Up, security off", false, kMsgFollowUp, true, false, kSync, false, kRejOnlySlave},
      {"Sync: not Tracking first", false, kMsgSync, true, false, kSync, true, kRejOnlySlave},
      {"Pdelay_Resp_Follow_Up before not Tracking", false, kMsgPdelayRespFollowUp, true, false, kResp, true, kRejAuthentication},
      {"Pdelay_Resp_Follow_Up under requireSignedSyncs", false, kMsgPdelayRespFollowUp, true, false, kSync, true, kRejOnlySlave},
      {"Delay_Resp: not Tracking first", false, kMsgDelayResp, true, false, kResp, true, kRejOnlySlave},
      {"Sync unsigned", true, kMsgSync, true, false, kSync, true, kRejAuthentication},
      {"Sync signed", true, kMsgSync, true, true, kSync, true, 0},
      {"Sync v2.0 exempt", true, kMsgSync, false, false, kSync, true, 0},
      {"Sync unsigned under requireSignedDelayResp", true, kMsgSync, true, false, kResp, true, 0},
      {"Delay_Resp unsigned", true, kMsgDelayResp, true, false, kResp, true, kRejAuthentication},
      {"Delay_Resp signed", true, kMsgDelayResp, true, true, kResp, true, 0},
      {"Delay_Resp v2.0 exempt", true, kMsgDelayResp, false, false, kResp, true, 0},
      {"Pdelay_Resp unsigned", true, kMsgPdelayResp, true, false, kResp, true, kRejAuthentication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Security and requirements stay off while the engine is set up and MakeSlave runs, so the
    // setup traffic is not held to the row's rules.
    parms.ptpSecurityEnabled = false;
    parms.requiredSignatures = 0;
    PtpEngineInit();
    Ptp().running = true;
    Ptp().portState = kPortListening;
    announceSeq = syncSeq = 1;
    if (c.slave) MakeSlave();
    parms.ptpSecurityEnabled = c.enabled;
    parms.requiredSignatures = c.required;
    PtpHeader h = Header(c.type, master, 100, c.type == kMsgAnnounce ? 1 : -2);
    h.minorVersionPTP = c.v21 ? 1 : 0;
    std::vector<uint8_t> b;
    if (c.type == kMsgAnnounce) b = Announce(h, AnnounceBody());
    else if (c.type == kMsgSync || c.type == kMsgFollowUp) b = Timed(h, t0);
    else b = Response(h, t0, Ptp().portIdentity);
    h.messageLength = uint16_t(b.size());
    if (c.sign) b = Signed(b);
    // PTP event messages have types below 8 and general messages 8 and up; Deliver is told which
    // kind it gets.
    bool event = c.type < 8;
    // Each message is received 5 s after t0.
    EXPECT_EQ(Deliver(b, t0 + 5000000000LL, event), c.code);
  }
}

// One master's Sync, Follow_Up and Delay_Resp each keep their own result in its observed-node
// entry. The Sync signed with key 2 reads 17 with keyId 2. The Follow_Up with its last ICV byte
// flipped reads 5. The Delay_Resp signed with key 1 reads 16. So no type's result overwrites
// another's.
TEST_F(PtpAuthTest, ObservedNodeKeepsTheResultsPerMessageType) {
  MakeSlave();
  PtpHeader s = Header(kMsgSync, master, 50, -2);
  s.minorVersionPTP = 1;
  // Sets the two-step flag in the first flag byte of the Sync header.
  s.flags0 = 0x02;
  Deliver(Signed(Timed(s, t0), 2), t0 + 5000000000LL, true);
  PtpHeader f = Header(kMsgFollowUp, master, 50, -2);
  f.minorVersionPTP = 1;
  std::vector<uint8_t> fu = Signed(Timed(f, t0));
  fu.back() ^= 1;  // a broken ICV
  Deliver(fu, t0 + 5001000000LL, false);
  PtpHeader r = Header(kMsgDelayResp, master, 7, -2);
  r.minorVersionPTP = 1;
  Deliver(Signed(Response(r, t0, Ptp().portIdentity)), t0 + 5002000000LL, false);
  const ObservedNode* node = nullptr;
  // Takes the in-use entry whose identity is the master.
  for (const auto& n : Ptp().observed)
    if (n.inUse && n.identity == master) node = &n;
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->syncAuth.load(), 17);
  EXPECT_EQ(node->syncKeyId.load(), 2);
  EXPECT_EQ(node->followUpAuth.load(), 5);
  EXPECT_EQ(node->delayRespAuth.load(), 16);
}

// ---- preference for signed masters ----

struct Master {
  // One Announce source: sign says whether its Announces carry a TLV; clockClass and gm go into
  // the Announce body, and steps becomes stepsRemoved.
  PtpPortIdentity id;
  sockaddr_storage addr;
  bool sign;
  uint8_t clockClass;
  uint8_t gm;
  uint16_t steps;
};

// Two Announces of each master go into the table; then one BMC run from Listening.
PtpPortIdentity Winner(const std::vector<Master>& masters, int64_t t) {
  PtpEngineState& e = Ptp();
  // The mutex is recursive, so code below may lock it again on this thread without deadlock.
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  for (int i = 0; i < 2; ++i) {
    for (const Master& m : masters) {
      PtpHeader h = Header(kMsgAnnounce, m.id, uint16_t(i + 1), 1);
      h.minorVersionPTP = 1;
      PtpAnnounceBody a = AnnounceBody(128, m.clockClass, m.gm);
      a.stepsRemoved = m.steps;
      std::vector<uint8_t> b = Announce(h, a);
      if (m.sign) b = Signed(b);
      PtpRxMessage rec;
      // The two rounds are received at t and t + 1 s; the BMC runs at t + 2 s.
      PtpFillRecord(rec, b.data(), b.size(), t + i * 1000000000LL, false, false);
      rec.source = m.addr;
      PtpAuthenticationCheck(rec);
      // An unsigned Announce carries no TLV and reports 0, not a failure code.
      EXPECT_EQ(rec.authResult, m.sign ? 16 : 0);
      MasterSave(rec, "test", false);
    }
  }
  e.portState = kPortListening;
  ChangeState(BestMasterClock(nullptr, "", t + 2000000000LL));
  return e.parentPortIdentity;
}

// A is always the worse clock: class 248 against 6, or the same grandmaster with 3 steps against
// 0. So A wins only when signed masters are preferred. Under Telecom, A without a unicast master
// entry loses even when signed and preferred.
TEST_F(PtpAuthTest, PreferSignedAnnouncesInEveryOrder) {
  const PtpPortIdentity a = Identity(0x20, 1), b = Identity(0x30, 1);
  const sockaddr_storage aAddr = Addr("10.231.0.3"), bAddr = Addr("10.231.0.4");
  struct Case {
    const char* what;
    bool telecom;
    bool unicastA;  // Telecom: whether A has a unicast master entry (B always has)
    std::vector<Master> masters;
    bool prefer;
    PtpPortIdentity winner;
  };
  // Each entry lists id, address, sign, clockClass, gm and steps, in that order.
  const std::vector<Master> otherGm = {{a, aAddr, true, 248, 0x20, 0}, {b, bAddr, false, 6, 0x30, 0}};
  const std::vector<Master> sameGm = {{a, aAddr, true, 248, 0x01, 3}, {b, bAddr, false, 248, 0x01, 0}};
  const Case cases[] = {
      {"different grandmasters, preferred", false, true, otherGm, true, a},
      {"different grandmasters, not preferred", false, true, otherGm, false, b},
      {"same grandmaster, preferred over fewer steps", false, true, sameGm, true, a},
      {"same grandmaster, not preferred", false, true, sameGm, false, b},
      {"Telecom, preferred", true, true, otherGm, true, a},
      {"Telecom, not preferred", true, true, otherGm, false, b},
      {"Telecom, a unicast entry outranks a signature", true, false, otherGm, true, b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    parms.ptpProfile = c.telecom ? kProfileTelecom2008 : kProfileE2E;
    PtpEngineInit();
    Ptp().running = true;
    // Telecom: B always has a unicast master entry, A only when the row says so.
    parms.telecomMasters = {"10.231.0.4,0"};
    if (c.unicastA) parms.telecomMasters.push_back("10.231.0.3,0");
    // The unicast list is loaded in every row, E2E rows included.
    TelecomLoad(parms.telecomMasters);
    parms.ptpPreferSignedAnnounces = c.prefer;
    EXPECT_TRUE(Winner(c.masters, t0) == c.winner);
    // parentAuthResult takes the winner's check result: 16 for the signed A and 0 for the unsigned
    // B.
    EXPECT_EQ(Ptp().parentAuthResult.load(), c.winner == a ? 16 : 0);
    // The status block's "parent authenticated" flag.
    PtpStatusSnapshot status;
    ASSERT_EQ(TheEngineStatusSource().CopyStatusBlock(&status), rc::kOk);
    EXPECT_EQ(status.parentAuthenticated, c.winner == a ? 1 : 0);
  }
  parms.ptpProfile = kProfileE2E;
  parms.telecomMasters.clear();
  TelecomLoad(parms.telecomMasters);
  EXPECT_TRUE(log.Has("Authentication HMAC-SHA256-128")) << log.Text();
  // The new parent's SPP comes from its Announce (our Delay_Req will carry it).
  TheKeyRing().LoadKeysText(std::string(kKeys) + "ptpSPP 3\n");
  PtpEngineInit();
  Ptp().running = true;
  EXPECT_TRUE(Winner({{a, aAddr, true, 248, 0x20, 0}}, t0) == a);
  EXPECT_EQ(Ptp().parentSpp, 3);
  EXPECT_EQ(Ptp().parentAuthResult.load(), 16);
}

// ---- our Delay_Req ----

TEST_F(PtpAuthTest, DelayRequestSignedForAV21Master) {
  // The identity and sequence of V5: 02aabb-fffe-000001.1, sequenceId 0x7001.
  const std::vector<uint8_t> v5 = FromHex(kV5);
  uint64_t id;
  // Bytes 20-27 of V5 hold the sender's clock identity, so our Delay_Req goes out from V5's
  // identity.
  memcpy(&id, v5.data() + 20, 8);
  state.clockIdentity = id;
  struct Case {
    const char* what;
    uint8_t minor;
    bool enabled, signOutgoing;
    const char* keysExtra;
    size_t length;
    const char* logLine;
  };
  // Only the first row meets every condition and sends 70 bytes. Each other row switches one
  // condition off and sends the 44-byte unsigned message; two of them also log why.
  const Case cases[] = {
      {"v2.1 master", 1, true, true, "", 70, nullptr},
      {"v2.0 master", 0, true, true, "", 44, nullptr},
      {"signOutgoingDelay off", 1, true, false, "", 44, nullptr},
      {"security off", 1, false, true, "", 44, nullptr},
      {"no Delay_Req key", 1, true, true, "ptpDelayReq 0\n", 44, nullptr},
      {"untrusted key", 1, true, true, "ptpDelayReq 3\n", 44, "KeyId 3 found but marked untrusted"},
      {"SPP mismatch", 1, true, true, "ptpSPP 5\n", 44, "SPP 0 does not match keyring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TheKeyRing().LoadKeysText(std::string(kKeys) + c.keysExtra);
    parms.ptpSecurityEnabled = false;
    PtpEngineInit();
    Ptp().running = true;
    Ptp().portState = kPortListening;
    announceSeq = syncSeq = 1;
    MakeSlave();
    // Minor version 0 marks a v2.0 master, which gets an unsigned Delay_Req.
    Ptp().masterMinorVersion = c.minor;
    Ptp().parentSpp = 0;
    // One below V5's 0x7001, so the sequenceId that goes out matches the vector.
    Ptp().delayReqSeq = 0x7000;
    parms.ptpSecurityEnabled = c.enabled;
    parms.ptpSignOutgoingDelay = c.signOutgoing;
    log.Clear();
    ASSERT_TRUE(SendDelayRequest(kProfileE2E, 3));
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t>& out = sent[0].bytes;
    ASSERT_EQ(out.size(), c.length);
    // The byte counter counts the length actually sent, signed or not.
    EXPECT_EQ(Ptp().counters.perType[5].txBytes.load(), c.length);
    if (c.logLine) {
      EXPECT_TRUE(log.Has(c.logLine)) << log.Text();
    }
    if (c.length != 70) continue;
    // Everything but the origin timestamp (the engine's clock) and the ICV over it is V5.
    std::vector<uint8_t> want = v5;
    // Bytes 34-43 hold the origin timestamp. 54 = the 44-byte message plus the 10 TLV bytes before
    // the ICV: type, length, SPP, secParamIndicator and keyID. The ICV is left out because it
    // covers the timestamp.
    memcpy(want.data() + 34, out.data() + 34, 10);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 54),
              std::vector<uint8_t>(want.begin(), want.begin() + 54));
    EXPECT_EQ(ptpauth::VerifyBytes(out.data(), out.size(), 44, nullptr, nullptr), 16);
  }
}

// FindPTPKey copies at most the buffer size and reports how many bytes it copied. 128 digits give
// bytes 0 to 63, a 20-byte buffer gets 20, and 41 digits make 20 whole bytes.
TEST(PtpAuthKeys, LongSha256KeyIsUsedWhole) {
  // A SHA256 key of 128 hex digits: the HMAC uses all 64 bytes, never bytes not copied.
  std::string hex;
  // Builds "000102" up to "3f", so byte i of the key equals i.
  for (int i = 0; i < 64; ++i) {
    char two[3];
    snprintf(two, sizeof two, "%02x", i);
    hex += two;
  }
  KeyRing ring;
  ring.LoadKeysText("7 SHA256 " + hex + "\nTrustedKey 7\n");
  uint8_t secret[64] = {};
  size_t len = 0;
  ASSERT_EQ(ring.FindPTPKey(7, kKeySHA256, 0, secret, sizeof secret, &len), rc::kOk);
  EXPECT_EQ(len, 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(secret[i], i);
  // A small buffer: the length is what was copied.
  ASSERT_EQ(ring.FindPTPKey(7, kKeySHA256, 0, secret, 20, &len), rc::kOk);
  EXPECT_EQ(len, 20u);
  // An odd digit count: the last digit makes no byte.
  ring.LoadKeysText("8 SHA256 " + hex.substr(0, 41) + "\nTrustedKey 8\n");
  ASSERT_EQ(ring.FindPTPKey(8, kKeySHA256, 0, secret, sizeof secret, &len), rc::kOk);
  EXPECT_EQ(len, 20u);
}

}  // namespace
}  // namespace ptptest
