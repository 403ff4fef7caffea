// ClientSettings.zip: everything a support contact needs to see, gathered in a private
// folder, zipped under a new name and renamed into place.
#include "daemon/problem_report.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/tmp_folder.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/parms.h"
#include "config/running_daemon.h"
#include "config/state_file.h"
#include "daemon/sysinfo.h"
#include "daemon/version.h"
#include "logging/drift_history.h"
#include "logging/log.h"

extern char** environ;

namespace {

constexpr size_t kMaxMemberBytes = 256u << 20;
// A report's archive while zip builds it (the manager's, below /tmp/quorvan/).
constexpr char kUnfinishedZipPrefix[] = ".ClientSettings.zip-";

// A report's private folder below /tmp/quorvan/: six characters of mkdtemp's alphabet.
bool IsReportFolderName(const std::string& name) {
  if (name.size() != 6) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Runs a program without a shell (no word of a path can be misread) with an empty signal
// mask: the caller may have blocked the daemon's signals, and a child must not inherit that.
// Standard output and error go to `output` (appended or truncated), standard input is
// /dev/null. errno when it could not start, 2 when it was ended by a signal, else its exit
// status.
int RunProgram(const std::vector<std::string>& args, const std::string& output, bool append) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, args[0].c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return err;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (WIFSIGNALED(status)) return 2;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 2;
}

ResultCode ReadAll(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out->clear();
  char buf[65536];
  ResultCode r = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { r = errno; break; }
    if (n == 0) break;
    if (out->size() + size_t(n) > kMaxMemberBytes) { r = EFBIG; break; }
    out->append(buf, size_t(n));
  }
  close(fd);
  return r;
}

// A new file in the private folder (never an existing one, never through a link).
ResultCode WriteNew(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  size_t done = 0;
  ResultCode r = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { r = n < 0 ? errno : EIO; break; }
    done += size_t(n);
  }
  if (close(fd) != 0 && r == 0) r = errno;
  return r;
}

// Support contacts read the text members on Windows: every line ends with CR LF.
std::string WithCrLf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      if (out.empty() || out.back() != '\r') out += '\r';
      out += '\n';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  return out;
}

// Text member: skipped when absent or empty.
void CopyText(const std::string& from, const std::string& folder, const std::string& name) {
  std::string text;
  if (ReadAll(from, &text) != 0 || text.empty()) return;
  WriteNew(folder + name, WithCrLf(text), 0600);
}

