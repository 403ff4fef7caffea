#include "ptp/servo.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/log.h"
#include "net/timestamping.h"
#include "ptp/pi_servo.h"
#include "ptp/ptp_wire.h"
#include "ptp/sample_filter.h"
#include "ptp/sample_queue.h"
#include "timecheck/correct_time.h"
#include "timecheck/system_clock.h"
#include "timecheck/timecheck.h"
#include "timecheck/timecheck_reason.h"

const char* ServoStateName(uint8_t state) {
  switch (state) {
    case kServoSyntonizing: return "Syntonizing";
    case kServoStepRequired: return "Step Required";
    case kServoLocked: return "Locked";
    case kServoStable: return "Stable";
    default: return "Not Tracking";
  }
}

int8_t PrecisionFromClockAccuracy(uint8_t a) {
  if (a < 0x20) return -28;
  if (a > 0x30) return 4;
  static constexpr int8_t kTable[] = {
      -27, -23, -22, -17, -17, -16, -15, -13,  // 0x20-0x27
      -12, -10, -9,  -6,  -6,  -5,  -2,  0,    // 0x28-0x2F
      3,                                       // 0x30
  };
  return kTable[a - 0x20];
}

namespace ptpservo {
namespace {
constexpr const char* kTag = "SampleAdd";
constexpr uint8_t kStatusStartup = 255;
constexpr uint8_t kStatusSyntonizing = 24;  // reason codes of the drift records
constexpr uint8_t kStatusPtp = 18;

// The servo and its filter: written by SampleAdd on the PTP thread, reset from the main
// thread (clock correction, PTPResetTimings). Only this servo's lock, never the engine's.
struct Core {
  std::mutex mutex;
  SampleFilter filter;
  PiServo pi;
  uint8_t lastStatus = kStatusStartup;
  PtpGainSet gainSet = PtpGainSet::kSoftware;
  bool gainSetLogged = false;
  int64_t estimateDelay = 0;  // mean path delay at the estimate's first sample
  bool estimateDelaySet = false;
};
Core& TheCore() {
  static Core core;
  return core;
}

// What status output reads without the lock.
std::atomic<uint8_t> g_state{kServoSyntonizing};
std::atomic<int64_t> g_filtered{0};
std::atomic<int64_t> g_published{0};
std::atomic<int64_t> g_meanPathDelay{0};
std::atomic<int32_t> g_statusOffsetMs{0};
std::atomic<uint64_t> g_steps{0};
std::atomic<double> g_frequency{0};
std::atomic<bool> g_virtualMachine{false};

uint64_t Magnitude(int64_t v) { return v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v); }

// The latest time a PTP timestamp can carry once converted (later seconds are read as this).
constexpr int64_t kLatestNs = int64_t(kPtpMaxSeconds) * 1000000000LL;
// A response older than 2 s is refused, so no measured path takes a second each way.
constexpr int64_t kLongestPathNs = 2000000000LL;

// A measurement that can describe two real clocks: both times on the PTP time line, a path
// delay the delay mechanism can have measured, and the offset they imply. Anything else
// (a hostile or corrupt timestamp) would overflow the servo's arithmetic or steer the clock
// to nonsense, and is dropped before it reaches the filter.
bool Plausible(const PtpMeasurement& m) {
  auto within = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  return within(m.t2, 1, kLatestNs) && within(m.masterTime, 1, kLatestNs) &&
         within(m.meanPathDelay, 0, kLongestPathNs) && within(m.offset, -kLatestNs, kLatestNs) &&
         within(m.localTime, -kLatestNs, kLatestNs);
}

// a + b - c without overflow, saturated to the int64 range.
int64_t SumSaturated(int64_t a, int64_t b, int64_t c) {
  const __int128 v = __int128(a) + b - c;
  if (v > __int128(INT64_MAX)) return INT64_MAX;
  if (v < __int128(INT64_MIN)) return INT64_MIN;
  return int64_t(v);
}

PtpGainSet ChooseGainSet() {
  if (timestampSettings.hardwareTimestampsInUse.load()) return PtpGainSet::kHardware;
  if (g_virtualMachine.load()) return PtpGainSet::kVirtualMachine;
  return PtpGainSet::kSoftware;
}

// Servo reset with the core locked.
void ResetServoLocked(Core& c) {
  const double stored = std::atomic_ref<double>(state.clockFrequencyPTP).load();
  c.pi.Restart(-stored);
  if (systemClock.maxRate > 0) c.pi.maxFrequency = systemClock.maxRate;
  c.pi.firstUpdate = TheTimeCheckState().checksSucceeded.load() < 2 ? 1 : 0;
  const PtpGainSet set = ChooseGainSet();
  c.pi.UseGainSet(set);
  if (c.pi.intervalSet) c.pi.SetInterval(c.pi.syncLogInterval);
  // Which constants run matters when comparing runs, so the first choice and every change
  // are logged where the default level shows them.
  const int level = (!c.gainSetLogged || set != c.gainSet) ? kLogInfo : kLogDebug;
  c.gainSet = set;
  c.gainSetLogged = true;
  QVLOG_TAG(level, 0, "ServoReset", "PTP servo uses the %s gain set (kp scale %g, ki scale %g)",
            GainSetName(set), c.pi.kpScale, c.pi.kiScale);
  g_state.store(c.pi.state);
}

void RequestLockCheck() {
  const uint8_t reason = TheTimeCheckState().checksSucceeded.load() > 0
                             ? kReasonRequested
                             : kReasonPTPFirstTimestamp;
  RequestTimeCheck("PTP servo lock", reason, 10);
}

// Logs a servo state change and cancels a running fast slew (the servo now owns the
// frequency). Returns whether a lock check is due.
bool AnnounceState(uint8_t newState) {
  QVLOG_TAG(kLogTrace, 0, kTag, "PTP Servo %s", ServoStateName(newState));
  if (TheTimeCheckState().training.load()) {
    CancelTraining();
    QVLOG_TAG(kLogInfo, 0, kTag, "Fast slew cancelled by PTP engine; waiting for syntonization");
  }
  return newState == kServoLocked;
}

void CopyAddress(const sockaddr_storage& from, PtpSampleRecord* rec) {
  size_t len = 0;
  if (from.ss_family == AF_INET) len = sizeof(sockaddr_in);
  else if (from.ss_family == AF_INET6) len = sizeof(sockaddr_in6);
  std::memset(&rec->parentAddress, 0, sizeof rec->parentAddress);
  std::memcpy(&rec->parentAddress, &from, len);
}
}  // namespace

