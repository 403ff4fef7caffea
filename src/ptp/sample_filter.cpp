/*
 * Implements the SampleFilter stages, each with its own fixed-size state. Sums of nanosecond
 * values are widened to __int128 or double and saturated back into int64 through ToInt64, so
 * extreme offsets clamp instead of wrapping. Reset clears every stage at once. The servo calls
 * SpikeReset, Guard, RateRatio, Average and Smooth for each Sync, and FrequencyMedian for each
 * servo run.
 */
#include "ptp/sample_filter.h"

#include <cmath>
#include <cstdlib>

namespace {
constexpr double kInt64Max = 9.2e18;  // a little inside INT64_MAX, safe to convert

int64_t ToInt64(double v) {
  // NaN is the only value unequal to itself, so a NaN filter result becomes 0.
  if (!(v == v)) return 0;
  // Clamping first keeps llround inside the int64 range.
  if (v > kInt64Max) v = kInt64Max;
  if (v < -kInt64Max) v = -kInt64Max;
  return int64_t(std::llround(v));  // half away from zero
}

int64_t ToInt64(__int128 v) {
  if (v > __int128(INT64_MAX)) return INT64_MAX;
  if (v < __int128(INT64_MIN)) return INT64_MIN;
  return int64_t(v);
}

// |v| without overflow for INT64_MIN.
uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }
}  // namespace

void SampleFilter::Reset() {
  // Tap 0 weighs 1/65 and tap k weighs 0.9^k/65, so older samples fade geometrically: tap 1 is
  // about 0.0138 and tap 10 about 0.0054.
  coef_[0] = 1.0 / kTaps;
  double c = 0.9 / kTaps;
  for (int k = 1; k < kTaps; ++k) {
    coef_[k] = c;
    c *= 0.9;
  }
  for (int64_t& h : history_) h = 0;
  historyCount_ = 0;
  filtered_ = 0;
  for (int64_t& g : guard_) g = 0;
  guardNext_ = guardCount_ = 0;
  guardSum_ = guardAverage_ = 0;
  prevMaster_ = prevLocal_ = 0;
  accSum_ = accLocalBase_ = accLocalSum_ = 0;
  accCount_ = accCountdown_ = 0;
  for (double& m : median_) m = 0;
  for (int& s : medianSorted_) s = 0;
  medianNext_ = medianCount_ = 0;
}

void SampleFilter::SpikeReset(int64_t a) {
  if (historyCount_ < kTaps) return;
  // Example: with filtered_ at 800 and a at -300, every history slot becomes -300.
  if (Magnitude(a) >= Magnitude(filtered_)) return;
  for (int64_t& h : history_) h = a;
}

int64_t SampleFilter::Guard(int64_t a) {
  // The first five offsets after a reset pass unchecked and only build the running sum and
  // average.
  if (guardCount_ < kGuard) {
    guard_[guardNext_] = a;
    guardNext_ = (guardNext_ + 1) % kGuard;
    ++guardCount_;
    guardSum_ = ToInt64(__int128(guardSum_) + a);
    guardAverage_ = guardSum_ / guardCount_;
    return a;
  }
  // Once the guard is full, an offset larger in magnitude than the average is replaced by that
  // average, and the guard restarts empty. Example: average 100 and a = -150 returns 100, and the
  // next five offsets pass unchecked.
  if (Magnitude(guardAverage_) < Magnitude(a)) {
    const int64_t average = guardAverage_;
    guardCount_ = 0;
    guardNext_ = 0;
    guardSum_ = 0;
    return average;
  }
  // guardNext_ holds the oldest entry, so it leaves the sum as a enters it.
  const __int128 sum = __int128(guardSum_) - guard_[guardNext_] + a;
  guard_[guardNext_] = a;
  guardNext_ = (guardNext_ + 1) % kGuard;
  guardSum_ = ToInt64(sum);
  guardAverage_ = ToInt64(sum / kGuard);
  return a;
}

