// The daemon's log: one call (WriteLog) fanning each line out to the start-up log, the main
// log, the system log and a manager's live echo; daily roll-over of the main log and the
// statistics files with retention.
//
// Locks: the records mutex is always taken before the log mutex. WriteLog runs the roll-over
// check before it takes the log mutex, so that the check can take both in that order. Both
// are recursive: a records writer that holds the records mutex may log, and the roll-over
// reopens files through LogReopen, which takes both again.
#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/drift_record.h"
#include "logging/line_budget.h"

namespace {

constexpr const char kBaseName[] = "qvsyncd";
constexpr const char kStartupName[] = "qvsyncd.startup.log";
constexpr const char kSeparator[] = "===================================";  // 35
constexpr const char kStartupEnd[] = "\n---End of Startup Log--\n";
// A manager that stops reading its echo must not freeze every thread that logs.
constexpr int kEchoSendTimeoutSec = 5;
// Log files are created with this mode whatever the process umask; folders with kFolderMode.
constexpr mode_t kLogFileMode = 0664;
constexpr mode_t kFolderMode = 0775;
// Lines above the configured level reach the start-up log only because it is open; a flood
// of per-datagram lines must not fill the disk before the start-up phase ends.
constexpr unsigned kStartupDetailLinesPerSecond = 200;
constexpr uint64_t kStartupDetailMaxBytes = 16ULL << 20;

const char* const kPrefixes[7] = {"Status: ", "ERROR:  ", "WARNING:", "Info:   ",
                                  "Trace:  ", "Debug:  ", "Spew:   "};
const int kSyslogPriority[7] = {0,
                                LOG_DAEMON | LOG_ERR,
                                LOG_DAEMON | LOG_WARNING,
                                LOG_DAEMON | LOG_NOTICE,
                                LOG_DAEMON | LOG_INFO,
                                LOG_DAEMON | LOG_DEBUG,
                                LOG_DAEMON | LOG_DEBUG};

// One of the four rolled files.
struct LogFile {
  const char* baseName;  // "qvsyncd" (main log) or the statistics name
  bool isMain;
  FILE* fp = nullptr;
  std::string path;
};

enum FileIndex { kMain = 0, kLoop = 1, kPeer = 2, kPtp = 3, kFileCount = 4 };

struct LogState {
  std::recursive_mutex logMutex;
  std::recursive_mutex recordsMutex;
  LogFile files[kFileCount] = {{kBaseName, true, nullptr, {}},
                               {"qvsyncd-loopstats", false, nullptr, {}},
                               {"qvsyncd-peerstats", false, nullptr, {}},
                               {"qvsyncd-ptpstats", false, nullptr, {}}};
  std::string folder;  // on disk, ends in '/'; empty until LogOpen
  FILE* startup = nullptr;
  std::atomic<bool> startupOpen{false};
  LineBudget startupBudget{kStartupDetailLinesPerSecond, kStartupDetailMaxBytes};
  std::atomic<bool> opened{false};      // LogOpen has run and LogClose has not
  std::atomic<uint32_t> rollKey{0};     // date of lastLogRollDate, packed (fast check)

