/*
 * Tests SummarizeSamples, which gives every sample a status code, reduces the samples still
 * standing to one summary in the context, and on a final pass rebuilds the shared server list and
 * logs a table. Each test sets the filter flags in parms through Filters, builds samples with S,
 * runs the summary and compares statuses, the aggregate delta and the counts. The codes seen here
 * are 0 standing, 1 high-low, 2 and 3 upper and lower stderr bound, 4 sigma, 7 excess latency, 9
 * delay, 10 delta and 11 stratum prefilter.
 */
#include "timecheck/summarize.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "config/parms.h"
#include "log_capture.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kUs = 1000;

// IPv4 sockaddr_storage for dotted text; the family is set, so a summary that keeps the address
// reports AF_INET.
sockaddr_storage V4(const char* text) {
  sockaddr_storage a{};
  auto* in = reinterpret_cast<sockaddr_in*>(&a);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, text, &in->sin_addr);
  return a;
}

TimeSample S(int64_t delta, int64_t latency = 1 * kMs, const char* name = "10.0.0.1",
             uint8_t protocol = 1, uint8_t stratum = 2, uint8_t leap = 0) {
  TimeSample s;
  s.serverName = name;
  s.address = V4(name[0] >= '0' && name[0] <= '9' ? name : "10.9.9.9");
  s.delta = delta;
  s.latency = latency;
  s.protocol = protocol;
  s.stratum = stratum;
  s.leap = leap;
  return s;
}

std::vector<int32_t> Statuses(const SampleList& samples) {
  std::vector<int32_t> out;
  for (const TimeSample& s : samples) out.push_back(s.status);
  return out;
}

class SummarizeTest : public ::testing::Test {
 protected:
  // Every test starts and ends with only popcorn on and no latency limit, because parms is
  // process-wide and the table cases change it.
  void SetUp() override { Filters(true, false, false, false, 0); }
  void TearDown() override { Filters(true, false, false, false, 0); }
  static void Filters(bool popcorn, bool stratum, bool delay, bool delta, int maxDelayMs) {
    parms.filterPopcorn = popcorn;
    parms.filterStratum = stratum;
    parms.filterDelay = delay;
    parms.filterDelta = delta;
    parms.filterMaxDelayMs = maxDelayMs;
  }
  TimeCheckContext ctx_;
};

