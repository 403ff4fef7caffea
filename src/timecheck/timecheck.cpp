/*
 * Runs one time check and routes requests for checks and reloads to the main loop. DoTimeCheck
 * collects samples through the collect hook or CollectSamples, hands the summary to the correction
 * hook (or only logs it), updates the shared TimeCheckState counters and training flag, raises
 * alerts and stores the next check interval in parms; results that mean waiting for PTP are not
 * counted as failures. Hooks sit behind one mutex and are copied out before being called. Requests
 * either write parms directly once the main thread is idle, or queue in a pending record that
 * HandOver passes on when it is idle, with TakePendingRequests retrying.
 */
#include "timecheck/timecheck.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "config/parms.h"
#include "logging/log.h"
#include "timecheck/correct_time.h"
#include "timecheck/ptp_samples.h"
#include "timecheck/timesource.h"

namespace {

const char* const kTag = "DoTimeCheck";

// Guards the three hook slots below; every reader copies a slot under the lock and calls the copy
// after releasing it, so a hook may install hooks itself without deadlocking.
std::mutex g_hooksMutex;
CorrectTimeHook g_correctTime;
TimeCheckAlertHooks g_alerts;
CollectFn g_collect;

// Waits while the main thread is busy: four more looks, 250 ms apart.
bool WaitUntilIdle() {
  // The first look doesn't sleep, and at most four 250 ms sleeps follow, so a caller waits about a
  // second before giving up with false.
  for (int attempt = 0; parms.busyCount.load() != 0; ++attempt) {
    if (attempt == 4) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

void Raise(int kind, int value, int64_t amount, uint8_t protocol, const std::string& source) {
  std::function<void(int, int, int64_t, uint8_t, const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    fn = g_alerts.raise;
  }
  if (fn) fn(kind, value, amount, protocol, source);
}

void Report(int64_t correctionNs, uint32_t status, uint32_t count) {
  std::function<void(int64_t, uint32_t, uint32_t)> fn;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    fn = g_alerts.report;
  }
  if (fn) fn(correctionNs, status, count);
}

// Until clock correction is plugged in, a successful check only reports what it found.
void LogOnlyCorrection(TimeCheckContext& ctx, bool* training) {
  const TimeCheckSummary& s = ctx.summary;
  WriteLog(kLogInfo, true, 0, "CorrectTime", __LINE__,
           "%u sample%s (%u of %u); delta %+0.09f seconds, latency %0.06f, protocol %s",
           s.count, s.count == 1 ? "" : "s", s.conforming, s.count, double(s.delta) / 1e9,
           double(s.latency) / 1e9, ProtocolDisplayName(s.protocol, true));
  *training = TheTimeCheckState().training.load();
}

// Hands the summary to clock correction; its failures count as failed checks.
void CorrectTimeAdapter(TimeCheckContext& ctx, bool* training) {
  const TimeCheckSummary& s = ctx.summary;
  CorrectionInput in;
  in.deltaNs = s.delta;
  in.latencyNs = s.latency;
  in.leapIndicator = s.leap;
  in.protocol = s.protocol;
  in.stratum = s.stratum;
  in.totalSamples = s.count;
  in.conformingSamples = s.conforming;
  in.sourceName = s.sourceName;
  in.sourceAddress = s.sourceAddress;
  in.checkReason = parms.checkReason.load();
  in.reasonName = ReasonName(in.checkReason, false);
  // This is read before DoTimeCheck counts the current check, so it reflects earlier checks only.
  in.anyCheckSucceeded = TheTimeCheckState().checksSucceeded.load() > 0;
  CorrectionOutcome out = CorrectTime(in);
  // A failed correction is counted here, while DoTimeCheck still counts the check as succeeded and
  // raises the success alert.
  if (out.failed) TheTimeCheckState().checksFailed.fetch_add(1);
  *training = out.training;
}

ResultCode Collect(TimeCheckContext& ctx, bool force) {
  CollectFn fn;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    fn = g_collect;
  }
  return fn ? fn(ctx, force) : CollectSamples(ctx, force);
}

}  // namespace

TimeCheckState& TheTimeCheckState() {
  static TimeCheckState state;
  return state;
}

void CancelTraining() {
  TimeCheckState& st = TheTimeCheckState();
  // The exchange makes settled change only when training was actually on.
  if (st.training.exchange(false)) st.settled.store(true);
}

uint8_t NextCheckReason() {
  return TheTimeCheckState().training.load() ? kReasonTraining : kReasonScheduled;
}

void SetCorrectTimeHook(CorrectTimeHook hook) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_correctTime = std::move(hook);
}

void SetTimeCheckAlertHooks(TimeCheckAlertHooks hooks) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_alerts = std::move(hooks);
}

void InstallClockCorrection() { SetCorrectTimeHook(CorrectTimeAdapter); }

void SetCollectHook(CollectFn fn) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_collect = std::move(fn);
}

