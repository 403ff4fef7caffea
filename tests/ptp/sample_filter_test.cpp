#include "ptp/sample_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A constant offset settles at the sum of the 65 coefficients, about 0.154 of the input:
// 1/65 + (0.9/65)(1 - 0.9^64)/0.1.
TEST(SampleFilter, ConstantOffsetSettlesAtAbout0154OfTheInput) {
  struct Case {
    int64_t x;
    int64_t settled;
  };
  const Case cases[] = {{1000000, 153683}, {-2000000000, -307365810}, {650, 100}};
  for (const Case& c : cases) {
    SampleFilter f;
    int64_t out = 0;
    for (int i = 0; i < SampleFilter::kTaps; ++i) out = f.Smooth(c.x);
    EXPECT_EQ(f.HistoryCount(), SampleFilter::kTaps);
    EXPECT_NEAR(double(out), double(c.settled), 1.0) << c.x;
    EXPECT_NEAR(double(out) / double(c.x), 0.154, 0.001) << c.x;
    // More of the same changes nothing once the history is full.
    EXPECT_EQ(f.Smooth(c.x), out);
  }
}

TEST(SampleFilter, FirstValuesWeighOnlyTheirOwnTaps) {
  SampleFilter f;
  EXPECT_EQ(f.Smooth(65000), 1000);  // c0 = 1/65
  // c0 × 0 + c1 × 65000 = 0.9 × 1000
  EXPECT_EQ(f.Smooth(0), 900);
}

// Once the history is full, a smaller offset than the last filtered value overwrites all of
// it, so an old spike stops dragging the filter at once.
TEST(SampleFilter, SpikeResetOnlyOnAFullHistoryAndASmallerOffset) {
  SampleFilter f;
  for (int i = 0; i < SampleFilter::kTaps - 1; ++i) f.Smooth(1000000);
  f.SpikeReset(100);  // history not full yet: nothing happens
  EXPECT_GT(f.Smooth(1000000), 150000);
  f.SpikeReset(-200000);  // larger than the filtered value: nothing happens
  EXPECT_EQ(f.Smooth(1000000), 153683);
  f.SpikeReset(100);
  EXPECT_EQ(f.Smooth(100), 15);  // 100 × 0.1537
}