// Binary member: byte for byte, with the source's mode and times.
void CopyBytes(const std::string& from, const std::string& folder, const std::string& name,
               bool skipEmpty) {
  struct stat st {};
  if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (skipEmpty && st.st_size == 0) return;
  std::string data;
  if (ReadAll(from, &data) != 0) return;
  const std::string to = folder + name;
  if (WriteNew(to, data, 0600) != 0) return;
  chmod(to.c_str(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void RemoveFolder(const std::string& folder) {
  if (DIR* d = opendir(folder.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unlink((folder + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(folder.c_str());
}

std::string InfoText() {
  char buf[2048];
  std::snprintf(buf, sizeof buf,
                "Flavor:         %s\n"
                "Version:        %s%s\n"
                "Distro:         %s\n"
                "OS Like:        %s\n"
                "CPU:            %s\n"
                "CPU count:      %d\n"
                "Invariant TSC:  %s\n"
                "Host:           %s\n"
                "Domain:         %s\n\n\n",
                "Veltrane", kVersionString, "", systemInfo.osText.c_str(),
                systemInfo.osLike.c_str(), systemInfo.processor.c_str(),
                int(sysconf(_SC_NPROCESSORS_CONF)), systemInfo.invariantTsc ? "Yes" : "No",
                systemInfo.hostName.c_str(), systemInfo.domainName.c_str());
  return buf;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}
std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ManagerProblemReportPath() { return paths::TmpDir() + "ClientSettings.zip"; }

ResultCode CreateProblemReport(const std::string& outputPath, bool includeKeys) {
  std::string tmpDir;
  if (ResultCode r = EnsureTmpFolder(&tmpDir); r != 0) return r;
  std::string pattern = tmpDir + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return errno;
  const std::string folder = pattern + "/";
  const std::string suffix = pattern.substr(pattern.size() - 6);
  const std::string tmpZip = FolderOf(outputPath) + "." + BaseOf(outputPath) + "-" + suffix + ".zip";
  struct Cleanup {
    std::string folder, zip;
    ~Cleanup() {
      RemoveFolder(folder);
      unlink(zip.c_str());
    }
  } cleanup{folder, tmpZip};

  const std::string probe = paths::ProbeProgram();
  // The raw outputs are gone before the members are listed for zip.
  const std::string infoRaw = folder + "info.raw";
  if (ResultCode r = WriteNew(infoRaw, InfoText(), 0600); r != 0) return r;
  RunProgram({probe, "-stats"}, infoRaw, true);
  {
    std::string text;
    ReadAll(infoRaw, &text);
    unlink(infoRaw.c_str());
    if (ResultCode r = WriteNew(folder + "!info.txt", WithCrLf(text), 0600); r != 0) return r;
  }
  const std::string mastersRaw = folder + "masters.raw";
  int masters = RunProgram({probe, "-ptpMasters"}, mastersRaw, false);
  if (masters == 0) {
    std::string text;
    ReadAll(mastersRaw, &text);
    WriteNew(folder + "ptpmasters.txt", WithCrLf(text), 0600);
  }
  unlink(mastersRaw.c_str());

  if (includeKeys) CopyText(paths::KeysFile(), folder, "qvsyncd.keys");
  CopyText(paths::ConfFile(), folder, "qvsyncd.conf");
  CopyText(paths::StateFile(), folder, "qvsyncd.dat");
  CopyText(paths::OptDir() + "archives/updatelog.txt", folder, "updatelog.txt");
  std::string logs = LogFolderOnDisk();
  if (!logs.empty() && logs.back() != '/') logs += '/';
  CopyText(logs + "qvsyncd.startup.log", folder, "qvsyncd.startup.log");
  CopyText(logs + "qvsyncd.log", folder, "qvsyncd.log");
  const std::string drift = DriftFolderOnDisk();
  CopyBytes(drift + "drift.qv", folder, "drift.qv", false);
  CopyBytes(drift + "drift.qvex", folder, "drift.qvex", true);
  CopyBytes(drift + "driftptp.qv", folder, "driftptp.qv", true);

  // A new archive every time: zip adds to an existing one, so an old member would survive.
  unlink(tmpZip.c_str());
  std::vector<std::string> zip = {paths::ZipProgram(), "-j", "-q", tmpZip};
  std::vector<std::string> members;
  if (DIR* d = opendir(folder.c_str())) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') members.push_back(folder + e->d_name);
    closedir(d);
  }
  std::sort(members.begin(), members.end());
  zip.insert(zip.end(), members.begin(), members.end());
  int z = RunProgram(zip, "/dev/null", true);
  if (z != 0) return z;
  // The key ring is a secret: such a report is for its owner only. The destination folder may
  // be one others can write: the mode goes to zip's archive itself, never through a link
  // someone put in its place, and nothing else is moved to the destination.
  {
    int fd = open(tmpZip.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    ResultCode r = 0;
    if (fstat(fd, &st) != 0) r = errno;
    else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) r = EPERM;
    else if (fchmod(fd, includeKeys ? 0600 : 0644) != 0) r = errno;
    close(fd);
    if (r != 0) return r;
  }
  if (std::rename(tmpZip.c_str(), outputPath.c_str()) != 0) return errno;
  return 0;
}

void RemoveProblemReportLeftovers(int64_t minAgeSeconds) {
  struct stat st {};
  if (lstat(paths::TmpDir().c_str(), &st) != 0) return;
  // Only in a folder of ours that others cannot write: nothing in it was put there to be
  // followed.
  std::string tmpDir;
  if (EnsureTmpFolder(&tmpDir) != 0) return;
  // File times are the kernel's: the age is measured on its clock.
  const int64_t now = KernelRealtimeNs() / 1000000000LL;
  std::vector<std::pair<std::string, bool>> doomed;  // name, is a folder
  if (DIR* d = opendir(tmpDir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      const bool folder = IsReportFolderName(name);
      const bool zip = name.size() > sizeof kUnfinishedZipPrefix - 1 + 4 &&
                       name.compare(0, sizeof kUnfinishedZipPrefix - 1, kUnfinishedZipPrefix) == 0 &&
                       name.compare(name.size() - 4, 4, ".zip") == 0;
      if (!folder && !zip) continue;
      if (lstat((tmpDir + name).c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
      if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
      if (now - int64_t(st.st_mtim.tv_sec) < minAgeSeconds) continue;  // a report under way
      doomed.emplace_back(name, folder);
    }
    closedir(d);
  }
  for (const auto& [name, folder] : doomed) {
    if (folder)
      RemoveFolder(tmpDir + name + "/");
    else
      unlink((tmpDir + name).c_str());
    QVLOG_TAG(kLogTrace, 0, "Housekeeping", "Removed %s%s left by an interrupted problem report",
              tmpDir.c_str(), name.c_str());
  }
}

int ProblemReportCommand() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGALRM, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, 31}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (pid_t pid = FindRunningDaemon(); pid != 0 && kill(pid, SIGUSR2) == 0) {
    // Give the flush a moment so the report holds the latest records.
    struct timespec pause = {0, 500 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  std::string tmpDir;
  EnsureTmpFolder(&tmpDir);  // system information runs a helper that writes there
  GatherSystemInfo();
  PermsLoad(true);
  ConfLoadInto(parms, paths::ConfFile());

  ResultCode r = CreateProblemReport("./ClientSettings.zip", true);
  if (r != 0) {
    std::fprintf(stderr, "Could not zip configuration settings. Error %d; %s\n\n", r, ResultText(r));
  } else {
    std::printf("Please email %s to your Veltrane support contact\n\n", "ClientSettings.zip");
  }
  return r;
}
