// Backup folder rules, the authorized.managers reader and writer, masked entry, questions and
// the replace-by-rename writer used in folders others may control.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe/backup.h"
#include "probe/console_input.h"
#include "probe/file_replace.h"
#include "probe/manager_tools.h"
#include "servers/manager_auth.h"

namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/qvadminXXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BackupFolder, Rules) {
  struct Case {
    const char* typed;
    const char* home;
    FolderRule rule;
    const char* folder;  // when kOk
  };
  const Case cases[] = {
      {"/srv/backup", "/home/ann", FolderRule::kOk, "/srv/backup/"},
      {"/srv/backup/", "/home/ann", FolderRule::kOk, "/srv/backup/"},
      {"~/qv", "/home/ann", FolderRule::kOk, "/home/ann/qv/"},
      {"~/qv", "/home/ann/", FolderRule::kOk, "/home/ann/qv/"},  // no "//" from the home text
      {"~/", "/home/ann", FolderRule::kOk, "/home/ann/"},
      {"~/qv", "/", FolderRule::kOk, "/qv/"},
      {"~/qv", "", FolderRule::kNoHome, ""},
      {"~/qv", "relative/home", FolderRule::kNoHome, ""},
      {"~/", "/", FolderRule::kInvalid, ""},  // would be "/" itself
      {"/", "/home/ann", FolderRule::kInvalid, ""},
      {"/tmp//x", "/home/ann", FolderRule::kInvalid, ""},
      {"/tmp/../etc", "/home/ann", FolderRule::kInvalid, ""},
      {"/tmp/a\\b", "/home/ann", FolderRule::kInvalid, ""},
      {"relative/x", "/home/ann", FolderRule::kInvalid, ""},
      {"~user/x", "/home/ann", FolderRule::kInvalid, ""},
      {"", "/home/ann", FolderRule::kInvalid, ""},
      {"/opt/quorvan/x", "/home/ann", FolderRule::kInsideProduct, ""},
      {"/opt/quorvan", "/home/ann", FolderRule::kInsideProduct, ""},
      {"/OPT/Quorvan/backups", "/home/ann", FolderRule::kInsideProduct, ""},
      {"/opt/quorvanold", "/home/ann", FolderRule::kOk, "/opt/quorvanold/"},
      {"~/x", "/opt/quorvan", FolderRule::kInsideProduct, ""},
      {"/tmp/root/opt/quorvan/x", "/home/ann", FolderRule::kInsideProduct, ""},  // test root
  };
  for (const Case& c : cases) {
    std::string folder;
    EXPECT_EQ(CheckBackupFolder(c.typed, c.home, "/tmp/root/opt/quorvan/", &folder), c.rule)
        << c.typed << " home " << c.home;
    if (c.rule == FolderRule::kOk) {
      EXPECT_EQ(folder, c.folder) << c.typed;
    }
  }
}

TEST(ManagerList, ReaderSkipsAndWarns) {
  const std::string dir = TempDir();
  const std::string path = dir + "/authorized.managers";
  {
    std::ofstream out(path, std::ios::binary);
    out << "# comment\n'quoted\n;semi\n\n"
        << "10.0.0.1=aaaa\r\n"
        << "manager.example=bbbb\n"
        << "no equals sign\n"
        << "FE80::A=cccc\n"
        << "fe80::a=dddd\n"  // the same address in another case replaces the hash
        << "127.0.0.1=nohash\n"
        << "10.0.0.2=" << std::string(300, 'f') << "\n";  // cut at 255 characters
  }
  ManagerMap entries;
  char* buf = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&buf, &size);
  ASSERT_EQ(ReadManagerList(path, &entries, err), 0);
  std::fclose(err);
  const std::string warnings(buf, size);
  std::free(buf);
  EXPECT_EQ(warnings,
            "Warning: Non-IP address \"manager.example\" found in file; ignoring\n"
            "Warning: Non-IP address \"no equals sign\" found in file; ignoring\n");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["10.0.0.1"], "aaaa");
  EXPECT_EQ(entries["fe80::a"], "dddd");
  EXPECT_EQ(entries["127.0.0.1"], "nohash");
  EXPECT_EQ(entries["10.0.0.2"].size(), 255u - 9u);

  // Missing file and a folder in its place: the errno, nothing read.
  ManagerMap none;
  EXPECT_EQ(ReadManagerList(dir + "/missing", &none, stderr), ENOENT);
  EXPECT_EQ(ReadManagerList(dir, &none, stderr), EINVAL);
  EXPECT_TRUE(none.empty());
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(ManagerList, WriterCommentBlockAndOrder) {
  ManagerMap entries;
  entries["10.1.1.20"] = ManagerHash("10.1.1.20", 0x12345678);
  entries["10.1.1.3"] = "h3";
  entries["FD00::1"] = "h6";
  const std::string text = ManagerListText(entries);
  // The block: 33 lines from "#" to "#", then an empty line, then the entries in map order.
  ASSERT_EQ(text.compare(0, 32, "#\n# qvsyncd authorized.managers\n"), 0);
  const size_t end = text.find("#\n\n");
  ASSERT_NE(end, std::string::npos);
  const std::string block = text.substr(0, end + 3);
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 34);
  EXPECT_NE(block.find("# and manually edit this file to add the line 127.0.0.1=nohash at the end.\n"),
            std::string::npos);
  EXPECT_EQ(text.substr(end + 3), "10.1.1.20=" + ManagerHash("10.1.1.20", 0x12345678) +
                                      "\n10.1.1.3=h3\nFD00::1=h6\n");
  // What the tool writes, the daemon's reader reads back unchanged.
  std::map<std::string, std::string, CaseLess> back;
  std::vector<std::string> ignored;
  ManagerFileCache::ParseText(text, &back, &ignored);
  EXPECT_TRUE(ignored.empty());
  EXPECT_EQ(back, entries);
}

