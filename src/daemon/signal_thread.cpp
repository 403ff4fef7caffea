/*
 * Runs the daemon's one signal-handling thread, its 250 ms heartbeat, and a timerfd monitor that
 * notices when another process sets the clock. The thread waits for signals with sigwait and turns
 * each into a flag in parms plus a post on wakeSemaphore, so the main thread does the actual work.
 * Each SIGALRM runs SignalThreadTick, which polls the monitor, runs the PTP and once-a-second
 * hooks and counts down the next time check. Start and Stop run on the main thread while Poll runs
 * on the signal thread, so the descriptor is only touched under the monitor's mutex.
 */
#include "daemon/signal_thread.h"

#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "config/parms.h"
#include "logging/log.h"
#include "timecheck/timecheck.h"
#include "timecheck/timecheck_reason.h"

SignalThreadHooks& TheSignalThreadHooks() {
  static SignalThreadHooks hooks;
  return hooks;
}

ClockChangeMonitor& TheClockChangeMonitor() {
  static ClockChangeMonitor monitor;
  return monitor;
}

namespace {

// Arms the timer at the far end of time: it never expires, and a set of the clock cancels it.
int ArmForClockSets(int fd) {
  itimerspec its{};
  // The value is LONG_MAX seconds when time_t is 64 bits and INT_MAX otherwise, so it fits tv_sec;
  // with TFD_TIMER_ABSTIME that instant is never reached.
  its.it_value.tv_sec = sizeof(time_t) == 8 ? LONG_MAX : INT_MAX;
  return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &its, nullptr);
}

}  // namespace

int ClockChangeMonitor::Start() {
  // Cleared first, so a self-step recorded before this start cannot later swallow a foreign
  // change.
  parms.selfClockSet.Clear();
  int err = 0;
  const char* failure = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    if (fd_ >= 0) close(fd_);
    fd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
      err = errno;
      failure = "could not create timerfd";
    } else if (ArmForClockSets(fd_) != 0) {
      err = errno;
      failure = "could not set timer";
      close(fd_);
      fd_ = -1;
    } else {
      active_ = true;
    }
  }
  if (failure) {
    WriteLog(kLogError, true, err, "Start", __LINE__, "Clock-Change Monitor: %s", failure);
    return err;
  }
  WriteLog(kLogInfo, true, 0, "Start", __LINE__, "Clock-Change Monitor started%s",
           parms.changeMonitorEnabled ? "" : " (disabled)");
  return 0;
}

bool ClockChangeMonitor::Poll() {
  if (!active_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return false;
    uint64_t expirations = 0;
    ssize_t n = read(fd_, &expirations, sizeof expirations);
    // The descriptor is non-blocking, so the usual read fails with EAGAIN; only ECANCELED, which a
    // set of CLOCK_REALTIME raises, counts as a change, and any other outcome reports none.
    if (n >= 0 || errno != ECANCELED) return false;
    // A cancelled timer stays cancelled until it is armed again.
    ArmForClockSets(fd_);
  }
  if (parms.selfClockSet.Consume()) return false;  // our own step, swallowed once
  // While the monitor is disabled, cancellations are still re-armed and self-steps still consumed,
  // but nothing is reported.
  return parms.changeMonitorEnabled;
}

void ClockChangeMonitor::Stop() {
  bool was;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = active_.exchange(false);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  if (was) WriteLog(kLogInfo, true, 0, "Stop", __LINE__, "Clock-Change Monitor stopped");
}

namespace {
int g_secondTicks = 0;

void* SignalThreadBody(void*) {
  WriteLog(kLogSpew, true, 0, "SignalThread", __LINE__, "Signal-handler starting");
  sigset_t set;
  sigemptyset(&set);
  // sigwait can take these signals only while they are blocked; SIGALRM carries the heartbeat from
  // the interval timer set below.
  for (int s : {SIGTERM, SIGHUP, SIGALRM, SIGSEGV, SIGQUIT, SIGUSR2, kSignalThreadStopSignal, SIGINT})
    sigaddset(&set, s);
  itimerval tv{};
  tv.it_value.tv_usec = 250000;
  tv.it_interval.tv_usec = 250000;
  setitimer(ITIMER_REAL, &tv, nullptr);
  sched_param sp{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &sp);

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      // A reload asked for while busyCount is nonzero is dropped, not queued.
      if (parms.busyCount.load() == 0) {
        parms.reloadRequested.Set();
        sem_post(&parms.wakeSemaphore);
      }
    } else if (sig == SIGINT || sig == SIGTERM || sig == SIGSEGV) {
      parms.shutdownRequested.Set();
      sem_post(&parms.wakeSemaphore);
    } else if (sig == SIGUSR2) {
      parms.flushRequested.Set();
      sem_post(&parms.wakeSemaphore);
    } else if (sig == kSignalThreadStopSignal) {
      // The stop signal alone does nothing: the loop ends only once signalThreadStop is set, which
      // StopSignalThread does before sending it.
      if (parms.signalThreadStop.IsSet()) break;
    } else if (sig == SIGALRM) {
      SignalThreadTick();
    }
  }
  itimerval off{};
  // Disarms the heartbeat so no SIGALRM follows once nothing waits for it.
  setitimer(ITIMER_REAL, &off, nullptr);
  WriteLog(kLogSpew, true, 0, "SignalThread", __LINE__, "Signal-handler stopping");
  return nullptr;
}
}  // namespace

void SignalThreadTick() {
  auto& hooks = TheSignalThreadHooks();
  if (TheClockChangeMonitor().Poll()) {
    if (hooks.dropPtpSamples) hooks.dropPtpSamples();
    WriteLog(kLogWarning, true, 0, "SignalThread", __LINE__,
             "Clock-Change Monitor: user or process has changed the time");
    parms.checkReason.store(kReasonClockChange);
    sem_post(&parms.wakeSemaphore);
  }
  // fetch_sub returns the old value: with 4 stored, the fourth tick sees 1, runs the PTP second
  // tick and stores 4 again, so the hook runs once a second.
  if (parms.ptpTickCountdown.fetch_sub(1) == 1) {
    if (hooks.ptpSecondTick) hooks.ptpSecondTick();
    parms.ptpTickCountdown.store(4);
  }
  if (++g_secondTicks >= 4) {
    g_secondTicks = 0;
    if (hooks.everySecond) hooks.everySecond();
  }
  TakePendingRequests();
  // The countdown only runs while nothing is busy; from 600 it goes to 350 and then 100, and the
  // third tick, seeing 100, wakes the main thread.
  if (parms.busyCount.load() == 0 && parms.checkCountdownMs.load() != 0) {
    int64_t before = parms.checkCountdownMs.fetch_sub(250);
    if (before <= 250) sem_post(&parms.wakeSemaphore);
  }
}

int StartSignalThread(pthread_t* tid) {
  pthread_t t;
  int err = pthread_create(&t, nullptr, SignalThreadBody, nullptr);
  if (err != 0) return err;
  pthread_setname_np(t, "Signal Thread");
  if (tid) *tid = t;
  return 0;
}

void StopSignalThread(pthread_t tid) {
  // The marker is set before the signal so the thread's check finds it; the join means no tick
  // runs after this returns.
  parms.signalThreadStop.Set();
  pthread_kill(tid, kSignalThreadStopSignal);
  pthread_join(tid, nullptr);
}
