// Log lines and their sinks. First cut: the main log only.
#include "logging/log.h"

#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"

namespace {
std::recursive_mutex gLogMutex;
FILE* gMainLog = nullptr;

const char* kPrefixes[] = {"Status: ", "ERROR:  ", "WARNING:", "Info:   ",
                           "Trace:  ", "Debug:  ", "Spew:   "};
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

bool LogLevelEnabled(int level) { return level <= parms.logLevel; }

void WriteLog(int level, bool, ResultCode code, const char* where, unsigned sourceLine,
              const char* format, ...) {
  if (level > parms.logLevel) return;
  std::lock_guard<std::recursive_mutex> lock(gLogMutex);
  int64_t ns = NowNs();
  time_t secs = time_t(ns / 1000000000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%s %s %02u %04u %02u:%02u:%02u", kDays[tm.tm_wday % 7],
           kMonths[tm.tm_mon % 12], unsigned(tm.tm_mday), unsigned(tm.tm_year + 1900),
           unsigned(tm.tm_hour), unsigned(tm.tm_min), unsigned(tm.tm_sec));
  if (format == nullptr || format[0] == 0) {
    if (gMainLog) {
      fputs("===================================\n", gMainLog);
      fflush(gMainLog);
    }
    return;
  }
  char message[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  char wherePart[64] = "";
  if (parms.logLevel > 5) snprintf(wherePart, sizeof wherePart, "[%s, %u] ", where, sourceLine);
  const char* prefix = (level >= 0 && level <= 6) ? kPrefixes[level] : kPrefixes[0];
  char line[1248];
  if (level == 1 && code != 0)
    snprintf(line, sizeof line, "%s %s %s%s: error %d; %s", stamp, prefix, wherePart, message,
             code, strerror(code));
  else
    snprintf(line, sizeof line, "%s %s %s%s", stamp, prefix, wherePart, message);
  if (gMainLog) {
    fprintf(gMainLog, "%s\n", line);
    fflush(gMainLog);
  }
}

void LogOpen() {}
void StartupLogOpen() {}
void StartupLogClose() {}
bool StartupLogIsOpen() { return false; }
void LogReopen() {}
void LogMoveFolder(const std::string&) {}
void LogClose() {}
void LogFlushPtpStats() {}
void LogApplySyslog(bool) {}
void LogSetEchoSocket(int, const std::string&) {}
std::string LogEchoRemoteName() { return {}; }
uint64_t LogEchoBytesSent() { return 0; }
FILE* LogStatsFile(StatsFile) { return nullptr; }
RecordsLock::RecordsLock() {}
RecordsLock::~RecordsLock() {}
std::string LogFolderOnDisk() { return {}; }
void LogRollOverCheck(const TimeFields&) {}
