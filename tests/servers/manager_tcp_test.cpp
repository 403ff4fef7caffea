/*
 * Tests the manager TCP service from its tables up to whole get and put exchanges: the selector
 * catalogue and its rules, the managed-path check, request decoding and authentication, the merge
 * that keeps manager rights, gzip program images, the update log, staged replacement of text files
 * and the deadline-bound transfer. TempRoot makes a fresh temporary folder tree and points
 * paths::SetRootForTests at it, so files the code under test writes are read back from under that
 * root. The handler tests build signed requests with Signed, run one handler per request through
 * Exchange over a Unix socket pair, and read the status word with ReplyStatus. A ManagerTcpState
 * gives each handler the serial, key ring and callbacks, which the tests count or steer to pick
 * the case.
 */
#include "servers/manager_tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/hash.h"
#include "common/paths.h"
#include "common/scrambler.h"
#include "config/conf_template.h"
#include "config/conf_values.h"
#include "net/tcp_transfer.h"
#include "security/key_ring.h"
#include "servers/file_catalogue.h"
#include "servers/manager_files.h"
#include "servers/manager_request.h"
#include "servers/status_layout.h"

namespace {

// A temporary file-system root with the installation's folders.
class TempRoot {
 public:
  // mkdtemp replaces the six X characters with a unique name and creates that folder. The root is
  // set before the folders are made, so every later path lookup resolves beneath it. /outside and
  // /opt/quorvanX exist so that tests can name paths that lie near the managed folders without
  // being in them.
  TempRoot() {
    char tmpl[] = "/tmp/qvmgrtest-XXXXXX";
    root_ = mkdtemp(tmpl);
    paths::SetRootForTests(root_);
    for (const char* d : {"/etc/opt/quorvan", "/opt/quorvan/bin", "/opt/quorvan/etc", "/opt/quorvan/archives",
                          "/opt/quorvan/packages", "/var/opt/quorvan", "/var/log/quorvan", "/var/log/other",
                          "/var/run/quorvan", "/tmp/quorvan", "/usr/share/man/man8", "/outside", "/opt/quorvanX"})
      Mkdirs(root_ + d);
  }
  // Clears the test root before deleting the tree, so nothing resolves into a removed folder; the
  // empty if only discards the exit status of rm.
  ~TempRoot() {
    paths::SetRootForTests("");
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) {}
  }
  // p is expected to begin with '/', since it is joined to the root without a separator.
  std::string Path(const std::string& p) const { return root_ + p; }
  // Creates or truncates the file; its folder must already exist.
  void Write(const std::string& p, const std::string& text) const {
    std::ofstream(Path(p), std::ios::binary) << text;
  }
  // Gives an empty string when the file cannot be opened.
  std::string Read(const std::string& p) const {
    std::ifstream f(Path(p), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  // Calls mkdir on every prefix that ends before a '/' and on the whole path, e.g. /tmp/r/a gives
  // /tmp, /tmp/r and /tmp/r/a. Starting at 1 skips the empty prefix before the leading slash, and
  // errors for folders that already exist are ignored.
  static void Mkdirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
      if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
  std::string root_;
};

// Each row is a selector with its get and put rules, the mode given to the file it writes (0 in
// every row whose put rule is kNo) and the name CatalogueName reports. For 4096 and 8192 that name
// is the path passed in, here /given/path.
TEST(FileCatalogue, RulesPerSelector) {
  struct Case {
    uint32_t selector;
    GetRule get;
    PutRule put;
    mode_t mode;
    const char* name;
  };
  const Case cases[] = {
      {1, GetRule::kAuthorized, PutRule::kAuthorized, 0660, "qvsyncd.keys"},
      {2, GetRule::kYes, PutRule::kYes, 0664, "qvsyncd.conf"},
      {3, GetRule::kNo, PutRule::kUpgrade, 0664, "qvsyncd.conf.sample"},
      {5, GetRule::kNo, PutRule::kUpgrade, 0775, "qvsyncd"},
      {6, GetRule::kBuilt, PutRule::kNo, 0, "ClientSettings.zip"},
      {8, GetRule::kNo, PutRule::kYes, 0664, "~template"},
      {11, GetRule::kNo, PutRule::kUpgrade, 0771, "update.sh"},
      {14, GetRule::kBuilt, PutRule::kNo, 0, "service-status.txt"},
      {16, GetRule::kYes, PutRule::kNo, 0, "qvsyncd.service"},
      {4096, GetRule::kNo, PutRule::kUpgrade, 0664, "/given/path"},
      {8192, GetRule::kPath, PutRule::kNo, 0, "/given/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const CatalogueEntry* e = FindCatalogueEntry(c.selector);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->get, c.get);
    EXPECT_EQ(e->put, c.put);
    EXPECT_EQ(e->mode, c.mode);
    EXPECT_EQ(CatalogueName(c.selector, "/given/path"), c.name);
  }
  // Zero, the neighbours of each range and the largest value find no entry, and an unknown
  // selector is named Unsupported file whatever path is given.
  for (uint32_t missing : {0u, 17u, 4095u, 8193u, 0xFFFFFFFFu}) {
    EXPECT_EQ(FindCatalogueEntry(missing), nullptr);
    EXPECT_EQ(CatalogueName(missing, ""), "Unsupported file");
  }
  // Every program and every file an upgrade brings needs the upgrade right.
  for (const CatalogueEntry& e : FileCatalogue()) {
    // rfind with position 0 is a starts-with test; because the prefix keeps its trailing slash,
    // /opt/quorvanX paths do not match.
    if (e.install == Install::kProgram || (e.path && std::string(e.path).rfind("/opt/quorvan/", 0) == 0)) {
      EXPECT_EQ(e.put, PutRule::kUpgrade) << e.selector;
    }
  }
  // The mode for a free path depends on a .sh ending: x.shx does not end in .sh, so it gets the
  // plain 0664.
  EXPECT_EQ(FreePathMode("/opt/quorvan/x.sh"), 0771u);
  EXPECT_EQ(FreePathMode("/opt/quorvan/x.shx"), 0664u);
}

// The table covers symbolic links that lead out of the installation (to a folder, to a file, and
// to the file-system root), dot segments, case changes, a relative or empty path, a newline in a
// name and a folder named as if it were a file. Only plain files under a managed folder pass,
// whether or not they exist yet.
TEST(IsManagedPath, Table) {
  TempRoot root;
  root.Write("/opt/quorvan/notes.txt", "n");
  root.Write("/outside/secret", "s");
  root.Write("/opt/quorvanX/file", "x");
  // Link targets are absolute paths under the test root, so following a link leaves /opt/quorvan
  // even though the path text stays inside it.
  ASSERT_EQ(symlink(root.Path("/outside").c_str(), root.Path("/opt/quorvan/evil").c_str()), 0);
  ASSERT_EQ(symlink(root.Path("/outside/secret").c_str(), root.Path("/opt/quorvan/link").c_str()), 0);
  ASSERT_EQ(symlink(root.Path("/").c_str(), root.Path("/opt/quorvan/top").c_str()), 0);
  ASSERT_EQ(mkdir(root.Path("/opt/quorvan/sub").c_str(), 0755), 0);
  // Both configured folders are the default log folder, so only the built-in folders and
  // /var/log/quorvan count.
  const ManagedFolders defaults{"/var/log/quorvan/", "/var/log/quorvan/"};
  struct Case {
    const char* path;
    bool managed;
  };
  const Case cases[] = {
      {"/opt/quorvan/notes.txt", true},
      {"/opt/quorvan/new-file", true},  // need not exist
      {"/opt/quorvan/sub/deeper", true},
      {"/etc/opt/quorvan/qvsyncd.conf", true},
      {"/var/run/quorvan/x", true},
      {"/var/log/quorvan/qvsyncd.log", true},
      {"/usr/share/man/man8/qvsyncd.8.gz", true},
      {"/usr/share/man/man8/other.8.gz", false},
      {"/opt/quorvan", false},
      {"/opt/quorvan/", false},
      {"/opt/quorvanX/file", false},
      {"/OPT/QUORVAN/notes.txt", false},
      {"/Opt/quorvan/notes.txt", false},
      {"/opt/quorvan/../outside/secret", false},
      {"/opt/quorvan/sub/../notes.txt", false},
      {"/opt/quorvan/./notes.txt", false},
      {"/opt/quorvan/a..b", true},  // two dots inside a name are a name
      {"/opt/quorvan/evil/secret", false},
      {"/opt/quorvan/link", false},
      {"/opt/quorvan/top/etc/passwd", false},
      {"/opt/quorvan/sub", false},  // a folder, not a file
      {"opt/quorvan/notes.txt", false},
      {"", false},
      {"/opt/quorvan/bad\nname", false},
      {"/var/log/other/x", false},
      {"/tmp/quorvan/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsManagedPath(c.path, defaults), c.managed);
  }
  // A single name of 5000 characters is refused even though it lies in a managed folder.
  EXPECT_FALSE(IsManagedPath(std::string("/opt/quorvan/") + std::string(5000, 'a'), defaults));

  // Configured folders count only below /var/log/ or the installation's own folders.
  struct FolderCase {
    const char* folder;
    const char* path;
    bool managed;
  };
  // A configured folder counts with or without its trailing slash. It does not count when it is
  // /var/log/ itself, the root, a folder outside /var/log/, or one that climbs out with '..'. Each
  // row is tried in both slots of ManagedFolders, with the other slot left empty.
  const FolderCase folders[] = {
      {"/var/log/other/", "/var/log/other/x", true},
      {"/var/log/other", "/var/log/other/x", true},
      {"/var/log/", "/var/log/other/x", false},
      {"/", "/outside/secret", false},
      {"/outside/", "/outside/secret", false},
      {"/var/log/../../outside/", "/outside/secret", false},
  };
  for (const FolderCase& c : folders) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.path);
    EXPECT_EQ(IsManagedPath(c.path, ManagedFolders{c.folder, ""}), c.managed);
    EXPECT_EQ(IsManagedPath(c.path, ManagedFolders{"", c.folder}), c.managed);
  }
  // A resolved target names the real folder on disk.
  ManagedTarget t;
  // ResolveManagedPath returns 0 on success and splits the path into its folder, with the trailing
  // slash, and its last name.
  ASSERT_EQ(ResolveManagedPath("/opt/quorvan/sub/f", defaults, &t), 0);
  EXPECT_EQ(t.logical, "/opt/quorvan/sub/");
  EXPECT_EQ(t.name, "f");
}

// The signed prefix: the built-in key's digest is MD5 of the serial text and the header.
std::vector<uint8_t> Signed(uint8_t authType, uint32_t keyOrValue, uint32_t serial, const char* password,
                            uint8_t command = 208, uint16_t length = 40) {
  // Lays out the header. Bytes 0-3 and 8-11 hold fixed values, byte 4 the command (208 put and 207
  // get in these tests), byte 5 the auth type, bytes 6-7 the length, bytes 12-15 the key number or
  // value, and bytes 16-31 the digest. The remaining bytes stay zero.
  std::vector<uint8_t> r(length, 0);
  PutLE32(r.data(), 0x1234);
  r[4] = command;
  r[5] = authType;
  PutLE16(r.data() + 6, length);
  PutLE32(r.data() + 8, 0xAB);
  PutLE32(r.data() + 12, keyOrValue);
  // With a password, the digest is SHA-256 of the password, then the key or value and the serial
  // as little-endian words, then the first 8 header bytes. Only its first 16 bytes are stored, the
  // same size as an MD5 digest.
  uint8_t digest[32];
  if (password != nullptr) {
    std::string m = password;
    uint8_t v[8];
    PutLE32(v, keyOrValue);
    PutLE32(v + 4, serial);
    m.append(reinterpret_cast<char*>(v), 8);
    m.append(reinterpret_cast<char*>(r.data()), 8);
    Digest(HashAlgo::kSHA256, m.data(), m.size(), digest);
  } else {
    // The built-in key signs the serial as two four-digit hex halves, e.g. 0x12345678 becomes
    // 1234-5678, followed by the first 8 header bytes.
    char text[16];
    snprintf(text, sizeof text, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    std::string m = text;
    m.append(reinterpret_cast<char*>(r.data()), 8);
    Digest(HashAlgo::kMD5, m.data(), m.size(), digest);
  }
  std::memcpy(r.data() + 16, digest, 16);
  return r;
}

// Each row sets or clears the manager password and checks AuthenticateManager's result. A set
// password makes the built-in key fail with kPasswordRequired, while a password request (type 4)
// with no password set fails as a wrong key type. Types 0 and 3 need authentication whatever the
// password state.
TEST(ManagerRequest, AuthenticationTable) {
  constexpr uint32_t kSerial = 0x12345678;
  KeyRing ring;
  ring.SetIdentifier(kSerial);
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    bool passwordSet;
    ResultCode expected;
  };
  auto tampered = Signed(2, kBuiltInManagerKey, kSerial, nullptr);
  // Flipping a bit in byte 0 changes the signed part of the header, so the stored digest no longer
  // matches.
  tampered[0] ^= 1;
  const Case cases[] = {
      {"built-in key", Signed(2, kBuiltInManagerKey, kSerial, nullptr), false, 0},
      {"built-in key, password set", Signed(2, kBuiltInManagerKey, kSerial, nullptr), true, rc::kPasswordRequired},
      {"other key number", Signed(2, 7, kSerial, nullptr), false, rc::kAuthWrongKeyType},
      {"other serial", Signed(2, kBuiltInManagerKey, kSerial + 1, nullptr), false, rc::kAuthInvalidDigest},
      {"header changed after signing", tampered, false, rc::kAuthInvalidDigest},
      {"password, none set", Signed(4, 99, kSerial, "pw"), false, rc::kAuthWrongKeyType},
      {"password", Signed(4, 99, kSerial, "pw"), true, 0},
      {"wrong password", Signed(4, 99, kSerial, "px"), true, rc::kInvalidPassword},
      {"type 0", Signed(0, 0, kSerial, nullptr), false, rc::kAuthRequired},
      {"type 3", Signed(3, 0, kSerial, nullptr), true, rc::kAuthRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.passwordSet) ring.SetManagerPassword("pw", 2);
    else ring.ClearManagerPassword();
    ManagerRequest mr;
    ASSERT_TRUE(DecodeManagerRequest(c.request.data(), c.request.size(), &mr));
    EXPECT_EQ(AuthenticateManager(mr, c.passwordSet, ring), c.expected);
  }
  // Short requests read as zeros beyond their end; less than a header is no request.
  ManagerRequest mr;
  // Seven bytes are refused and ten are accepted. The missing bytes decode as zeros, so the
  // selector at offset 32 is 0 and the text at offset 36 is empty.
  EXPECT_FALSE(DecodeManagerRequest(tampered.data(), 7, &mr));
  ASSERT_TRUE(DecodeManagerRequest(tampered.data(), 10, &mr));
  EXPECT_EQ(mr.Selector(), 0u);
  EXPECT_EQ(mr.Text(36), "");
  // Command 207, auth type 2, length 40. Bytes 32-35 are 00 20 00 00, the little-endian selector
  // 8192 that names a path, and the path fills bytes 36-39.
  const uint8_t withPath[] = {0, 0, 0, 0, 207, 2, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, '/', 'a', 'b', 'c'};
  ASSERT_TRUE(DecodeManagerRequest(withPath, sizeof withPath, &mr));
  EXPECT_EQ(mr.Text(36), "/abc");  // runs to the end of the request without a NUL
}

// KeepManagerSettings returns the received text with the three manager-right flags held at their
// current values. A right asked for but not held stays off. A right already held stays on even
// when the received text drops or clears it. The received text's other settings remain.
TEST(KeepManagerSettings, PutCannotWidenManagerRights) {
  struct Case {
    const char* current;
    const char* received;
    bool readOnly, upgrade, restart;  // in force after the put
  };
  const Case cases[] = {
      {"a = 1\n", "a = 2\nqv2Security:managerUpgrade = true\n", false, false, false},
      {"qv2Security:managerUpgrade = true\n", "a = 2\n", false, true, false},
      {"qv2Security:managerUpgrade = 1\n", "qv2Security:managerUpgrade = 0\n", false, true, false},
      {"qv2Security:managerReadOnly = true\n",
       "qv2Security:managerRestart = yes\nqv2Security:managerReadOnly = 0\n", true, false, false},
      {"qv2Security:managerRestart = true\n", "qv2Security:managerRestart = true\n", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    const std::string kept = KeepManagerSettings(c.received, c.current);
    ConfValues v;
    ConfParseText(kept, nullptr, &v);
    EXPECT_EQ(v.GetFlag("qv2Security:managerReadOnly"), c.readOnly) << kept;
    EXPECT_EQ(v.GetFlag("qv2Security:managerUpgrade"), c.upgrade) << kept;
    EXPECT_EQ(v.GetFlag("qv2Security:managerRestart"), c.restart) << kept;
    // Checks that the received content survives the merge: a = 2 when the text starts with a,
    // otherwise its qv2Security lines.
    EXPECT_NE(kept.find(c.received[0] == 'a' ? "a = 2" : "qv2Security"), std::string::npos);
  }
  // Agreeing texts pass through byte for byte.
  const std::string same = "x = 1\r\nqv2Security:managerRestart = false\r\n";
  // False and 0 count as agreeing, so the received text, CRLF endings included, comes back
  // unchanged. When neither text names a right, the received text is also returned as is.
  EXPECT_EQ(KeepManagerSettings(same, "qv2Security:managerRestart = 0\n"), same);
  EXPECT_EQ(KeepManagerSettings("b = 2\n", "a = 1\n"), "b = 2\n");
}

// windowBits 16 + MAX_WBITS asks zlib for a gzip wrapper. The output buffer is at least
// deflateBound for the input, so one deflate call with Z_FINISH ends the stream, and total_out is
// its size.
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A 64-bit little-endian ELF header (magic, class 2, data 1) survives a gzip round trip and passes
// IsElfImage. The 32-bit, big-endian, six-byte and script inputs all fail.
TEST(ProgramImage, InflateBoundAndElfCheck) {
  std::vector<uint8_t> elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA};
  std::vector<uint8_t> image;
  ASSERT_EQ(InflateImage(Gzip(elf), &image), 0);
  EXPECT_EQ(image, elf);
  EXPECT_TRUE(IsElfImage(image));
  struct Case {
    std::vector<uint8_t> bytes;
    bool elf;
  };
  const Case elfCases[] = {
      {{0x7F, 'E', 'L', 'F', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // 32-bit
      {{0x7F, 'E', 'L', 'F', 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},  // big-endian
      {{0x7F, 'E', 'L', 'F', 2, 1}, false},                                // short
      {{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : elfCases) EXPECT_EQ(IsElfImage(c.bytes), c.elf);
  // A bomb: 100 MiB of zeros is a small gzip but inflates past the limit.
  std::vector<uint8_t> zeros(100u << 20, 0);
  // 100 MiB of zeros compresses to under 200000 bytes. InflateImage must refuse it with
  // kInvalidImage and leave the image empty. The source buffer is released as soon as it has been
  // compressed.
  const std::vector<uint8_t> bomb = Gzip(zeros);
  zeros.clear();
  zeros.shrink_to_fit();
  EXPECT_LT(bomb.size(), 200000u);
  EXPECT_EQ(InflateImage(bomb, &image), rc::kInvalidImage);
  EXPECT_TRUE(image.empty());
  // Cutting 6 bytes removes part of the 8-byte gzip trailer (CRC and length), and three arbitrary
  // bytes are no gzip stream at all; both give kInvalidImage.
  std::vector<uint8_t> truncated = Gzip(elf);
  truncated.resize(truncated.size() - 6);
  EXPECT_EQ(InflateImage(truncated, &image), rc::kInvalidImage);
  EXPECT_EQ(InflateImage({1, 2, 3}, &image), rc::kInvalidImage);
}

// A log of exactly kUpdateLogLimit bytes is appended to. One byte more and the whole log moves to
// updatelog.old, and the new log starts with just the one line. That line is 89 bytes: a 20-byte
// prefix, then, as the expected text shows, only the base name of the path, padded, then the
// number, padded, then the address and the word.
TEST(UpdateLog, RollsOverPastTheLimit) {
  TempRoot root;
  root.Write("/opt/quorvan/archives/updatelog.txt", std::string(kUpdateLogLimit, 'x'));
  UpdateLogLine("/etc/opt/quorvan/qvsyncd.conf", 12, "10.0.0.1", "updated");
  EXPECT_NE(root.Read("/opt/quorvan/archives/updatelog.txt").find("x"), std::string::npos);  // not past yet
  root.Write("/opt/quorvan/archives/updatelog.txt", std::string(kUpdateLogLimit + 1, 'x'));
  UpdateLogLine("/etc/opt/quorvan/qvsyncd.conf", 12, "10.0.0.1", "updated");
  const std::string line = root.Read("/opt/quorvan/archives/updatelog.txt");
  EXPECT_EQ(root.Read("/opt/quorvan/archives/updatelog.old").size(), kUpdateLogLimit + 1);
  ASSERT_EQ(line.size(), 19u + 1 + 35 + 1 + 8 + 1 + 15 + 1 + 7 + 1) << line;
  EXPECT_EQ(line.substr(20), "qvsyncd.conf" + std::string(30, ' ') + "12" + std::string(8, ' ') + "10.0.0.1 updated\n");
}

// EmplaceTextFile returns kFilesNotDifferent and logs unchanged when the content matches. Changed
// content replaces the file with the given mode, and the old content is kept under archives with
// the same name. No ~name.incoming staging file remains, and the log gains an updated line.
TEST(EmplaceTextFile, UnchangedChangedAndArchive) {
  TempRoot root;
  const std::string folder = root.Path("/etc/opt/quorvan/");
  root.Write("/etc/opt/quorvan/qvsyncd.conf", "old\n");
  const std::vector<uint8_t> same = {'o', 'l', 'd', '\n'}, changed = {'n', 'e', 'w', '\n'};
  EXPECT_EQ(EmplaceTextFile(same, folder, "qvsyncd.conf", 0664, "peer"), rc::kFilesNotDifferent);
  EXPECT_EQ(EmplaceTextFile(changed, folder, "qvsyncd.conf", 0664, "peer"), 0);
  EXPECT_EQ(root.Read("/etc/opt/quorvan/qvsyncd.conf"), "new\n");
  EXPECT_EQ(root.Read("/opt/quorvan/archives/qvsyncd.conf"), "old\n");
  struct stat st {};
  ASSERT_EQ(stat(root.Path("/etc/opt/quorvan/qvsyncd.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_NE(access(root.Path("/etc/opt/quorvan/~qvsyncd.conf.incoming").c_str(), F_OK), 0);
  const std::string log = root.Read("/opt/quorvan/archives/updatelog.txt");
  EXPECT_NE(log.find(" unchanged\n"), std::string::npos);
  EXPECT_NE(log.find(" updated\n"), std::string::npos);
  // Leftovers of interrupted transfers go at start-up; other files stay.
  root.Write("/etc/opt/quorvan/~qvsyncd.conf.incoming", "half");
  root.Write("/opt/quorvan/bin/tmpElf", "half");
  root.Write("/tmp/quorvan/QVHistory-abc123", "half");
  root.Write("/tmp/quorvan/incoming", "half");
  root.Write("/tmp/quorvan/keep.txt", "keep");
  // RemoveStagingLeftovers clears, in the folders it is given, the ~name.incoming, tmpElf,
  // QVHistory- and incoming names written here, and leaves keep.txt.
  RemoveStagingLeftovers({folder, root.Path("/opt/quorvan/bin/"), root.Path("/tmp/quorvan/")});
  for (const char* gone : {"/etc/opt/quorvan/~qvsyncd.conf.incoming", "/opt/quorvan/bin/tmpElf",
                           "/tmp/quorvan/QVHistory-abc123", "/tmp/quorvan/incoming"})
    EXPECT_NE(access(root.Path(gone).c_str(), F_OK), 0) << gone;
  EXPECT_EQ(root.Read("/tmp/quorvan/keep.txt"), "keep");
}

// A peer that trickles bytes, or never reads, is held to the transfer's deadline.
TEST(TcpTransfer, DeadlineHoldsSlowPeers) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // TcpTransfer takes an absolute MonotonicNs deadline in nanoseconds. The thread sends one byte
  // every 50 ms for a second, yet the 100-byte Recv still ends with ETIMEDOUT at the 300 ms
  // deadline, so the deadline bounds the whole transfer, not each byte.
  std::thread trickle([&] {
    for (int i = 0; i < 20; ++i) {
      if (send(sv[1], "x", 1, MSG_NOSIGNAL) != 1) break;
      usleep(50000);
    }
  });
  const int64_t start = MonotonicNs();
  {
    TcpTransfer tx(sv[0], start + 300000000LL);
    uint8_t buf[100];
    EXPECT_EQ(tx.Recv(buf, sizeof buf), ETIMEDOUT);
  }
  const int64_t took = MonotonicNs() - start;
  EXPECT_GE(took, 300000000LL);
  EXPECT_LT(took, 900000000LL);
  trickle.join();
  // A pause over the idle limit ends the transfer long before its deadline.
  {
    uint8_t drop[64];
    // Drains the bytes left by the finished trickling thread, so the next Recv waits on a socket
    // where nothing arrives.
    while (recv(sv[0], drop, sizeof drop, MSG_DONTWAIT) > 0) {}
    const int64_t s1 = MonotonicNs();
    // The third argument is the idle limit, 200 ms, well under the 5 s deadline; Recv must give up
    // within 700 ms.
    TcpTransfer tx(sv[0], s1 + 5000000000LL, 200000000LL);
    uint8_t b;
    EXPECT_EQ(tx.Recv(&b, 1), ETIMEDOUT);
    EXPECT_LT(MonotonicNs() - s1, 700000000LL);
  }
  // Sending into a peer that never reads.
  int size = 4096;
  // A 4096-byte send buffer and a peer that never reads make the 4 MiB Send block until the 300 ms
  // deadline, with only part of the data sent.
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<uint8_t> big(4 << 20, 1);
  const int64_t s2 = MonotonicNs();
  {
    TcpTransfer tx(sv[0], s2 + 300000000LL);
    EXPECT_EQ(tx.Send(big.data(), big.size()), ETIMEDOUT);
    EXPECT_LT(tx.BytesSent(), big.size());
  }
  EXPECT_LT(MonotonicNs() - s2, 900000000LL);
  // Both ends are closed before a new pair is made for the early-close case.
  close(sv[1]);
  close(sv[0]);
  // A peer that closes before the announced length has arrived.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The peer sends 2 of the 3 requested bytes and closes; Recv reports this early end as ETIMEDOUT
  // too.
  ASSERT_EQ(send(sv[1], "ab", 2, 0), 2);
  close(sv[1]);
  {
    TcpTransfer tx(sv[0], MonotonicNs() + 1000000000LL);
    uint8_t b[3];
    EXPECT_EQ(tx.Recv(b, 3), ETIMEDOUT);
  }
  close(sv[0]);
}

}  // namespace

namespace {
// One request through a handler over a socket pair; returns what the peer received.
std::vector<uint8_t> Exchange(TcpCommandResult (*handler)(const TcpRequest&, const ManagerTcpState&),
                              const std::vector<uint8_t>& request, const std::vector<uint8_t>& stream,
                              bool allowed, const ManagerTcpState& st) {
  // The stream is written before the handler runs and the write side is then shut, so the handler
  // reads the stream followed by end of file. The stream must fit in the socket buffer, since
  // nothing reads it yet. Closing sv[0] after the handler lets the recv loop end at end of file
  // with the full reply. A failed socketpair or a short send returns an empty reply.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  if (!stream.empty() && send(sv[1], stream.data(), stream.size(), 0) != ssize_t(stream.size())) return {};
  shutdown(sv[1], SHUT_WR);
  TcpRequest req;
  req.data = request.data();
  req.length = request.size();
  req.socket = sv[0];
  req.allowed = allowed;
  // The peer is presented as an IPv4 address, with a documentation-range address as its text.
  req.peer.ss_family = AF_INET;
  req.peerText = "192.0.2.7";
  handler(req, st);
  close(sv[0]);
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (ssize_t n; (n = recv(sv[1], buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
  close(sv[1]);
  return got;
}

// The status word of a reply (all ones when none came).
uint32_t ReplyStatus(const std::vector<uint8_t>& reply) {
  // Reads the first four bytes as little-endian. With fewer than four bytes it gives 0xFFFFFFFF,
  // which is never 0, so a missing reply fails every check that expects success.
  return reply.size() >= 4 ? GetLE32(reply.data()) : 0xFFFFFFFFu;
}

// A get of a built-in selector (or, with a path, a get by path) signed with the built-in key.
uint32_t GetFile(const ManagerTcpState& st, uint32_t serial, uint32_t selector,
                 const std::string& path = "") {
  // Without a path the request is 36 bytes, ending with the selector at offset 32. With a path it
  // has a 128-byte field at offset 36 holding the path and its NUL, so the path must be shorter
  // than 128 bytes.
  std::vector<uint8_t> request =
      Signed(2, kBuiltInManagerKey, serial, nullptr, 207, path.empty() ? 36 : 36 + 128);
  PutLE32(request.data() + 32, selector);
  if (!path.empty()) std::memcpy(request.data() + 36, path.c_str(), path.size() + 1);
  return ReplyStatus(Exchange(QV2_TCP_GetFileReply, request, {}, true, st));
}

// A put of `data` to a selector, scrambled as a manager sends it.
uint32_t PutFile(const ManagerTcpState& st, uint32_t serial, uint32_t selector,
                 const std::string& data) {
  // A 44-byte put: the selector at 32, the CRC-32 of the plain data at 36, and the length at 40.
  // The body is scrambled with the seed that the decoded request gives for this serial, as the
  // handler expects.
  std::vector<uint8_t> request = Signed(2, kBuiltInManagerKey, serial, nullptr, 208, 44);
  PutLE32(request.data() + 32, selector);
  PutLE32(request.data() + 36, Crc32(data.data(), data.size()));
  PutLE32(request.data() + 40, uint32_t(data.size()));
  ManagerRequest mr;
  DecodeManagerRequest(request.data(), request.size(), &mr);
  std::vector<uint8_t> stream(data.begin(), data.end());
  Scramble(mr.ScrambleSeed(serial), stream.data(), stream.size());
  return ReplyStatus(Exchange(QV2_TCP_PutFileReply, request, stream, true, st));
}
}  // namespace

// A peer outside the allow list is refused before its signature is looked at: the password is
// not even read, so the answer says nothing about the digest or the password.
TEST(ManagerCommands, AllowListIsCheckedFirst) {
  TempRoot root;
  root.Write("/etc/opt/quorvan/qvsyncd.conf", "a = 1\n");
  constexpr uint32_t kSerial = 0x12345678;
  KeyRing ring;
  ring.SetIdentifier(kSerial);
  int passwordReads = 0, authorizations = 0;
  ManagerTcpState st;
  st.serial = kSerial;
  st.keyRing = &ring;
  // Counts how often the handler reads the password; only the count matters to the test.
  st.updateManagerPassword = [&] { ++passwordReads; return false; };
  st.isAuthorized = [&](uint32_t, const std::string&) { ++authorizations; return 0; };
  // When the peer is not allowed, the right serial and a wrong one are refused alike. Each gets
  // status 5, an 8-byte put reply and a 16-byte get reply, and neither callback is called.
  for (uint32_t signer : {kSerial, kSerial + 1}) {
    std::vector<uint8_t> put = Signed(2, kBuiltInManagerKey, signer, nullptr, 208, 44);
    PutLE32(put.data() + 32, 2);
    PutLE32(put.data() + 36, Crc32("b = 2\n", 6));
    PutLE32(put.data() + 40, 6);
    std::vector<uint8_t> get = Signed(2, kBuiltInManagerKey, signer, nullptr, 207, 36);
    PutLE32(get.data() + 32, 2);
    // Refused: status 5 to both, nothing read, nothing changed.
    std::vector<uint8_t> reply = Exchange(QV2_TCP_PutFileReply, put, {}, false, st);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(GetLE32(reply.data()), 5u);
    reply = Exchange(QV2_TCP_GetFileReply, get, {}, false, st);
    ASSERT_EQ(reply.size(), 16u);
    EXPECT_EQ(GetLE32(reply.data()), 5u);
    EXPECT_EQ(passwordReads, 0);
    EXPECT_EQ(authorizations, 0);
  }
  EXPECT_EQ(root.Read("/etc/opt/quorvan/qvsyncd.conf"), "a = 1\n");
  // Allowed: the bad signature is told apart (0x80096010) and the good one gets the file.
  std::vector<uint8_t> get = Signed(2, kBuiltInManagerKey, kSerial, nullptr, 207, 36);
  PutLE32(get.data() + 32, 2);
  // Allowed and signed with the right serial, the get returns status 0 and a 16-byte header with
  // the CRC-32 at offset 12. Then comes the 6-byte body, scrambled with the request's seed;
  // applying Scramble again with that seed gives back the text.
  std::vector<uint8_t> reply = Exchange(QV2_TCP_GetFileReply, get, {}, true, st);
  ASSERT_EQ(reply.size(), 16u + 6);
  EXPECT_EQ(GetLE32(reply.data()), 0u);
  EXPECT_EQ(GetLE32(reply.data() + 12), Crc32("a = 1\n", 6));
  ManagerRequest mr;
  DecodeManagerRequest(get.data(), get.size(), &mr);
  std::vector<uint8_t> body(reply.begin() + 16, reply.end());
  Scramble(mr.ScrambleSeed(kSerial), body.data(), body.size());
  EXPECT_EQ(std::string(body.begin(), body.end()), "a = 1\n");
  // Signed with another serial, the digest check fails with its own status, and this time the
  // password was read.
  get = Signed(2, kBuiltInManagerKey, kSerial + 1, nullptr, 207, 36);
  PutLE32(get.data() + 32, 2);
  reply = Exchange(QV2_TCP_GetFileReply, get, {}, true, st);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(GetLE32(reply.data()), 0x80096010u);
  EXPECT_GT(passwordReads, 0);
}

// The files built on request (adapters.bin, the service status) and a manager's template live
// in /tmp/quorvan, a fixed name in a folder everyone may write. When what is there is not a
// folder of ours that only we may write (someone made it after a clean-up of /tmp), nothing
// is written into it or read from it; once it is ours again the same requests succeed.
TEST(ManagerCommands, WorkFolderOthersCanWriteIsNotUsed) {
  TempRoot root;
  constexpr uint32_t kSerial = 0x12345678;
  KeyRing ring;
  ring.SetIdentifier(kSerial);
  int adapterWrites = 0, reloads = 0;
  ManagerTcpState st;
  st.serial = kSerial;
  st.keyRing = &ring;
  // Writes 160 bytes to the path the handler asks for and counts the calls.
  st.writeAdapters = [&](const std::string& path) {
    ++adapterWrites;
    std::ofstream(path, std::ios::binary) << std::string(160, 'A');
    return ResultCode(0);
  };
  st.requestReload = [&](const std::string&) { ++reloads; };
  // A stand-in systemctl that leaves a mark when it runs.
  mkdir(root.Path("/usr").c_str(), 0755);
  mkdir(root.Path("/usr/bin").c_str(), 0755);
  // A shell script under the test root's /usr/bin appends to systemctl.ran whenever it runs, so a
  // missing systemctl.ran shows it never ran.
  root.Write("/usr/bin/systemctl", "#!/bin/sh\necho ran >> '" + root.Path("/systemctl.ran") + "'\necho status\n");
  ASSERT_EQ(chmod(root.Path("/usr/bin/systemctl").c_str(), 0755), 0);

  const std::string tmpq = root.Path("/tmp/quorvan");
  const std::string templ = "loop:checkInterval = 300\n";

  // Mode 0777 lets others write the folder. The builds for selectors 7 and 14 and the template put
  // must fail: no adapters are written, no reload is asked for, the script does not run, and no
  // ~template file appears.
  ASSERT_EQ(chmod(tmpq.c_str(), 0777), 0);
  EXPECT_NE(GetFile(st, kSerial, 7), 0u);
  EXPECT_NE(GetFile(st, kSerial, 14), 0u);
  EXPECT_NE(PutFile(st, kSerial, 8, templ), 0u);
  EXPECT_EQ(adapterWrites, 0);
  EXPECT_EQ(reloads, 0);
  struct stat sb {};
  EXPECT_NE(stat(root.Path("/systemctl.ran").c_str(), &sb), 0) << "systemctl wrote into the folder";
  EXPECT_NE(stat((tmpq + "/~template").c_str(), &sb), 0) << "the template went into the folder";

  // With 0775 the same three requests succeed, each callback runs once, and the template holds the
  // text that was sent.
  ASSERT_EQ(chmod(tmpq.c_str(), 0775), 0);
  EXPECT_EQ(GetFile(st, kSerial, 7), 0u);
  EXPECT_EQ(GetFile(st, kSerial, 14), 0u);
  EXPECT_EQ(PutFile(st, kSerial, 8, templ), 0u);
  EXPECT_EQ(adapterWrites, 1);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(root.Read("/tmp/quorvan/~template"), templ);
}

// A user of this machine who is not root is a local user (read-only, no secrets) from any of
// its addresses, not only from 127.0.0.1; root's sockets and other machines are managers.
TEST(ManagerCommands, LocalUserFromAnotherAddressOfThisMachine) {
  TempRoot root;
  root.Write("/etc/opt/quorvan/qvsyncd.conf", "a = 1\n");
  root.Write("/etc/opt/quorvan/qvsyncd.keys", "1 MD5 keysecret\n");
  constexpr uint32_t kSerial = 0x12345678;
  KeyRing ring;
  ring.SetIdentifier(kSerial);
  ManagerTcpState st;
  st.serial = kSerial;
  st.keyRing = &ring;
  st.requestReload = [](const std::string&) {};
  bool local = false, root_ = false;
  // These two callbacks are steered per row to choose how the handler classes the peer.
  st.peerIsLocal = [&](const TcpRequest&) { return local; };
  st.loopbackPeerIsRoot = [&](const TcpRequest&) { return root_; };
  const std::string text = "b = 2\n";
  struct Case {
    const char* what;
    bool local, root;
    bool manager;
  } cases[] = {
      {"local user at another address", true, false, false},
      {"root at another address", true, true, true},
      {"another machine", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    local = c.local;
    root_ = c.root;
    // The configuration is rewritten before each row, so a change is only ever seen by its own
    // row.
    root.Write("/etc/opt/quorvan/qvsyncd.conf", "a = 1\n");
    // Selector 2 puts the configuration; selector 1 gets the keys file, which a local user is not
    // given.
    const uint32_t putStatus = PutFile(st, kSerial, 2, text), getStatus = GetFile(st, kSerial, 1);
    if (c.manager) {
      EXPECT_EQ(putStatus, 0u);
      EXPECT_EQ(getStatus, 0u);
      EXPECT_EQ(root.Read("/etc/opt/quorvan/qvsyncd.conf"), text);
    } else {
      // A local non-root user's put gets the status PeerStatusCode gives for kManagerWriteDenied
      // and changes nothing.
      EXPECT_EQ(putStatus, uint32_t(PeerStatusCode(rc::kManagerWriteDenied)));
      EXPECT_NE(getStatus, 0u);
      EXPECT_EQ(root.Read("/etc/opt/quorvan/qvsyncd.conf"), "a = 1\n");
    }
  }
}

// Copies of the secrets (the key ring kept by a backup, or archived when a manager replaced
// it) are as secret as the files themselves: a get by path of a file others may not read
// follows the rule of the keys file, wherever it lies.
TEST(ManagerCommands, GetByPathOfCopiesOfTheSecrets) {
  TempRoot root;
  mkdir(root.Path("/var/opt/quorvan/backup").c_str(), 0770);
  const char* const kSecret = "1 MD5 keysecret\n";
  for (const char* p : {"/etc/opt/quorvan/qvsyncd.keys", "/var/opt/quorvan/backup/qvsyncd.keys",
                        "/opt/quorvan/archives/qvsyncd.keys", "/opt/quorvan/archives/manager.password"}) {
    root.Write(p, kSecret);
    // Mode 0660 leaves others no read right, which is what makes these copies secret here; the
    // backup copy of the configuration is 0664.
    ASSERT_EQ(chmod(root.Path(p).c_str(), 0660), 0);
  }
  root.Write("/var/opt/quorvan/backup/qvsyncd.conf", "a = 1\n");
  ASSERT_EQ(chmod(root.Path("/var/opt/quorvan/backup/qvsyncd.conf").c_str(), 0664), 0);
  constexpr uint32_t kSerial = 0x12345678;
  KeyRing ring;
  ring.SetIdentifier(kSerial);
  bool local = false;
  ResultCode authorized = 0;
  ManagerTcpState st;
  st.serial = kSerial;
  st.keyRing = &ring;
  st.peerIsLocal = [&](const TcpRequest&) { return local; };
  st.loopbackPeerIsRoot = [](const TcpRequest&) { return false; };
  // Returns the row's code: 0 accepts and 126 refuses.
  st.isAuthorized = [&](uint32_t, const std::string&) { return authorized; };
  struct Case {
    const char* path;
    bool local;
    ResultCode authorized;
    bool sent;
  } cases[] = {
      {"/etc/opt/quorvan/qvsyncd.keys", true, 0, false},
      {"/var/opt/quorvan/backup/qvsyncd.keys", true, 0, false},
      {"/opt/quorvan/archives/qvsyncd.keys", true, 0, false},
      {"/opt/quorvan/archives/manager.password", true, 0, false},
      {"/var/opt/quorvan/backup/qvsyncd.conf", true, 0, true},  // others may read it anyway
      // A manager gets them only when IsAuthorized accepts it.
      {"/var/opt/quorvan/backup/qvsyncd.keys", false, 0, true},
      {"/var/opt/quorvan/backup/qvsyncd.keys", false, 126, false},
      {"/opt/quorvan/archives/qvsyncd.keys", false, 126, false},
      {"/var/opt/quorvan/backup/qvsyncd.conf", false, 126, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.local ? " local user" : " manager") + " authorized " +
                 std::to_string(c.authorized));
    local = c.local;
    authorized = c.authorized;
    // A get by path with kSelectorGetPath; sent means the status was 0.
    EXPECT_EQ(GetFile(st, kSerial, kSelectorGetPath, c.path) == 0, c.sent);
  }
}
