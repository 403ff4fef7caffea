/*
 * Checks the conversions between signed Unix nanoseconds and the NTP 64-bit, NTP short and
 * FILETIME formats, the breaking of a time into calendar fields and its text, and the spelling of
 * durations. The NTP cases cover both sides of the 2036 era wrap, where NTP seconds restart at 0,
 * and times before 1970. One test installs a fixed Clock through InstallClock to show that
 * GetTimeFields reads whatever clock is installed, then installs the kernel clock again.
 */
#include "common/timeutil.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/clock.h"

namespace {

// Nanoseconds per second; every time in these tests is built from it.
constexpr int64_t kSec = 1000000000;

// 2085978496 is 2^32 − 2208988800, the first Unix second at which NTP seconds wrap to 0; 2040 then
// sits at 2208988800 + 2208988800 − 2^32 = 123010304 seconds into era 1.
TEST(Ntp, KnownTimestamps) {
  // Each row must convert exactly in both directions: the upper 32 bits hold NTP seconds and the
  // lower 32 the fraction, so 0x80000000 is half a second.
  const struct {
    int64_t ns;
    uint64_t ntp;
  } cases[] = {
      {0, uint64_t(kNtpUnixOffsetSeconds) << 32},
      {kSec / 2, (uint64_t(kNtpUnixOffsetSeconds) << 32) | 0x80000000u},
      // 2036-02-07 06:28:16 UTC: the first second of era 1 is NTP second 0.
      {2085978496 * kSec, 0},
      {2085978495 * kSec, 0xFFFFFFFFULL << 32},
      // 2040-01-01 00:00:00 UTC in era 1.
      {2208988800 * kSec, uint64_t(123010304) << 32},
  };
  for (const auto& c : cases) {
    // The input is streamed after the check so a failing row names itself; NTP values print in
    // hex.
    EXPECT_EQ(NsToNtp(c.ns), c.ntp) << c.ns;
    EXPECT_EQ(NtpToNs(c.ntp), c.ns) << std::hex << c.ntp;
  }
}

// The 32-bit fraction cannot hold every nanosecond, so the round trip may lose up to one, but the
// result must never be later than the input.
TEST(Ntp, RoundTripKeepsNanosecondsWithinOne) {
  // Across 1970, today, the 2036 wrap and well into era 1.
  const int64_t times[] = {1,
                           123456789,
                           1796616143 * kSec + 999999999,
                           2085978495 * kSec + 999999999,
                           2085978496 * kSec,
                           2085978496 * kSec + 1,
                           3000000000 * kSec + 500000001,
                           4000000000 * kSec + 7};
  for (int64_t ns : times) {
    int64_t back = NtpToNs(NsToNtp(ns));
    EXPECT_LE(ns - back, 1) << ns;
    EXPECT_GE(ns - back, 0) << ns;
  }
}

TEST(Ntp, TopBitDecidesTheEra) {
  // Seconds with the top bit set stay in era 0, even before 1970.
  EXPECT_EQ(NtpToNs(uint64_t(0x80000000u) << 32), (int64_t(0x80000000u) - 2208988800) * kSec);
  // One second short of the Unix epoch, still in era 0, gives a negative result.
  EXPECT_LT(NtpToNs(uint64_t(2208988799u) << 32), 0);
  // Seconds with it clear are after 2036.
  EXPECT_EQ(NtpToNs(uint64_t(0x7FFFFFFFu) << 32),
            (int64_t(0x7FFFFFFFu) + (int64_t(1) << 32) - 2208988800) * kSec);
  // A time before 1970 converts to its NTP form and back.
  EXPECT_EQ(NtpToNs(NsToNtp(-kSec)), -kSec);
}

// NTP short is 16.16 fixed point: 0x00010000 is one second and 0x00034000 is 3 + 0x4000/0x10000 =
// 3.25 s.
TEST(NtpShort, Conversions) {
  const struct {
    uint32_t v;
    int64_t ns;
  } exact[] = {{0, 0}, {0x00010000, kSec}, {0x00008000, kSec / 2}, {0x00034000, 3 * kSec + kSec / 4}};
  for (const auto& c : exact) {
    EXPECT_EQ(NtpShortToNs(c.v), c.ns);
    EXPECT_EQ(NsToNtpShort(c.ns), c.v);
  }
  // Negative input clamps to 0 and anything at or past 65536 s saturates to all ones instead of
  // wrapping.
  EXPECT_EQ(NsToNtpShort(-5), 0u);
  EXPECT_EQ(NsToNtpShort(65536 * kSec), 0xFFFFFFFFu);
  EXPECT_EQ(NsToNtpShort(65535 * kSec), 0xFFFF0000u);
  // One unit of the fraction is about 15 us; a round trip loses less than that.
  for (int64_t ns : {int64_t(1234567), int64_t(999999999), 12345 * kSec + 678901234}) {
    int64_t back = NtpShortToNs(NsToNtpShort(ns));
    EXPECT_GE(ns, back);
    // One unit is 1e9 / 65536 ≈ 15258.8 ns, and the conversion to short truncates, so back never
    // exceeds ns.
    EXPECT_LT(ns - back, 15259);
  }
}

TEST(Filetime, ConversionsAndWrap) {
  // FILETIME counts 100 ns units; with the 2000 value below the offset works out to
  // 125911584000000000 − 946684800·10^7.
  EXPECT_EQ(NsToFiletime(0), kFiletimeUnixOffset);
  EXPECT_EQ(NsToFiletime(946684800 * kSec), 125911584000000000ULL);  // 2000-01-01
  EXPECT_EQ(FiletimeToNs(125911584000000000ULL), 946684800 * kSec);
  // 123456700 ns is a whole number of 100 ns units, so each of these round trips is exact, the
  // negative time included.
  for (int64_t ns : {int64_t(0), 1796616143 * kSec + 123456700, -100 * kSec})
    EXPECT_EQ(FiletimeToNs(NsToFiletime(ns)), ns);
  // 0 on the wire means "not set"; it must convert (wrapping) without overflow.
  EXPECT_EQ(FiletimeToNs(0), int64_t(uint64_t(0) - kFiletimeUnixOffset * 100ULL));
}

TEST(TimeFields, FromNsAndText) {
  // Mon Dec 07 2026 04:02:23.456 UTC
  TimeFields tf = TimeFieldsFromNs(1796616143 * kSec + 456789000, false);
  EXPECT_EQ(tf.year, 2026);
  EXPECT_EQ(tf.month, 12);
  // dayOfWeek counts from Sunday as 0, which the zeroed value printing "Sun" also shows.
  EXPECT_EQ(tf.dayOfWeek, 1);
  EXPECT_EQ(tf.day, 7);
  EXPECT_EQ(tf.hour, 4);
  EXPECT_EQ(tf.minute, 2);
  EXPECT_EQ(tf.second, 23);
  EXPECT_EQ(tf.milliseconds, 456);
  EXPECT_EQ(FormatTimeFields(tf), "Mon Dec 07 2026 04:02:23");

  // Just before 1970: the sub-second part stays positive.
  TimeFields before = TimeFieldsFromNs(-1000000, false);
  EXPECT_EQ(FormatTimeFields(before), "Wed Dec 31 1969 23:59:59");
  EXPECT_EQ(before.milliseconds, 999);

  // A zeroed value prints without reading outside the name tables.
  EXPECT_EQ(FormatTimeFields(TimeFields{}), "Sun ??? 00 0000 00:00:00");

  // The buffer form keeps at most size − 1 characters and still ends the string with a NUL.
  char small[10];
  FormatTimeFields(tf, small, sizeof small);
  EXPECT_STREQ(small, "Mon Dec 0");
}

// Clock whose realtime reading never moves; Adjtime always fails and kernel times pass through
// unchanged.
class FixedClock : public Clock {
 public:
  explicit FixedClock(int64_t ns) : ns_(ns) {}
  int64_t RealtimeNs() override { return ns_; }
  int Adjtime(struct timex*) override { return -1; }
  int64_t FromKernelRealtime(int64_t ns) override { return ns; }
  std::string Describe() const override { return "fixed"; }