// Prefilters and the rules for one or two samples, each with the statuses it leaves and the
// aggregate delta of what stands.
TEST_F(SummarizeTest, PrefiltersAndSmallCounts) {
  // When popcorn or a prefilter leaves two samples, the pair rule drops the larger magnitude with
  // status 1, taking the first on a tie. {-5, 5, 1, 1} ms loses -5 and 5 to popcorn and then the
  // first 1 ms to the pair rule. {0, 0, 3} ms loses 3 ms to popcorn, which then stops at magnitude
  // 0, and the pair rule drops the first 0.
  const struct {
    const char* name;
    bool popcorn, stratum, delay, delta;
    int maxDelayMs;
    SampleList samples;
    std::vector<int32_t> statuses;
    int64_t aggregate;
  } cases[] = {
      {"popcorn drops the two largest magnitudes", true, false, false, false, 0,
       {S(1 * kMs), S(2 * kMs), S(50 * kMs)}, {0, 1, 1}, 1 * kMs},
      {"popcorn on ties takes the first", true, false, false, false, 0,
       {S(-5 * kMs), S(5 * kMs), S(1 * kMs), S(1 * kMs)}, {1, 1, 1, 0}, 1 * kMs},
      {"popcorn stops at magnitude zero", true, false, false, false, 0,
       {S(0), S(0), S(3 * kMs)}, {1, 0, 1}, 0},
      {"popcorn needs three samples", true, false, false, false, 0,
       {S(-300 * kUs), S(200 * kUs)}, {1, 0}, 200 * kUs},
      {"two samples of equal magnitude drop the first", false, false, false, false, 0,
       {S(-300 * kUs), S(300 * kUs)}, {1, 0}, 300 * kUs},
      {"one sample stands", false, false, false, false, 0, {S(-7 * kMs)}, {0}, -7 * kMs},
      {"stratum prefilter keeps the lowest and stratum 0", false, true, false, false, 0,
       {S(5, kMs, "10.0.0.1", 1, 2), S(1, kMs, "10.0.0.2", 1, 3), S(5, kMs, "10.0.0.3", 1, 0),
        S(5, kMs, "10.0.0.4", 1, 2), S(1, kMs, "10.0.0.5", 1, 4)},
       {0, 11, 0, 0, 11}, 5},
      {"stratum prefilter needs five", false, true, false, false, 0,
       {S(2, kMs, "10.0.0.1", 1, 2), S(2, kMs, "10.0.0.2", 1, 3), S(2, kMs, "10.0.0.3", 1, 3),
        S(2, kMs, "10.0.0.4", 1, 4)},
       {0, 0, 0, 0}, 2},
      {"delay prefilter drops n+1 highest latencies", false, false, true, false, 0,
       {S(10, 5 * kMs), S(20, 1 * kMs), S(30, 4 * kMs), S(40, 2 * kMs), S(50, 3 * kMs)},
       {9, 0, 9, 1, 9}, 20},  // the two left are then judged as a pair
      {"delay prefilter keeps one sample per latency", false, false, true, false, 0,
       {S(10, 5 * kMs), S(20, 5 * kMs), S(30, 4 * kMs), S(40, 1 * kMs), S(50, 1 * kMs)},
       {0, 9, 9, 1, 9}, 10},
      {"delay prefilter needs more than four", false, false, true, false, 0,
       {S(10, 5 * kMs), S(10, 1 * kMs), S(10, 4 * kMs), S(10, 2 * kMs)}, {0, 0, 0, 0}, 10},
      {"delta prefilter drops the largest signed deltas", false, false, false, true, 0,
       {S(-50), S(40), S(-30), S(20), S(10)}, {1, 10, 0, 10, 10}, -30},
      {"max latency rejects above the limit only", false, false, false, false, 5000,
       {S(100, 4900 * kMs), S(300, 5001 * kMs)}, {0, 7}, 100},
  };
  // Traces: latencies 5, 1, 4, 2, 3 ms lose the three highest, and the pair left (deltas 20 and
  // 40) keeps 20. The delta prefilter on -50, 40, -30, 20, 10 drops 40, 20 and 10, and the pair
  // keeps -30. The stratum case keeps strata 2, 0 and 2 (delta 5 each). With four samples neither
  // the stratum nor the delay prefilter acts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filters(c.popcorn, c.stratum, c.delay, c.delta, c.maxDelayMs);
    SampleList samples = c.samples;
    SummarizeSamples(ctx_, samples, false);
    EXPECT_EQ(Statuses(samples), c.statuses);
    EXPECT_EQ(ctx_.summary.delta, c.aggregate);
    // Invariants for every case: count equals the list size, and each sample is counted as either
    // conforming or rejected.
    EXPECT_EQ(ctx_.summary.count, samples.size());
    EXPECT_EQ(ctx_.summary.conforming + ctx_.summary.rejected, ctx_.summary.count);
  }
}

TEST_F(SummarizeTest, SigmaRulesOverManySamples) {
  Filters(false, false, false, false, 0);
  // Nine samples around +1 ms with one at +1.5 ms: more than one sigma out, and outside the
  // stderr bounds on the upper side.
  SampleList samples;
  // i % 3 - 1 cycles through -1, 0 and 1, giving 990, 1000 and 1010 µs three times each.
  for (int i = 0; i < 9; ++i) samples.push_back(S(1 * kMs + (i % 3 - 1) * 10 * kUs));
  samples.push_back(S(1500 * kUs));
  SummarizeSamples(ctx_, samples, false);
  EXPECT_EQ(samples.back().status, kSampleStderrUpper);

  // Check the statistics against a direct computation.
  double mean = 0;
  for (const TimeSample& s : samples) mean += double(s.delta);
  mean /= samples.size();
  // With fewer than 32 samples the variance divides by n - 1, here 9.
  double sq = 0;
  for (const TimeSample& s : samples) sq += (s.delta - mean) * (s.delta - mean);
  EXPECT_NEAR(ctx_.summary.meanDelta, mean, 1e-6);
  EXPECT_NEAR(ctx_.summary.variance, sq / (samples.size() - 1), 1e-3);
  EXPECT_NEAR(ctx_.summary.sigma, std::sqrt(sq / (samples.size() - 1)), 1e-6);

  // The lower bound: a sample far below the others is code 3.
  samples.back() = S(-500 * kUs);
  SummarizeSamples(ctx_, samples, false);
  EXPECT_EQ(samples.back().status, kSampleStderrLower);
}

