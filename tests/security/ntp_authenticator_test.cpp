#include "security/ntp_authenticator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "security/signing.h"

namespace {

const char* kKeys =
    "1 MD5 secret\n"
    "2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
    "3 MD5 notlisted\n"
    "4 SHA256 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
    "5 SHA512 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n"
    "TrustedKey 1 2 4 5\n";

// The same key numbers with other secrets: what a peer with mismatched keys would use.
const char* kOtherSecrets =
    "1 MD5 different\n"
    "2 SHA1 fedcba9876543210fedcba9876543210fedcba98\n"
    "TrustedKey 1 2\n";

// A client request with a recognisable transmit timestamp.
void Request(uint8_t* p, uint8_t seed) {
  memset(p, 0, kNtpPacketCapacity);
  p[0] = 0x1B;
  for (int i = 40; i < 48; ++i) p[i] = uint8_t(seed + i);
}

// The server's answer to it: mode 4, origin = the request's transmit timestamp.
void ReplyTo(const uint8_t* request, uint8_t* reply) {
  memset(reply, 0, kNtpPacketCapacity);
  reply[0] = 0x1C;
  reply[1] = 2;
  memcpy(reply + 24, request + 40, 8);
  for (int i = 32; i < 48; ++i) reply[i] = uint8_t(0x70 + i);
}

class NtpAuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ring_.LoadKeysText(kKeys); }
  KeyRing ring_;
  KeyRingNtpAuthenticator auth_{ring_};
};

struct RoundTrip {
  const char* name;
  uint32_t key;
  int32_t type;
  size_t length;
};

