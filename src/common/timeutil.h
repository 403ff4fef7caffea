// Time types and conversions used at the wire and in texts. Inside the programs times are
// signed 64-bit nanoseconds since 1970-01-01 UTC.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Broken-down time of the log time stamp: year, month (1-12), day of week (0 = Sunday), day,
// hour, minute, second, milliseconds.
struct TimeFields {
  uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0,
           milliseconds = 0;
};

// From a time in nanoseconds since 1970, local (localtime_r) or UTC (gmtime_r).
TimeFields TimeFieldsFromNs(int64_t ns, bool local);
// Current time of the clock object.
TimeFields GetTimeFields(bool local);
// "%s %s %02u %04u %02u:%02u:%02u": "Mon Dec 07 2026 04:02:23".
std::string FormatTimeFields(const TimeFields& tf);
// The same into a caller's buffer (no allocation; cut to size); returns snprintf's count.
int FormatTimeFields(const TimeFields& tf, char* out, size_t size);
// Seconds as the non-zero units among years (365 days), days, hours, minutes and seconds,
// joined by ", " ("2 days, 3 hours, 1 minute"); "0 seconds" for 0.
std::string FormatDuration(uint64_t seconds);

// NTP 64-bit timestamps (seconds since 1900 in the high half, fraction in the low half).
// Era 1 starts in 2036: a timestamp whose seconds fall before 1968-01-20 (top bit clear) is
// taken as era 1 when converting to nanoseconds since 1970.
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;
uint64_t NsToNtp(int64_t ns);
int64_t NtpToNs(uint64_t ntp);
// NTP short format (16.16) seconds to nanoseconds and back.
int64_t NtpShortToNs(uint32_t v);
uint32_t NsToNtpShort(int64_t ns);

// FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
constexpr uint64_t kFiletimeUnixOffset = 116444736000000000ULL;
inline uint64_t NsToFiletime(int64_t ns) { return uint64_t(ns / 100) + kFiletimeUnixOffset; }
// Wrapping unsigned arithmetic: any value from the wire (0 included) converts without overflow.
inline int64_t FiletimeToNs(uint64_t ft) { return int64_t((ft - kFiletimeUnixOffset) * 100ULL); }