TEST_F(SummarizeTest, NearZeroSamplesAreJudgedBySigmaNotBounds) {
  Filters(false, false, false, false, 0);
  // All within 100 µs of zero: the bounds rule does not apply, only the sigma rule does.
  SampleList samples = {S(10 * kUs), S(12 * kUs), S(8 * kUs), S(11 * kUs), S(80 * kUs)};
  SummarizeSamples(ctx_, samples, false);
  EXPECT_EQ(Statuses(samples), (std::vector<int32_t>{0, 0, 0, 0, 4}));
  // Only the four standing samples are averaged: (10 + 12 + 8 + 11) µs / 4 = 10.25 µs, exactly
  // 10250 ns.
  EXPECT_EQ(ctx_.summary.delta, (10 + 12 + 8 + 11) * kUs / 4);
}

TEST_F(SummarizeTest, RoundTripOutlierIsRejected) {
  Filters(false, false, false, false, 0);
  SampleList samples;
  // The deltas are equal, so only the round trip differs. The 40 ms sample is rejected and the
  // summary latency comes from the nine 1 ms samples.
  for (int i = 0; i < 9; ++i) samples.push_back(S(20 * kUs, 1 * kMs));
  samples.push_back(S(20 * kUs, 40 * kMs));
  SummarizeSamples(ctx_, samples, false);
  EXPECT_EQ(samples.back().status, kSampleRttSigma);
  EXPECT_EQ(ctx_.summary.conforming, 9u);
  EXPECT_EQ(ctx_.summary.latency, 1 * kMs);
}

TEST_F(SummarizeTest, DivisorIsCountFromThirtyTwoSamples) {
  Filters(false, false, false, false, 0);
  // 31 samples divide by n - 1 = 30 and 32 samples by n = 32; the deltas alternate ±10 µs so the
  // mean stays near zero.
  for (size_t n : {31u, 32u}) {
    SCOPED_TRACE(n);
    SampleList samples;
    for (size_t i = 0; i < n; ++i) samples.push_back(S(i % 2 ? 10 * kUs : -10 * kUs));
    SummarizeSamples(ctx_, samples, false);
    double mean = ctx_.summary.meanDelta, sq = 0;
    for (const TimeSample& s : samples) sq += (s.delta - mean) * (s.delta - mean);
    EXPECT_NEAR(ctx_.summary.variance, sq / (n < 32 ? n - 1 : n), 1e-3);
  }
}

TEST_F(SummarizeTest, AllRejectedFallsBackToSmallestDelta) {
  Filters(false, false, false, false, 0);
  LogCapture log;
  // Two clusters at ±2 ms: each sample is far outside the stderr bounds, so all are rejected,
  // and the closest to zero is used.
  SampleList samples = {S(2 * kMs), S(-2 * kMs), S(2 * kMs), S(-1900 * kUs), S(2 * kMs),
                        S(-2 * kMs)};
  SummarizeSamples(ctx_, samples, true);
  // Every sample lies beyond the bounds and is rejected. The fallback then marks the smallest
  // magnitude, -1.9 ms, as standing and uses it as the delta.
  EXPECT_EQ(Statuses(samples), (std::vector<int32_t>{2, 3, 2, 0, 2, 3}));
  EXPECT_EQ(ctx_.summary.conforming, 1u);
  EXPECT_EQ(ctx_.summary.delta, -1900 * kUs);
  EXPECT_TRUE(log.Has("All samples are non-conformant; using smallest delta"));

  // Every magnitude at or above 2^32 ns compares equal: the first sample is taken.
  const int64_t big = 5000000000LL;
  // 5e9 ns exceeds 2^32 = 4294967296, so the extra 7 and 3 ns do not make any later sample smaller
  // than the first.
  samples = {S(big), S(-big), S(big + 7), S(-big), S(big), S(-big - 3)};
  SummarizeSamples(ctx_, samples, false);
  EXPECT_EQ(samples[0].status, 0);
  EXPECT_EQ(ctx_.summary.conforming, 1u);
}

