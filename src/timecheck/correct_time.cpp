#include "timecheck/correct_time.h"

#include <atomic>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/clock.h"
#include "common/protocol_kind.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/drift_history.h"
#include "logging/log.h"
#include "timecheck/leap_second.h"
#include "timecheck/ptp_samples.h"
#include "timecheck/system_clock.h"
#include "timecheck/timesource.h"

CorrectionResults correctionResults;
std::atomic<uint64_t> clockAdjustmentCount{0};

namespace {
constexpr const char* kTag = "CorrectTime";
constexpr uint8_t kReasonRequested = 3;
constexpr uint8_t kReasonSyncTrigger = 16;
constexpr uint8_t kReasonStartup = 255;
constexpr uint8_t kReasonClockChange = 253;
constexpr uint8_t kReasonPowerResume = 254;
constexpr int64_t kStepWantedNs = 500000000;  // 0.5 s
constexpr int64_t kBigNs = 1000000;           // 1 ms
constexpr int64_t kSlewMinimumNs = 500;
constexpr double kMaxUptimeForRebootStep = 120;
// Over a few seconds (training checks) the built-up part is lost in the measurement noise and in
// the slew the kernel is still making during the current second, so learning needs this long.
constexpr double kMinLearnIntervalNs = 30e9;

std::mutex g_hooksMutex;
PtpServoHooks g_ptpHooks;
bool g_steppedAfterReboot = false;

// What frequency learning measures from: a correction since which the frequency has not
// changed. "Eventual offset" is the offset once the kernel has finished the slews it was
// handed; only the clock's frequency error and our own corrections move it. Fast slews,
// one-shot offsets and untouched checks keep the frequency, so they only add their amount and
// the baseline stays (training checks, 3 s apart, thus still learn once 30 s have passed); a
// PLL slew, a step, a learnt frequency or an outside change starts a new one.
struct Baseline {
  bool valid = false;
  int64_t timeNs = 0;    // clock reading when that correction began
  double offsetNs = 0;   // eventual offset expected now had the frequency been right
  double movingNs = 0;   // how far our corrections move the clock from timeNs on, pending included
};
Baseline g_baseline;

// The PTP servo owns the frequency while the engine follows a master.
bool PtpDisciplines() { return PtpEngineRunning() && PtpPortIsSlave(); }

double Seconds(int64_t ns) { return double(ns) / 1e9; }

void RecordResults(const CorrectionInput& in, int64_t nowNs) {
  const uint64_t reference = NsToNtp(nowNs);
  const uint32_t ntpSeconds = uint32_t(reference >> 32);
  const int64_t unixSeconds = nowNs >= 0 ? nowNs / 1000000000LL : (nowNs + 1) / 1000000000LL - 1;
  int era = ntpSeconds <= 2272060799U ? 1 : 0;

  int oldEra;
  {
    std::lock_guard<std::mutex> lk(correctionResults.mutex);
    CorrectionResults& r = correctionResults;
    r.protocol = in.protocol;
    r.stratum = uint8_t(in.stratum + 1);
    r.lastDeltaNs = in.deltaNs;
    r.lastLatencyNs = in.latencyNs;
    r.rootDelay = RootDelayFixed(in.latencyNs);
    r.rootDispersion = RootDispersionFixed(in.deltaNs);
    r.correctionTime = uint32_t(unixSeconds);
    r.lastCorrectionMs = in.deltaNs / 1000000;
    r.totalCorrectionMs += r.lastCorrectionMs;
    r.referenceTimestamp = reference;
    oldEra = r.eraFlag;
    r.eraFlag = era;
    std::snprintf(r.sourceName, sizeof r.sourceName, "%s", in.sourceName.c_str());
  }
  if (oldEra != era) QVLOG_TAG(kLogInfo, 0, kTag, "NTP epoch changed from %d to %d", oldEra, era);
}

// The drift history (drift.qv) gets one record per correction: delta, correction time, the
// big-correction flag, check reason, source address (none when averaged), frequency in ppb,
// stratum and no path delay.
void AppendDriftRecord(const CorrectionInput& in, int64_t nowNs, bool big, double frequencyPpb) {
  DriftAppend(driftQv, in.deltaNs, uint32_t(nowNs / 1000000000), big, in.checkReason, &in.sourceAddress, frequencyPpb, in.stratum, 0);
}

// Step threshold of this check; 0 means stepping is not allowed.
double StepThreshold(const CorrectionInput& in) {
  if (in.checkReason == kReasonSyncTrigger) return parms.stepOnCommandedSync;
  if (in.checkReason == kReasonStartup) return in.anyCheckSucceeded ? 0 : parms.stepFirstCorrection.load();
  return parms.stepSubsequentCorrections;
}

double UptimeSeconds(const CorrectionInput& in) {
  return in.uptimeSeconds >= 0 ? in.uptimeSeconds : double(BoottimeNs()) / 1e9;
}

void PtpServoReset() {
  void (*fn)() = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_hooksMutex);
    fn = g_ptpHooks.resetServoAndFilter;
  }
  if (fn) fn();
}