bool RequestTimeCheck(const std::string& requester, uint8_t reason, uint32_t delaySeconds) {
  if (!WaitUntilIdle()) return false;
  std::lock_guard<std::mutex> lock(parms.requesterMutex);
  parms.checkRequester = requester;
  parms.checkReason.store(reason);
  // Zero becomes 1 ms so the countdown still fires on its next tick; the exchange replaces any
  // running countdown, whether it is later or sooner.
  parms.checkCountdownMs.exchange(delaySeconds == 0 ? 1 : int64_t(delaySeconds) * 1000);
  return true;
}

bool RequestReload(const std::string& requester, uint8_t reason) {
  if (!WaitUntilIdle()) return false;
  {
    std::lock_guard<std::mutex> lock(parms.requesterMutex);
    parms.checkRequester = requester;
    parms.checkReason.store(reason);
  }
  // Every thread blocks SIGHUP; only the signal thread takes it (sigwait).
  kill(getpid(), SIGHUP);
  return true;
}

namespace {
// Requests wait here under the mutex until HandOver can pass them to the main loop; a newer
// request of the same kind overwrites one not yet handed over.
struct PendingRequests {
  std::mutex mutex;
  bool check = false, reload = false;
  std::string checkRequester, reloadRequester;
  uint8_t checkReason = 0, reloadReason = 0;
  uint32_t delaySeconds = 0;
};
PendingRequests g_pending;

// Runs with g_pending.mutex held. A reload is handed over at once, while a check waits out a busy
// main thread and stays queued for TakePendingRequests. When both are pending, the check's
// requester and reason are written last, so they win.
void HandOver(PendingRequests& p) {
  if (p.reload) {
    // The request flag stays set until the main loop takes it, busy or not: unlike a SIGHUP,
    // which the signal thread drops while the main loop is busy, it cannot be lost.
    p.reload = false;
    {
      std::lock_guard<std::mutex> lock(parms.requesterMutex);
      parms.checkRequester = p.reloadRequester;
      parms.checkReason.store(p.reloadReason);
    }
    parms.reloadRequested.Set();
    sem_post(&parms.wakeSemaphore);
  }
  if (parms.busyCount.load() != 0) return;
  if (p.check) {
    p.check = false;
    std::lock_guard<std::mutex> lock(parms.requesterMutex);
    parms.checkRequester = p.checkRequester;
    parms.checkReason.store(p.checkReason);
    // Only ever brings the check closer: a peer repeating Sync faster than the delay would
    // otherwise push the check out for as long as it keeps asking.
    const int64_t due = p.delaySeconds == 0 ? 1 : int64_t(p.delaySeconds) * 1000;
    int64_t current = parms.checkCountdownMs.load();
    // The countdown is replaced when none is running (≤ 0) or it is later than due: with 30000 ms
    // left, delaySeconds 5 makes it 5000, while 60 keeps 30000. A failed compare_exchange_weak
    // reloads current and the test repeats.
    while ((current <= 0 || current > due) &&
           !parms.checkCountdownMs.compare_exchange_weak(current, due)) {
    }
  }
}
}  // namespace

void PostTimeCheckRequest(const std::string& requester, uint8_t reason, uint32_t delaySeconds) {
  std::lock_guard<std::mutex> lock(g_pending.mutex);
  g_pending.check = true;
  g_pending.checkRequester = requester;
  g_pending.checkReason = reason;
  g_pending.delaySeconds = delaySeconds;
  HandOver(g_pending);
}

void PostReloadRequest(const std::string& requester, uint8_t reason) {
  std::lock_guard<std::mutex> lock(g_pending.mutex);
  g_pending.reload = true;
  g_pending.reloadRequester = requester;
  g_pending.reloadReason = reason;
  HandOver(g_pending);
}

void TakePendingRequests() {
  // try_to_lock keeps the caller from blocking; if the mutex is held, this round is skipped and
  // the requests stay queued.
  std::unique_lock<std::mutex> lock(g_pending.mutex, std::try_to_lock);
  if (lock.owns_lock() && (g_pending.check || g_pending.reload)) HandOver(g_pending);
}

ResultCode DoTimeCheck() { return DoTimeCheck(TheTimeCheckContext()); }

