/*
 * Exercises the keyed-digest and signing functions against a KeyRing loaded from keys text.
 * Digests of a secret followed by data are checked against fixed hex values. NTP packets are
 * signed and verified with MD5, SHA1, SHA256 and SHA512 keys, QV2 request and reply layouts are
 * built and checked, management requests are verified with the built-in key or the manager
 * password, and PTP integrity values come from ring keys. Each test builds its own ring, so tests
 * share no state. Expected ResultCodes in the case tables tell apart unknown, untrusted,
 * missing-digest and wrong-digest outcomes.
 */
#include "security/signing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hash.h"

namespace {

// Reads the text two characters at a time, so an odd trailing digit is dropped; for example "e3a0"
// gives {0xe3, 0xa0}.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHexString(const uint8_t* p, size_t n) { return ToHex(p, n); }

// Turns text into hex because SHA key lines take their secret as hex, so a text secret must be
// written this way; "ab" becomes "6162".
std::string HexOf(const std::string& s) {
  return ToHex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// FIPS 180 / RFC 1321 two-block message, split into a key secret and the data that follows.
const std::string kMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// One keyed-digest case: the key line defines key 1, and the expected hex is the digest of that
// key's secret followed by data.
struct DigestVector {
  const char* name;
  std::string keyLine;  // defines key 1
  std::string data;     // what follows the secret
  std::string expectedHex;
};

class KeyedDigestVectorTest : public ::testing::TestWithParam<DigestVector> {};

// The key line is completed with a TrustedKey line for key 1; n reports how many bytes of out
// KeyedDigest filled.
TEST_P(KeyedDigestVectorTest, MatchesPublishedValue) {
  const DigestVector& v = GetParam();
  KeyRing ring;
  ring.LoadKeysText(v.keyLine + "\nTrustedKey 1\n");
  uint8_t out[kMaxKeyedDigest];
  size_t n = 0;
  ASSERT_EQ(KeyedDigest(ring, 1, v.data.data(), v.data.size(), out, &n), rc::kOk);
  EXPECT_EQ(ToHexString(out, n), v.expectedHex);
}

// The SHA256 and SHA512 cases expect 40 hex digits, so KeyedDigest gives only the first 20 bytes
// of those digests, while MD5 gives 16 and SHA1 20.
INSTANTIATE_TEST_SUITE_P(
    Published, KeyedDigestVectorTest,
    ::testing::Values(
        // MD5 keys hash their text: "abcd" + "bcdecdef..." is the published message.
        DigestVector{"md5", "1 MD5 abcd", kMessage.substr(4), "8215ef0796a20bcaaae116d3876c664a"},
        // SHA keys hash their decoded bytes: 10 bytes of the message as 20 hex digits.
        DigestVector{"sha1", "1 SHA1 " + HexOf(kMessage.substr(0, 10)), kMessage.substr(10),
                     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        DigestVector{"sha256_cut_to_20", "1 SHA256 " + HexOf(kMessage.substr(0, 10)),
                     kMessage.substr(10), "248d6a61d20638b8e5c026930c3e6039a33ce459"},
        DigestVector{"sha512_cut_to_20", "1 SHA512 " + HexOf(kMessage.substr(0, 10)),
                     kMessage.substr(10), "204a8fc6dda82f0a0ced7beb8e08a41657c16ef4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyedDigestTest, Md5OfAbcPrefix) {
  // The "abc" vector itself: a 4-character secret "abc" is not allowed, so check through the
  // built-in key, whose secret is the serial text and may be any length.
  KeyRing ring;
  // The built-in key needs no keys text: its secret comes from the identifier alone.
  ring.SetIdentifier(0x00AB00CD);  // secret "00AB-00CD"
  uint8_t out[kMaxKeyedDigest], expected[16];
  size_t n = 0;
  ASSERT_EQ(KeyedDigest(ring, kBuiltInKeyNumber, "abc", 3, out, &n), rc::kOk);
  ASSERT_EQ(n, 16u);
  // MD5 over the 9-character secret followed by the 3 data bytes, 12 bytes in all.
  Digest(HashAlgo::kMD5, "00AB-00CDabc", 12, expected);
  EXPECT_EQ(memcmp(out, expected, 16), 0);
  uint8_t md5abc[16];
  Digest(HashAlgo::kMD5, "abc", 3, md5abc);
  EXPECT_EQ(ToHexString(md5abc, 16), "900150983cd24fb0d6963f7d28e17f72");
}

// Requests signed by ntpsec's ntpdig (keys "1 MD5 secret" and
// "2 SHA1 0123456789abcdef0123456789abcdef01234567").
const char* kNtpdigMd5 =
    "e3000000000000000000000000000000000000000000000000000000000000000000000000000000eec7d0fba0"
    "82400000000001e28f308b8d70f2cfdcb103ef95e2967f";
const char* kNtpdigSha1 =
    "e3000000000000000000000000000000000000000000000000000000000000000000000000000000eec7d0fbae"
    "ddf00000000002c9a322e14d3fc9e1805651d8cdb34429c4b5c596";
// Key 4 is loaded but left out of TrustedKey to give the untrusted case; key 3 is the SHA256 key
// used in the MAC-length test.
const char* kNtpKeys =
    "1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
    "3 SHA256 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
    "4 MD5 untrusted\nTrustedKey 1 2 3\n";

// Verification must report the key number and type carried in the packet, and re-signing only its
// header must rebuild every byte, so SignNTP writes the key id and digest where these packets have
// them.
TEST(NtpSigningTest, VerifiesPacketsSignedByNtpdig) {
  KeyRing ring;
  ring.LoadKeysText(kNtpKeys);
  for (auto [hex, key, type] : {std::tuple{kNtpdigMd5, 1u, int(kKeyMD5)},
                                std::tuple{kNtpdigSha1, 2u, int(kKeySHA1)}}) {
    std::vector<uint8_t> pkt = FromHex(hex);
    uint32_t keyNumber = 0;
    int keyType = 0;
    EXPECT_EQ(VerifyNTP(ring, pkt.data(), pkt.size(), &keyNumber, &keyType), rc::kOk) << key;
    EXPECT_EQ(keyNumber, key);
    EXPECT_EQ(keyType, type);
    // Re-signing the header reproduces ntpdig's MAC byte for byte.
    uint8_t again[72] = {};
    // Only the 48-byte header is copied; 72 bytes is what the SHA1 packet needs (48 header, 4 key
    // id, 20 digest), and SignNTP fills the rest.
    memcpy(again, pkt.data(), 48);
    size_t len = 0;
    ASSERT_EQ(SignNTP(ring, key, again, sizeof again, &len), rc::kOk);
    ASSERT_EQ(len, pkt.size());
    EXPECT_EQ(memcmp(again, pkt.data(), len), 0);
  }
}

// Byte 51 is the low byte of the key id at 48..51, so setting it picks another key; the key number
// is reported even when the check fails, e.g. 9 for the missing key.
TEST(NtpSigningTest, VerificationCodes) {
  KeyRing ring;
  ring.LoadKeysText(kNtpKeys);
  std::vector<uint8_t> good = FromHex(kNtpdigMd5);
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    ResultCode code;
    uint32_t keyNumber;
  };
  // Copies the good packet before applying one change, so each case differs from it in one place.
  auto with = [&](auto change) {
    std::vector<uint8_t> p = good;
    change(p);
    return p;
  };
  // A SHA1 key id on a 68-byte packet leaves 16 digest bytes where 20 are needed, so like the
  // packet cut to 60 bytes it is a missing digest, not a wrong one.
  Case cases[] = {
      {"good", good, rc::kOk, 1},
      {"key_zero", with([](auto& p) { p[51] = 0; }), rc::kAuthSecretMismatch, 0},
      {"missing_key", with([](auto& p) { p[51] = 9; }), rc::kAuthKeyNotFound, 9},
      {"untrusted_key", with([](auto& p) { p[51] = 4; }), rc::kAuthKeyNotTrusted, 4},
      {"header_changed", with([](auto& p) { p[1] = 2; }), rc::kAuthInvalidDigest, 1},
      {"digest_changed", with([](auto& p) { p[67] ^= 1; }), rc::kAuthInvalidDigest, 1},
      {"digest_cut", with([](auto& p) { p.resize(60); }), rc::kAuthMissingDigest, 1},
      {"sha_key_on_md5_length", with([](auto& p) { p[51] = 2; }), rc::kAuthMissingDigest, 2},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so a call that leaves keyNumber unset is caught.
    uint32_t keyNumber = 12345;
    EXPECT_EQ(VerifyNTP(ring, c.pkt.data(), c.pkt.size(), &keyNumber), c.code) << c.name;
    EXPECT_EQ(keyNumber, c.keyNumber) << c.name;
  }
}

// SHA256 and SHA512 keys: signed with the whole digest by default (84 and 116 bytes, as
// chronyd and ntpsec send them) or cut to 20 bytes on request; both verify, other cuts do not.
TEST(NtpSigningTest, Sha256AndSha512MacLengths) {
  // Key 3 from kNtpKeys must stay usable below, so a second TrustedKey line adds to the trusted
  // set rather than replacing it.
  KeyRing ring;
  ring.LoadKeysText(std::string(kNtpKeys) +
                    "5 SHA512 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n"
                    "TrustedKey 5\n");
  std::vector<uint8_t> secret256 = FromHex(
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  std::vector<uint8_t> secret512 = FromHex(
      "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
  // askedMac 0 asks for the whole digest; signedLength is 48 + 4 + MAC bytes, e.g. 32 gives 84, 64
  // gives 116 and a cut to 20 gives 72.
  struct Case {
    const char* name;
    uint32_t key;
    size_t askedMac, signedLength;
    HashAlgo algo;
    const std::vector<uint8_t>& secret;
  } cases[] = {
      {"sha256_whole", 3, 0, 84, HashAlgo::kSHA256, secret256},
      {"sha256_cut_to_20", 3, 20, 72, HashAlgo::kSHA256, secret256},
      {"sha512_whole", 5, 0, 116, HashAlgo::kSHA512, secret512},
      {"sha512_cut_to_20", 5, 20, 72, HashAlgo::kSHA512, secret512},
  };
  for (const Case& c : cases) {
    uint8_t pkt[kNtpPacketCapacity];
    // The 0xAA fill shows that SignNTP zeroes the key id's high byte and every byte past the
    // signed length.
    memset(pkt, 0xAA, sizeof pkt);
    size_t len = 0;
    int type = 0;
    ASSERT_EQ(SignNTP(ring, c.key, pkt, sizeof pkt, &len, &type, c.askedMac), rc::kOk) << c.name;
    EXPECT_EQ(len, c.signedLength) << c.name;
    EXPECT_EQ(pkt[48], 0) << c.name;
    EXPECT_EQ(pkt[51], c.key) << c.name;
    for (size_t i = len; i < sizeof pkt; ++i) ASSERT_EQ(pkt[i], 0) << c.name << " byte " << i;
    uint8_t full[64];
    // Digest2 hashes the secret bytes followed by the 48-byte header; the MAC is its first len
    // minus 52 bytes, e.g. 20 of SHA512's 64 in the 72-byte case.
    Digest2(c.algo, c.secret.data(), c.secret.size(), pkt, 48, full);
    EXPECT_EQ(memcmp(pkt + 52, full, len - 52), 0) << c.name;
    uint32_t keyNumber = 0;
    EXPECT_EQ(VerifyNTP(ring, pkt, len, &keyNumber), rc::kOk) << c.name;
    // Any other MAC length is not one this key makes.
    for (size_t other : {size_t(68), size_t(84), size_t(100), size_t(116)}) {
      // The key's whole-digest length is skipped too, as it is a valid MAC length for that key;
      // the rest must give kAuthMissingDigest rather than an invalid digest.
      if (other == len || (other == 84 && c.key == 3) || (other == 116 && c.key == 5)) continue;
      EXPECT_EQ(VerifyNTP(ring, pkt, other, &keyNumber), rc::kAuthMissingDigest)
          << c.name << " at " << other;
    }
  }
  // A MAC length the key cannot make is refused, and so is a buffer too small for it.
  uint8_t pkt[kNtpPacketCapacity] = {};
  size_t len = 0;
  // MD5 key 1 has a 16-byte digest and cannot give 20; SHA256 key 3 accepts 32 as its whole
  // digest, and in a 72-byte buffer fits only when cut to 20 (48 + 4 + 20), not whole at 84.
  EXPECT_EQ(SignNTP(ring, 1, pkt, sizeof pkt, &len, nullptr, 20), rc::kInvalidParameter);
  EXPECT_EQ(SignNTP(ring, 3, pkt, sizeof pkt, &len, nullptr, 32), rc::kOk);
  EXPECT_EQ(SignNTP(ring, 3, pkt, 72, &len, nullptr, 0), rc::kInvalidParameter);
  EXPECT_EQ(SignNTP(ring, 3, pkt, 72, &len, nullptr, 20), rc::kOk);
}

// A failed sign still sets len to 48 and zeroes bytes 48..71, so no stale MAC from the 0x55 fill
// is left; the MD5 MAC would end at byte 68, yet that buffer size is refused.
TEST(NtpSigningTest, SignFailures) {
  KeyRing ring;
  ring.LoadKeysText(kNtpKeys);
  uint8_t pkt[72];
  memset(pkt, 0x55, sizeof pkt);
  size_t len = 99;
  EXPECT_EQ(SignNTP(ring, 9, pkt, sizeof pkt, &len), rc::kAuthKeyNotFound);
  EXPECT_EQ(len, 48u);
  for (size_t i = 48; i < 72; ++i) EXPECT_EQ(pkt[i], 0) << "old MAC bytes cleared";
  EXPECT_EQ(SignNTP(ring, 4, pkt, sizeof pkt, &len), rc::kAuthKeyNotTrusted);
  EXPECT_EQ(SignNTP(ring, 1, pkt, 68, &len), rc::kInvalidParameter) << "needs a 72-byte buffer";
}

// --- QV2 ---

const char* kQv2Keys =
    "1 MD5 qv2secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
    "3 MD5 untrusted\nTrustedKey 1 2\n";

TEST(QV2SigningTest, RequestLayouts) {
  KeyRing ring;
  ring.LoadKeysText(kQv2Keys);
  struct Case {
    uint8_t authType;
    uint32_t key;
    ResultCode code;
    size_t length;
  } cases[] = {
      {kQV2AuthNone, 0, rc::kOk, 12},           {kQV2AuthBroadcast, 0, rc::kOk, 16},
      {kQV2AuthKeyed, 1, rc::kOk, 32},          {kQV2AuthKeyed, 2, rc::kOk, 36},
      {kQV2AuthKeyed, 9, rc::kAuthKeyNotFound, 0}, {kQV2AuthKeyed, 3, rc::kAuthKeyNotTrusted, 0},
      {kQV2AuthWindows, 1, rc::kAuthKeyNotFound, 0},
  };
  for (const Case& c : cases) {
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof buf);
    // The digest covers bytes 0..7, so it includes this byte and the length field SignQV2Request
    // writes.
    buf[4] = 1;  // Filetime
    buf[5] = c.authType;
    size_t length = 0;
    ResultCode code = SignQV2Request(ring, c.key, buf, sizeof buf, &length);
    EXPECT_EQ(code, c.code) << int(c.authType) << "/" << c.key;
    if (code != rc::kOk) continue;
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(size_t(buf[6] | buf[7] << 8), c.length) << "length field, little-endian";
    if (c.authType == kQV2AuthBroadcast) {
      for (int i = 8; i < 16; ++i) EXPECT_EQ(buf[i], 0);
    }
    if (c.authType == kQV2AuthKeyed) {
      EXPECT_EQ(buf[12] << 24 | buf[13] << 16 | buf[14] << 8 | buf[15], int(c.key));
      uint8_t d[kMaxKeyedDigest];
      size_t n;
      ASSERT_EQ(KeyedDigest(ring, c.key, buf, 8, d, &n), rc::kOk);
      EXPECT_EQ(memcmp(buf + 16, d, n), 0) << "digest over the header with its final length";
    }
  }
}

// Builds a reply of the given type carrying the key and digest where the client looks.
std::vector<uint8_t> MakeReply(KeyRing& ring, uint8_t authType, uint32_t key, size_t length) {
  // The 0x11 fill fixes every byte other than the type, key id and digest; the key id goes
  // big-endian at 56..59 only when the reply reaches byte 60.
  std::vector<uint8_t> r(length, 0x11);
  r[5] = authType;
  if (length >= 60) {
    r[56] = uint8_t(key >> 24);
    r[57] = uint8_t(key >> 16);
    r[58] = uint8_t(key >> 8);
    r[59] = uint8_t(key);
  }
  uint8_t d[kMaxKeyedDigest];
  size_t n = 0;
  if (KeyedDigest(ring, key, r.data(), 8, d, &n) == rc::kOk) {
    // A 16-byte digest goes at 60, right after the key id, and any other size at 95; so a SHA1
    // digest needs a 115-byte reply and is left out of a 95-byte one, giving the too-short case.
    size_t at = n == 16 ? 60 : 95;
    if (r.size() >= at + n) memcpy(&r[at], d, n);
  }
  return r;
}

// The request's type and key decide what a reply must carry: an unsigned or broadcast reply to a
// keyed request, or a reply under another key, is a secret mismatch, and types 3 and 7 give
// kAuthAlgoUnknown. Flipping byte 0, 60 or 114 hits the header, MD5 digest or last SHA1 digest
// byte.
TEST(QV2SigningTest, ReplyVerification) {
  KeyRing ring;
  ring.LoadKeysText(kQv2Keys);
  // Takes the reply by value, so each tampered case gets its own copy.
  auto tamper = [](std::vector<uint8_t> r, size_t at) {
    r[at] ^= 0x80;
    return r;
  };
  struct Case {
    const char* name;
    int requestType;
    uint32_t requestKey;
    std::vector<uint8_t> reply;
    ResultCode code;
  } cases[] = {
      {"unsigned_to_unsigned", 0, 0, MakeReply(ring, 0, 0, 95), rc::kOk},
      {"unsigned_to_keyed", 2, 1, MakeReply(ring, 0, 0, 95), rc::kAuthSecretMismatch},
      {"keyed_md5", 2, 1, MakeReply(ring, 2, 1, 95), rc::kOk},
      {"keyed_sha1", 2, 2, MakeReply(ring, 2, 2, 115), rc::kOk},
      {"keyed_other_key", 2, 1, MakeReply(ring, 2, 2, 115), rc::kAuthSecretMismatch},
      {"keyed_bad_digest_md5", 2, 1, tamper(MakeReply(ring, 2, 1, 95), 60),
       rc::kAuthInvalidDigest},
      {"keyed_bad_header", 2, 1, tamper(MakeReply(ring, 2, 1, 95), 0), rc::kAuthInvalidDigest},
      {"keyed_bad_digest_sha1", 2, 2, tamper(MakeReply(ring, 2, 2, 115), 114),
       rc::kAuthInvalidDigest},
      {"keyed_missing_key", 2, 9, MakeReply(ring, 2, 9, 115), rc::kAuthKeyNotFound},
      {"keyed_untrusted_key", 2, 3, MakeReply(ring, 2, 3, 95), rc::kAuthKeyNotTrusted},
      {"keyed_sha1_too_short", 2, 2, MakeReply(ring, 2, 2, 95), rc::kAuthMissingDigest},
      {"broadcast_to_broadcast", 1, 0, MakeReply(ring, 1, 1, 95), rc::kOk},
      {"broadcast_to_keyed", 2, 1, MakeReply(ring, 1, 1, 95), rc::kAuthSecretMismatch},
      {"windows", 2, 1, MakeReply(ring, 3, 1, 95), rc::kAuthAlgoUnknown},
      {"unknown_type", 2, 1, MakeReply(ring, 7, 1, 95), rc::kAuthAlgoUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyQV2Reply(ring, c.requestType, c.requestKey, c.reply.data(), c.reply.size()),
              c.code)
        << c.name;
  }
}

TEST(QV2SigningTest, AuthTypeNames) {
  EXPECT_STREQ(QV2AuthTypeName(0, 0), "Auth N/A");
  EXPECT_STREQ(QV2AuthTypeName(1, 0), "Bcast/mcast auth");
  EXPECT_STREQ(QV2AuthTypeName(2, kKeySHA256), "SHA256");
  EXPECT_STREQ(QV2AuthTypeName(3, 0), "Windows auth");
}

// --- Management requests ---

TEST(ManagementSigningTest, VerifyWithBuiltInKey) {
  // The digest is MD5 over the built-in secret "1234-5678" for identifier 0x12345678, followed by
  // the first 8 request bytes.
  KeyRing ring;
  ring.SetIdentifier(0x12345678);
  uint8_t request[36] = {1, 2, 3, 4, 206, 2, 36, 0};
  uint8_t digest[16];
  Digest2(HashAlgo::kMD5, "1234-5678", 9, request, 8, digest);
  EXPECT_EQ(VerifyWithKey(ring, kBuiltInKeyNumber, request, 8, digest, 16), rc::kOk);
  digest[15] ^= 1;
  EXPECT_EQ(VerifyWithKey(ring, kBuiltInKeyNumber, request, 8, digest, 16),
            rc::kAuthInvalidDigest);
  // The flipped byte is the 16th, outside the first 15 compared.
  EXPECT_EQ(VerifyWithKey(ring, kBuiltInKeyNumber, request, 8, digest, 15), rc::kOk)
      << "only the given length is compared";
  EXPECT_EQ(VerifyWithKey(ring, kBuiltInKeyNumber, request, 8, digest, 0), rc::kAuthMissingDigest)
      << "an empty digest proves nothing";
  EXPECT_EQ(VerifyWithKey(ring, 77, request, 8, digest, 16), rc::kAuthKeyNotFound);
}

// The digest is SHA-256 over the password, the value and the identifier each as 4 little-endian
// bytes, then the request, and only its first 16 bytes are given. Changing any input gives
// kInvalidPassword; having no password set gives kAuthSecretMismatch.
TEST(ManagementSigningTest, VerifyWithPassword) {
  KeyRing ring;
  ring.SetIdentifier(0xA1B2C3D4);
  uint8_t request[8] = {9, 8, 7, 6, 206, 4, 36, 0};
  uint32_t value = 0x0A00000B;
  // password, value LE, serial LE, data
  std::string input = "s3cret";
  // 0x0A00000B written little-endian.
  input += std::string("\x0B\x00\x00\x0A", 4);
  input += std::string("\xD4\xC3\xB2\xA1", 4);
  input += std::string(reinterpret_cast<char*>(request), 8);
  uint8_t digest[32];
  Digest(HashAlgo::kSHA256, input.data(), input.size(), digest);

  EXPECT_EQ(VerifyWithPassword(ring, value, request, 8, digest, 16), rc::kAuthSecretMismatch)
      << "no password set";
  ring.SetManagerPassword("s3cret", 6);
  EXPECT_EQ(VerifyWithPassword(ring, value, request, 8, digest, 16), rc::kOk);
  EXPECT_EQ(VerifyWithPassword(ring, value + 1, request, 8, digest, 16), rc::kInvalidPassword);
  ring.SetManagerPassword("wrong", 5);
  EXPECT_EQ(VerifyWithPassword(ring, value, request, 8, digest, 16), rc::kInvalidPassword);
  ring.SetManagerPassword("s3cret", 6);
  ring.SetIdentifier(0xA1B2C3D5);
  EXPECT_EQ(VerifyWithPassword(ring, value, request, 8, digest, 16), rc::kInvalidPassword)
      << "the serial number is part of the digest";
}

// --- PTP TLV ---

TEST(PtpIntegrityTest, HmacWithRingKey) {
  // Keys text takes hex, so the 20 bytes of 0x0b are written as 40 hex digits; outputs cut to 16
  // and 32 bytes are compared with the leading bytes of fixed HMAC values for "Hi There". Asking
  // SHA512 of key 3, a SHA256 key, gives kAuthAlgoUnknown.
  KeyRing ring;
  // RFC 4231 test case 2 uses key "Jefe"; ours must be hex, so use test case 1 (0x0b x 20).
  ring.LoadKeysText("3 SHA256 0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b\n"
                    "4 SHA512 0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b\nTrustedKey 3 4\n");
  uint8_t icv[64];
  ASSERT_EQ(PtpIntegrityValue(ring, 3, kKeySHA256, 0, "Hi There", 8, icv, 16), rc::kOk);
  EXPECT_EQ(ToHexString(icv, 16), "b0344c61d8db38535ca8afceaf0bf12b");
  ASSERT_EQ(PtpIntegrityValue(ring, 4, kKeySHA512, 0, "Hi There", 8, icv, 32), rc::kOk);
  EXPECT_EQ(ToHexString(icv, 32),
            "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde");
  EXPECT_EQ(PtpIntegrityValue(ring, 3, kKeySHA512, 0, "x", 1, icv, 32), rc::kAuthAlgoUnknown);
}

}  // namespace