 private:
  int64_t ns_;
};

TEST(TimeFields, GetTimeFieldsReadsTheClockObject) {
  InstallClock(std::make_unique<FixedClock>(946684800 * kSec + 250000000));
  TimeFields utc = GetTimeFields(false);
  // The kernel clock goes back in before the checks, so later tests do not read the fixed time.
  InstallClock(MakeKernelClock());
  EXPECT_EQ(FormatTimeFields(utc), "Sat Jan 01 2000 00:00:00");
  EXPECT_EQ(utc.milliseconds, 250);
}

TEST(FormatDuration, Table) {
  const struct {
    uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 seconds"},
      {1, "1 second"},
      {59, "59 seconds"},
      {60, "1 minute"},
      {61, "1 minute, 1 second"},
      {120, "2 minutes"},
      {3600, "1 hour"},
      {3661, "1 hour, 1 minute, 1 second"},
      {86400, "1 day"},
      {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 days, 3 hours, 4 minutes, 5 seconds"},
      {86400 + 1, "1 day, 1 second"},
      {365 * 86400, "1 year"},
      {2 * 365 * 86400 + 86400 + 7200, "2 years, 1 day, 2 hours"},
      {UINT64_MAX, "584942417355 years, 26 days, 7 hours, 15 seconds"},
  };
  // Years are 365 days, zero units are left out, a count of one takes the singular, and UINT64_MAX
  // shows that the largest input formats without overflow.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

}  // namespace