ResultCode DoTimeCheck(TimeCheckContext& ctx) {
  TimeCheckState& st = TheTimeCheckState();
  st.checkInProgress.store(1);
  st.checksStarted.fetch_add(1);

  const uint8_t reason = parms.checkReason.load();
  // A clock change or power resume collects with force set; a startup or sync trigger that finds
  // PTP not yet syntonized retries once with force.
  const bool forced = reason == kReasonClockChange || reason == kReasonPowerResume;
  ResultCode result = Collect(ctx, forced);
  if (result == rc::kWaitingForPtpSyntonization &&
      (reason == kReasonStartup || reason == kReasonSyncTrigger)) {
    result = Collect(ctx, true);
  }

  const uint32_t errorInterval = uint32_t(parms.errorInterval);
  const uint32_t checkInterval = uint32_t(parms.checkInterval);
  // With PTP enabled, failures retry at the error interval, otherwise at the normal check
  // interval.
  const uint32_t failureInterval = parms.ptpEnabled ? errorInterval : checkInterval;

  if (result == rc::kOk) {
    bool training = false;
    CorrectTimeHook correct;
    {
      std::lock_guard<std::mutex> lock(g_hooksMutex);
      correct = g_correctTime;
    }
    if (correct) {
      correct(ctx, &training);
    } else {
      LogOnlyCorrection(ctx, &training);
    }
    // succeeded is the new total, which Report sends.
    const int32_t succeeded = st.checksSucceeded.fetch_add(1) + 1;
    const TimeCheckSummary& sum = ctx.summary;
    Raise(0, 1, sum.delta, sum.protocol, sum.sourceName);
    Report(sum.delta, 0, uint32_t(succeeded));

    const bool wasTraining = st.training.load();
    // Only a change of training state is logged; leaving training while the source is PTP is
    // logged as PTP cancelling the fast slew.
    if (training != wasTraining) {
      if (training) {
        WriteLog(kLogWarning, true, 0, kTag, __LINE__,
                 "Drift exceeds 1ms; engaging fast slew (training)");
      } else if (sum.protocol == kProtoPTPEvent) {
        WriteLog(kLogInfo, true, 0, kTag, __LINE__,
                 "Fast slew cancelled by start of PTP samples");
      } else {
        WriteLog(kLogInfo, true, 0, kTag, __LINE__, "Fast slew complete");
      }
    }
    st.training.store(training);
    // After a successful check, settled is the inverse of training.
    st.settled.store(!training);

    uint32_t next = checkInterval;
    // Training rechecks in 3 s; a PTP slave port holds the interval to 60..600 s, so 3600 becomes
    // 600 and 30 becomes 60.
    if (training) {
      next = 3;
    } else if (PtpPortIsSlave()) {
      next = std::clamp<uint32_t>(next, 60, 600);
    }
    parms.nextCheckInterval.store(next);
    st.checkInProgress.store(0);
    return rc::kOk;
  }

  // Waiting results count neither as failed checks nor in Report, and log at info level;
  // interrupted, waiting-for-master and unlisted results leave nextCheckInterval as it was.
  bool waiting = false;
  switch (result) {
    case rc::kWaitingForPtpSyntonization:
      parms.nextCheckInterval.store(errorInterval);
      waiting = true;
      break;
    case rc::kNoTimesourcesConfigured:
      // With no configured sources but the PTP engine running, the check is treated as waiting for
      // a PTP master instead of failing.
      if (PtpEngineRunning()) {
        Raise(4, 0, 0, kProtoPTPEvent, std::string());
        result = rc::kWaitingForPtpMaster;
        parms.nextCheckInterval.store(errorInterval);
        waiting = true;
      } else {
        Raise(6, 0, 0, kProtoAny, std::string());
        parms.nextCheckInterval.store(failureInterval);
      }
      break;
    case rc::kWaitingForPtpMaster:
      waiting = true;
      break;
    case rc::kTimeNotSetOnServer:
    case rc::kLostPtpMaster:
      Raise(3, 0, 0, ctx.summary.protocol, ctx.summary.sourceName);
      parms.nextCheckInterval.store(errorInterval);
      break;
    case rc::kNoTimeSamples:
      Raise(4, 0, 0, kProtoAny, std::string());
      parms.nextCheckInterval.store(failureInterval);
      break;
    case rc::kCheckOutcomeGeneric:
    case rc::kNoTimesourcesDiscovered:
      Raise(6, 0, 0, kProtoAny, std::string());
      parms.nextCheckInterval.store(failureInterval);
      break;
    case rc::kCheckInterrupted:
      WriteLog(kLogTrace, true, result, kTag, __LINE__, "Timecheck interrupted by shutdown");
      break;
    default:
      break;
  }

  st.checkInProgress.store(0);
  if (waiting) {
    // forced reflects only the clock-change and power-resume reasons, not the retried forced
    // collection.
    if (forced) {
      WriteLog(kLogInfo, true, result, kTag, __LINE__, "PTP recalibrating");
    } else {
      WriteLog(kLogInfo, true, result, kTag, __LINE__, "Could not steer the clock: %s",
               ResultText(result));
    }
  } else {
    // Every non-waiting result, an interrupted check included, counts as failed and reports the
    // peer status for that result.
    st.checksFailed.fetch_add(1);
    Report(0, PeerStatusCode(result), uint32_t(st.checksSucceeded.load()));
    WriteLog(kLogWarning, true, result, kTag, __LINE__, "Could not steer the clock: %s",
             ResultText(result));
  }
  return result;
}
