/*
 * Backs up and restores the daemon's three files: the configuration, the key ring and the state
 * file. Backup checks a typed folder against naming rules and the product's tree, asks before
 * overwriting, asks the running daemon to flush, and then copies each file into the folder with
 * its fixed mode. Restore opens every backup file first, asks for confirmation, copies the files
 * back into their own folders, stamps the running revision into the restored state, and asks the
 * service to reload. Both need root and return a result code.
 */
#include "probe/backup.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "config/conf_load.h"
#include "config/running_daemon.h"
#include "config/state_file.h"
#include "daemon/version.h"
#include "probe/console_input.h"
#include "probe/file_replace.h"

namespace {
struct BackedUpFile {
  std::string folder;  // where the daemon keeps it
  const char* name;    // the same name in the backup folder
  mode_t mode;         // the key ring is never readable by others, in any folder
};

// Order matters: Restore treats index 0, the configuration, as proof that a backup exists, and
// shows its time as the backup's date.
std::vector<BackedUpFile> Files() {
  return {{paths::EtcDir(), "qvsyncd.conf", 0664},
          {paths::EtcDir(), "qvsyncd.keys", 0660},
          {paths::VarDir(), "qvsyncd.dat", 0664}};
}

const char kInvalidExplanation[] =
    "Please specify the full path to your backup directory. The name must begin\n"
    "with \"/\" or \"~/\" (relative paths are not supported). You may not use \"/\"\n"
    "by itself, or have a \"//\", \"..\", or \"\\\" in the path.\n";
const char kProductExplanation[] =
    "Please specify a path outside the /opt/quorvan hierarchy. The point of the\n"
    "backup is to survive an accidental removal of qvsyncd. When you remove\n"
    "qvsyncd, the entire /opt/quorvan hierarchy is deleted.\n";
const char kNoHomeExplanation[] =
    "A folder beginning with \"~/\" is taken from the home folder of the user who ran\n"
    "qvprobe, and that user's home folder could not be found. Please give the full path.\n";

// The match ignores case, so /OPT/Quorvan/x also counts as inside the product; an empty prefix
// never matches, so an empty product folder excludes nothing.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return !prefix.empty() && text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool InsideProduct(const std::string& folder, const std::string& productFolder) {
  return StartsWithNoCase(folder, "/opt/quorvan/") || StartsWithNoCase(folder, productFolder);
}

// Prefix tests compare folders with a trailing slash, so /opt/quorvanx/ does not match
// /opt/quorvan/.
std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

std::string FileTimeText(const struct stat& st) {
  const int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return FormatTimeFields(TimeFieldsFromNs(ns, true));
}

// stat of a folder the user named: 0, or the code after printing the message.
ResultCode CheckFolderExists(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();  // "file/" is ENOTDIR
  struct stat st {};
  // A missing folder returns 2 so that Backup can add its mkdir suggestion; any other failure
  // returns the errno itself.
  if (stat(folder.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      std::fprintf(stderr, "Folder %s does not exist\n", folder.c_str());
      return 2;
    }
    std::fprintf(stderr, "Could not open folder %s: %s\n", folder.c_str(), std::strerror(e));
    return e;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "%s is a file, not a folder.\n", folder.c_str());
    return 20;
  }
  return 0;
}

// Asks the daemon to flush its files before they are copied. Only a daemon that holds the
// pid-file lock is signalled: a stale pid file may name any process, and SIGUSR2 ends one
// that does not catch it.
void AskDaemonToFlush() {
  // 0 means no daemon holds the pid-file lock. In that case, or when the signal fails, the service
  // manager is asked to reload instead; its output is discarded and its result ignored.
  pid_t pid = FindRunningDaemon();
  if (pid == 0 || kill(pid, SIGUSR2) != 0)
    RunShellCommand(ShellQuote(paths::SystemctlProgram()) + " -q reload qvsyncd.service >/dev/null 2>&1");
}

