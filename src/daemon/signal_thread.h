// The one thread that receives the daemon's signals and its 250 ms heartbeat, and the monitor
// that notices clock changes made by other processes.
#pragma once
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>

// Signal 31 asks the signal thread to stop once signalThreadStop holds the marker.
constexpr int kSignalThreadStopSignal = 31;

// Starts the "Signal Thread"; returns its id in *tid.
int StartSignalThread(pthread_t* tid);
// Asks the thread to stop and waits until it has: no tick runs once this returns.
void StopSignalThread(pthread_t tid);

// Hooks run on the 250 ms tick: the PTP engine's one-second tick and dropping queued PTP
// samples after a foreign clock change. Unset until the PTP engine is built.
struct SignalThreadHooks {
  std::function<void()> ptpSecondTick;
  std::function<void()> dropPtpSamples;
  std::function<void()> everySecond;  // e.g. the simulated clock's status file
};
SignalThreadHooks& TheSignalThreadHooks();

// One 250 ms tick of the heartbeat (the signal thread calls it on SIGALRM; tests call it).
void SignalThreadTick();

// Started and stopped by the main thread, polled by the signal thread: the descriptor is
// only used under the mutex, so a poll never reads one that was closed (or reused) meanwhile.
class ClockChangeMonitor {
 public:
  int Start();
  bool Poll();
  void Stop();
  bool active() const { return active_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> active_{false};
  int fd_ = -1;  // guarded by mutex_
};
ClockChangeMonitor& TheClockChangeMonitor();