TEST(MaskedEntry, Keys) {
  struct Case {
    std::string keys;
    std::string text;
    std::string echo;
    bool done;
  };
  const Case cases[] = {
      {"abc\n", "abc", "***", true},
      {"abc\r", "abc", "***", true},
      {std::string("ab\x04", 3), "ab", "**", true},
      {"ab\x7f" "c\n", "ac", "**\b \b*", true},
      {"a\b\b\bz\n", "z", "*\b \b*", true},  // extra backspaces do nothing
      {"a\x1b[Ab\n", "ab", "**", true},       // cursor key
      {"a\x1b[3~b\n", "ab", "**", true},      // delete key
      {"a\x1b[1;5Cb\n", "ab", "**", true},    // ctrl-cursor: parameters, then the final byte
      {"a\x1bOPb\n", "ab", "**", true},       // F1
      {"a\x1bxb\n", "axb", "***", true},      // a lone ESC: what follows counts
      {"a\tb\x01\n", "ab", "**", true},       // other control characters ignored
      {"in progress", "in progress", "***********", false},
  };
  for (const Case& c : cases) {
    MaskedInput input;
    std::string echo;
    bool done = false;
    for (unsigned char ch : c.keys) {
      ASSERT_FALSE(done) << c.keys;
      echo += input.Feed(ch, &done);
    }
    EXPECT_EQ(std::string(input.secret().text, input.secret().length), c.text) << c.keys;
    EXPECT_EQ(std::strlen(input.secret().text), input.secret().length);
    EXPECT_EQ(echo, c.echo) << c.keys;
    EXPECT_EQ(done, c.done) << c.keys;
  }
  // 72 characters typed: 71 kept and 71 stars.
  MaskedInput input;
  std::string echo;
  bool done = false;
  for (int i = 0; i < 72; ++i) echo += input.Feed('a' + i % 26, &done);
  EXPECT_EQ(input.secret().length, 71u);
  EXPECT_EQ(echo, std::string(71, '*'));
  echo = input.Feed(127, &done);
  echo += input.Feed('!', &done);
  EXPECT_EQ(echo, "\b \b*");
  EXPECT_EQ(input.secret().text[70], '!');
}

TEST(MaskedEntry, TrimAndCompare) {
  SecretText a, b;
  std::strcpy(a.text, " \tpass word\r\n ");
  a.length = std::strlen(a.text);
  a.Trim();
  EXPECT_STREQ(a.text, "pass word");
  EXPECT_EQ(a.length, 9u);
  std::strcpy(b.text, "pass word");
  b.length = 9;
  EXPECT_TRUE(a.Equals(b));
  b.text[8] = 'D';
  EXPECT_FALSE(a.Equals(b));
  std::strcpy(b.text, "   ");
  b.length = 3;
  b.Trim();
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.text[0], '\0');
}

// ReadMasked over a pipe (no terminal): the entry ends at the line feed, the rest stays for
// the next prompt.
TEST(MaskedEntry, ReadsOneEntryPerCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const char keys[] = "first\nsecond";
  ASSERT_EQ(write(fds[1], keys, sizeof keys - 1), ssize_t(sizeof keys - 1));
  close(fds[1]);
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  SecretText one, two, three;
  ReadMasked("Enter password: ", &one, fds[0], out);
  ReadMasked("Repeat password:", &two, fds[0], out);
  ReadMasked("Again:", &three, fds[0], out);  // end of input: empty entry
  std::fclose(out);
  close(fds[0]);
  EXPECT_STREQ(one.text, "first");
  EXPECT_STREQ(two.text, "second");
  EXPECT_EQ(three.length, 0u);
  EXPECT_EQ(std::string(buf, size), "Enter password:  *****\nRepeat password: ******\nAgain: \n");
  std::free(buf);
}

