/*
 * Tests IsOwnTmpFile against a scratch root that paths::SetRootForTests redirects path lookups
 * into. WorkFolder builds a good working folder holding a template file under a fresh mkdtemp
 * folder and deletes the whole tree when destroyed. Each table case makes its own WorkFolder,
 * spoils one property and checks the verdict on paths::TemplateFile(); cases that hand files to
 * other owners run only as root.
 */
#include "common/tmp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/paths.h"

namespace {
// A test root with /tmp/quorvan (0775, ours) holding a regular file "~template".
class WorkFolder {
 public:
  WorkFolder() {
    // mkdtemp replaces the XXXXXX in place, so the name must be a writable array.
    char tmpl[] = "/tmp/qvtmpfolder-XXXXXX";
    root_ = mkdtemp(tmpl);
    paths::SetRootForTests(root_);
    mkdir((root_ + "/tmp").c_str(), 0755);
    mkdir(Folder().c_str(), 0775);
    // mkdir's mode passes through the umask; chmod sets exactly 0775, which the good case depends
    // on.
    chmod(Folder().c_str(), 0775);
    Touch(Folder() + "/~template");
  }
  ~WorkFolder() {
    // The root override is cleared before deleting, so later code resolves real paths again.
    paths::SetRootForTests("");
    std::string cmd = "rm -rf '" + root_ + "'";
    // The exit status is ignored, so a failed cleanup does not fail the test.
    if (std::system(cmd.c_str()) != 0) {}
  }
  std::string Folder() const { return root_ + "/tmp/quorvan"; }
  std::string Root() const { return root_; }
  static void Touch(const std::string& path) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      // The content is a valid config line; only the file's type, owner and place are being
      // judged.
      std::fputs("loop:checkInterval = 300\n", f);
      std::fclose(f);
    }
  }

 private:
  std::string root_;
};
}  // namespace

// What the reload may apply as root's template: only a regular file of ours in a working folder
// that nobody else can write. Each case spoils one thing in an otherwise good folder.
TEST(IsOwnTmpFile, OnlyOurFileInOurFolder) {
  const bool asRoot = geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const WorkFolder&)> spoil;
    bool ours;
    bool needsRoot;
  } cases[] = {
      {"good", [](const WorkFolder&) {}, true, false},
      {"folder writable by others",
       [](const WorkFolder& w) { chmod(w.Folder().c_str(), 0777); }, false, false},
      {"folder writable by a group other than root's",
       [](const WorkFolder& w) {
         // gid 100 serves as a group that is not root's; the return value is ignored because this
         // row only runs as root, where chown succeeds.
         if (chown(w.Folder().c_str(), geteuid(), 100) != 0) {}
         chmod(w.Folder().c_str(), 0775);
       },
       false, true},
      {"folder of another user",
       [](const WorkFolder& w) {
         // 65534 serves as the other owner for both uid and gid.
         if (chown(w.Folder().c_str(), 65534, 65534) != 0) {}
       },
       false, true},
      {"folder is a link to a good folder",
       [](const WorkFolder& w) {
         // The good folder moves aside and a symlink takes its name, so every check on the target
         // would pass and only the link itself can cause the rejection.
         rename(w.Folder().c_str(), (w.Root() + "/elsewhere").c_str());
         if (symlink((w.Root() + "/elsewhere").c_str(), w.Folder().c_str()) != 0) {}
       },
       false, false},
      {"file is a link",
       [](const WorkFolder& w) {
         const std::string f = w.Folder() + "/~template";
         rename(f.c_str(), (w.Root() + "/real").c_str());
         if (symlink((w.Root() + "/real").c_str(), f.c_str()) != 0) {}
       },
       false, false},
      {"file of another user",
       [](const WorkFolder& w) {
         if (chown((w.Folder() + "/~template").c_str(), 65534, 65534) != 0) {}
       },
       false, true},
      {"file is a folder",
       [](const WorkFolder& w) {
         const std::string f = w.Folder() + "/~template";
         unlink(f.c_str());
         mkdir(f.c_str(), 0700);
       },
       false, false},
      {"file missing", [](const WorkFolder& w) { unlink((w.Folder() + "/~template").c_str()); }, false, false},
  };
  for (const Case& c : cases) {
    // Handing files to other users needs root, so those rows are skipped otherwise.
    if (c.needsRoot && !asRoot) continue;
    SCOPED_TRACE(c.what);
    // A fresh folder for each case keeps one spoil from leaking into the next row.
    WorkFolder w;
    c.spoil(w);
    EXPECT_EQ(IsOwnTmpFile(paths::TemplateFile()), c.ours);
  }
  // Only names directly in the working folder count.
  WorkFolder w;
  // A path under tmp but outside the working folder, a file one folder down, and the folder itself
  // with a trailing slash are all rejected.
  EXPECT_FALSE(IsOwnTmpFile(w.Root() + "/tmp/other"));
  mkdir((w.Folder() + "/sub").c_str(), 0700);
  WorkFolder::Touch(w.Folder() + "/sub/x");
  EXPECT_FALSE(IsOwnTmpFile(w.Folder() + "/sub/x"));
  EXPECT_FALSE(IsOwnTmpFile(w.Folder() + "/"));
}
