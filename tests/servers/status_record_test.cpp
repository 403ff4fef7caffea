/*
 * Checks the byte layouts that EncodeStatusRecord and EncodeAuditRecord write from a fully
 * populated StatusInputs. It also checks the zone offsets ZoneOf derives from the TZ variable, and
 * how ResetCounters affects the values GatherStatusInputs collects from shared counters. Sample
 * gives the fields distinct values, so a misplaced field shows up at the wrong offset. The last
 * test changes process-wide counters and time-check state, and it calls InitStatusRecord first so
 * its expectations start from a known state.
 */
#include "servers/status_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "net/counters.h"
#include "servers/status_layout.h"
#include "timecheck/correct_time.h"
#include "timecheck/timecheck.h"

namespace {
namespace sl = status_layout;
namespace al = audit_layout;

StatusInputs Sample() {
  StatusInputs in;
  in.role = 4;
  in.currentTime = 1797076800;
  in.resetTime = 1797070000;
  in.lastCheckTime = 1797076700;
  in.startupTime = 1797000000;
  in.checkInterval = 120;
  in.lastDeltaMs = -1234;
  in.cumulativeDriftMs = 5678;
  in.tzName = "CEST";
  in.versionText = "5.2.b.20260302";
  in.checkInProgress = true;
  in.training = true;
  in.leapStatus = 2;
  in.serial = 0xE0B6C5FE;
  in.duplicates = 9;
  in.tzHours = -3;
  in.tzMinutes = 30;
  in.lastSource = "ntp1.example.net";
  in.lastProtocol = 1;
  in.totalIn = 0x0102030405060708ull;
  in.totalOut = 1001;
  in.corrections = 3;
  in.checks = 12;
  in.failedChecks = 2;
  in.udpIn = 2001;
  in.udpOut = 2002;
  in.tcpIn = 2003;
  in.tcpOut = 2004;
  in.udpRequests = 31;
  in.tcpConnections = 32;
  in.tcpErrors = 33;
  in.readyEvents = 34;
  in.offsetNs = -987654;
  in.pathDelayNs = 45678;
  in.installDate = 1700000000;
  // localTime is currentTime shifted by the -3 h 30 min zone, and it reappears at audit offset 20.
  in.localTime = 1797076800 - 3 * 3600 - 1800;
  in.daylight = 2;
  in.managerUpgrade = true;
  in.readOnly = true;
  in.passwordSet = true;
  in.synced = true;
  in.pendingLeap = 1;
  in.stratum = 3;
  in.installKind = 3;
  in.ptpPortState = 9;
  in.ptpValue = 0xAABBCCDD;
  in.hostName = "machine-name-longer";
  in.domainName = "example.net";
  in.sources[0].family = 4;
  in.sources[0].protocol = 1;
  in.sources[0].stratum = 2;
  in.sources[0].address[0] = 192;
  in.sources[0].deltaNs = -5000;
  return in;
}

TEST(StatusRecord, EveryFieldAtItsOffset) {
  uint8_t r[sl::kExtendedSize];
  // Prefilling with 0xEE exposes any byte written past the 547-byte plain record.
  std::memset(r, 0xEE, sizeof r);
  StatusInputs in = Sample();
  EncodeStatusRecord(in, false, r);
  EXPECT_EQ(GetLE32(r + 0), 4u);
  EXPECT_EQ(GetLE32(r + 4), 1797076800u);
  EXPECT_EQ(GetLE32(r + 8), 1797070000u);
  EXPECT_EQ(GetLE32(r + 12), 1797076700u);
  EXPECT_EQ(GetLE32(r + 16), 1797000000u);
  EXPECT_EQ(GetLE32(r + 20), 120u);
  EXPECT_EQ(int64_t(GetLE64(r + 24)), -1234);
  EXPECT_EQ(int64_t(GetLE64(r + 32)), 5678);
  EXPECT_STREQ(reinterpret_cast<char*>(r + 40), "CEST");
  EXPECT_STREQ(reinterpret_cast<char*>(r + 72), "5.2.b.20260302");
  EXPECT_EQ(GetLE32(r + 88), 0u);
  EXPECT_EQ(r[92], 0x02 | 0x04 | 0x08 | (2 << 5));
  EXPECT_EQ(r[93], 0);
  EXPECT_EQ(GetLE32(r + 94), 0xE0B6C5FEu);
  EXPECT_EQ(GetLE32(r + 98), 9u);
  EXPECT_EQ(int8_t(r[102]), -3);
  EXPECT_EQ(r[103], 30);
  EXPECT_STREQ(reinterpret_cast<char*>(r + 104), "ntp1.example.net");
  EXPECT_EQ(r[167], 1);
  // Every byte from 168 to 314, and from 411 to 546, is written as zero, while byte 547 keeps its
  // 0xEE.
  for (size_t i = 168; i < 315; ++i) ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(GetLE64(r + 315), 0x0102030405060708ull);
  EXPECT_EQ(GetLE64(r + 323), 1001u);
  EXPECT_EQ(GetLE64(r + 331), 3u);
  EXPECT_EQ(GetLE64(r + 339), 12u);
  EXPECT_EQ(GetLE64(r + 347), 2u);
  // The size field at 355 holds the record length: 547 for the plain record and 568 for the
  // extended one.
  EXPECT_EQ(GetLE32(r + 355), 547u);
  EXPECT_EQ(GetLE64(r + 359), 2001u);
  EXPECT_EQ(GetLE64(r + 367), 2002u);
  EXPECT_EQ(GetLE64(r + 375), 2003u);
  EXPECT_EQ(GetLE64(r + 383), 2004u);
  EXPECT_EQ(GetLE32(r + 391), 31u);
  EXPECT_EQ(GetLE32(r + 395), 32u);
  EXPECT_EQ(GetLE32(r + 399), 33u);
  EXPECT_EQ(GetLE32(r + 403), 0u);
  EXPECT_EQ(GetLE32(r + 407), 34u);
  for (size_t i = 411; i < 547; ++i) ASSERT_EQ(r[i], 0) << i;
  EXPECT_EQ(r[547], 0xEE) << "the plain record is 547 bytes";

  EncodeStatusRecord(in, true, r);
  EXPECT_EQ(GetLE32(r + 355), 568u);
  // The word at 547 is 21, which equals 568 minus 547. It is followed by the value at 551, the
  // offset at 552 and the path delay at 560.
  EXPECT_EQ(GetLE32(r + 547), 21u);
  EXPECT_EQ(r[551], 1);
  EXPECT_EQ(int64_t(GetLE64(r + 552)), -987654);
  EXPECT_EQ(int64_t(GetLE64(r + 560)), 45678);
  // A long source text is cut to 62 characters and a NUL.
  in.lastSource = std::string(100, 's');
  EncodeStatusRecord(in, false, r);
  // The source field spans 104 to 166: 62 characters and the NUL fill its 63 bytes, so the
  // protocol byte at 167 still reads 1.
  EXPECT_EQ(std::strlen(reinterpret_cast<char*>(r + 104)), 62u);
  EXPECT_EQ(r[167], 1);
}

TEST(AuditRecord, EveryFieldAtItsOffset) {
  uint8_t r[al::kSize];
  StatusInputs in = Sample();
  EncodeAuditRecord(in, 0x11223344, 0x0102030405060708ull, 0x1112131415161718ull, r);
  EXPECT_EQ(GetLE32(r + 0), 0xE0B6C5FEu);
  EXPECT_EQ(r[4], 0x04);
  EXPECT_EQ(r[5], 0x02 | 0x04 | 0x40 | 0x80);
  EXPECT_EQ(r[6], 1);
  EXPECT_EQ(r[7], 0x02 | 0x80);
  EXPECT_EQ(GetLE32(r + 8), 288u);
  EXPECT_EQ(r[12], 1);
  EXPECT_EQ(r[13], 0x50);
  EXPECT_EQ(GetLE16(r + 14), 0x8002);
  EXPECT_EQ(int32_t(GetLE32(r + 16)), -1234);
  EXPECT_EQ(GetLE32(r + 20), 1797076800u - 3 * 3600 - 1800);
  EXPECT_EQ(GetLE32(r + 24), 3u);
  EXPECT_EQ(GetLE32(r + 28), 12u);
  EXPECT_EQ(GetLE32(r + 32), 2u);
  EXPECT_EQ(GetLE32(r + 36), 1700000000u);
  EXPECT_EQ(GetLE32(r + 40), 1797076800u);
  EXPECT_EQ(GetLE32(r + 44), 1797076700u);
  EXPECT_EQ(GetLE32(r + 48), 1797000000u);
  EXPECT_STREQ(reinterpret_cast<char*>(r + 52), "CEST");
  EXPECT_STREQ(reinterpret_cast<char*>(r + 84), "5.2.b.20260302");
  EXPECT_STREQ(reinterpret_cast<char*>(r + 116), "ntp1.example.net");
  // The host name is cut to 15 characters, "machine-name-lo".
  EXPECT_STREQ(reinterpret_cast<char*>(r + 180), "machine-name-lo");
  EXPECT_EQ(GetLE32(r + 212), 0x11223344u);
  EXPECT_EQ(GetLE64(r + 216), 0x0102030405060708ull);
  EXPECT_EQ(GetLE64(r + 224), 0x1112131415161718ull);
  // Source entries start at 232 and are 37 bytes apart. Each holds protocol, stratum, family and
  // address, with the delta at offset 19. The second entry's family byte stays 0.
  EXPECT_EQ(r[232 + 0], 1);
  EXPECT_EQ(r[232 + 1], 2);
  EXPECT_EQ(r[232 + 2], 4);
  EXPECT_EQ(r[232 + 3], 192);
  EXPECT_EQ(int64_t(GetLE64(r + 232 + 19)), -5000);
  EXPECT_EQ(r[232 + 37 + 2], 0) << "second entry unused";
  EXPECT_STREQ(reinterpret_cast<char*>(r + 528), "example.net");
  EXPECT_EQ(r[592], 0x80 | 0x08);
  EXPECT_EQ(r[593], 3);
  EXPECT_EQ(int8_t(r[594]), -3);
  EXPECT_EQ(r[595], 30);
  EXPECT_EQ(GetLE32(r + 596), 0u);
  EXPECT_EQ(r[600], 3);
  EXPECT_EQ(r[601], 0);
  EXPECT_EQ(r[602], 0);
  EXPECT_EQ(GetLE64(r + 603), 0x1112131415161718ull);
  EXPECT_EQ(r[611], 9);
  EXPECT_EQ(GetLE32(r + 612), 0xAABBCCDDu);
  EXPECT_EQ(r[616], 105);
  EXPECT_EQ(r[617], 160);
  EXPECT_EQ(r[618], 0);
  EXPECT_EQ(r[619], 1 | 2 | (3 << 2));
  EXPECT_EQ(int32_t(GetLE32(r + 620)), -9876);

  // Not synchronised: leap bits 0x18 and stratum 16; big values clamp to 32 bits.
  in.synced = false;
  in.tzHours = 0;
  in.tzMinutes = 0;
  in.checks = 1ull << 40;
  in.lastDeltaMs = -(1ll << 40);
  in.platform2 = 1;
  EncodeAuditRecord(in, 0, 0, 0, r);
  EXPECT_EQ(r[592], 0x18);
  EXPECT_EQ(r[593], 16);
  // Values wider than 32 bits saturate: 2^40 checks become 0xFFFFFFFF, and a delta of -2^40 ms
  // becomes INT32_MIN.
  EXPECT_EQ(GetLE32(r + 28), 0xFFFFFFFFu);
  EXPECT_EQ(int32_t(GetLE32(r + 16)), INT32_MIN);
  // Setting platform2 sets bit 0x20 of byte 5.
  EXPECT_EQ(r[5] & 0x20, 0x20);
}

TEST(StatusRecord, ZoneOffsetsKeepTheSignOnTheHours) {
  struct Case {
    const char* tz;
    int hours;
    unsigned minutes;
    int daylight;
  };
  // POSIX TZ strings give the offset west of UTC, so "XST-5:45" yields +5 h 45 min and "NST3:30"
  // yields -3 h with 30 unsigned minutes. None of them has a daylight rule, and each reports
  // daylight 2.
  const Case cases[] = {{"UTC0", 0, 0, 2}, {"XST-5:45", 5, 45, 2}, {"NST3:30", -3, 30, 2}, {"AAA+10", -10, 0, 2}};
  // TZ is saved and restored afterwards, because setenv and tzset change the zone for the whole
  // process.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    std::string name;
    int8_t h;
    uint8_t m;
    int daylight;
    ZoneOf(1797076800, &name, &h, &m, &daylight);
    EXPECT_EQ(h, c.hours);
    EXPECT_EQ(m, c.minutes);
    EXPECT_EQ(daylight, c.daylight);
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(StatusRecord, ResetCountersKeepsSizeAndLastDelta) {
  // The counters and time-check state changed below are process-wide globals, so the test resets
  // them through InitStatusRecord first.
  InitStatusRecord();
  serviceCounters.udpBytesReceived += 500;
  serviceCounters.totalBytesReceived += 500;
  serviceCounters.duplicatePackets += 4;
  TheTimeCheckState().checksStarted += 7;
  {
    // correctionResults has its own mutex, which the test takes before writing the two correction
    // values.
    std::lock_guard<std::mutex> lock(correctionResults.mutex);
    correctionResults.lastCorrectionMs = 42;
    correctionResults.totalCorrectionMs += 300;
  }
  StatusInputs before = GatherStatusInputs(1797076800ll * 1000000000);
  EXPECT_EQ(before.udpIn, 500u);
  EXPECT_EQ(before.checks, 7u);
  EXPECT_EQ(before.duplicates, 4u);
  EXPECT_EQ(before.cumulativeDriftMs, 300);
  // ResetCounters clears the byte, packet, check and drift totals but keeps lastCorrectionMs, and
  // it sets a nonzero reset time.
  ResetCounters();
  StatusInputs after = GatherStatusInputs(1797076800ll * 1000000000);
  EXPECT_EQ(after.udpIn, 0u);
  EXPECT_EQ(after.totalIn, 0u);
  EXPECT_EQ(after.checks, 0u);
  EXPECT_EQ(after.duplicates, 0u);
  EXPECT_EQ(after.cumulativeDriftMs, 0);
  EXPECT_EQ(after.lastDeltaMs, 42) << "the last delta is kept";
  EXPECT_NE(after.resetTime, 0u);
  uint8_t r[sl::kRecordSize];
  EncodeStatusRecord(after, false, r);
  // Encoding after the reset still writes 547 at the size offset, because the size field is not a
  // counter.
  EXPECT_EQ(GetLE32(r + sl::kSize), 547u) << "the size field survives a reset";
  // Counting resumes from zero after the reset, so 10 new bytes read back as 10.
  serviceCounters.udpBytesReceived += 10;
  EXPECT_EQ(GatherStatusInputs(0).udpIn, 10u);
}

}  // namespace
