/*
 * Tests KeyRing, which reads keys-file text or a file into numbered keys, each with a type and a
 * secret, along with a trusted set and a few keyword settings. Most tests load text with
 * LoadKeysText and then query KeyExists, KeyInfo, GetKeySecret, Settings, FindPTPKey or
 * PTPKeyUsable, comparing result codes and secrets. A parameterized suite covers the line rules:
 * comment markers, key range, type words and secret length. KeyFileTest writes text to a temporary
 * file so that LoadKeys can be checked against LoadKeysText. The built-in key set through
 * SetIdentifier and the manager password are also covered.
 */
#include "security/key_ring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Returns a key's secret as a byte string. The optional code and type out-parameters let callers
// check why a lookup failed. On failure the string is whatever the SecretBuffer holds, which the
// tests only compare between two rings.
std::string SecretOf(KeyRing& ring, uint32_t key, ResultCode* code = nullptr, int* type = nullptr) {
  SecretBuffer s;
  int t = 0;
  ResultCode c = ring.GetKeySecret(key, &s, &t);
  if (code) *code = c;
  if (type) *type = t;
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Writes each byte as lowercase hex, high nibble first, so expected secrets can be written as hex:
// "ab" becomes "6162".
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// 40 hex digits decode to 20 bytes and 64 digits to 32 bytes, the SHA1 and SHA256 sizes the cases
// check.
const std::string kHex40 = "0123456789abcdef0123456789abcdef01234567";
const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Each case: keys-file text, then the key that should (or should not) be defined.
struct DefinitionCase {
  const char* name;
  std::string text;
  uint32_t key;
  bool defined;
  // The type KeyInfo should report, which is 0 for an undefined key.
  int type;
  std::string secretHex;  // expected hashing secret (hex), when defined and trusted
};

class KeyDefinitionTest : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(KeyDefinitionTest, Parses) {
  const DefinitionCase& c = GetParam();
  KeyRing ring;
  // Each case gets a trusted list covering keys 1 to 5, 7 and 65535, so GetKeySecret returns kOk
  // instead of kAuthKeyNotTrusted. The list sits on its own line after the case text, so a case's
  // cut or comment cannot reach it.
  ring.LoadKeysText(c.text + "\nTrustedKey 1 2 3 4 5 7 65535\n");
  EXPECT_EQ(ring.KeyExists(c.key), c.defined) << c.text;
  int type = -1;
  ring.KeyInfo(c.key, &type);
  // The -1 start shows that KeyInfo wrote the type; it writes 0 for an undefined key.
  EXPECT_EQ(type, c.defined ? c.type : 0);
  if (c.defined) {
    ResultCode code;
    std::string secret = SecretOf(ring, c.key, &code);
    EXPECT_EQ(code, rc::kOk);
    EXPECT_EQ(Hex(secret), c.secretHex);
  }
}

// MD5 text needs at least 4 characters and is cut to 128. SHA words take hex with at least 20
// digits, and an odd digit count rounds down; SHA1 is capped at 20 bytes, SHA256 and SHA512 at 32.
// A # ends the secret, so "sec#ret" keeps 3 characters and is skipped. A leading run of quotes,
// single hashes and whitespace is stripped, but ## after optional whitespace marks a comment. Keys
// 1 to 65535 are valid, and the first definition of a number stands.
INSTANTIATE_TEST_SUITE_P(
    KeysFile, KeyDefinitionTest,
    ::testing::Values(
        DefinitionCase{"md5", "1 MD5 secret", 1, true, kKeyMD5, Hex("secret")},
        DefinitionCase{"md5_lowercase_m_word", "1 m secret", 1, true, kKeyMD5, Hex("secret")},
        DefinitionCase{"single_hash_is_stripped", "# 1 MD5 secret", 1, true, kKeyMD5,
                       Hex("secret")},
        DefinitionCase{"quote_and_hashes_stripped", " '# #\t1 MD5 secret", 1, true, kKeyMD5,
                       Hex("secret")},
        DefinitionCase{"double_hash_is_comment", "## 1 MD5 secret", 1, false, 0, ""},
        DefinitionCase{"indented_double_hash_is_comment", "  \t## 1 MD5 secret", 1, false, 0,
                       ""},
        DefinitionCase{"crlf_cut", "1 MD5 secret\r", 1, true, kKeyMD5, Hex("secret")},
        DefinitionCase{"secret_ends_at_hash", "1 MD5 sec#ret", 1, false, 0, ""},
        DefinitionCase{"secret_ends_at_hash_long", "1 MD5 secret#x", 1, true, kKeyMD5,
                       Hex("secret")},
        DefinitionCase{"md5_three_chars_skipped", "1 MD5 abc", 1, false, 0, ""},
        DefinitionCase{"md5_four_chars", "1 MD5 abcd", 1, true, kKeyMD5, Hex("abcd")},
        DefinitionCase{"md5_cut_to_128", "1 MD5 " + std::string(200, 'x'), 1, true, kKeyMD5,
                       Hex(std::string(128, 'x'))},
        DefinitionCase{"sha1_19_digits_ignored", "2 SHA1 " + kHex40.substr(0, 19), 2, false, 0,
                       ""},
        DefinitionCase{"sha1_20_digits", "2 SHA1 " + kHex40.substr(0, 20), 2, true, kKeySHA1,
                       kHex40.substr(0, 20)},
        DefinitionCase{"sha1_40_digits_20_bytes", "2 SHA1 " + kHex40, 2, true, kKeySHA1, kHex40},
        DefinitionCase{"sha1_capped_at_20_bytes", "2 SHA " + kHex64, 2, true, kKeySHA1,
                       kHex64.substr(0, 40)},
        DefinitionCase{"other_s_word_is_sha1", "2 sx " + kHex40, 2, true, kKeySHA1, kHex40},
        DefinitionCase{"sha1_non_hex_skipped", "2 SHA1 HEX:" + kHex40, 2, false, 0, ""},
        DefinitionCase{"sha256", "3 sha256 " + kHex64, 3, true, kKeySHA256, kHex64},
        DefinitionCase{"sha256_capped_at_32_bytes", "3 SHA256 " + kHex64 + kHex40, 3, true,
                       kKeySHA256, kHex64},
        DefinitionCase{"sha512_capped_at_32_bytes", "4 SHA512 " + kHex64 + kHex64, 4, true,
                       kKeySHA512, kHex64},
        DefinitionCase{"odd_hex_digits_round_down", "4 SHA512 " + kHex40 + "1", 4, true,
                       kKeySHA512, kHex40},
        DefinitionCase{"unknown_type_skipped", "5 DES secret", 5, false, 0, ""},
        DefinitionCase{"missing_secret_skipped", "5 MD5", 5, false, 0, ""},
        DefinitionCase{"tabs_separate", "7\tMD5\tsecret", 7, true, kKeyMD5, Hex("secret")},
        DefinitionCase{"key_zero_skipped", "0 MD5 secret", 0, false, 0, ""},
        DefinitionCase{"key_65535", "65535 MD5 secret", 65535, true, kKeyMD5, Hex("secret")},
        DefinitionCase{"key_65536_skipped", "65536 MD5 secret", 65536, false, 0, ""},
        DefinitionCase{"first_definition_stands", "1 MD5 first\n1 MD5 second", 1, true, kKeyMD5,
                       Hex("first")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyRingTest, TrustedKeyListStopsAtCommentToken) {
  KeyRing ring;
  // A TrustedKey token starting with ; or # ends its list, so key 3 is never trusted. The keyword
  // matches in any case and may be followed by a tab.
  ring.LoadKeysText(
      "1 MD5 secret1\n2 MD5 secret2\n3 MD5 secret3\n4 MD5 secret4\n"
      "TrustedKey 1 2 ;3\ntrustedkey\t4 # 3\n");
  // KeyInfo is true only for a key that is both defined and trusted, so key 3 reads false although
  // it is defined; a null type pointer is accepted.
  for (uint32_t k : {1u, 2u, 4u}) EXPECT_TRUE(ring.KeyInfo(k, nullptr)) << k;
  ResultCode code;
  SecretOf(ring, 3, &code);
  EXPECT_EQ(code, rc::kAuthKeyNotTrusted);
  EXPECT_FALSE(ring.KeyInfo(3, nullptr));
}

TEST(KeyRingTest, TrustBeforeDefinitionAndUndefinedTrust) {
  KeyRing ring;
  // Trust given before a definition still applies, and trusting number 10 does not define it.
  ring.LoadKeysText("TrustedKey 9 10\n9 MD5 secret9\n");
  EXPECT_TRUE(ring.KeyInfo(9, nullptr));
  EXPECT_FALSE(ring.KeyExists(10));
}

TEST(KeyRingTest, SecretLookupCodes) {
  KeyRing ring;
  ring.LoadKeysText("1 MD5 secret\n2 MD5 other\nTrustedKey 1\n");
  struct {
    uint32_t key;
    ResultCode code;
  } cases[] = {{1, rc::kOk}, {2, rc::kAuthKeyNotTrusted}, {3, rc::kAuthKeyNotFound},
               {0, rc::kAuthKeyNotFound}, {70000, rc::kAuthKeyNotFound}};
  for (auto& c : cases) {
    ResultCode code;
    SecretOf(ring, c.key, &code);
    EXPECT_EQ(code, c.code) << c.key;
  }
}

TEST(KeyRingTest, KeywordValues) {
  KeyRing ring;
  ring.LoadKeysText(
      "5 MD5 secret5\n6 SHA256 " + kHex64 + "\n7 SHA512 " + kHex64 + "\n8 SHA1 " + kHex40 +
      "\nBroadcastKey 1234\nptpSPP 7\n"
      "ptpAnnounce 5\nPTPSYNC 6\nptpDelayResp 7\nptpPDelayResp 8\nptpDelayReq   6\n"
      "ptpPDelayReq 99\n");
  KeyRingSettings s = ring.Settings();
  EXPECT_EQ(s.broadcastKey, 1234);
  EXPECT_EQ(s.ptpSPP, 7);
  EXPECT_EQ(s.ptpAnnounceKey, 0) << "an MD5 key is not usable for PTP";
  EXPECT_EQ(s.ptpSyncKey, 6);
  EXPECT_EQ(s.ptpDelayRespKey, 7);
  EXPECT_EQ(s.ptpPDelayRespKey, 0) << "a SHA1 key is not usable for PTP";
  EXPECT_EQ(s.ptpDelayReqKey, 6);
  EXPECT_EQ(s.ptpPDelayReqKey, 0) << "an undefined key is not usable";

  // Out-of-range or missing numbers leave the values; values not in a later file carry over.
  ring.LoadKeysText("6 SHA256 " + kHex64 + "\nptpSPP 300\nBroadcastKey 70000\nptpSync\n");
  s = ring.Settings();
  EXPECT_EQ(s.ptpSPP, 7);
  EXPECT_EQ(s.broadcastKey, 1234);
  EXPECT_EQ(s.ptpSyncKey, 6);
  // ptpSyncKey keeps 6, and key 6 is SHA256 again in the reload. ptpDelayRespKey reads 0 once key
  // 7 is absent. Key 5 disappearing shows that a load replaces the key set rather than adding to
  // it.
  EXPECT_EQ(s.ptpDelayRespKey, 0) << "key 7 is gone";
  EXPECT_FALSE(ring.KeyExists(5));
}

TEST(KeyRingTest, BuiltInKey) {
  KeyRing ring;
  // A fresh ring already has the built-in key, with nothing loaded.
  EXPECT_TRUE(ring.KeyExists(kBuiltInKeyNumber));
  ResultCode code;
  SecretOf(ring, kBuiltInKeyNumber, &code);
  EXPECT_EQ(code, rc::kAuthKeyNotFound) << "no serial number yet: empty secret";
  ring.SetIdentifier(0x1A2B3C4D);
  int type = 0;
  // The identifier 0x1A2B3C4D gives the MD5 secret "1A2B-3C4D": eight uppercase hex digits with a
  // dash after the fourth.
  EXPECT_EQ(SecretOf(ring, kBuiltInKeyNumber, &code, &type), "1A2B-3C4D");
  EXPECT_EQ(code, rc::kOk);
  EXPECT_EQ(type, kKeyMD5);
  EXPECT_TRUE(ring.KeyInfo(kBuiltInKeyNumber, &type));
  ring.SetIdentifier(0x0000BEEF);
  // Leading zeros are kept, so 0x0000BEEF is written as "0000-BEEF".
  EXPECT_EQ(ring.IdentifierText(), "0000-BEEF");
  EXPECT_EQ(ring.Identifier(), 0x0000BEEFu);
}

TEST(KeyRingTest, FindPTPKeyCodes) {
  KeyRing ring;
  ring.LoadKeysText("1 MD5 secret\n3 SHA256 " + kHex64 + "\n4 SHA512 " + kHex40 + kHex40 +
                    "\n5 SHA256 " + kHex64 + "\nTrustedKey 1 3 4\nptpSPP 2\n");
  uint8_t secret[64];
  size_t len = 99;
  // The codes traced here: SPP 1 against the ring's SPP 2 gives kAuthSppMismatch, and unknown key
  // 9 gives kAuthKeyNotFound. SHA256 key 3 asked for as SHA512 gives kAuthAlgoUnknown, and key 5,
  // defined but untrusted, gives kAuthKeyNotTrusted.
  EXPECT_EQ(ring.FindPTPKey(3, kKeySHA256, 1, secret, sizeof secret, &len), rc::kAuthSppMismatch);
  EXPECT_EQ(ring.FindPTPKey(9, kKeySHA256, 2, secret, sizeof secret, &len), rc::kAuthKeyNotFound);
  EXPECT_EQ(ring.FindPTPKey(3, kKeySHA512, 2, secret, sizeof secret, &len), rc::kAuthAlgoUnknown);
  EXPECT_EQ(ring.FindPTPKey(5, kKeySHA256, 2, secret, sizeof secret, &len),
            rc::kAuthKeyNotTrusted);
  ASSERT_EQ(ring.FindPTPKey(3, kKeySHA256, 2, secret, sizeof secret, &len), rc::kOk);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(secret), len)), kHex64);
  ASSERT_EQ(ring.FindPTPKey(4, kKeySHA512, 2, secret, sizeof secret, &len), rc::kOk);
  EXPECT_EQ(len, 40u) << "80 hex digits";
  // A small buffer never reports more key than it received.
  ASSERT_EQ(ring.FindPTPKey(4, kKeySHA512, 2, secret, 16, &len), rc::kOk);
  EXPECT_EQ(len, 16u);
  // SPP 0 in the key ring accepts any SPP.
  ring.LoadKeysText("3 SHA256 " + kHex64 + "\nTrustedKey 3\nptpSPP 0\n");
  EXPECT_EQ(ring.FindPTPKey(3, kKeySHA256, 200, secret, sizeof secret, &len), rc::kOk);
}