// Owns at most one descriptor and closes it on destruction or on Reset; a negative value means
// none is held.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

bool ExpandHomeFolder(const std::string& typed, const std::string& home, std::string* out) {
  // A path that does not start with ~/ is passed through unchanged, even a relative one; rejecting
  // such paths is left to the caller.
  if (typed.compare(0, 2, "~/") != 0) {
    *out = typed;
    return true;
  }
  std::string h = home;
  while (!h.empty() && h.back() == '/') h.pop_back();
  // Example: home /home/ann/ and typed ~/bk give h /home/ann and the result /home/ann/bk. An empty
  // or relative home fails, so the caller can print the no-home message.
  if (home.empty() || home[0] != '/') return false;
  *out = h + typed.substr(1);
  return true;
}

std::string InvokingUserHome() {
  uid_t uid = getuid();
  // Under sudo the real uid is root's, so SUDO_UID, when it parses fully as a number, picks the
  // user who ran sudo; ~/ then means that user's home, not root's.
  if (const char* sudoUid = std::getenv("SUDO_UID"); sudoUid != nullptr && *sudoUid) {
    char* end = nullptr;
    unsigned long v = std::strtoul(sudoUid, &end, 10);
    if (*end == '\0') uid = uid_t(v);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // Any lookup failure gives an empty home, including an entry too large for the 4096-byte buffer;
  // ExpandHomeFolder then refuses ~/ paths.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr || !pw.pw_dir)
    return "";
  return pw.pw_dir;
}

FolderRule CheckBackupFolder(const std::string& typed, const std::string& home,
                             const std::string& productFolder, std::string* folder) {
  const bool absolute = !typed.empty() && typed[0] == '/';
  const bool fromHome = typed.compare(0, 2, "~/") == 0;
  // The typed text is checked here and the expanded path again below, because a home folder can
  // bring in // or .. of its own; for example, ~/a/../b is already rejected by this first test.
  if ((!absolute && !fromHome) || typed == "/" || typed.find("//") != std::string::npos ||
      typed.find("..") != std::string::npos || typed.find('\\') != std::string::npos)
    return FolderRule::kInvalid;
  std::string path;
  if (!ExpandHomeFolder(typed, home, &path)) return FolderRule::kNoHome;
  if (path.find("//") != std::string::npos || path.find("..") != std::string::npos ||
      path == "/")
    return FolderRule::kInvalid;
  path = WithSlash(path);
  if (InsideProduct(path, productFolder)) return FolderRule::kInsideProduct;
  *folder = path;
  return FolderRule::kOk;
}

ResultCode Backup(const ProbeSettings& s, bool root) {
  std::printf("Backup configuration\n");
  std::fflush(stdout);
  if (!root) {
    std::fprintf(stderr, "Backup requires root or sudo\n");
    return 13;
  }
  // An empty target means the default folder under the var directory, which is created when it is
  // missing; a typed folder must already exist.
  const bool useDefault = s.target.empty();
  std::string folder = paths::VarDir() + "backup/";
  if (!useDefault) {
    const FolderRule rule =
        CheckBackupFolder(s.target, InvokingUserHome(), paths::OptDir(), &folder);
    if (rule != FolderRule::kOk) {
      std::fprintf(stderr, "Invalid folder: %s\n\n%s", s.target.c_str(),
                   rule == FolderRule::kInsideProduct ? kProductExplanation
                   : rule == FolderRule::kNoHome      ? kNoHomeExplanation
                                                      : kInvalidExplanation);
      return 22;
    }
    if (ResultCode r = CheckFolderExists(folder); r != 0) {
      if (r == 2)
        std::fprintf(stderr, "Suggested use:\n\n  mkdir -p ~/mybackups/qvsyncd\n"
                             "  qvprobe -backup ~/mybackups/qvsyncd\n");
      return r;
    }
    // A link on the way may still lead into the product's tree.
    char real[PATH_MAX];
    // If realpath fails, this check is skipped and the folder is used as typed.
    if (realpath(folder.c_str(), real) != nullptr &&
        InsideProduct(WithSlash(real), WithSlash(paths::OptDir()))) {
      std::fprintf(stderr, "Invalid folder: %s\n\n%s", s.target.c_str(), kProductExplanation);
      return 22;
    }
  }

  Fd dir(OpenFolder(folder));
  struct stat st {};
  // An existing backup is recognised by its configuration file, checked without following a link;
  // s.yes skips the question.
  if (dir.get() >= 0 && fstatat(dir.get(), "qvsyncd.conf", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !s.yes) {
    std::string question = "  You already have a backup in " + folder + "\n  Backup created on " +
                           FileTimeText(st) + ".\n\n  Do you want to overwrite it? [Y/N]: ";
    // Declining returns before the daemon is asked to flush and before anything is copied.
    if (!AskYesNo(question.c_str())) return 125;
  }
  // The flush comes after the confirmation, so a cancelled backup never signals the daemon, and
  // before the copies, which read the files as they are on disk.
  AskDaemonToFlush();
  if (useDefault) {
    // Only the default folder is created here, and it is opened only if it was not open already; a
    // typed folder that fails to open is reported below with its errno.
    MakeFolderPath(folder, 0770, 0, 0);
    if (dir.get() < 0) dir.Reset(OpenFolder(folder));
  }
  if (dir.get() < 0) {
    const int e = errno;
    std::fprintf(stderr, "\nBackup failed.\n");
    return e;
  }

  unsigned copied = 0;
  for (const BackedUpFile& f : Files()) {
    const std::string source = f.folder + f.name;
    Fd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ResultCode r = 0;
    if (in.get() < 0) {
      // A file that does not exist yet is skipped without failing the backup, so fewer than three
      // files may be copied.
      if (errno == ENOENT) continue;
      r = errno;
    } else if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      r = EINVAL;
    } else {
      ReplaceOptions options;
      options.mode = f.mode;
      r = CopyToFileAt(in.get(), dir.get(), f.name, options);
    }
    if (r != 0) {
      std::fprintf(stderr, "\nBackup failed.\n");
      return r;
    }
    ++copied;
  }
  // Sets the folder's access and modification times to now, after all the copies.
  futimens(dir.get(), nullptr);
  std::printf("Backup successful. %u file%s copied to %s\n", copied, copied == 1 ? "" : "s",
              folder.c_str());
  return 0;
}

ResultCode Restore(const ProbeSettings& s, bool root) {
  std::printf("Restore configuration\n");
  std::fflush(stdout);
  if (!root) {
    std::fprintf(stderr, "Restore requires root or sudo\n");
    return 13;
  }
  std::string folder = paths::VarDir() + "backup/";
  if (!s.target.empty()) {
    // Only ~/ expansion and the folder's existence are checked here.
    if (!ExpandHomeFolder(s.target, InvokingUserHome(), &folder)) {
      std::fprintf(stderr, "Invalid folder: %s\n\n%s", s.target.c_str(), kNoHomeExplanation);
      return 22;
    }
    if (ResultCode r = CheckFolderExists(folder); r != 0) return r;
    folder = WithSlash(folder);
  }
  Fd dir(OpenFolder(folder));
  // Every backup file is opened before anything is copied, never through a link: whoever
  // can write the backup folder must not make root read another file into the key ring.
  const std::vector<BackedUpFile> files = Files();
  std::vector<int> sources(files.size(), -1);
  // Closes every opened source on any return, including the early error returns below.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
  } closer{sources};
  // If the folder did not open, no file is tried, and the check below reports that no backup was
  // found.
  for (size_t i = 0; dir.get() >= 0 && i < files.size(); ++i) {
    int err = 0;
    sources[i] = OpenRegularAt(dir.get(), files[i].name, &err);
    // A missing file is allowed and stays -1; any other failure stops the restore with its code
    // before anything is copied.
    if (sources[i] < 0 && err != ENOENT) {
      std::fprintf(stderr, "%s%s is not a regular file.\n\nRestore failed.\n", folder.c_str(),
                   files[i].name);
      return err;
    }
  }
  struct stat st {};
  // Without the configuration file there is nothing to restore, even when the key ring or state
  // file is present.
  if (dir.get() < 0 || sources[0] < 0 || fstat(sources[0], &st) != 0) {
    std::fprintf(stderr, "Backup not found. Nothing to restore.\n");
    return 2;
  }
  if (!s.yes) {
    std::string question = "  Backup was created on " + FileTimeText(st) +
                           ". If you continue, all\n  changes since that time will be overwritten "
                           "with the backup data.\n\n  Do you want to continue? [Y/N]: ";
    if (!AskYesNo(question.c_str())) return 125;
  }

  unsigned copied = 0;
  bool stateRestored = false;
  for (size_t i = 0; i < files.size(); ++i) {
    if (sources[i] < 0) continue;
    // Each file goes back to the folder the daemon keeps it in, with its mode from Files().
    Fd target(OpenFolder(files[i].folder));
    ResultCode r = target.get() < 0 ? errno : 0;
    if (r == 0) {
      ReplaceOptions options;
      options.mode = files[i].mode;
      r = CopyToFileAt(sources[i], target.get(), files[i].name, options);
    }
    if (r != 0) {
      std::fprintf(stderr, "\nRestore failed.\n");
      return r;
    }
    ++copied;
    // Only a restored state file needs the revision and roll-date fix-up below.
    stateRestored = stateRestored || std::strcmp(files[i].name, "qvsyncd.dat") == 0;
  }
  if (copied == 0) {
    std::fprintf(stderr, "No files found in %s to restore.\n", folder.c_str());
    return 2;
  }
  if (stateRestored) {
    // The running revision, and the roll date of the logs as they are now: the daemon must not
    // take the restored file for one written by another revision, nor roll its logs again.
    // (A machine without a state file before the restore has no roll date to keep: the
    // restored one stays.)
    state.currentRevision = kRevisionNumber;
    PermsSaveSpecial(kItemCurrentRevision, true);
    const TimeFields roll = LogRollDate();
    if (roll.year != 0 && roll.month != 0 && roll.day != 0)
      PermsSaveSpecial(kItemLastLogRollDate, true);
  }
  std::printf("Restore successful. %u file%s copied from %s.\n", copied, copied == 1 ? "" : "s",
              folder.c_str());
  std::fflush(stdout);

  // An exit of 0 means the unit is active; 3 is handled below as not installed or not running, and
  // any other exit code is returned as the result.
  const int active = RunShellCommand(ShellQuote(paths::SystemctlProgram()) + " -q is-active qvsyncd.service");
  if (active == 0) {
    pid_t pid = FindRunningDaemon();
    // A direct SIGHUP to the daemon that holds the pid-file lock is tried first; the service
    // manager's reload is the fallback.
    if (pid == 0 || kill(pid, SIGHUP) != 0) {
      const int r = RunShellCommand(ShellQuote(paths::SystemctlProgram()) + " -q reload qvsyncd.service >/dev/null 2>&1");
      if (r != 0) {
        std::fprintf(stderr, "Could not signal the qvsyncd service to reload its\n"
                             "parameters. Make sure the service is installed.\n");
        return r;
      }
    }
    std::printf("Restored settings applied successfully.\n");
    return 0;
  }
  if (active == 3) {
    std::printf("\nEither qvsyncd is not installed, or is not running. Your restored settings\n"
                "will take effect the next time the qvsyncd service is started.\n");
    return 0;
  }
  std::fprintf(stderr, "\nCould not determine the status of qvsyncd service.\n"
                       "Make sure qvsyncd is installed, and then start it.\n");
  return active;
}
