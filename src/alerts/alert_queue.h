// The real-time alert queue: reporting threads Send, the "RTAlerts" thread delivers to the
// audit servers with bounded retries, Flush ends it at shutdown.
#pragma once
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_report.h"

// What the queue reads from the rest of the daemon; tests give their own.
struct AlertEnvironment {
  std::function<AlertSettings()> settings;
  std::function<uint32_t()> serial;
  std::function<bool()> early;  // system up for at most 120 s
  std::function<void(Alert*)> ptpValues;  // portState, ptpValue, ptpDetail
  std::function<uint64_t()> filetimeNow;
  // One delivery attempt to host.
  std::function<AlertSendResult(const std::string& host, const Alert&, const AlertSettings&)>
      sendAlert;
};

class AlertQueue {
 public:
  static constexpr size_t kMaxQueued = 50;
  static constexpr int kTries = 5;

  explicit AlertQueue(AlertEnvironment env);
  ~AlertQueue();

  void Send(int64_t correctionNs, uint32_t status, uint32_t count, bool isTimeCheck,
            uint8_t eventCode);
  void Start();  // the RTAlerts thread
  // Stops the thread; returns the number of alerts left unsent (also logged).
  size_t Flush();

  // One delivery pass for an alert; true when it may leave the queue.
  bool TrySend(Alert& a, const AlertSettings& s);
  // One pass over the queue as the thread makes it.
  void Pass();

  size_t Size();
  std::vector<uint32_t> Numbers();  // queued alert numbers, ascending

 private:
  void QueueThread();

  AlertEnvironment env_;
  std::mutex mutex_;
  sem_t wake_;
  std::map<uint32_t, Alert> queue_;
  std::atomic<uint32_t> counter_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> flush_{false};
  std::thread thread_;
};

// The daemon's queue (the alert wiring installs it).
void AlertsStart();
void AlertsStop();
// Send on the daemon's queue; nothing before AlertsStart or after AlertsStop.
void AlertSend(int64_t correctionNs, uint32_t status, uint32_t count, bool isTimeCheck,
               uint8_t eventCode);
// The daemon's realTimeAlert settings, and target management's changes to them (they last
// until the next reload of the configuration).
AlertSettings CurrentAlertSettings();
void ApplyAlertSettings(const AlertSettings& s);