  // Echo: the descriptor is exchanged atomically so that WriteLog can skip the echo mutex
  // when there is none; the mutex keeps a descriptor from being closed (and its number
  // reused) while a line is being sent on it.
  std::atomic<int> echoFd{-1};
  std::mutex echoMutex;
  char echoName[64] = "";
  std::atomic<uint64_t> echoBytes{0};
  std::atomic<LogEchoSentHook> echoSentHook{nullptr};
};

LogState& S() {
  static LogState s;
  return s;
}

// Set while this thread rolls, moves or opens the logs: a line logged from inside (by a
// helper of another module) must not start a roll-over of its own.
thread_local bool tInMaintenance = false;

struct MaintenanceScope {
  bool saved = tInMaintenance;
  MaintenanceScope() { tInMaintenance = true; }
  ~MaintenanceScope() { tInMaintenance = saved; }
};

uint32_t DateKey(const TimeFields& tf) {
  return (uint32_t(tf.year) << 16) | (uint32_t(tf.month) << 8) | uint32_t(tf.day);
}

bool SameDate(const TimeFields& a, const TimeFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Opens a log file for appending, creating it with kLogFileMode. An existing file that others
// may write loses that permission; a symbolic link is never followed (the log folder is
// configurable and may be one that others can write).
FILE* OpenLogFile(const std::string& path) {
  bool created = true;
  int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                kLogFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  if (created && (st.st_mode & 07777) != kLogFileMode) {
    if (fchmod(fd, kLogFileMode) != 0) {}
  } else if (st.st_mode & S_IWOTH) {
    if (fchmod(fd, st.st_mode & 07775) != 0) {}
  }
  FILE* fp = fdopen(fd, "a+");
  if (fp == nullptr) close(fd);
  return fp;
}

bool IsSwitchedOn(int index) {
  switch (index) {
    case kMain: return parms.logLevel != kLogNone;
    case kLoop: return parms.loopStatsEnabled;
    case kPeer: return parms.peerStatsEnabled;
    case kPtp: return parms.ptpStatsEnabled;
  }
  return false;
}

void CloseFile(LogFile& f) {
  if (f.fp != nullptr) {
    fflush(f.fp);
    fclose(f.fp);
    f.fp = nullptr;
  }
}

void CloseAll() {
  for (LogFile& f : S().files) CloseFile(f);
}

// Copies src to dst (appending or replacing); the source stays. False on any failure, in
// which case a replaced destination may be partial but the source is intact.
bool CopyContents(const std::string& src, const std::string& dst, bool append) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  // The copy keeps the source's mode, never writable by others.
  mode_t mode = fstat(in, &st) == 0 ? (st.st_mode & 0775) : kLogFileMode;
  int out = open(dst.c_str(),
                 O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), mode);
  if (out < 0) {
    close(in);
    return false;
  }
  if (!append && fchmod(out, mode) != 0) {}
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (close(out) != 0) ok = false;
  close(in);
  return ok;
}

