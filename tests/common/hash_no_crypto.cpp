// hash.cpp built to open a crypto library that does not exist: the state of a machine where
// libcrypto was removed under the daemon. Every digest must fail, and fail with a zeroed output
// (callers that compare or print a digest must never see stack garbage).
#define QV_LIBCRYPTO_SONAME "libqv-no-such-crypto.so.0"
#include "../../src/common/hash.cpp"

#include <gtest/gtest.h>

#include <cstring>

TEST(HashWithoutCrypto, EveryDigestFailsWithAZeroedOutput) {
  EXPECT_FALSE(HashLibraryAvailable());
  for (HashAlgo algo : {HashAlgo::kMD5, HashAlgo::kSHA1, HashAlgo::kSHA256, HashAlgo::kSHA512}) {
    uint8_t out[64], zero[64] = {0};
    std::memset(out, 0xA5, sizeof out);
    EXPECT_FALSE(Digest(algo, "abc", 3, out));
    EXPECT_EQ(std::memcmp(out, zero, DigestSize(algo)), 0);
    std::memset(out, 0xA5, sizeof out);
    EXPECT_FALSE(Hmac(algo, "key", 3, "abc", 3, out));
    EXPECT_EQ(std::memcmp(out, zero, DigestSize(algo)), 0);
  }
  // What needs no crypto library still works.
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  char secret[] = "secret";
  SecureWipe(secret, sizeof secret);
  EXPECT_EQ(secret[0], 0);
}
