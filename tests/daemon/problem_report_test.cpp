// The problem report's archive is made by zip beside its destination, which may be a folder
// others can write (the command line builds it in the working folder): its mode is set on the
// archive itself, never through a link put in its place.
#include "daemon/problem_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "common/paths.h"

namespace {
class ReportRoot {
 public:
  ReportRoot() {
    char tmpl[] = "/tmp/qvreport-XXXXXX";
    root_ = mkdtemp(tmpl);
    paths::SetRootForTests(root_);
    for (const char* d : {"/tmp", "/usr", "/usr/bin", "/out"}) mkdir((root_ + d).c_str(), 0755);
    // The destination folder: anyone may write it (and it has no sticky bit).
    chmod((root_ + "/out").c_str(), 0777);
    std::ofstream(Path("/victim")) << "precious\n";
    chmod(Path("/victim").c_str(), 0640);
  }
  ~ReportRoot() {
    paths::SetRootForTests("");
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) {}
  }
  std::string Path(const std::string& p) const { return root_ + p; }
  // A stand-in for zip (arguments -j -q archive members...) running `body`.
  void Zip(const std::string& body) const {
    std::ofstream(Path("/usr/bin/zip")) << "#!/bin/sh\n" << body << "\n";
    chmod(Path("/usr/bin/zip").c_str(), 0755);
  }

 private:
  std::string root_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}  // namespace

TEST(ProblemReport, ArchiveModeNeverSetThroughALink) {
  struct Case {
    const char* what;
    const char* zipBody;  // $3 is the archive
    bool includeKeys;
    bool built;
    mode_t mode;
  } cases[] = {
      {"with keys", "printf PK > \"$3\"", true, true, 0600},
      {"without keys", "printf PK > \"$3\"", false, true, 0644},
      // Someone swapped the finished archive for a link to another file.
      {"archive became a link", "printf PK > \"$3.real\"; ln -s \"$VICTIM\" \"$3\"", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReportRoot r;
    setenv("VICTIM", r.Path("/victim").c_str(), 1);
    r.Zip(c.zipBody);
    const std::string out = r.Path("/out/ClientSettings.zip");
    const ResultCode result = CreateProblemReport(out, c.includeKeys);
    EXPECT_EQ(ModeOf(r.Path("/victim")), mode_t(0640));
    if (c.built) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ModeOf(out), c.mode);
    } else {
      EXPECT_NE(result, 0);
      struct stat st {};
      EXPECT_NE(lstat(out.c_str(), &st), 0) << "a link was moved into place";
    }
  }
  unsetenv("VICTIM");
}

// A report cut short by a kill leaves its private folder and its unfinished archive in
// /tmp/quorvan/; the daemon removes them once they are old, and nothing else.
TEST(ProblemReport, LeftoversOfAnInterruptedReportAreRemovedWhenOld) {
  struct Entry {
    const char* name;
    enum { kFolder, kFile, kLink } kind;
    bool old;
    bool removed;
  } entries[] = {
      {"Ab12Cd", Entry::kFolder, true, true},
      {".ClientSettings.zip-Ab12Cd.zip", Entry::kFile, true, true},
      {"Ef34Gh", Entry::kFolder, false, false},  // a report under way
      {".ClientSettings.zip-Ef34Gh.zip", Entry::kFile, false, false},
      {"Ij56Kl", Entry::kLink, true, false},     // a link is never followed or taken
      {"Qr90St", Entry::kFile, true, false},     // not a folder
      {"Mn78Op7", Entry::kFolder, true, false},  // not a name mkdtemp makes
      {"Mn-8Op", Entry::kFolder, true, false},
      {"adapters.bin", Entry::kFile, true, false},
      {"ClientSettings.zip", Entry::kFile, true, false},
  };
  for (bool othersMayWrite : {false, true}) {
    SCOPED_TRACE(othersMayWrite ? "folder others may write" : "folder of ours");
    ReportRoot r;
    const std::string tmp = r.Path("/tmp/quorvan/");
    ASSERT_EQ(mkdir(tmp.c_str(), othersMayWrite ? 0777 : 0775), 0);
    chmod(tmp.c_str(), othersMayWrite ? 0777 : 0775);
    mkdir(r.Path("/elsewhere").c_str(), 0755);
    std::ofstream(r.Path("/elsewhere/member")) << "kept\n";
    const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const Entry& e : entries) {
      const std::string p = tmp + e.name;
      if (e.kind == Entry::kFolder) {
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        std::ofstream(p + "/qvsyncd.log") << "copy\n";
      } else if (e.kind == Entry::kFile) {
        std::ofstream(p) << "PK";
      } else {
        ASSERT_EQ(symlink(r.Path("/elsewhere").c_str(), p.c_str()), 0);
      }
      if (e.old) utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
    RemoveProblemReportLeftovers(600);
    for (const Entry& e : entries) {
      struct stat st {};
      const bool gone = lstat((tmp + e.name).c_str(), &st) != 0;
      EXPECT_EQ(gone, e.removed && !othersMayWrite) << e.name;
    }
    EXPECT_NE(ModeOf(r.Path("/elsewhere/member")), mode_t(0)) << "a file behind the link was removed";
  }
}
