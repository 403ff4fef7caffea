/*
 * Checks the digest helpers against published vectors and fixed properties: one-shot digests for
 * four algorithms, a two-piece digest, HMAC, CRC-32 with chaining, memory wiping and hex output.
 * The two local helpers write into a 64-byte buffer, the SHA-512 output size and the largest here.
 * They hex-encode only the first DigestSize bytes, so one buffer serves every algorithm.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// EXPECT_TRUE records a failed digest but still returns the hex of the buffer. A failure therefore
// also shows up as a mismatch in the caller's comparison.
std::string DigestHex(HashAlgo algo, const std::string& data) {
  uint8_t out[64];
  EXPECT_TRUE(Digest(algo, data.data(), data.size(), out));
  return ToHex(out, DigestSize(algo));
}

std::string HmacHex(HashAlgo algo, const std::string& key, const std::string& data) {
  uint8_t out[64];
  EXPECT_TRUE(Hmac(algo, key.data(), key.size(), data.data(), data.size(), out));
  return ToHex(out, DigestSize(algo));
}

// Published test vectors (RFC 1321, FIPS 180 examples).
TEST(Digest, PublishedVectors) {
  // A million 'a' characters spans many input blocks rather than one padded block, testing the
  // multi-block path.
  const std::string million(1000000, 'a');
  const struct {
    HashAlgo algo;
    std::string data;
    const char* hex;
  } cases[] = {
      {HashAlgo::kMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlgo::kMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgo::kMD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {HashAlgo::kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashAlgo::kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HashAlgo::kSHA1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {HashAlgo::kSHA256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgo::kSHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {HashAlgo::kSHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestHex(c.algo, c.data), c.hex);
}

// Digest2 hashes two buffers as if they were joined, so its result must equal a plain digest of
// key + msg. ASSERT_TRUE ends the whole test at the first algorithm that fails.
TEST(Digest, TwoPiecesEqualTheConcatenation) {
  const std::string key = "secret key", msg = "the message body";
  for (HashAlgo algo : {HashAlgo::kMD5, HashAlgo::kSHA1, HashAlgo::kSHA256, HashAlgo::kSHA512}) {
    uint8_t two[64];
    ASSERT_TRUE(Digest2(algo, key.data(), key.size(), msg.data(), msg.size(), two));
    EXPECT_EQ(ToHex(two, DigestSize(algo)), DigestHex(algo, key + msg));
  }
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-512) test cases 1 and 2.
TEST(Hmac, PublishedVectors) {
  // Test case 1 of both RFCs uses a key of 0x0b bytes: 16 of them for HMAC-MD5 and 20 for the
  // other three algorithms.
  const std::string key20(20, '\x0b'), key16(16, '\x0b');
  const struct {
    HashAlgo algo;
    std::string key, data;
    const char* hex;
  } cases[] = {
      {HashAlgo::kMD5, key16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {HashAlgo::kMD5, "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {HashAlgo::kSHA1, key20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HashAlgo::kSHA1, "Jefe", "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HashAlgo::kSHA256, key20, "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HashAlgo::kSHA256, "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HashAlgo::kSHA512, key20, "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {HashAlgo::kSHA512, "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  // Every HMAC helper call also asserts success, so a library failure is reported separately from
  // a wrong digest.
  for (const auto& c : cases) EXPECT_EQ(HmacHex(c.algo, c.key, c.data), c.hex);
  // An empty key and message still give a digest.
  EXPECT_EQ(HmacHex(HashAlgo::kSHA256, "", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crc32, CheckValueAndChaining) {
  const char* check = "123456789";
  EXPECT_EQ(Crc32(check, 9), 0xCBF43926u);
  // With the default seed, an empty input gives 0.
  EXPECT_EQ(Crc32("", 0), 0u);
  // Feeding in pieces with the running value as the seed gives the same result.
  EXPECT_EQ(Crc32(check + 4, 5, Crc32(check, 4)), 0xCBF43926u);
}

TEST(SecureWipe, ZeroesMemory) {
  std::string secret = "hunter2-hunter2";
  // The std::string overload zeroes the characters but keeps the length, which gives 15 NUL bytes
  // rather than an empty string.
  SecureWipe(secret);
  EXPECT_EQ(secret, std::string(15, '\0'));
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  SecureWipe(buf, sizeof buf);
  for (uint8_t b : buf) EXPECT_EQ(b, 0);
  SecureWipe(nullptr, 0);  // harmless
}

TEST(ToHex, LowerCaseTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  // Each byte becomes exactly two lower-case digits, so 0x00 gives "00" and 0x0f gives "0f", never
  // a single digit.
  EXPECT_EQ(ToHex(bytes, 4), "000fa5ff");
  EXPECT_EQ(ToHex(bytes, 0), "");
}

}  // namespace
