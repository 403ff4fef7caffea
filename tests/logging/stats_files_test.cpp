/*
 * Checks the date arithmetic and the exact text of the three statistics formats. It covers
 * Modified Julian Day numbers across leap years and the 1582 calendar change, and StatsTimeOf's
 * split of a nanosecond time into day, second of day and millisecond. It also covers the lines
 * that FormatLoopStatsLine, FormatPeerStatsLine and FormatPtpStatsLine write into a caller's
 * buffer.
 */
#include "logging/stats_files.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "logging/drift_record.h"

namespace {

TEST(ModifiedJulianDay, Dates) {
  const struct {
    int y;
    unsigned m, d;
    int64_t mjd;
  } cases[] = {
      {2000, 1, 1, 51544},      {1858, 11, 17, 0},       {1970, 1, 1, 40587},
      {2026, 3, 9, 61108},      {2000, 2, 28, 51602},    {2000, 2, 29, 51603},
      {2000, 3, 1, 51604},      {1900, 2, 28, 15078},    {1900, 3, 1, 15079},  // 1900: no leap day
      {2024, 2, 29, 60369},     {2024, 3, 1, 60370},     {2023, 12, 31, 60309},
      {1582, 10, 15, -100840},  {1582, 10, 4, -100841},  // Julian 4 Oct is followed by Gregorian 15 Oct
      {1582, 10, 14, -100831},  // a Julian date of the skipped days
  };
  // Day 0 is 17 Nov 1858, and dates before 15 Oct 1582 are read as Julian calendar dates, so the
  // Julian 4 Oct is the day just before 15 Oct.
  for (const auto& c : cases)
    EXPECT_EQ(ModifiedJulianDay(c.y, c.m, c.d), c.mjd) << c.y << "-" << c.m << "-" << c.d;
}

TEST(StatsLines, Formats) {
  // 2026-03-09 12:34:56.789 UTC
  const int64_t t = (1773057600LL + 34 * 60 + 56) * 1000000000LL + 789000000LL;
  // 45296 is 12×3600 + 34×60 + 56 seconds into the day; the 789 comes from the sub-second
  // nanoseconds.
  StatsTime st = StatsTimeOf(t);
  EXPECT_EQ(st.mjd, 61108u);
  EXPECT_EQ(st.seconds, 45296u);
  EXPECT_EQ(st.milliseconds, 789u);

  char line[300];
  const struct {
    int64_t offset;
    double freq;
    uint32_t interval;
    const char* expected;
  } loops[] = {
      {-1500, 12.34, 64, "61108 45296.789 -0.000001500 -12.3400 0.0 0.0 6\n"},
      {2500000000LL, -50000, 65, "61108 45296.789 2.500000000 50000.0000 0.0 0.0 7\n"},
      {0, 0, 1, "61108 45296.789 0.000000000 -0.0000 0.0 0.0 0\n"},
      {0, 0, 0, "61108 45296.789 0.000000000 -0.0000 0.0 0.0 0\n"},
      {0, 0, 86400, "61108 45296.789 0.000000000 -0.0000 0.0 0.0 17\n"},
  };
  // The offset in nanoseconds is printed in seconds with nine decimals, and the frequency with its
  // sign flipped. The last field is the base-2 logarithm of the interval rounded up: 64 gives 6,
  // 65 gives 7 and 86400 gives 17, while 0 and 1 give 0.
  for (const auto& c : loops) {
    FormatLoopStatsLine(line, sizeof line, st, c.offset, c.freq, c.interval);
    EXPECT_STREQ(line, c.expected);
  }

  sockaddr_storage v4{}, v6{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&v4);
  a4->sin_family = AF_INET;
  inet_pton(AF_INET, "10.231.1.2", &a4->sin_addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&v6);
  a6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::1", &a6->sin6_addr);
  // The address appears in its usual text form, the fourth argument as four upper-case hex digits,
  // and both nanosecond values in seconds with nine decimals.
  FormatPeerStatsLine(line, sizeof line, st, v4, 0, 1234, 250000);
  EXPECT_STREQ(line, "61108 45296.789 10.231.1.2 0000 0.000001234 0.000250000 0.0 0.0\n");
  FormatPeerStatsLine(line, sizeof line, st, v6, 0x1A2, -1000000, 1);
  EXPECT_STREQ(line, "61108 45296.789 fd00::1 01A2 -0.001000000 0.000000001 0.0 0.0\n");

  PtpStatsSample p;
  p.timeNs = t;
  snprintf(p.clockA, sizeof p.clockA, "001122-fffe-334455.1");
  snprintf(p.clockB, sizeof p.clockB, "aabbcc-fffe-ddeeff.2");
  p.value = 2;
  p.sValue = 1;
  p.leapIndicator = 61;
  p.offsetNs = -42;
  p.meanPathDelayNs = 5000;
  p.frequencyPpb = 12.345678;
  // Comma-separated fields: the quoted UTC time without fraction, the two quoted clock names, the
  // value, "s" with sValue, the leap indicator, the signed offset, the path delay, and the
  // frequency to four decimals with a sign.
  FormatPtpStatsLine(line, sizeof line, p);
  EXPECT_STREQ(line,
               "\"2026-03-09T12:34:56Z\",\"001122-fffe-334455.1\",\"aabbcc-fffe-ddeeff.2\",2,\"s1\","
               "61,-42,5000,+12.3457\n");
  p.offsetNs = 7;
  p.leapIndicator = 0;
  p.frequencyPpb = -0.5;
  FormatPtpStatsLine(line, sizeof line, p);
  EXPECT_STREQ(line,
               "\"2026-03-09T12:34:56Z\",\"001122-fffe-334455.1\",\"aabbcc-fffe-ddeeff.2\",2,\"s1\","
               "0,+7,5000,-0.5000\n");
}

}  // namespace
