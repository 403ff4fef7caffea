// The one log call of the daemon and its files: qvsyncd.log, the start-up log, the system
// log and a manager's live echo; daily roll-over with retention.
#pragma once
#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/timeutil.h"

enum LogLevel : int {
  kLogNone = 0,
  kLogError = 1,
  kLogWarning = 2,
  kLogInfo = 3,
  kLogTrace = 4,
  kLogDebug = 5,
  kLogSpew = 6,
};

// level 0-6; allowSyslog lets the line reach the system log; code is a result code or 0;
// where names the operation; sourceLine identifies the call site. Null or empty format writes
// a separator line.
void WriteLog(int level, bool allowSyslog, ResultCode code, const char* where,
              unsigned sourceLine, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
bool LogLevelEnabled(int level);

// Convenience: where = the calling function's name, line = the call site.
#define QVLOG(level, code, ...) WriteLog((level), true, (code), __func__, __LINE__, __VA_ARGS__)
#define QVLOG_TAG(level, code, tag, ...) WriteLog((level), true, (code), (tag), __LINE__, __VA_ARGS__)

void LogOpen();
void StartupLogOpen();
void StartupLogClose();
bool StartupLogIsOpen();
void LogReopen();
// Moves the log, start-up log and statistics files (current and dated) from the old folder
// to log:logPath; nothing else in the old folder is touched.
void LogMoveFolder(const std::string& oldFolder);
// True for the names LogMoveFolder moves: qvsyncd.log, qvsyncd.startup.log,
// qvsyncd.YYYYMMDD.log, qvsyncd-{loop,peer,ptp}stats and their .YYYYMMDD copies.
bool IsLogFileName(const std::string& name);
// Removes an old log or drift folder (as configured, below the file-system root) after its
// files were moved to newFolder: only when it is empty, not one of the installation's own
// folders, not a top-level folder and not above the new folder. True when removed.
bool RemoveOldFolder(const std::string& oldFolder, const std::string& newFolder);
void LogClose();
void LogFlushPtpStats();
// Applies log:echoToSyslog (openlog / closelog).
void LogApplySyslog(bool enabled);

// Remote echo (the manager's log monitor): installs a connected socket, closing any earlier
// one; -1 removes it. A send that fails (or stalls for 5 seconds) drops the echo.
void LogSetEchoSocket(int fd, const std::string& remoteName);
std::string LogEchoRemoteName();
bool LogEchoActive();
// Bytes sent to the echo socket so far.
uint64_t LogEchoBytesSent();
// Called with the byte count of every successful echo send, so that the owner of the service
// counters can add it to its total and TCP bytes-sent counters (the log does not depend on
// the network code). Null removes it.
using LogEchoSentHook = void (*)(uint64_t bytes);
void LogSetEchoSentHook(LogEchoSentHook hook);

// Statistics files (loop, peer, PTP) for the records writers; null when closed. Callers hold
// the records mutex.
enum class StatsFile { kLoop, kPeer, kPtp };
FILE* LogStatsFile(StatsFile which);
// Writes text to a statistics file under the log mutex and flushes when asked (length 0 with
// flush: flush only). False when the file is not open.
bool LogStatsWrite(StatsFile which, const char* text, size_t length, bool flush);
// The records mutex (statistics files and the sample list); always taken before the log mutex.
class RecordsLock {
 public:
  RecordsLock();
  ~RecordsLock();
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;
};

// The folder on disk where the logs go (log:logPath under the file-system root).
std::string LogFolderOnDisk();
// Runs the roll-over check for a given local time (tests drive the date by hand).
void LogRollOverCheck(const TimeFields& now);