TEST(KeyRingTest, PTPKeyUsable) {
  KeyRing ring;
  ring.LoadKeysText("1 MD5 secret\n2 SHA1 " + kHex40 + "\n3 SHA256 " + kHex64 + "\n4 SHA512 " +
                    kHex64 + "\n");
  // The result is nonzero only for the SHA256 and SHA512 keys; MD5, SHA1, undefined and built-in
  // keys all give 0.
  EXPECT_EQ(ring.PTPKeyUsable(1), 0);
  EXPECT_EQ(ring.PTPKeyUsable(2), 0);
  EXPECT_EQ(ring.PTPKeyUsable(3), 3);
  EXPECT_EQ(ring.PTPKeyUsable(4), 4);
  EXPECT_EQ(ring.PTPKeyUsable(5), 0);
  EXPECT_EQ(ring.PTPKeyUsable(kBuiltInKeyNumber), 0);
}

TEST(KeyRingTest, ManagerPassword) {
  KeyRing ring;
  SecretBuffer pw;
  EXPECT_FALSE(ring.HasManagerPassword());
  EXPECT_FALSE(ring.GetManagerPassword(&pw));
  ring.SetManagerPassword("hunter2", 7);
  ASSERT_TRUE(ring.GetManagerPassword(&pw));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pw.data()), pw.size()), "hunter2");
  std::string longText(100, 'p');
  ring.SetManagerPassword(longText.data(), longText.size());
  ASSERT_TRUE(ring.GetManagerPassword(&pw));
  // A 100-byte password is stored as its first 71 bytes.
  EXPECT_EQ(pw.size(), 71u);
  ring.ClearManagerPassword();
  EXPECT_FALSE(ring.HasManagerPassword());
}

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces XXXXXX with a unique suffix and creates the file. The descriptor is closed
    // at once because Write reopens the file by path.
    char tmpl[] = "/tmp/qv_keys_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  // Removes the temporary file even when the test failed.
  void TearDown() override { unlink(path_.c_str()); }
  void Write(const std::string& text) {
    // Binary mode writes \r and \n bytes unchanged, so the file and text loads see the same input.
    // The temporary stream flushes and closes at the end of the statement.
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string path_;
};