// The five-sample guard, one row per rule.
TEST(SampleFilter, FiveSampleGuard) {
  struct Case {
    const char* what;
    std::vector<int64_t> in, out;
  };
  const Case cases[] = {
      {"fewer than five pass", {10, 20, 30, 40, 50}, {10, 20, 30, 40, 50}},
      {"larger than the average is replaced, then the average restarts",
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 500},
       {10, 20, 30, 40, 50, 30, 70, 80, 90, 100, 110, 90}},
      {"smaller replaces the oldest of the five",
       {50, 40, 30, 20, 10, 5, 45},
       {50, 40, 30, 20, 10, 5, 21}},  // average of 5,40,30,20,10 is 21
      {"magnitude, not sign", {-10, -10, -10, -10, -10, -30, 8}, {-10, -10, -10, -10, -10, -10, 8}},
      {"equal magnitude is kept", {10, 10, 10, 10, 10, -10, 10}, {10, 10, 10, 10, 10, -10, 6}},
  };
  for (const Case& c : cases) {
    SampleFilter f;
    std::vector<int64_t> got;
    for (int64_t a : c.in) got.push_back(f.Guard(a));
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(SampleFilter, RateRatioOfMasterOverLocalAdvance) {
  SampleFilter f;
  const int64_t B0 = 1782777600000000000LL, R0 = B0 + 500000;
  EXPECT_EQ(f.RateRatio(B0, R0), 1);  // no previous pair
  // The local clock ran 50 ppm fast over one second of master time.
  EXPECT_NEAR(f.RateRatio(B0 + 1000000000, R0 + 1000050000), 1e9 / 1000050000.0, 1e-15);
  // A local time that does not advance, or a missing master time, gives ratio 1.
  EXPECT_EQ(f.RateRatio(B0 + 2000000000, R0 + 1000050000), 1);
  EXPECT_EQ(f.RateRatio(0, R0 + 5000000000), 1);
  // The missing master time was not remembered; a master time going back gives 1.
  EXPECT_NEAR(f.RateRatio(B0 + 3000000000, R0 + 2000000000), 1e9 / 999950000.0, 1e-15);
  EXPECT_EQ(f.RateRatio(B0, R0 + 3000000000), 1);
  f.ForgetRatio();
  EXPECT_EQ(f.RateRatio(B0 + 9000000000, R0 + 9000000000), 1);
  // A percent or more apart is a stepped clock or a hostile stamp, not a rate: 1 (and no
  // overflow across the whole int64 range).
  EXPECT_EQ(f.RateRatio(B0 + 11000000000, R0 + 10000000000), 1);
  EXPECT_EQ(f.RateRatio(INT64_MAX, R0 + 10000000001), 1);
  EXPECT_EQ(f.RateRatio(INT64_MAX, INT64_MAX), 1);
  f.ForgetRatio();
  EXPECT_EQ(f.RateRatio(-5, INT64_MIN + 1), 1);
  EXPECT_EQ(f.RateRatio(INT64_MAX, INT64_MAX), 1);
}

// At a Sync logInterval n < 0 the servo runs once per 2^-n Syncs on their average; the first
// Sync runs it alone.
TEST(SampleFilter, OneSecondAveraging) {
  struct Case {
    int8_t n;
    std::vector<std::pair<int, int64_t>> runs;  // (Sync number from 1, value handed on)
  };
  const Case cases[] = {
      {-3, {{1, 8}, {9, 44}, {17, 108}}},  // (16+..+72)/8, (80+..+136)/8
      {-1, {{1, 8}, {3, 20}, {5, 36}, {7, 52}, {9, 68}, {11, 84}, {13, 100}, {15, 116}, {17, 132}}},
      {0, {}},  // every Sync
      {2, {}},
      {-128, {{1, 8}}},  // clamped to 4096 a second
  };
  for (const Case& c : cases) {
    SampleFilter f;
    std::vector<std::pair<int, int64_t>> got;
    for (int i = 1; i <= 17; ++i) {
      int64_t x = 8 * i, t = 1782777600000000000LL + 1000 * i;
      if (f.Average(&x, &t, c.n)) {
        got.emplace_back(i, x);
        // The local time handed on is the mean of the averaged Syncs' times.
        EXPECT_EQ(t - 1782777600000000000LL, 125 * x) << int(c.n) << " Sync " << i;
      }
    }
    if (c.n >= 0) {
      EXPECT_EQ(got.size(), 17u) << int(c.n);
      for (auto& [i, x] : got) EXPECT_EQ(x, 8 * i);
    } else {
      EXPECT_EQ(got, c.runs) << int(c.n);
    }
  }
}

TEST(SampleFilter, FrequencyMedianOfTheLastFive) {
  SampleFilter f;
  const double in[] = {100, 300, 200, 1000, 50, 40, 2000, -5000};
  const double out[] = {100, 200, 200, 250, 200, 200, 200, 50};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(f.FrequencyMedian(in[i]), out[i]) << i;
}

TEST(SampleFilter, ResetForgetsEverything) {
  SampleFilter f;
  for (int i = 0; i < 70; ++i) {
    f.Smooth(5000);
    f.Guard(5000);
    f.FrequencyMedian(77);
    f.RateRatio(1000 + i, 1000 + i);
  }
  int64_t x = 1, t = 5;
  f.Average(&x, &t, -3);
  f.Average(&x, &t, -3);
  f.Reset();
  EXPECT_EQ(f.HistoryCount(), 0);
  EXPECT_EQ(f.LastFiltered(), 0);
  EXPECT_EQ(f.Smooth(650), 10);
  EXPECT_EQ(f.Guard(-99999), -99999);
  EXPECT_EQ(f.FrequencyMedian(-3), -3);
  EXPECT_EQ(f.RateRatio(5000, 5000), 1);
  x = 42;
  t = 77;
  EXPECT_TRUE(f.Average(&x, &t, -3));
  EXPECT_EQ(x, 42);
  EXPECT_EQ(t, 77);
}

}  // namespace