void SetVirtualMachine(bool vm) { g_virtualMachine.store(vm); }

void ResetServo() {
  Core& c = TheCore();
  std::lock_guard<std::mutex> lock(c.mutex);
  ResetServoLocked(c);
}

void ResetFilter() {
  Core& c = TheCore();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.filter.Reset();
  c.lastStatus = kStatusStartup;
  TheOffsetTrackers().Clear();
  g_filtered.store(0);
  g_published.store(0);
  ResetServoLocked(c);
}

void ClockStepped() {
  Core& c = TheCore();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.filter.ForgetRatio();
  ResetServoLocked(c);
}

void InstallCorrectionHooks() { SetPtpServoHooks({&ResetFilter, &ClockStepped}); }

void SetSyncInterval(int8_t logInterval) {
  Core& c = TheCore();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.pi.SetInterval(logInterval < 0 ? 0 : logInterval > 12 ? 12 : logInterval);
}

void SampleAdd(const PtpMeasurement& m) {
  // Every raw measurement, before any filtering, for accuracy comparisons.
  if (LogLevelEnabled(kLogSpew))
    QVLOG_TAG(kLogSpew, 0, kTag, "PTP raw offset %+lld ns, mean path delay %lld ns",
              (long long)m.offset, (long long)m.meanPathDelay);
  if (TheTimeCheckState().checkInProgress.load() != 0) return;
  if (!Plausible(m)) {
    QVLOG_TAG(kLogDebug, 0, kTag, "PTP measurement out of range ignored (offset %+lld ns, mean path delay %lld ns)",
              (long long)m.offset, (long long)m.meanPathDelay);
    return;
  }

  const int64_t mpd = m.meanPathDelay;
  const int64_t R = m.localTime, A = m.offset, B = m.masterTime;
  g_meanPathDelay.store(mpd);
  if (mpd != 0) std::atomic_ref<uint64_t>(state.meanPathDelay).store(uint64_t(mpd));

  bool lockCheck = false;
  {
    Core& c = TheCore();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Negative intervals run the servo once a second through the averaging; beyond 12 (a
    // Sync every 4096 s) no interval is meaningful.
    const int8_t gainInterval =
        m.syncLogInterval < 0 ? 0 : m.syncLogInterval > 12 ? 12 : m.syncLogInterval;
    if (!c.pi.intervalSet || c.pi.syncLogInterval != gainInterval) c.pi.SetInterval(gainInterval);

    // While the frequency is estimated, the offsets carry the path delay of the estimate's
    // first sample: the mean path delay can move by tens of microseconds meanwhile (a clock
    // still off by 50 ppm pairs a Delay_Req with an older Sync, D turns negative and the
    // local bound stands in for it), and across the estimate's span that move would read as
    // a frequency error of several ppm, left for the integral to unlearn.
    if (c.pi.phase >= 2) {
      c.estimateDelaySet = false;
    } else if (!c.estimateDelaySet) {
      c.estimateDelay = mpd;
      c.estimateDelaySet = true;
    }
    const int64_t input = c.pi.phase < 2 ? SumSaturated(A, mpd, c.estimateDelay) : A;

    // Conditioning: spike reset, guard, rate ratio (the servo's weight), averaging over a
    // second, smoothing.
    c.filter.SpikeReset(input);
    int64_t x = c.filter.Guard(input);
    const double ratio = c.filter.RateRatio(B, R);
    int64_t t = R;
    if (!c.filter.Average(&x, &t, m.syncLogInterval)) return;
    const int64_t F = c.filter.Smooth(x);

    // The PI servo and the frequency the state file keeps.
    c.pi.stepFirst = parms.stepFirstCorrection;
    c.pi.stepSubsequent = parms.stepSubsequentCorrections;
    const uint8_t before = c.pi.state;
    const double o = c.pi.Sample(x, t, ratio);
    const double median = c.filter.FrequencyMedian(-o);
    std::atomic_ref<double>(state.clockFrequencyPTP).store(median);
    if (c.pi.state != before) lockCheck = AnnounceState(c.pi.state);

    // Published offset: the smaller of filtered and raw, master minus local.
    const int64_t S = Magnitude(F) < Magnitude(x) ? F : x;
    const int64_t D = S == INT64_MIN ? INT64_MAX : -S;
    g_filtered.store(F);
    g_published.store(D);
    g_statusOffsetMs.store(int32_t(D / 1000000));

    const bool testMode = parms.testModeEnabled;
    uint64_t magnitude = Magnitude(D);
    bool stepped = false;
    switch (c.pi.state) {
      case kServoStepRequired: {
        g_steps.fetch_add(1);
        c.pi.firstUpdate = 0;
        ThePtpSampleQueue().Clear();
        // The master's time now: its time at arrival plus what has passed locally since.
        const int64_t now = NowNs();
        const int64_t target = SumSaturated(B, now, m.t2);
        const int64_t delta = SumSaturated(target, 0, now);
        magnitude = Magnitude(delta);
        if (target < 1 || target > kLatestNs) {
          // The local clock moved by years between the stamp and now: no step to a time
          // beyond the PTP time line.
          QVLOG_TAG(kLogError, EINVAL, kTag, "Could not step the clock by %+0.9f seconds",
                    double(delta) / 1e9);
        } else if (testMode) {
          QVLOG_TAG(kLogInfo, 0, kTag,
                    "Local clock unchanged; protocol %s, delta %+0.9f: test mode enabled", "PTP",
                    double(delta) / 1e9);
        } else {
          parms.selfClockSet.Set();
          const int err = systemClock.StepClock(delta);
          if (err != 0) {
            parms.selfClockSet.Clear();
            QVLOG_TAG(kLogError, err, kTag, "Could not step the clock by %+0.9f seconds",
                      double(delta) / 1e9);
          } else {
            stepped = true;
            systemClock.SetFrequency(-o);
            systemClock.SetStatus(0);
            QVLOG_TAG(kLogInfo, 0, kTag,
                      "Local clock stepped (servo) %+0.9f seconds to match PTP master %s",
                      -double(delta) / 1e9, m.parentText.c_str());
          }
        }
        // The rate between this Sync and the last means nothing across a step.
        c.filter.ForgetRatio();
        c.pi.state = kServoLocked;
        if (AnnounceState(kServoLocked)) lockCheck = true;
        break;
      }
      case kServoLocked:
        c.pi.firstUpdate = 0;
        if (!testMode) {
          systemClock.SetFrequency(-o);
          systemClock.SetStatus(0);
        }
        break;
      default:
        // Syntonizing: the clock is left alone until the frequency is estimated (a phase slew
        // through the kernel PLL would fight the servo's frequency).
        break;
    }
    g_state.store(c.pi.state);
    g_frequency.store(-o);

    TheOffsetTrackers().Update(magnitude, B);

    PtpSampleRecord rec;
    rec.offset = D;
    rec.meanPathDelay = mpd;
    rec.masterSeconds = int32_t(B / 1000000000);
    rec.stepsRemoved = uint8_t(m.stepsRemoved);
    rec.leap = m.leap;
    rec.precision = PrecisionFromClockAccuracy(m.clockAccuracy);
    rec.servoState = c.pi.state;
    rec.frequency = -o;
    CopyAddress(m.parentAddress, &rec);
    std::memcpy(rec.parentClockIdentity, m.parentClockIdentity, 8);
    rec.parentPortNumber = m.parentPortNumber;
    ThePtpSampleQueue().Push(rec);

    if (auto* write = PtpRecords().sample) {
      PtpSampleOutput out;
      out.offset = D;
      out.masterSeconds = B / 1000000000;
      out.stepped = stepped;
      out.previousStatus = c.lastStatus;
      out.parentAddress = &rec.parentAddress.sa;
      out.frequency = -o;
      out.stratum = uint8_t(m.stepsRemoved & 0x0F);
      out.pathDelay = parms.ptpDriftRecordsMPD ? (mpd == 0 ? 5000 : uint64_t(mpd)) : 0;
      out.meanPathDelay = mpd;
      out.parentClockIdentity = m.parentClockIdentity;
      out.parentPortNumber = m.parentPortNumber;
      out.leap = m.leap;
      write(out);
    }
    c.lastStatus = c.pi.state == kServoSyntonizing ? kStatusSyntonizing : kStatusPtp;
  }
  // Outside the servo's lock: the request may wait up to a second for a busy main thread.
  if (lockCheck) RequestLockCheck();
}

void EmptySampleQueue() { ThePtpSampleQueue().Clear(); }

uint32_t PTPSamples(SampleList& samples, bool* ready) {
  *ready = g_state.load() != kServoSyntonizing;
  const size_t first = samples.size();
  const size_t moved = ThePtpSampleQueue().Drain(
      [&](const PtpSampleRecord& rec) { samples.push_back(ToTimeSample(rec)); });
  // The statistics writer takes the records lock; never inside the sample lock.
  if (auto* peerStats = PtpRecords().peerStats)
    for (size_t i = first; i < samples.size(); ++i) peerStats(samples[i]);
  TheOffsetTrackers().Publish(moved > 0);
  return uint32_t(moved);
}

uint8_t State() { return g_state.load(); }
int64_t FilteredOffset() { return g_filtered.load(); }
int64_t PublishedOffset() { return g_published.load(); }
size_t QueueSize() { return ThePtpSampleQueue().Size(); }
int64_t MeanPathDelay() { return g_meanPathDelay.load(); }
int32_t StatusOffsetMs() { return g_statusOffsetMs.load(); }
uint64_t ServoSteps() { return g_steps.load(); }
double Frequency() { return g_frequency.load(); }
PtpGainSet GainSet() {
  Core& c = TheCore();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.gainSet;
}
}  // namespace ptpservo
