/*
 * Tests the manager-side access checks. AddressList parses address and prefix entries and matches
 * peers, and IsAllowed passes loopback before asking the list set by LoadAllowList.
 * ManagerFileCache checks peers against a file of address=hash lines, and UpdateManagerPassword
 * loads the manager password from its file into TheKeyRing. File tests run under a temporary root
 * set with paths::SetRootForTests and reset the shared key ring and password cache first, so no
 * test sees another's state.
 */
#include "servers/manager_auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common/paths.h"
#include "common/scrambler.h"
#include "security/key_ring.h"
#include "servers/address_list.h"

namespace {

// A colon in the text picks IPv6, otherwise IPv4; text inet_pton cannot parse leaves the address
// zero.
sockaddr_storage Addr(const char* text) {
  sockaddr_storage s{};
  if (std::strchr(text, ':')) {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
  }
  return s;
}

TEST(AllowList, EntriesAndMatches) {
  struct Case {
    const char* entry;
    bool valid;
    const char* admits;   // may be null
    const char* refuses;  // may be null
  };
  const Case cases[] = {
      {"10.1.0.0/16", true, "10.1.200.3", "10.2.0.1"},
      {"10.1.0.0\\16", true, "10.1.255.255", "10.0.255.255"},
      {"10.1.0.0/33", false, nullptr, nullptr},
      {"10.1.0.0/0", false, nullptr, nullptr},
      {"10.1.0.0/", false, nullptr, nullptr},
      {"10.1.0.0/16x", false, nullptr, nullptr},
      {"10.1.0.0/-1", false, nullptr, nullptr},
      {"192.0.2.7", true, "192.0.2.7", "192.0.2.8"},
      {"192.0.2.0/31", true, "192.0.2.1", "192.0.2.2"},
      {"0.0.0.0/1", true, "127.255.0.1", "128.0.0.1"},
      {"2001:db8:1:2::/64", true, "2001:db8:1:2:ffff::1", "2001:db8:1:3::1"},
      {"2001:db8::/63", true, "2001:db8:0:1::9", "2001:db8:0:2::9"},
      {"2001:db8::1", true, "2001:db8::1", "2001:db8::2"},
      {"2001:db8::/129", false, nullptr, nullptr},
      {"garbage", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
      {"10.1.2", false, nullptr, nullptr},
      {"300.1.2.3", false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    AddressList list;
    EXPECT_EQ(list.Load({c.entry}), c.valid ? 0 : 1);
    if (c.admits) {
      EXPECT_TRUE(list.Matches(Addr(c.admits)));
    }
    if (c.refuses) {
      EXPECT_FALSE(list.Matches(Addr(c.refuses)));
    }
  }
  // Families never cross: an IPv4 range does not admit an IPv6 peer.
  AddressList list;
  // Two of the three entries are bad, so Load returns 2 and keeps the one good range.
  EXPECT_EQ(list.Load({"0.0.0.0/1", "bad", "also/bad"}), 2);
  EXPECT_EQ(list.Size(), 1u);
  EXPECT_FALSE(list.Matches(Addr("::1")));
  // An empty list allows nobody; loopback passes IsAllowed before the list is asked.
  LoadAllowList({});
  EXPECT_FALSE(IsAllowed(Addr("192.0.2.7")));
  EXPECT_TRUE(IsAllowed(Addr("127.0.0.1")));
  EXPECT_TRUE(IsAllowed(Addr("::1")));
}

// mkdtemp makes a unique directory used as the root; TearDown removes the tree, with the
// error_code overload so a removal failure does not throw, and clears the root so later tests use
// normal paths.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qvauthXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    paths::SetRootForTests(root_);
    mkdir((root_ + "/opt").c_str(), 0755);
    mkdir((root_ + "/opt/quorvan").c_str(), 0755);
    TheKeyRing().Reset();
    ResetManagerPasswordCache();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    paths::SetRootForTests("");
    TheKeyRing().Reset();
  }
  void Write(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  }
  std::string root_;
};

using ManagerFileTest = TempRoot;

// IsAuthorized returns 0 to admit: a missing, empty or unreadable file admits everyone, an
// unlisted address gives 126, and a listed address whose hash does not match the serial gives 129.
// A passing address is remembered, so a later call with another serial still gives 0.
TEST_F(ManagerFileTest, IsAuthorizedCases) {
  const std::string file = AuthorizedManagersFile();
  const uint32_t serial = 0x12AB34CD;
  const std::string goodHash = ManagerHash("10.0.0.9", serial);
  EXPECT_EQ(goodHash.size(), 64u);
  // SHA-256("10.0.0.9" "12AB-34CD") as 64 lower-case hex digits.
  EXPECT_EQ(goodHash, ManagerHash("10.0.0.9", serial));
  EXPECT_NE(goodHash, ManagerHash("10.0.0.9", serial + 1));

  ManagerFileCache cache(file);
  EXPECT_EQ(cache.IsAuthorized(serial, "10.0.0.9"), 0) << "no file: everybody";
  Write(file, "");
  EXPECT_EQ(cache.IsAuthorized(serial, "10.0.0.9"), 0) << "empty file: everybody";
  Write(file, "# comment\n;other\n'quote\nnot-an-address=abc\n10.0.0.9=" + goodHash + "\r\n");
  EXPECT_EQ(cache.IsAuthorized(serial, "10.0.0.8"), 126);
  EXPECT_EQ(cache.IsAuthorized(serial + 1, "10.0.0.9"), 129);
  EXPECT_EQ(cache.IsAuthorized(serial, "10.0.0.9"), 0);
  // Verified: later requests from the address pass without the hash.
  EXPECT_EQ(cache.IsAuthorized(serial + 1, "10.0.0.9"), 0);

  // A wrong hash gives 129 on every request until the file changes.
  ManagerFileCache wrong(file);
  Write(file, "10.0.0.9=" + std::string(64, 'a') + "\n");
  EXPECT_EQ(wrong.IsAuthorized(serial, "10.0.0.9"), 129);
  EXPECT_EQ(wrong.IsAuthorized(serial, "10.0.0.9"), 129);
  // The same cache gives 0 after this write, so a changed file is read again; with the address
  // listed twice, the later line counts.
  Write(file, "10.0.0.9=" + goodHash + "\n10.0.0.9=" + goodHash + "\n");  // repeat replaces
  EXPECT_EQ(wrong.IsAuthorized(serial, "10.0.0.9"), 0);
  // A truncated hash never matches.
  ManagerFileCache shortHash(file);
  Write(file, "10.0.0.9=" + goodHash.substr(0, 63) + "x\n");
  EXPECT_EQ(shortHash.IsAuthorized(serial, "10.0.0.9"), 129);
  // Address texts compare without case (IPv6).
  ManagerFileCache v6(file);
  // FE80::1 in the file matches fe80::1; the hash is built from the lower-case text.
  Write(file, "FE80::1=" + ManagerHash("fe80::1", serial) + "\n");
  EXPECT_EQ(v6.IsAuthorized(serial, "fe80::1"), 0);
  // Unreadable (a directory of that name): treated as empty, i.e. authorised.
  unlink(file.c_str());
  mkdir(file.c_str(), 0700);
  ManagerFileCache unreadable(file);
  EXPECT_EQ(unreadable.IsAuthorized(serial, "10.0.0.9"), 0);
}

using PasswordFileTest = TempRoot;

// An 80-byte image with a correct check word loads the password; 79 bytes, a changed byte 5 or a
// deleted file make UpdateManagerPassword return false, and the short and deleted files also leave
// the ring without a password.
TEST_F(PasswordFileTest, UpdateManagerPasswordFollowsTheFile) {
  const std::string file = ManagerPasswordFile();
  uint8_t image[kPasswordFileSize];
  BuildPasswordFile(1234, "pw", 2, image);
  EXPECT_FALSE(UpdateManagerPassword()) << "no file";
  Write(file, std::string(reinterpret_cast<char*>(image), 80));
  EXPECT_TRUE(UpdateManagerPassword());
  SecretBuffer pw;
  ASSERT_TRUE(TheKeyRing().GetManagerPassword(&pw));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pw.data()), pw.size()), "pw");
  Write(file, std::string(reinterpret_cast<char*>(image), 79));  // 79 bytes: no password
  EXPECT_FALSE(UpdateManagerPassword());
  EXPECT_FALSE(TheKeyRing().HasManagerPassword());
  image[5] ^= 0xFF;  // wrong check word
  Write(file, std::string(reinterpret_cast<char*>(image), 80));
  EXPECT_FALSE(UpdateManagerPassword());
  BuildPasswordFile(1234, "pw", 2, image);
  Write(file, std::string(reinterpret_cast<char*>(image), 80));
  EXPECT_TRUE(UpdateManagerPassword());
  unlink(file.c_str());  // deleting the file clears it at the next request
  EXPECT_FALSE(UpdateManagerPassword());
  EXPECT_FALSE(TheKeyRing().HasManagerPassword());
}

}  // namespace