TEST_F(SummarizeTest, SummaryNamesProtocolAddressStratumAndLeap) {
  Filters(false, false, false, false, 0);
  // One distinct server keeps its name and address, while two give Averaged Time with the address
  // cleared. The stratum is the highest among counted protocols (3, 5, 3 gives 5), and the
  // protocol-20 sample's stratum 9 is ignored. Mixed protocols give 255. Leap votes 1 and 0
  // disagree and give 3, a leap of 3 casts no vote, and when only 3 and 4 appear the result is 4.
  const struct {
    const char* name;
    SampleList samples;
    const char* source;
    uint8_t protocol, leap, stratum;
    bool addressKept;
  } cases[] = {
      // Three samples with equal deltas, so that no rule rejects any of them.
      {"one server",
       {S(1, kMs, "10.0.0.1", 1, 3), S(1, kMs, "10.0.0.1", 1, 3), S(1, kMs, "10.0.0.1", 1, 3)},
       "10.0.0.1", 1, 0, 3, true},
      {"two servers average",
       {S(1, kMs, "10.0.0.1", 1, 3), S(1, kMs, "10.0.0.2", 1, 5), S(1, kMs, "10.0.0.1", 1, 3)},
       "Averaged Time", 1, 0, 5, false},
      {"NTP and QV2 mix protocols",
       {S(1, kMs, "10.0.0.1", 1, 3), S(1, kMs, "10.0.0.1", 0, 2), S(1, kMs, "10.0.0.1", 1, 3)},
       "10.0.0.1", 255, 0, 3, true},
      {"Hyper-V strata do not count",
       {S(1, kMs, "10.0.0.1", 1, 3), S(1, kMs, "10.0.0.1", 20, 9), S(1, kMs, "10.0.0.1", 1, 3)},
       "10.0.0.1", 255, 0, 3, true},
      {"leap votes differ",
       {S(1, kMs, "10.0.0.1", 1, 2, 1), S(1, kMs, "10.0.0.1", 1, 2, 0),
        S(1, kMs, "10.0.0.1", 1, 2, 1)},
       "10.0.0.1", 1, 3, 2, true},
      {"alarm does not vote",
       {S(1, kMs, "10.0.0.1", 1, 2, 3), S(1, kMs, "10.0.0.1", 1, 2, 1),
        S(1, kMs, "10.0.0.1", 1, 2, 1)},
       "10.0.0.1", 1, 1, 2, true},
      {"no vote",
       {S(1, kMs, "10.0.0.1", 1, 2, 3), S(1, kMs, "10.0.0.1", 1, 2, 4),
        S(1, kMs, "10.0.0.1", 1, 2, 3)},
       "10.0.0.1", 1, 4, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleList samples = c.samples;
    SummarizeSamples(ctx_, samples, false);
    EXPECT_EQ(ctx_.summary.sourceName, c.source);
    EXPECT_EQ(ctx_.summary.protocol, c.protocol);
    EXPECT_EQ(ctx_.summary.leap, c.leap);
    EXPECT_EQ(ctx_.summary.stratum, c.stratum);
    EXPECT_EQ(ctx_.summary.sourceAddress.ss_family, c.addressKept ? AF_INET : 0);
  }
  // No samples: nothing conforms and the summary names no source.
  SampleList none;
  SummarizeSamples(ctx_, none, true);
  EXPECT_EQ(ctx_.summary.conforming, 0u);
  EXPECT_EQ(ctx_.summary.sourceName, "None");
  EXPECT_EQ(ctx_.summary.protocol, 255);
}

// Popcorn is on from SetUp, so the +50 ms and +3 ms samples are discarded. The non-final call must
// not log the table; the final one rebuilds the server list and logs it.
TEST_F(SummarizeTest, FinalPassRebuildsServerListAndLogs) {
  LogCapture log;
  SampleList samples = {S(1 * kMs, 2 * kMs, "10.0.0.1"), S(2 * kMs, 2 * kMs, "10.0.0.1"),
                        S(50 * kMs, 2 * kMs, "10.0.0.2"), S(3 * kMs, 2 * kMs, "10.0.0.1", 0),
                        S(1 * kMs, 2 * kMs, "a-very-long-server-name-that-will-not-fit.example")};
  SummarizeSamples(ctx_, samples, false);
  {
    // Not final: no table.
    EXPECT_FALSE(log.Has("Server name or IP address"));
  }
  SummarizeSamples(ctx_, samples, true);
  {
    // The server list is shared state, so it is read under its own mutex.
    ServerList& list = TheServerList();
    std::lock_guard<std::mutex> lock(list.mutex);
    // 10.0.0.1 over NTP, 10.0.0.2, 10.0.0.1 over QV2, the long name (10.9.9.9).
    ASSERT_EQ(list.servers.size(), 4u);
    EXPECT_EQ(list.servers[0].samples, 2u);
    EXPECT_EQ(list.servers[1].used, 0u);  // popcorn took the +50 ms sample
    ASSERT_EQ(list.recent.size(), 4u);    // the repeat of 10.0.0.1 over NTP is listed once
    // delta100ns holds the delta in 100 ns units: 1 ms / 100 = 10000.
    EXPECT_EQ(list.recent[0].delta100ns, 1 * kMs / 100);
    EXPECT_EQ(list.recent[2].protocol, 0);
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("5 samples: time stddev="), std::string::npos) << text;
  EXPECT_NE(text.find("|    Server name or IP address     |  Server's Time Offset    |"),
            std::string::npos);
  EXPECT_NE(text.find("| * 10.0.0.1" + std::string(31 - 8, ' ') + "|"), std::string::npos)
      << text;
  EXPECT_NE(text.find("a-very-long-server-name-that..."), std::string::npos);
  EXPECT_NE(text.find("| discarded by high-low validity check   |"), std::string::npos);

  // Two samples: one line per sample with the rejection suffix.
  log.Clear();
  // The pair rule drops -300 µs, so only its line carries the high-low suffix.
  SampleList two = {S(-300 * kUs), S(200 * kUs)};
  SummarizeSamples(ctx_, two, true);
  EXPECT_TRUE(log.Has(
      "Server: 10.0.0.1; delta -0.000300000 (discarded by high-low), latency +0.001000000, "
      "protocol NTP"))
      << log.Text();
  EXPECT_TRUE(log.Has("Server: 10.0.0.1; delta +0.000200000, latency +0.001000000, protocol NTP"));
}

TEST_F(SummarizeTest, RecentSourcesKeepTheLastEight) {
  SampleList samples;
  const char* names[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                         "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"};
  // Ten distinct servers: the recent list keeps the last kMaxRecentSources in order and drops the
  // first two, while the server list holds all ten.
  for (const char* n : names) samples.push_back(S(0, kMs, n));
  SummarizeSamples(ctx_, samples, true);
  ServerList& list = TheServerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  ASSERT_EQ(list.recent.size(), kMaxRecentSources);
  EXPECT_EQ(list.recent.front().serverName, "10.0.0.3");
  EXPECT_EQ(list.recent.back().serverName, "10.0.0.10");
  EXPECT_EQ(list.servers.size(), 10u);
}

// Status texts are padded to 38 characters and are blank for status 0. The suffix is empty for
// status 2 and carries a parenthesised reason for 7.
TEST(SampleStatusTexts, PaddedAndSuffixed) {
  EXPECT_EQ(SampleStatusText(0), std::string(38, ' '));
  EXPECT_EQ(SampleStatusText(11), "discarded by stratum prefilter        ");
  EXPECT_EQ(SampleStatusText(5).size(), 38u);
  EXPECT_STREQ(SampleStatusSuffix(7), " (discarded by excess latency)");
  EXPECT_STREQ(SampleStatusSuffix(2), "");
}

}  // namespace