void PtpServoClockStepped() {
  void (*fn)() = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_hooksMutex);
    fn = g_ptpHooks.clockStepped;
  }
  if (fn) fn();
}
}  // namespace

uint32_t RootDelayFixed(int64_t ns) {
  constexpr int64_t kLimit = 32767LL * 1000000000LL;
  if (ns > kLimit) return 0x7FFFFFFF;
  if (ns < -kLimit) return 0xFFFFFFFF;
  int64_t fixed = int64_t((__int128(ns) << 16) / 1000000000);
  return uint32_t(int32_t(fixed));
}

uint32_t RootDispersionFixed(int64_t ns) {
  constexpr uint64_t kLimit = 32767ULL * 1000000000ULL;
  uint64_t magnitude = ns < 0 ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  if (magnitude > kLimit) return 0xFFFFFFFF;
  return uint32_t((magnitude << 16) / 1000000000ULL);
}

void SetPtpServoHooks(const PtpServoHooks& hooks) {
  std::lock_guard<std::mutex> lk(g_hooksMutex);
  g_ptpHooks = hooks;
}

void ResetCorrectionState() {
  {
    std::lock_guard<std::mutex> lk(correctionResults.mutex);
    CorrectionResults& r = correctionResults;
    r.protocol = 255;
    r.stratum = 16;
    r.lastDeltaNs = r.lastLatencyNs = 0;
    r.rootDelay = r.rootDispersion = 0;
    r.correctionTime = 0;
    r.lastCorrectionMs = r.totalCorrectionMs = 0;
    r.referenceTimestamp = 0;
    r.eraFlag = 0;
    std::snprintf(r.sourceName, sizeof r.sourceName, "None");
  }
  g_steppedAfterReboot = false;
  g_baseline = {};
}

// Any thread may ask (the PTP engine does when it takes over the frequency); the main thread's
// next correction drops the baseline before it uses it.
std::atomic<bool> g_forgetBaseline{false};
void ForgetFrequencyBaseline() { g_forgetBaseline = true; }

double LearnedFrequencyPpb(double currentPpb, double builtNs, double intervalNs, double maxRatePpb) {
  double ppb = currentPpb + builtNs / intervalNs * 1e9;
  return std::clamp(ppb, -maxRatePpb, maxRatePpb);
}