TEST_F(KeyFileTest, LoadsFileAndKeepsRingWhenMissing) {
  Write("1 MD5 secret\nTrustedKey 1\n");
  KeyRing ring;
  ASSERT_EQ(ring.LoadKeys(path_), rc::kOk);
  EXPECT_TRUE(ring.KeyInfo(1, nullptr));
  // A missing file returns the errno value ENOENT as its result code.
  EXPECT_EQ(ring.LoadKeys(path_ + ".missing"), ENOENT);
  EXPECT_TRUE(ring.KeyInfo(1, nullptr)) << "a failed load leaves the ring unchanged";
}

TEST_F(KeyFileTest, OverlongLineTailIsNotALine) {
  // A 1023-character cut must not let the rest of a long line be read as a key definition.
  Write("1 MD5 " + std::string(1100, 'a') + " 2 MD5 hidden\n" + "3 MD5 after\nTrustedKey 1 2 3\n");
  KeyRing ring;
  ASSERT_EQ(ring.LoadKeys(path_), rc::kOk);
  // Key 1 is still defined from its overlong line, while key 2 in that line's tail is not.
  EXPECT_TRUE(ring.KeyExists(1));
  EXPECT_FALSE(ring.KeyExists(2));
  EXPECT_TRUE(ring.KeyExists(3));
  ring.LoadKeysText("1 MD5 " + std::string(1100, 'a') + "\n3 MD5 after\n");
  // The same long line given as text does not hide the definition on the next line.
  EXPECT_TRUE(ring.KeyExists(3));
}