double SampleFilter::RateRatio(int64_t masterTime, int64_t localTime) {
  // This pair is not stored, so the next ratio still uses the earlier one.
  if (masterTime == 0) return 1;
  double ratio = 1;
  if (prevMaster_ != 0 && prevMaster_ < masterTime && prevLocal_ < localTime)
    ratio = double(__int128(masterTime) - prevMaster_) / double(__int128(localTime) - prevLocal_);
  // No two oscillators differ by a percent: such a ratio comes from a stepped clock or a
  // hostile timestamp, and as the servo's weight it would scale the integral with it.
  if (!(ratio > 0.99 && ratio < 1.01)) ratio = 1;
  // The pair is kept even when the ratio was rejected, so the next ratio is measured from this
  // Sync.
  prevMaster_ = masterTime;
  prevLocal_ = localTime;
  return ratio;
}

bool SampleFilter::Average(int64_t* x, int64_t* localTime, int8_t logInterval) {
  if (accCountdown_ != 0) {
    // Local times are summed relative to the group's first Sync, which keeps the sums small.
    if (accCount_ == 0) accLocalBase_ = *localTime;
    accSum_ = ToInt64(__int128(accSum_) + *x);
    accLocalSum_ = ToInt64(__int128(accLocalSum_) + (__int128(*localTime) - accLocalBase_));
    ++accCount_;
    --accCountdown_;
    return false;
  }
  // The countdown has run out, so this Sync closes a group of accCount_ + 1. Example: logInterval
  // -3 sets a countdown of 7, and 7 accumulated Syncs plus this one give one result per 8 Syncs.
  if (accCount_ > 0) {
    const __int128 localSum = __int128(accLocalSum_) + (__int128(*localTime) - accLocalBase_);
    *localTime = ToInt64(__int128(accLocalBase_) + localSum / (accCount_ + 1));
  }
  *x = ToInt64((__int128(*x) + accSum_) / (accCount_ + 1));
  accSum_ = 0;
  accLocalSum_ = 0;
  accCount_ = 0;
  // The interval from the wire is clamped to the range it can name (4096 Syncs a second).
  int n = logInterval < -12 ? -12 : logInterval;
  accCountdown_ = n < 0 ? (1 << -n) - 1 : 0;
  return true;
}

int64_t SampleFilter::Smooth(int64_t x) {
  // history_[0] is always the newest sample.
  for (int k = kTaps - 1; k > 0; --k) history_[k] = history_[k - 1];
  history_[0] = x;
  if (historyCount_ < kTaps) ++historyCount_;
  double f = coef_[0] * double(x);
  for (int k = 1; k < kTaps; ++k) f += coef_[k] * double(history_[k]);
  filtered_ = ToInt64(f);
  return filtered_;
}

double SampleFilter::FrequencyMedian(double ppb) {
  median_[medianNext_] = ppb;
  medianNext_ = (medianNext_ + 1) % kMedian;
  if (medianCount_ < kMedian) ++medianCount_;
  // The slots in use are 0..count-1 (the ring fills from slot 0); keep them sorted by value.
  for (int i = 0; i < medianCount_; ++i) medianSorted_[i] = i;
  for (int i = 1; i < medianCount_; ++i) {
    int s = medianSorted_[i], j = i;
    while (j > 0 && median_[medianSorted_[j - 1]] > median_[s]) {
      medianSorted_[j] = medianSorted_[j - 1];
      --j;
    }
    medianSorted_[j] = s;
  }
  // For an even count the two middle values are averaged. Example: {3, 1, 4, 2} gives (2 + 3) / 2
  // = 2.5.
  const int mid = medianCount_ / 2;
  if (medianCount_ % 2 == 1) return median_[medianSorted_[mid]];
  return (median_[medianSorted_[mid - 1]] + median_[medianSorted_[mid]]) / 2;
}