class NtpAuthenticatorRoundTrip : public NtpAuthenticatorTest,
                                  public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(NtpAuthenticatorRoundTrip, SignedRequestAndSignedReplyVerify) {
  const RoundTrip& c = GetParam();
  uint8_t req[kNtpPacketCapacity];
  Request(req, 1);
  int32_t type = -1;
  size_t length = 0;
  ASSERT_EQ(auth_.Sign(c.key, req, &type, &length), rc::kOk);
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(length, c.length) << "the whole digest";
  EXPECT_EQ(req[48] << 24 | req[49] << 16 | req[50] << 8 | req[51], int(c.key));

  // The request is what a server holding the same key accepts.
  uint32_t keyNumber = 0;
  EXPECT_EQ(VerifyNTP(ring_, req, c.length, &keyNumber), rc::kOk);
  EXPECT_EQ(keyNumber, c.key);

  // And the server's reply signed with that key passes the client's check.
  uint8_t reply[kNtpPacketCapacity];
  ReplyTo(req, reply);
  size_t n = 0;
  ASSERT_EQ(SignNTP(ring_, c.key, reply, sizeof reply, &n), rc::kOk);
  ASSERT_EQ(n, c.length);
  type = -1;
  EXPECT_EQ(auth_.Verify(reply, n, &type), rc::kOk);
  EXPECT_EQ(type, c.type);

  // One changed bit anywhere in header or digest breaks it.
  for (size_t at : {size_t(1), size_t(33), size_t(47), size_t(52), n - 1}) {
    uint8_t bad[kNtpPacketCapacity];
    memcpy(bad, reply, sizeof bad);
    bad[at] ^= 0x01;
    EXPECT_EQ(auth_.Verify(bad, n, &type), rc::kAuthInvalidDigest) << "byte " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, NtpAuthenticatorRoundTrip,
                         ::testing::Values(RoundTrip{"md5", 1, kKeyMD5, 68},
                                           RoundTrip{"sha1", 2, kKeySHA1, 72},
                                           RoundTrip{"sha256", 4, kKeySHA256, 84},
                                           RoundTrip{"sha512", 5, kKeySHA512, 116}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NtpAuthenticatorTest, SignFailsForKeysThatCannotBeUsed) {
  struct Case {
    uint32_t key;
    ResultCode expected;
  } cases[] = {{3, rc::kAuthKeyNotTrusted}, {9, rc::kAuthKeyNotFound}};
  for (const Case& c : cases) {
    uint8_t req[kNtpPacketCapacity];
    Request(req, 2);
    int32_t type = -1;
    size_t len = 0;
    EXPECT_EQ(auth_.Sign(c.key, req, &type, &len), c.expected) << "key " << c.key;
  }
}

// Replies a client can get: the server signs with its own keys; each case names the code
// the client's check gives.
struct ReplyCase {
  const char* name;
  uint32_t requestKey;     // 0: the request went unsigned
  const char* serverKeys;  // the server's keys file
  uint32_t replyKey;       // 0: key id 0 and no digest
  size_t length;           // 0: the signed length
  ResultCode expected;
};

class NtpAuthenticatorReplies : public NtpAuthenticatorTest,
                                public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(NtpAuthenticatorReplies, GiveTheirResultCode) {
  const ReplyCase& c = GetParam();
  constexpr uint32_t kSerial = 0x12345678;
  ring_.SetIdentifier(kSerial);
  uint8_t req[kNtpPacketCapacity];
  Request(req, 3);
  int32_t type = 0;
  size_t len = 0;
  if (c.requestKey != 0) {
    ASSERT_EQ(auth_.Sign(c.requestKey, req, &type, &len), rc::kOk);
  }

  uint8_t reply[kNtpPacketCapacity];
  ReplyTo(req, reply);
  size_t n = 52;
  if (c.replyKey != 0) {
    KeyRing server;
    server.LoadKeysText(c.serverKeys);
    server.SetIdentifier(kSerial);
    ASSERT_EQ(SignNTP(server, c.replyKey, reply, sizeof reply, &n), rc::kOk);
  }
  if (c.length != 0) n = c.length;
  EXPECT_EQ(auth_.Verify(reply, n, &type), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NtpAuthenticatorReplies,
    ::testing::Values(
        ReplyCase{"wrong_md5_secret", 1, kOtherSecrets, 1, 0, rc::kAuthInvalidDigest},
        ReplyCase{"wrong_sha1_secret", 2, kOtherSecrets, 2, 0, rc::kAuthInvalidDigest},
        // The server trusts key 3; this client has it but does not.
        ReplyCase{"untrusted_key", 1, "3 MD5 notlisted\nTrustedKey 3\n", 3, 0,
                  rc::kAuthKeyNotTrusted},
        ReplyCase{"unknown_key", 1, "9 MD5 ninekey\nTrustedKey 9\n", 9, 0,
                  rc::kAuthKeyNotFound},
        ReplyCase{"key_number_zero", 1, "", 0, 68, rc::kAuthSecretMismatch},
        ReplyCase{"sha1_digest_cut_to_16_bytes", 2, kKeys, 2, 68, rc::kAuthMissingDigest},
        ReplyCase{"key_id_without_digest", 1, kKeys, 1, 52, rc::kAuthMissingDigest},
        // SHA256 and SHA512 MACs: the whole digest or its first 20 bytes, nothing else.
        ReplyCase{"sha256_whole_digest", 4, kKeys, 4, 0, rc::kOk},
        ReplyCase{"sha256_cut_to_20_bytes", 4, kKeys, 4, 72, rc::kOk},
        ReplyCase{"sha256_cut_to_16_bytes", 4, kKeys, 4, 68, rc::kAuthMissingDigest},
        ReplyCase{"sha512_whole_digest", 5, kKeys, 5, 0, rc::kOk},
        ReplyCase{"sha512_cut_to_20_bytes", 5, kKeys, 5, 72, rc::kOk},
        ReplyCase{"sha512_cut_to_32_bytes", 5, kKeys, 5, 84, rc::kAuthMissingDigest},
        ReplyCase{"md5_with_20_bytes", 1, kKeys, 1, 72, rc::kAuthMissingDigest},
        // Another trusted key than the request's does not vouch for the reply.
        ReplyCase{"other_trusted_key", 1, kKeys, 2, 0, rc::kAuthSecretMismatch},
        ReplyCase{"built_in_key", 2, kKeys, kBuiltInKeyNumber, 0, rc::kAuthSecretMismatch},
        // A signed reply to an unsigned request is checked against the key ring alone.
        ReplyCase{"unsigned_request_signed_reply", 0, kKeys, 2, 0, rc::kOk}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NtpAuthenticatorTest, ReplyToAnEarlierRequestIsNotBoundToTheLatestKey) {
  uint8_t first[kNtpPacketCapacity], second[kNtpPacketCapacity], reply[kNtpPacketCapacity];
  int32_t type = 0;
  size_t len = 0;
  Request(first, 4);
  Request(second, 5);
  ASSERT_EQ(auth_.Sign(1, first, &type, &len), rc::kOk);
  ASSERT_EQ(auth_.Sign(2, second, &type, &len), rc::kOk);
  // A late reply to the first request (signed with key 1) is judged by the key ring; the
  // client then rejects it for its origin timestamp.
  ReplyTo(first, reply);
  size_t n = 0;
  ASSERT_EQ(SignNTP(ring_, 1, reply, sizeof reply, &n), rc::kOk);
  EXPECT_EQ(auth_.Verify(reply, n, &type), rc::kOk);
  ReplyTo(second, reply);
  ASSERT_EQ(SignNTP(ring_, 1, reply, sizeof reply, &n), rc::kOk);
  EXPECT_EQ(auth_.Verify(reply, n, &type), rc::kAuthSecretMismatch);
}

TEST_F(NtpAuthenticatorTest, KeyTypeNames) {
  EXPECT_EQ(auth_.KeyTypeName(0), "Auth N/A");
  EXPECT_EQ(auth_.KeyTypeName(kKeyMD5), "MD5");
  EXPECT_EQ(auth_.KeyTypeName(kKeySHA1), "SHA1");
  EXPECT_EQ(auth_.KeyTypeName(kKeySHA512), "SHA512");
  EXPECT_EQ(auth_.KeyTypeName(9), "unknown");
}

TEST(SecureNtpAuthenticatorTest, DaemonInstanceUsesTheKeyRing) {
  TheKeyRing().LoadKeysText(kKeys);
  uint8_t req[kNtpPacketCapacity];
  Request(req, 6);
  int32_t type = 0;
  size_t len = 0;
  EXPECT_EQ(TheKeyRingNtpAuthenticator().Sign(2, req, &type, &len), rc::kOk);
  EXPECT_EQ(type, kKeySHA1);
  TheKeyRing().Reset();
  EXPECT_EQ(TheKeyRingNtpAuthenticator().Sign(2, req, &type, &len), rc::kAuthKeyNotFound);
}

}  // namespace