TEST_F(KeyFileTest, FileAndTextAgree) {
  std::string text =
      "# keys\n## 9 MD5 nine\n'10 MD5 tenten\n1 MD5 secret\n2 SHA1 " + kHex40 + "\n3 SHA256 " +
      kHex64 + "\nTrustedKey 1 2 3 10\nptpSync 3\nBroadcastKey 2\n";
  Write(text);
  KeyRing fromFile, fromText;
  ASSERT_EQ(fromFile.LoadKeys(path_), rc::kOk);
  fromText.LoadKeysText(text);
  // For every number from 1 to 10, KeyInfo's result, the type and the secret must match, undefined
  // numbers included.
  for (uint32_t k = 1; k <= 10; ++k) {
    int t1 = 0, t2 = 0;
    EXPECT_EQ(fromFile.KeyInfo(k, &t1), fromText.KeyInfo(k, &t2)) << k;
    EXPECT_EQ(t1, t2) << k;
    EXPECT_EQ(SecretOf(fromFile, k), SecretOf(fromText, k)) << k;
  }
  EXPECT_TRUE(fromFile.KeyExists(10));
  EXPECT_FALSE(fromFile.KeyExists(9));
  EXPECT_EQ(fromFile.Settings().ptpSyncKey, 3);
  EXPECT_EQ(fromFile.Settings().broadcastKey, 2);
}

TEST(KeyTypeNameTest, Names) {
  // Type numbers 1 to 4 have names, and any other number is "unknown".
  EXPECT_STREQ(KeyTypeName(1), "MD5");
  EXPECT_STREQ(KeyTypeName(2), "SHA1");
  EXPECT_STREQ(KeyTypeName(3), "SHA256");
  EXPECT_STREQ(KeyTypeName(4), "SHA512");
  EXPECT_STREQ(KeyTypeName(0), "unknown");
  EXPECT_STREQ(KeyTypeName(9), "unknown");
}

}  // namespace
