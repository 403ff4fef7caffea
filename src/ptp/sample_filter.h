// Conditioning of PTP offsets before the servo: the spike reset of the smoothing history, the
// five-sample guard, frequency-ratio scaling, one-second averaging for fast Sync rates, the
// 65-tap smoothing filter, and the median of the last five frequency corrections. Fixed-size
// arrays only: nothing here allocates.
#pragma once
#include <cstdint>

class SampleFilter {
 public:
  static constexpr int kTaps = 65;
  static constexpr int kGuard = 5;
  static constexpr int kMedian = 5;

  SampleFilter() { Reset(); }
  // Coefficients, history, counts, accumulator, ratio memory, guard and median cleared.
  void Reset();

  // Step 3: once the history is full, an offset smaller in magnitude than the last filtered
  // value overwrites the whole history (the filter lets go of an old spike at once).
  void SpikeReset(int64_t a);
  // Step 4: the value to use for offset a.
  int64_t Guard(int64_t a);
  // Step 5: the master/local rate ratio between this Sync and the previous one (1 when there
  // is no usable previous pair); the servo's weight. The offset itself is not scaled by it:
  // an offset of seconds times a ratio off by 1e-4 would move by hundreds of microseconds
  // between the first sample (no ratio yet) and the next, and the frequency estimate with it.
  double RateRatio(int64_t masterTime, int64_t localTime);
  // Forget the previous master/local pair (after the local clock was stepped).
  void ForgetRatio() { prevMaster_ = 0, prevLocal_ = 0; }
  // Step 6: false while accumulating; true with *x the average of the Syncs since the last
  // servo run and *localTime the mean of their local times (an average belongs to the middle
  // of the Syncs it covers; paired with the last one's time, a frequency estimate between a
  // single first Sync and later averages would be short by their half-span). logInterval is
  // the parent's Sync interval with negative values kept.
  bool Average(int64_t* x, int64_t* localTime, int8_t logInterval);
  // Step 7: shifts x into the history and returns the filtered value.
  int64_t Smooth(int64_t x);
  // Step 9: adds a frequency (ppb) and returns the median of the last five.
  double FrequencyMedian(double ppb);

  int64_t LastFiltered() const { return filtered_; }
  int HistoryCount() const { return historyCount_; }
  double Coefficient(int k) const { return coef_[k]; }

 private:
  double coef_[kTaps];
  int64_t history_[kTaps];
  int historyCount_ = 0;
  int64_t filtered_ = 0;

  int64_t guard_[kGuard];
  int guardNext_ = 0;  // the oldest entry, replaced next
  int guardCount_ = 0;
  int64_t guardSum_ = 0;
  int64_t guardAverage_ = 0;

  int64_t prevMaster_ = 0, prevLocal_ = 0;

  int64_t accSum_ = 0;
  int64_t accLocalBase_ = 0;  // local time of the first accumulated Sync
  int64_t accLocalSum_ = 0;   // sum of local times after it
  int32_t accCount_ = 0;
  int32_t accCountdown_ = 0;

  double median_[kMedian];  // ring of the last five
  int medianSorted_[kMedian];  // ring slots in ascending order of value
  int medianNext_ = 0;
  int medianCount_ = 0;
};
