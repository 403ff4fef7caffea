/*
 * Formats and writes the lines of the three statistics files. Times become a Modified Julian Day
 * plus seconds and milliseconds of the day, and offsets and delays are printed in seconds. Each
 * finished line goes to LogStatsWrite, which returns false and writes nothing while its file is
 * closed. The loop writer flushes every line, the peer writer flushes once after the whole list
 * under the records mutex, and the PTP writer never flushes.
 */
#include "logging/stats_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>

#include "common/timeutil.h"
#include "logging/drift_record.h"
#include "logging/log.h"

namespace {
constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;

void AddressText(const sockaddr_storage& a, char* out, size_t size) {
  out[0] = 0;
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, out, socklen_t(size));
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, out, socklen_t(size));
  if (out[0] == 0) snprintf(out, size, "0.0.0.0");
}
}  // namespace

// Smallest e with 2^e >= interval, capped at 32: 64 gives 6, 100 gives 7 (64 < 100 <= 128), and 0
// or 1 give 0.
unsigned PollExponent(uint32_t intervalSeconds) {
  unsigned e = 0;
  while (e < 32 && (uint64_t(1) << e) < intervalSeconds) ++e;
  return e;
}

// The date comes from TimeFieldsFromNs and the time of day from the remainder of a day in
// nanoseconds. For 90,061,500,000,000 ns (one day plus 3661.5 s), ofDay is 3,661,500,000,000,
// giving 3661 seconds and 500 ms.
StatsTime StatsTimeOf(int64_t timeNs) {
  TimeFields tf = TimeFieldsFromNs(timeNs, false);
  int64_t ofDay = timeNs % kNsPerDay;
  // C++ % keeps the sign of a negative time, so -1 ns would give -1; adding a day turns it into
  // the last nanosecond of the previous day.
  if (ofDay < 0) ofDay += kNsPerDay;
  StatsTime t;
  t.mjd = uint32_t(ModifiedJulianDay(tf.year, tf.month, tf.day));
  t.seconds = uint32_t(ofDay / 1000000000LL);
  t.milliseconds = uint32_t(ofDay / 1000000LL % 1000);
  return t;
}

// Fields are MJD, seconds.milliseconds, offset in seconds (1,500,000 ns prints 0.001500000), the
// negated frequency (12.5 ppb prints -12.5000), two fixed 0.0 fields and the poll exponent.
int FormatLoopStatsLine(char* out, size_t size, const StatsTime& t, int64_t offsetNs,
                        double frequencyPpb, uint32_t intervalSeconds) {
  return snprintf(out, size, "%u %u.%03u %1.9f %1.4f 0.0 0.0 %u\n", t.mjd, t.seconds,
                  t.milliseconds, double(offsetNs) * 1e-9, -frequencyPpb,
                  PollExponent(intervalSeconds));
}

// The status prints as four uppercase hex digits; offset and delay are converted from nanoseconds
// to seconds with nine decimals.
int FormatPeerStatsLine(char* out, size_t size, const StatsTime& t, const sockaddr_storage& address,
                        uint16_t status, int64_t offsetNs, int64_t delayNs) {
  char addr[INET6_ADDRSTRLEN];
  AddressText(address, addr, sizeof addr);
  return snprintf(out, size, "%u %u.%03u %s %04X %1.9f %1.9f 0.0 0.0\n", t.mjd, t.seconds,
                  t.milliseconds, addr, unsigned(status), double(offsetNs) * 1e-9,
                  double(delayNs) * 1e-9);
}

// A CSV line with a quoted ISO-style UTC time and quoted clock texts. The offset always carries a
// sign, the path delay is unsigned, and the frequency is signed with four decimals.
int FormatPtpStatsLine(char* out, size_t size, const PtpStatsSample& s) {
  TimeFields tf = TimeFieldsFromNs(s.timeNs, false);
  return snprintf(out, size,
                  "\"%04u-%02u-%02uT%02u:%02u:%02uZ\",\"%s\",\"%s\",%u,\"s%u\",%u,%+lld,%llu,%+.4f\n",
                  unsigned(tf.year), unsigned(tf.month), unsigned(tf.day), unsigned(tf.hour),
                  unsigned(tf.minute), unsigned(tf.second), s.clockA, s.clockB, unsigned(s.value),
                  unsigned(s.sValue), unsigned(s.leapIndicator), (long long)s.offsetNs,
                  (unsigned long long)s.meanPathDelayNs, s.frequencyPpb);
}

void WriteLoopStats(int64_t timeNs, int64_t offsetNs, double frequencyPpb,
                    uint32_t intervalSeconds) {
  char line[160];
  int n = FormatLoopStatsLine(line, sizeof line, StatsTimeOf(timeNs), offsetNs, frequencyPpb,
                              intervalSeconds);
  // snprintf returns the length it would have written, so a truncated line is clipped to the
  // buffer minus its terminator before the write.
  if (n > 0) LogStatsWrite(StatsFile::kLoop, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1, true);
}

void WritePeerStats(const SampleList& samples, int64_t nowNs) {
  // The records mutex is taken first: LogStatsWrite takes the log mutex, and the records mutex
  // must come before it.
  RecordsLock records;
  // Returns before formatting anything while the peer file is closed.
  if (LogStatsFile(StatsFile::kPeer) == nullptr) return;
  char line[200];
  for (const TimeSample& s : samples) {
    // The sample's own receive time; samples without one (PTP) carry the check's time.
    int64_t when = s.localReceive != 0 ? NtpToNs(s.localReceive) : nowNs;
    int n = FormatPeerStatsLine(line, sizeof line, StatsTimeOf(when), s.address,
                                uint16_t(s.status), s.delta, s.latency);
    if (n > 0)
      LogStatsWrite(StatsFile::kPeer, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1,
                    false);
  }
  // A zero-length write with flush set only flushes, so the whole check reaches the file with one
  // flush.
  LogStatsWrite(StatsFile::kPeer, "", 0, true);
}

// The PTP line is not flushed here; flushing is left to LogFlushPtpStats.
void WritePtpStats(const PtpStatsSample& s) {
  char line[256];
  int n = FormatPtpStatsLine(line, sizeof line, s);
  if (n > 0)
    LogStatsWrite(StatsFile::kPtp, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1,
                  false);
}
