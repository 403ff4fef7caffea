#include "ptp/pi_servo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ptp/servo.h"

const char* GainSetName(PtpGainSet set) {
  switch (set) {
    case PtpGainSet::kHardware: return "hardware";
    case PtpGainSet::kVirtualMachine: return "virtual machine";
    case PtpGainSet::kSoftware: return "software";
  }
  return "unknown";
}

void PiServo::UseGainSet(PtpGainSet set) {
  switch (set) {
    case PtpGainSet::kHardware:
      kpScale = 0.7;
      kiScale = 0.3;
      break;
    case PtpGainSet::kVirtualMachine:
      kpScale = 0.25;
      kiScale = 0.00005;
      break;
    case PtpGainSet::kSoftware:
      kpScale = 0.1;
      kiScale = 0.001;
      break;
  }
}

void PiServo::SetInterval(int8_t n) {
  syncLogInterval = n;
  intervalSet = true;
  if (n <= 0) sampleLimit = 32;
  else if (n == 1) sampleLimit = 16;
  else if (n == 2) sampleLimit = 8;
  else sampleLimit = 4;
  const double interval = std::ldexp(1.0, n);
  kp = std::min(kpScale * std::pow(interval, kpExponent), kpNormMax / interval);
  ki = std::min(kiScale * std::pow(interval, kiExponent), kiNormMax / interval);
}

void PiServo::Restart(double driftPpb) {
  phase = 0;
  sampleCount = 0;
  state = kServoSyntonizing;
  drift = driftPpb;
  lastOutput = driftPpb;
}

namespace {
bool AtLeast(int64_t x, double thresholdSeconds) {
  if (thresholdSeconds == 0) return false;
  return std::fabs(double(x)) >= thresholdSeconds * 1e9;
}
}  // namespace

double PiServo::Sample(int64_t x, int64_t t, double w) {
  double out = lastOutput;
  switch (phase) {
    case 0:
      offset[0] = x;
      local[0] = t;
      sampleCount = 1;
      state = kServoSyntonizing;
      phase = 1;
      break;
    case 1: {
      // An offset that moved from the previous sample further than twice the largest
      // frequency could move it (plus the step threshold, at least 10 ms, for noise and delay
      // spikes) jumped: the master's time scale changed (a TAI-UTC offset taken on) or a clock
      // was stepped. An estimate across the jump would come out clamped at the largest
      // frequency and be stepped with; start it again from this sample. (In double: hostile
      // offsets must not overflow.)
      const int64_t prevX = sampleCount >= 2 ? offset[1] : offset[0];
      const int64_t prevT = sampleCount >= 2 ? local[1] : local[0];
      const double moved = std::fabs(double(x) - double(prevX));
      const double elapsed = std::fabs(double(t) - double(prevT));
      const double noise = std::max(stepSubsequent * 1e9, kJumpNoiseFloorNs);
      if (moved > 2 * std::fabs(maxFrequency) * elapsed / 1e9 + noise) {
        offset[0] = x;
        local[0] = t;
        sampleCount = 1;
        state = kServoSyntonizing;
        break;
      }
      offset[1] = x;
      local[1] = t;
      ++sampleCount;
      if (local[0] >= local[1]) {
        state = kServoSyntonizing;
        phase = 0;
        break;
      }
      // In double: hostile offsets of decades of opposite sign would overflow as integers.
      const double span = double(local[1]) - double(local[0]);  // ns
      const double estimateInterval = ki > 0 ? std::min(0.016 / ki, 1000.0) : 1000.0;
      if (estimateInterval > 1.001 * span / 1e9 && sampleCount < sampleLimit) {
        state = kServoSyntonizing;
        break;
      }
      drift += (1e9 - drift) * (double(offset[1]) - double(offset[0])) / span;
      drift = std::clamp(drift, -maxFrequency, maxFrequency);
      const double threshold = firstUpdate ? stepFirst : stepSubsequent;
      state = AtLeast(x, threshold) ? kServoStepRequired : kServoLocked;
      out = drift;
      phase = 2;
      break;
    }
    default: {
      if (AtLeast(x, stepSubsequent)) {
        // The clock keeps running at the last output while the estimate restarts, so that is
        // the frequency the new estimate corrects (the drift alone lacks the P term).
        drift = lastOutput;
        state = kServoSyntonizing;
        phase = 0;
        break;
      }
      // The weight is a rate ratio near 1; anything far off it (or not a number) must not
      // reach the integral.
      if (!(w > 0 && w <= 2)) w = 1;
      // The integral sees the offset only up to kIntegralBoundNs. A phase error left after the
      // estimate (milliseconds when the offset was below the step threshold) is pulled in by
      // the P term; integrated whole, it would leave the drift off by about ki/kp times that
      // error, which the integral then takes kp/ki seconds to unlearn (5000 s with the virtual
      // machine gains): a lasting offset of the clock against the master. A real frequency
      // error still reaches the drift, at up to ki × kIntegralBoundNs ppb a sample.
      const double bounded = std::clamp(double(x), -kIntegralBoundNs, kIntegralBoundNs);
      const double kiTerm = ki * bounded * w;
      out = kp * double(x) * w + drift + kiTerm;
      if (out > maxFrequency) out = maxFrequency;
      else if (out < -maxFrequency) out = -maxFrequency;
      else drift += kiTerm;
      state = kServoLocked;
      break;
    }
  }
  lastOutput = out;
  return out;
}
