// The statistics lines: qvsyncd-loopstats (one per time check), qvsyncd-peerstats (one per
// sample of a check) and qvsyncd-ptpstats (one CSV line per PTP servo sample). The files are
// opened, rolled and deleted with the logs (logging/log.h); each writer does nothing while its
// file is closed.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "timecheck/collect.h"

// Poll exponent of the loop statistics: the smallest integer not below log2 of the interval.
unsigned PollExponent(uint32_t intervalSeconds);

// MJD, seconds since UTC midnight and milliseconds of a time (ns since 1970).
struct StatsTime {
  uint32_t mjd = 0;
  uint32_t seconds = 0;
  uint32_t milliseconds = 0;
};
StatsTime StatsTimeOf(int64_t timeNs);

// Line formatters (each returns the snprintf count; the line ends in "\n").
int FormatLoopStatsLine(char* out, size_t size, const StatsTime& t, int64_t offsetNs,
                        double frequencyPpb, uint32_t intervalSeconds);
int FormatPeerStatsLine(char* out, size_t size, const StatsTime& t, const sockaddr_storage& address,
                        uint16_t status, int64_t offsetNs, int64_t delayNs);

// One PTP servo sample as the statistics line shows it. Fixed-size texts: the servo runs on
// the real-time thread and the writer allocates nothing.
struct PtpStatsSample {
  int64_t timeNs = 0;        // UTC time of the sample
  char clockA[32] = "";      // first clock identity, text form with port suffix
  char clockB[32] = "";      // second clock identity, text form with port suffix
  uint8_t value = 0;         // first 8-bit value
  uint8_t sValue = 0;        // 8-bit value printed after "s"
  uint8_t leapIndicator = 0; // 61, 59 or 0
  int64_t offsetNs = 0;
  uint64_t meanPathDelayNs = 0;
  double frequencyPpb = 0;
};
int FormatPtpStatsLine(char* out, size_t size, const PtpStatsSample& s);

// Writers. WriteLoopStats: the time is the current UTC time, offset the check's delta,
// frequency the current adjustment (ppb; negated in the line), interval the next check
// interval. WritePeerStats: one line per sample of the list, under the records mutex, one
// flush. WritePtpStats: one line (flushed with LogFlushPtpStats).
void WriteLoopStats(int64_t timeNs, int64_t offsetNs, double frequencyPpb,
                    uint32_t intervalSeconds);
void WritePeerStats(const SampleList& samples, int64_t nowNs);
void WritePtpStats(const PtpStatsSample& s);