TEST(Questions, AskYesNoAnswers) {
  struct Case {
    std::string input;
    bool yes;
    int sorries;
  };
  const Case cases[] = {
      {"y\n", true, 0},        {"Y\n", true, 0},      {"yes please\n", true, 0},
      {"n\n", false, 0},       {"No\n", false, 0},    {"", false, 0},  // end of input: No
      {"x\nmaybe\ny\n", true, 2}, {"\nn\n", false, 1}, {"what\n", false, 1},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), ssize_t(c.input.size()));
    close(fds[1]);
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    EXPECT_EQ(AskYesNo("Continue? [Y/N]: ", fds[0], out), c.yes) << c.input;
    std::fclose(out);
    close(fds[0]);
    const std::string text(buf, size);
    std::free(buf);
    EXPECT_EQ(text.rfind("Continue? [Y/N]: ", 0), 0u);
    size_t sorries = 0;
    for (size_t p = text.find("Sorry. Please type either Y or N: "); p != std::string::npos;
         p = text.find("Sorry", p + 1))
      ++sorries;
    EXPECT_EQ(sorries, size_t(c.sorries)) << c.input;
  }
}

TEST(ReplaceFile, NeverFollowsLinksAndSetsTheMode) {
  const std::string dir = TempDir();
  const std::string victim = dir + "/victim";
  {
    std::ofstream(victim) << "precious";
  }
  // A link planted under the destination name is replaced, its target left alone.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/qvsyncd.keys").c_str()), 0);
  int dirFd = OpenFolder(dir);
  ASSERT_GE(dirFd, 0);
  ReplaceOptions options;
  options.mode = 0660;
  const mode_t oldMask = umask(0);
  ASSERT_EQ(ReplaceFileAt(dirFd, "qvsyncd.keys", "secret", 6, options), 0);
  umask(oldMask);
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat st {};
  ASSERT_EQ(lstat((dir + "/qvsyncd.keys").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(ReadFile(dir + "/qvsyncd.keys"), "secret");

  // Reading from such a folder: links, FIFOs and folders are refused, absence is ENOENT.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  struct Read {
    const char* name;
    int err;
  };
  for (const Read& r : {Read{"link", ELOOP}, Read{"fifo", EINVAL}, Read{"sub", EINVAL},
                        Read{"absent", ENOENT}, Read{"victim", 0}}) {
    int err = -1;
    int fd = OpenRegularAt(dirFd, r.name, &err);
    EXPECT_EQ(err, r.err) << r.name;
    EXPECT_EQ(fd >= 0, r.err == 0) << r.name;
    if (fd >= 0) {
      // A copy brings the same bytes; nothing but the named files is left in the folder.
      ASSERT_EQ(CopyToFileAt(fd, dirFd, "copy", ReplaceOptions{}), 0);
      close(fd);
    }
  }
  EXPECT_EQ(ReadFile(dir + "/copy"), "precious");
  // A destination that cannot be renamed onto (a folder) fails and leaves no temporary file.
  EXPECT_NE(ReplaceFileAt(dirFd, "sub", "x", 1, options), 0);
  close(dirFd);
  int count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ++count;
        EXPECT_NE(e->d_name[0], '.') << "temporary file left: " << e->d_name;
      }
    closedir(d);
  }
  EXPECT_EQ(count, 6);  // victim, qvsyncd.keys, link, fifo, sub, copy
  std::string cmd = "rm -rf " + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

// A run killed between creating its temporary file and the rename leaves ".name.<hex>" behind;
// the next write of that name removes it, but nothing that could belong to a writer still at
// work, to another name, or that is not a plain file.
TEST(ReplaceFile, RemovesStaleTemporariesOfTheSameName) {
  const std::string dir = TempDir();
  struct Entry {
    const char* name;
    bool old;
    bool link;
    bool kept;
  };
  const Entry entries[] = {
      {".qvsyncd.keys.0123456789ab", true, false, false},
      {".qvsyncd.keys.0123456789ac", false, false, true},   // recent: a writer may be at work
      {".qvsyncd.keys.0123456789AB", true, false, true},    // not a name we make
      {".qvsyncd.keys.0123", true, false, true},
      {".qvsyncd.keys.0123456789abc", true, false, true},
      {".qvsyncd.conf.0123456789ab", true, false, true},    // another file's
      {"qvsyncd.keys.0123456789ab", true, false, true},
      {".qvsyncd.keys.aaaaaaaaaaaa", true, true, true},     // a link is never touched
  };
  const timespec past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  for (const Entry& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.link) {
      ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0);
    } else {
      std::ofstream(path) << "partial";
    }
    if (e.old) {
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), past, AT_SYMLINK_NOFOLLOW), 0) << e.name;
    }
  }
  int dirFd = OpenFolder(dir);
  ASSERT_GE(dirFd, 0);
  ASSERT_EQ(ReplaceFileAt(dirFd, "qvsyncd.keys", "secret", 6, ReplaceOptions{}), 0);
  close(dirFd);
  for (const Entry& e : entries) {
    struct stat st {};
    EXPECT_EQ(lstat((dir + "/" + e.name).c_str(), &st) == 0, e.kept) << e.name;
  }
  EXPECT_EQ(ReadFile(dir + "/qvsyncd.keys"), "secret");
}
