// The per-second allowance of start-up detail lines and its byte limit.
#include "logging/line_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int64_t kMs = 1000000;

TEST(LineBudget, AllowsSoManyLinesASecondAndReportsTheRest) {
  struct Step {
    int64_t atMs;
    int lines;
    int admitted;              // of these lines
    uint64_t reportedBefore;   // count handed out with the first line of the step
  } steps[] = {
      {0, 5, 3, 0},      // three a second
      {999, 2, 0, 0},    // same second: all held back (4 so far)
      {1000, 1, 1, 4},   // a new second: the four are reported first
      {1500, 3, 2, 0},   // one held back
      {5000, 1, 1, 1},   // long after: that one is reported
      {5001, 1, 1, 0},
  };
  LineBudget b(3, 0);
  for (const Step& s : steps) {
    int admitted = 0;
    for (int i = 0; i < s.lines; ++i) {
      uint64_t report = 0;
      if (b.Admit(s.atMs * kMs, 10, &report)) ++admitted;
      if (i == 0) EXPECT_EQ(report, s.reportedBefore) << "at " << s.atMs;
      else EXPECT_EQ(report, 0u) << "at " << s.atMs;
    }
    EXPECT_EQ(admitted, s.admitted) << "at " << s.atMs;
  }
  EXPECT_EQ(b.TakeSuppressed(), 0u);
}

TEST(LineBudget, ACountIsDueOnceItsSecondIsOver) {
  LineBudget b(1, 0);
  uint64_t report = 0;
  EXPECT_EQ(b.TakeDue(0), 0u);
  EXPECT_TRUE(b.Admit(0, 1, &report));
  EXPECT_FALSE(b.Admit(100 * kMs, 1, &report));
  EXPECT_FALSE(b.Admit(200 * kMs, 1, &report));
  EXPECT_EQ(b.TakeDue(999 * kMs), 0u);   // the second is not over
  EXPECT_EQ(b.TakeDue(1000 * kMs), 2u);
  EXPECT_EQ(b.TakeDue(3000 * kMs), 0u);  // handed out once
  EXPECT_TRUE(b.Admit(3000 * kMs, 1, &report));
  EXPECT_EQ(report, 0u);
}

TEST(LineBudget, StopsAtTheByteLimitAndKeepsCounting) {
  LineBudget b(1000, 100);
  uint64_t report = 0;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.Admit(int64_t(i) * kMs, 10, &report));
  EXPECT_EQ(b.BytesWritten(), 100u);
  EXPECT_FALSE(b.Admit(11 * kMs, 1, &report));
  EXPECT_TRUE(b.Exhausted());
  // Full for good: later seconds admit nothing and report nothing until the end.
  for (int s = 2; s < 5; ++s) {
    EXPECT_FALSE(b.Admit(int64_t(s) * 1000 * kMs, 1, &report));
    EXPECT_EQ(report, 0u);
  }
  EXPECT_EQ(b.TakeSuppressed(), 4u);
  EXPECT_EQ(b.TakeSuppressed(), 0u);

  b.Reset();
  EXPECT_FALSE(b.Exhausted());
  EXPECT_TRUE(b.Admit(0, 100, &report));
  EXPECT_FALSE(b.Admit(0, 1, &report));
}

TEST(LineBudget, AClockThatGoesBackStartsANewSecond) {
  LineBudget b(1, 0);
  uint64_t report = 0;
  EXPECT_TRUE(b.Admit(10 * 1000 * kMs, 1, &report));
  EXPECT_FALSE(b.Admit(10 * 1000 * kMs, 1, &report));
  EXPECT_TRUE(b.Admit(5 * 1000 * kMs, 1, &report));
  EXPECT_EQ(report, 1u);
}

}  // namespace