// Moves a file without ever overwriting one: an existing destination (a day seen twice after
// the clock went back, or a folder used before) gets the source appended to it. Across file
// systems the file is copied and the original deleted. False leaves the source in place.
bool MoveFile(const std::string& src, const std::string& dst) {
  if (src == dst) return true;
  struct stat st;
  if (lstat(dst.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || !CopyContents(src, dst, true)) return false;
    unlink(src.c_str());
    return true;
  }
  if (rename(src.c_str(), dst.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (!CopyContents(src, dst, false)) {
    unlink(dst.c_str());
    return false;
  }
  unlink(src.c_str());
  return true;
}

std::string DatedName(const LogFile& f, const TimeFields& date) {
  char name[512];
  if (f.isMain)
    snprintf(name, sizeof name, "%s%s.%04u%02u%02u.log", S().folder.c_str(), f.baseName,
             unsigned(date.year), unsigned(date.month), unsigned(date.day));
  else
    snprintf(name, sizeof name, "%s%s.%04u%02u%02u", S().folder.c_str(), f.baseName,
             unsigned(date.year), unsigned(date.month), unsigned(date.day));
  return name;
}

void FormPaths(const std::string& folder) {
  LogState& s = S();
  s.folder = folder;
  if (!s.folder.empty() && s.folder.back() != '/') s.folder += '/';
  for (LogFile& f : s.files) f.path = s.folder + f.baseName + (f.isMain ? ".log" : "");
}

// Open, reopen, or close and delete one file according to its switch.
void ReopenFile(LogFile& f, bool on) {
  if (!on) {
    CloseFile(f);
    unlink(f.path.c_str());
    return;
  }
  if (f.fp != nullptr) {
    // Reopen when the file was deleted, or replaced by someone else, under our feet.
    struct stat byPath, byHandle;
    bool stale = stat(f.path.c_str(), &byPath) != 0 || fstat(fileno(f.fp), &byHandle) != 0 ||
                 byHandle.st_nlink == 0 || byPath.st_ino != byHandle.st_ino ||
                 byPath.st_dev != byHandle.st_dev;
    if (!stale) return;
    CloseFile(f);
  }
  f.fp = OpenLogFile(f.path);
}

void SaveRollDate(const TimeFields& date) {
  SetLogRollDate(date);
  S().rollKey.store(DateKey(date));
}

// The dated files of one kind, oldest first.
struct DatedList {
  const char* prefix;
  int index;
  std::vector<std::string> names;
};

// The roll-over proper; the caller holds no log lock. `now` is the day being started; the
// files are dated with the day they cover (lastLogRollDate). Returns with lastLogRollDate set
// to `now`; the state item is saved by the caller outside the log mutex.
void RollOver(const TimeFields& now) {
  LogState& s = S();
  MaintenanceScope scope;
  RecordsLock records;
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  CloseAll();
  const TimeFields covered = LogRollDate();

  if (parms.logRetention == 0) {
    for (LogFile& f : s.files) unlink(f.path.c_str());
    LogReopen();
    SaveRollDate(now);
    return;
  }

  DatedList lists[] = {{"qvsyncd.2", kMain, {}},
                       {"qvsyncd-loopstats.2", kLoop, {}},
                       {"qvsyncd-peerstats.2", kPeer, {}},
                       {"qvsyncd-ptpstats.2", kPtp, {}}};
  struct dirent** entries = nullptr;
  int count = scandir(s.folder.c_str(), &entries, nullptr, alphasort);
  for (int i = 0; i < count; ++i) {
    for (DatedList& l : lists)
      if (strncasecmp(entries[i]->d_name, l.prefix, strlen(l.prefix)) == 0)
        l.names.push_back(entries[i]->d_name);
    free(entries[i]);
  }
  free(entries);

  const size_t retention = size_t(parms.logRetention);
  for (DatedList& l : lists) {
    bool on = IsSwitchedOn(l.index);
    size_t first = 0;
    while (first < l.names.size() && (l.names.size() - first >= retention || !on)) {
      unlink((s.folder + l.names[first]).c_str());
      ++first;
    }
  }

  for (int index : {kPeer, kLoop, kPtp}) {
    LogFile& f = s.files[index];
    if (FileExists(f.path)) MoveFile(f.path, DatedName(f, covered));
  }

  LogFile& main = s.files[kMain];
  if (count > 0 && FileExists(main.path)) {
    std::string dated = DatedName(main, covered);
    bool moved = MoveFile(main.path, dated);
    LogReopen();
    if (moved && main.fp != nullptr) {
      fprintf(main.fp, "Previous contents moved to %s\n", dated.c_str());
      fflush(main.fp);
    }
  } else {
    LogReopen();
  }
  SaveRollDate(now);
}

void SaveRollDateItem() { PermsSaveSpecial(kItemLastLogRollDate, false); }

// `stamp` is the writer's time, read before it waited for the log lock. With `readAgain` the
// day is decided by the clock read under the lock: another thread may have rolled meanwhile,
// even more than once, and a stale time would roll back.
void RollOverCheck(const TimeFields& stamp, bool readAgain) {
  LogState& s = S();
  if (tInMaintenance || !s.opened.load()) return;
  if (DateKey(stamp) == s.rollKey.load()) return;
  RecordsLock records;
  {
    std::lock_guard<std::recursive_mutex> lock(s.logMutex);
    const TimeFields now = readAgain ? GetTimeFields(true) : stamp;
    // A clock stepped back over midnight (one day behind the last roll) does not roll back:
    // the current file would be filed under the new day and an old one given up to the
    // retention count. A clock set back further (it ran days ahead) rolls.
    const TimeFields last = LogRollDate();
    const int64_t behind = ModifiedJulianDay(last.year, last.month, last.day) -
                           ModifiedJulianDay(now.year, now.month, now.day);
    if (!s.opened.load() || behind == 0 || behind == 1) {
      s.rollKey.store(DateKey(last));
      return;
    }
    RollOver(now);
  }
  // Saved outside the log mutex (the state file logs its failures) but under the records
  // mutex, so that no other roll-over changes the date while it is being written.
  SaveRollDateItem();
}

void SendEcho(const char* data, size_t len) {
  LogState& s = S();
  std::lock_guard<std::mutex> lock(s.echoMutex);
  int fd = s.echoFd.load();
  if (fd < 0) return;
  ssize_t sent = send(fd, data, len, MSG_NOSIGNAL);
  // A short send means the send time-out ran out with the peer's window full: a monitor that
  // stopped reading. Dropping it now keeps every later line from waiting out the time-out too.
  if (sent < 0 || size_t(sent) < len) {
    if (s.echoFd.compare_exchange_strong(fd, -1)) {
      s.echoName[0] = 0;
      close(fd);
    }
    return;
  }
  s.echoBytes.fetch_add(uint64_t(sent));
  if (LogEchoSentHook hook = s.echoSentHook.load()) hook(uint64_t(sent));
}

// "Start-up log: N lines ... suppressed" into the start-up log; caller holds the log mutex.
void WriteSuppressedSummary(const char* stamp, uint64_t count, bool full) {
  LogState& s = S();
  if (s.startup == nullptr || count == 0) return;
  if (full)
    fprintf(s.startup,
            "%s %s Start-up log: %llu line%s above the log level suppressed (the log reached "
            "%llu bytes of them)\n",
            stamp, kPrefixes[kLogInfo], static_cast<unsigned long long>(count),
            count == 1 ? "" : "s",
            static_cast<unsigned long long>(s.startupBudget.BytesWritten()));
  else
    fprintf(s.startup,
            "%s %s Start-up log: %llu line%s above the log level suppressed (more than %u a "
            "second)\n",
            stamp, kPrefixes[kLogInfo], static_cast<unsigned long long>(count),
            count == 1 ? "" : "s", s.startupBudget.LinesPerSecond());
}

// Whether a line that only the start-up log takes (its level is above the configured one) is
// written; writes the count of the lines held back in the last second first. Caller holds the
// log mutex and has checked that the start-up log is open.
bool StartupDetailAdmitted(const char* stamp, size_t bytes) {
  LogState& s = S();
  uint64_t report = 0;
  bool admitted = s.startupBudget.Admit(MonotonicNs(), bytes, &report);
  if (report > 0) WriteSuppressedSummary(stamp, report, false);
  return admitted;
}

// Whether a line goes to the start-up log: lines at the configured level always (after a
// count that is due), the others within the allowance. Caller holds the log mutex.
bool StartupTakes(bool wanted, const char* stamp, size_t bytes) {
  LogState& s = S();
  if (s.startup == nullptr) return false;
  if (!wanted) return StartupDetailAdmitted(stamp, bytes);
  if (uint64_t due = s.startupBudget.TakeDue(MonotonicNs())) WriteSuppressedSummary(stamp, due, false);
  return true;
}

}  // namespace

RecordsLock::RecordsLock() { S().recordsMutex.lock(); }
RecordsLock::~RecordsLock() { S().recordsMutex.unlock(); }

bool LogLevelEnabled(int level) { return level <= parms.logLevel || S().startupOpen.load(); }

void WriteLog(int level, bool allowSyslog, ResultCode code, const char* where,
              unsigned sourceLine, const char* format, ...) {
  LogState& s = S();
  TimeFields now = GetTimeFields(true);
  RollOverCheck(now, true);

  const int configured = parms.logLevel;
  const bool wanted = level <= configured;
  if (!wanted && !s.startupOpen.load()) return;

  char stamp[48];
  FormatTimeFields(now, stamp, sizeof stamp);

  if (format == nullptr || format[0] == 0) {
    {
      std::lock_guard<std::recursive_mutex> lock(s.logMutex);
      if (StartupTakes(wanted, stamp, sizeof kSeparator)) {
        fprintf(s.startup, "%s\n", kSeparator);
        fflush(s.startup);
      }
      FILE* main = s.files[kMain].fp;
      if (main != nullptr && wanted) {
        fprintf(main, "%s\n", kSeparator);
        fflush(main);
      }
    }
    if (wanted && s.echoFd.load() >= 0) {
      static constexpr char kEchoSeparator[] = "===================================\r\n";
      SendEcho(kEchoSeparator, sizeof kEchoSeparator - 1);
    }
    return;
  }

  char message[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);

  char wherePart[64] = "";
  if (configured > kLogDebug)
    snprintf(wherePart, sizeof wherePart, "[%s, %u] ", where ? where : "", sourceLine);

  const bool known = level >= 0 && level <= kLogSpew;
  const char* prefix = known ? kPrefixes[level] : kPrefixes[0];
  char line[1248 + 2];  // room for the echo's CR LF
  int len;
  if (level == kLogError && code != 0)
    len = snprintf(line, 1248, "%s %s %s%s: error %d; %s", stamp, prefix, wherePart, message,
                   code, ResultText(code));
  else
    len = snprintf(line, 1248, "%s %s %s%s", stamp, prefix, wherePart, message);
  if (len < 0) return;
  if (len > 1247) len = 1247;

  {
    std::lock_guard<std::recursive_mutex> lock(s.logMutex);
    if (allowSyslog && parms.echoToSyslog && wanted && level >= 1 && level <= kLogSpew)
      syslog(kSyslogPriority[level], "%s\n", message);
    if (StartupTakes(wanted, stamp, size_t(len) + 1)) {
      fprintf(s.startup, "%s\n", line);
      fflush(s.startup);
    }
    FILE* main = s.files[kMain].fp;
    if (main != nullptr && wanted) {
      fprintf(main, "%s\n", line);
      fflush(main);
    }
  }

  if (wanted && s.echoFd.load() >= 0) {
    line[len] = '\r';
    line[len + 1] = '\n';
    SendEcho(line, size_t(len) + 2);
  }
}

void LogApplySyslog(bool enabled) {
  if (enabled)
    openlog(kBaseName, LOG_ODELAY, LOG_DAEMON);
  else
    closelog();
}

std::string LogFolderOnDisk() {
  std::string folder = paths::Under(parms.LogFolder());
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

void LogOpen() {
  LogState& s = S();
  LogApplySyslog(parms.echoToSyslog);
  const std::string folder = LogFolderOnDisk();
  MakeFolderPath(folder, kFolderMode, 0, 0);
  // Not fatal when not running as root (tests); the folder is still usable.
  if (chown(folder.c_str(), 0, 0) != 0) {}
  if (chmod(folder.c_str(), kFolderMode) != 0) {}

  bool saveItem = false;
  RecordsLock records;
  {
    MaintenanceScope scope;
    std::lock_guard<std::recursive_mutex> lock(s.logMutex);
    FormPaths(folder);
    s.opened.store(true);

    bool haveModDate = false;
    TimeFields modDate;
    struct stat st;
    if (stat(s.files[kMain].path.c_str(), &st) == 0) {
      modDate = TimeFieldsFromNs(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                 true);
      haveModDate = true;
    }
    const TimeFields stored = LogRollDate();
    if (stored.year == 0 || stored.month == 0 || stored.day == 0) {
      SaveRollDate(GetTimeFields(true));
      saveItem = true;
      LogReopen();
    } else if (haveModDate && !SameDate(modDate, stored)) {
      // The log was last written on another day than the last roll-over: file it under
      // the day it was written, and come back to the stored date.
      SetLogRollDate(modDate);
      RollOver(stored);
      saveItem = true;
    } else {
      s.rollKey.store(DateKey(stored));
      LogReopen();
    }
  }
  if (saveItem) SaveRollDateItem();
}

void StartupLogOpen() {
  LogState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  if (s.startup != nullptr) fclose(s.startup);
  const std::string path = (s.folder.empty() ? LogFolderOnDisk() : s.folder) + kStartupName;
  unlink(path.c_str());
  s.startup = OpenLogFile(path);
  s.startupBudget.Reset();
  s.startupOpen.store(s.startup != nullptr);
}

void StartupLogClose() {
  LogState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  if (s.startup == nullptr) return;
  if (uint64_t held = s.startupBudget.TakeSuppressed()) {
    char stamp[48];
    FormatTimeFields(GetTimeFields(true), stamp, sizeof stamp);
    WriteSuppressedSummary(stamp, held, s.startupBudget.Exhausted());
  }
  fputs(kStartupEnd, s.startup);
  fclose(s.startup);
  s.startup = nullptr;
  s.startupOpen.store(false);
}

bool StartupLogIsOpen() { return S().startupOpen.load(); }

void LogReopen() {
  LogState& s = S();
  RecordsLock records;
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  if (s.folder.empty()) return;  // LogOpen has not run
  for (int i = 0; i < kFileCount; ++i) ReopenFile(s.files[i], IsSwitchedOn(i));
}

void LogMoveFolder(const std::string& oldFolder) {
  LogState& s = S();
  std::string from = paths::Under(oldFolder);
  if (from.empty() || from.back() != '/') from += '/';
  const std::string to = LogFolderOnDisk();
  MakeFolderPath(to, kFolderMode, 0, 0);

  MaintenanceScope scope;
  RecordsLock records;
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  CloseAll();
  const bool startupWasOpen = s.startup != nullptr;
  if (startupWasOpen) {
    fclose(s.startup);
    s.startup = nullptr;
  }
  if (from != to) {
    struct dirent** entries = nullptr;
    int count = scandir(from.c_str(), &entries, nullptr, alphasort);
    for (int i = 0; i < count; ++i) {
      const char* name = entries[i]->d_name;
      if (IsLogFileName(name)) MoveFile(from + name, to + name);
      free(entries[i]);
    }
    free(entries);
  }
  FormPaths(to);
  if (startupWasOpen) s.startup = OpenLogFile(to + kStartupName);  // appended to, not restarted
  s.startupOpen.store(s.startup != nullptr);
  LogReopen();
}

bool IsLogFileName(const std::string& name) {
  auto datedSuffix = [](const char* p, const char* tail) {
    for (int i = 0; i < 8; ++i)
      if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    return strcasecmp(p + 8, tail) == 0;
  };
  const char* n = name.c_str();
  if (strcasecmp(n, "qvsyncd.log") == 0 || strcasecmp(n, kStartupName) == 0) return true;
  if (strncasecmp(n, "qvsyncd.", 8) == 0 && name.size() == 8 + 8 + 4 && datedSuffix(n + 8, ".log"))
    return true;
  for (const char* stats : {"qvsyncd-loopstats", "qvsyncd-peerstats", "qvsyncd-ptpstats"}) {
    size_t len = strlen(stats);
    if (strncasecmp(n, stats, len) != 0) continue;
    if (n[len] == 0) return true;
    if (n[len] == '.' && name.size() == len + 1 + 8 && datedSuffix(n + len + 1, "")) return true;
  }
  return false;
}

bool RemoveOldFolder(const std::string& oldFolder, const std::string& newFolder) {
  std::string dir = paths::Under(oldFolder);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string now = paths::Under(newFolder);
  // Never a folder of the installation itself, nor one that holds the new log folder.
  for (std::string keep : {paths::EtcDir(), paths::VarDir(), paths::OptDir(), paths::TmpDir(),
                           paths::RunDir(), now}) {
    while (keep.size() > 1 && keep.back() == '/') keep.pop_back();
    if (keep == dir || (keep.size() > dir.size() && keep.compare(0, dir.size(), dir) == 0 &&
                        keep[dir.size()] == '/'))
      return false;
  }
  // A top-level folder (/tmp, /var ...) is never ours to remove.
  const std::string below = dir.substr(paths::Root().size());
  if (std::count(below.begin(), below.end(), '/') < 2) return false;
  // rmdir removes only an empty folder: anything that is not a log stays, with its folder.
  return rmdir(dir.c_str()) == 0;
}

void LogClose() {
  LogState& s = S();
  {
    MaintenanceScope scope;
    RecordsLock records;
    std::lock_guard<std::recursive_mutex> lock(s.logMutex);
    CloseAll();
    s.opened.store(false);
  }
  closelog();
  LogSetEchoSocket(-1, "");
}

void LogFlushPtpStats() {
  LogState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  if (s.files[kPtp].fp != nullptr) fflush(s.files[kPtp].fp);
}

FILE* LogStatsFile(StatsFile which) {
  switch (which) {
    case StatsFile::kLoop: return S().files[kLoop].fp;
    case StatsFile::kPeer: return S().files[kPeer].fp;
    case StatsFile::kPtp: return S().files[kPtp].fp;
  }
  return nullptr;
}

void LogSetEchoSocket(int fd, const std::string& remoteName) {
  LogState& s = S();
  if (fd >= 0) {
    struct timeval tv = {kEchoSendTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  std::lock_guard<std::mutex> lock(s.echoMutex);
  int old = s.echoFd.exchange(fd);
  snprintf(s.echoName, sizeof s.echoName, "%s", fd >= 0 ? remoteName.c_str() : "");
  if (old >= 0 && old != fd) close(old);
}

std::string LogEchoRemoteName() {
  LogState& s = S();
  std::lock_guard<std::mutex> lock(s.echoMutex);
  return s.echoName;
}

bool LogEchoActive() { return S().echoFd.load() >= 0; }

uint64_t LogEchoBytesSent() { return S().echoBytes.load(); }

void LogSetEchoSentHook(LogEchoSentHook hook) { S().echoSentHook.store(hook); }

void LogRollOverCheck(const TimeFields& now) { RollOverCheck(now, false); }

bool LogStatsWrite(StatsFile which, const char* text, size_t length, bool flush) {
  LogState& s = S();
  std::lock_guard<std::recursive_mutex> lock(s.logMutex);
  FILE* fp = LogStatsFile(which);
  if (fp == nullptr) return false;
  if (length > 0) fwrite(text, 1, length, fp);
  if (flush) fflush(fp);
  return true;
}