CorrectionOutcome CorrectTime(const CorrectionInput& in) {
  if (g_forgetBaseline.exchange(false)) g_baseline = {};
  CorrectionOutcome out;
  const bool testMode = parms.testModeEnabled;
  const int64_t delta = in.deltaNs;
  // Deltas come from the network: the most negative value has no positive counterpart.
  const int64_t magnitude = delta == INT64_MIN ? INT64_MAX : std::llabs(delta);
  const char* source = in.sourceName.c_str();
  const char* protocol = ProtocolDisplayName(in.protocol, true);

  // Results for the servers, whatever happens next.
  const int64_t now = NowNs();
  RecordResults(in, now);
  const bool big = magnitude >= kBigNs;
  bool stepWanted = magnitude >= kStepWantedNs;
  bool stepAllowed = false;

  // Step threshold of this kind of check.
  if (!testMode) {
    double threshold = StepThreshold(in);
    if (threshold != 0 && std::fabs(Seconds(delta)) >= threshold) {
      stepAllowed = true;
      if (in.checkReason == kReasonSyncTrigger || in.checkReason == kReasonStartup) stepWanted = true;
    }
  }

  // Soon after boot the clock may be far off: the first good check steps it once.
  if (!in.anyCheckSucceeded && parms.stepAfterReboot && !g_steppedAfterReboot &&
      (in.checkReason == kReasonRequested || in.checkReason == kReasonStartup) && !testMode &&
      UptimeSeconds(in) < kMaxUptimeForRebootStep) {
    g_steppedAfterReboot = true;
    stepAllowed = true;
    stepWanted = true;
  }

  // Leap second from the sources' indicator.
  if (!testMode) ScheduleLeapSecond(in.leapIndicator, in.sourceName);

  // Drift history.
  AppendDriftRecord(in, now, big, systemClock.GetFrequency());

  // PTP: the servo disciplines the clock; only a step is made here.
  if (in.protocol == kProtoPTPEvent) {
    g_baseline.valid = false;
    if (testMode) {
      QVLOG_TAG(kLogInfo, 0, kTag, "Local clock unchanged; protocol %s, delta %+0.9f: test mode enabled",
                "PTP", Seconds(delta));
    } else if (stepAllowed && stepWanted) {
      // Not marked as our own change: the clock-change monitor reports this step.
      systemClock.StepClock(delta);
      systemClock.SetStatus(0);
      PtpServoReset();
      ++clockAdjustmentCount;
      QVLOG_TAG(kLogInfo, 0, kTag, "Local clock stepped %+0.9f seconds to match PTP master %s",
                Seconds(delta), source);
    }
    return out;
  }

  QVLOG_TAG(kLogTrace, 0, kTag, "%u sample%s (%u of %u); delta %+0.09f seconds, latency %0.06f, protocol %s",
            in.totalSamples, in.totalSamples == 1 ? "" : "s", in.conformingSamples, in.totalSamples,
            Seconds(delta), Seconds(in.latencyNs), protocol);
  if (testMode) {
    g_baseline.valid = false;
    QVLOG_TAG(kLogInfo, 0, kTag, "Local clock unchanged; protocol %s, delta %+0.9f: test mode enabled",
              protocol, Seconds(delta));
    return out;
  }

  // Frequency learnt from a large error: whatever built up since the last correction (no step
  // by anyone in between) is the clock running at the wrong rate. Fast slews and one-shot
  // offsets put the old frequency back, so without this an error that builds more than a
  // millisecond per check interval would never be learnt.
  const int64_t pendingBefore = systemClock.PendingSlewNs();
  const double eventualNs = double(delta) - double(pendingBefore);
  Baseline previous = g_baseline;
  g_baseline.valid = false;  // set again once this correction is done
  if (in.checkReason == kReasonClockChange || in.checkReason == kReasonPowerResume || PtpDisciplines()) {
    previous.valid = false;  // someone else moved the clock, or the PTP servo owns the frequency
  }
  bool learnt = false;
  if (big && !(stepWanted && stepAllowed) && previous.valid) {
    // Elapsed on this clock without our own corrections; what built up is what it lost or
    // gained against the source, so true time is the sum.
    const double builtNs = eventualNs - previous.offsetNs;
    const double intervalNs = double(now - previous.timeNs) - (previous.movingNs - double(pendingBefore)) + builtNs;
    if (intervalNs >= kMinLearnIntervalNs) {
      double ppb = LearnedFrequencyPpb(systemClock.GetFrequency(), builtNs, intervalNs, systemClock.maxRate);
      if (systemClock.SetFrequency(ppb) >= 0) {
        learnt = true;
        std::atomic_ref<double>(state.clockFrequencyNTP).store(ppb);  // a PTP thread may save it
        QVLOG_TAG(kLogDebug, 0, kTag, "Saved NTP frequency is now %+0.4f", ppb);
      }
    }
  }
  // After a correction of movedNs that left the frequency alone, the baseline carries on unless
  // this check starts a new one.
  auto keepFrequencyBaseline = [&](double movedNs) {
    if (previous.valid && !learnt) {
      g_baseline = previous;
      g_baseline.offsetNs -= movedNs;
      g_baseline.movingNs += movedNs;
    } else {
      g_baseline = {true, now, eventualNs - movedNs, double(pendingBefore) + movedNs};
    }
  };

  // Step.
  if (stepWanted) {
    if (stepAllowed) {
      parms.selfClockSet.Set();
      int err = systemClock.StepClock(delta);
      if (err != 0) {
        parms.selfClockSet.Clear();
        out.failed = true;
        QVLOG_TAG(kLogError, err, kTag, "Could not step the clock by %+0.9f seconds", Seconds(delta));
        return out;
      }
      QVLOG_TAG(kLogInfo, 0, kTag, "Local clock stepped %+0.09f seconds to match %s, protocol %s",
                Seconds(delta), source, protocol);
      ++clockAdjustmentCount;
      PtpServoClockStepped();
      systemClock.SetStatus(0);
      g_baseline = {true, now, eventualNs - double(delta), double(pendingBefore) + double(delta)};
      return out;
    }
    const char* reason = in.reasonName.c_str();
    QVLOG_TAG(kLogWarning, 0, kTag, "Delta %+0.9f seconds, but stepping is disallowed for %s%s",
              Seconds(delta), reason, strcasestr(reason, "trigger") ? "" : " trigger");
  }

  // Slew, or leave a tiny error alone.
  if (magnitude < kSlewMinimumNs) {
    QVLOG_TAG(kLogInfo, 0, kTag, "Local clock unchanged; protocol %s, delta %+0.9f: below slew minimum",
              protocol, Seconds(delta));
    keepFrequencyBaseline(0);
  } else {
    systemClock.fastSlewEnabled = parms.fastSlewEnabled;
    systemClock.pllTimeConstant = SystemClock::PllTimeConstantFor(parms.checkInterval);
    bool training = false;
    SlewDone done;
    errno = 0;
    if (systemClock.slewClock(delta, &training, &done) < 0) {
      int err = errno;
      if (err == rc::kLeapInProgress) {
        QVLOG_TAG(kLogInfo, 0, kTag, "Cannot slew the clock: %s", ResultText(rc::kLeapInProgress));
      } else {
        out.failed = true;
        QVLOG_TAG(kLogError, err, kTag, "Could not initiate slew of %+0.09f seconds", Seconds(delta));
      }
    } else {
      // Only a PTP engine that follows a master takes over from training checks.
      if (PtpDisciplines()) training = false;
      out.training = training;
      // The kernel got the offset (PLL or one-shot), or the fast slew moved the clock itself.
      const double handedNs =
          done.path == SlewDone::kFast ? 0 : double(systemClock.PendingSlewNs()) - double(pendingBefore);
      const double movedNs = done.directNs + handedNs;
      if (done.path == SlewDone::kPll) {
        // The kernel PLL adjusts the frequency too: measure from here.
        g_baseline = {true, now, eventualNs - movedNs, double(pendingBefore) + movedNs};
      } else {
        keepFrequencyBaseline(movedNs);
      }
      QVLOG_TAG(kLogInfo, 0, kTag, "Local clock %s%s of %+0.09f seconds to match %s, protocol %s",
                training ? "partial " : "", big ? "correction" : "alignment", Seconds(delta), source,
                protocol);
      if (big) {
        ++clockAdjustmentCount;
      } else {
        const double ppb = systemClock.GetFrequency();
        std::atomic_ref<double>(state.clockFrequencyNTP).store(ppb);
        QVLOG_TAG(kLogDebug, 0, kTag, "Saved NTP frequency is now %+0.4f", ppb);
      }
    }
  }

  // PLL on; this also marks the clock synchronised.
  systemClock.SetStatus(STA_PLL);
  return out;
}
