#include "common/timeutil.h"

#include <time.h>

#include <cstdio>

#include "common/clock.h"

namespace {
constexpr int64_t kNsPerSec = 1000000000;
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Floor division, so that times before 1970 keep a non-negative sub-second part.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

TimeFields TimeFieldsFromNs(int64_t ns, bool local) {
  int64_t secs = FloorDiv(ns, kNsPerSec);
  int64_t subNs = ns % kNsPerSec;  // secs * kNsPerSec would overflow near INT64_MIN
  if (subNs < 0) subNs += kNsPerSec;
  time_t t = time_t(secs);
  struct tm tm {};
  if (local)
    localtime_r(&t, &tm);
  else
    gmtime_r(&t, &tm);
  TimeFields tf;
  tf.year = uint16_t(tm.tm_year + 1900);
  tf.month = uint16_t(tm.tm_mon + 1);
  tf.dayOfWeek = uint16_t(tm.tm_wday);
  tf.day = uint16_t(tm.tm_mday);
  tf.hour = uint16_t(tm.tm_hour);
  tf.minute = uint16_t(tm.tm_min);
  tf.second = uint16_t(tm.tm_sec);
  tf.milliseconds = uint16_t(subNs / 1000000);
  return tf;
}

TimeFields GetTimeFields(bool local) { return TimeFieldsFromNs(NowNs(), local); }

int FormatTimeFields(const TimeFields& tf, char* out, size_t size) {
  // Out-of-range fields (a zeroed value) must not index past the name tables.
  const char* day = tf.dayOfWeek < 7 ? kDayNames[tf.dayOfWeek] : "???";
  const char* month = (tf.month >= 1 && tf.month <= 12) ? kMonthNames[tf.month - 1] : "???";
  return snprintf(out, size, "%s %s %02u %04u %02u:%02u:%02u", day, month, unsigned(tf.day),
                  unsigned(tf.year), unsigned(tf.hour), unsigned(tf.minute),
                  unsigned(tf.second));
}

std::string FormatTimeFields(const TimeFields& tf) {
  char text[48];  // room for every 16-bit field at full width
  FormatTimeFields(tf, text, sizeof text);
  return text;
}

std::string FormatDuration(uint64_t seconds) {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {365ULL * 86400, "year"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  // "0 seconds" rather than an empty text, so that "due in %s" still reads.
  if (seconds == 0) return "0 seconds";
  std::string out;
  for (const Unit& u : kUnits) {
    uint64_t n = seconds / u.size;
    seconds %= u.size;
    if (n == 0) continue;
    char part[48];
    snprintf(part, sizeof part, "%llu %s%s", static_cast<unsigned long long>(n), u.name,
             n == 1 ? "" : "s");
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

uint64_t NsToNtp(int64_t ns) {
  int64_t secs = FloorDiv(ns, kNsPerSec);
  uint64_t subNs = uint64_t(ns - secs * kNsPerSec);
  // Seconds wrap modulo 2^32, which carries the count into era 1 after 2036 without a gap.
  uint32_t ntpSecs = uint32_t(uint64_t(secs) + kNtpUnixOffsetSeconds);
  uint32_t fraction = uint32_t((subNs << 32) / uint64_t(kNsPerSec));
  return (uint64_t(ntpSecs) << 32) | fraction;
}

int64_t NtpToNs(uint64_t ntp) {
  uint32_t ntpSecs = uint32_t(ntp >> 32);
  uint64_t fraction = ntp & 0xFFFFFFFFULL;
  int64_t unixSecs;
  if (ntpSecs & 0x80000000U)
    unixSecs = int64_t(ntpSecs) - int64_t(kNtpUnixOffsetSeconds);  // era 0 (1968-2036)
  else
    unixSecs = int64_t(ntpSecs) + (int64_t(1) << 32) - int64_t(kNtpUnixOffsetSeconds);  // era 1
  return unixSecs * kNsPerSec + int64_t((fraction * uint64_t(kNsPerSec)) >> 32);
}

int64_t NtpShortToNs(uint32_t v) {
  uint64_t fraction = v & 0xFFFFU;
  return int64_t(v >> 16) * kNsPerSec + int64_t((fraction * uint64_t(kNsPerSec)) >> 16);
}

uint32_t NsToNtpShort(int64_t ns) {
  // The short format is unsigned: negatives become 0, values beyond its range saturate.
  if (ns <= 0) return 0;
  uint64_t secs = uint64_t(ns / kNsPerSec);
  if (secs > 0xFFFF) return 0xFFFFFFFFU;
  uint64_t subNs = uint64_t(ns % kNsPerSec);
  return uint32_t((secs << 16) | ((subNs << 16) / uint64_t(kNsPerSec)));
}
