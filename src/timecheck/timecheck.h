// The time-check cycle: why checks run, how other threads ask for one, what one check does
// with the collection's result, and how long until the next one.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "timecheck/collect.h"
#include "timecheck/timecheck_reason.h"

// Asks the main thread for a check in delaySeconds (0: at the next tick). Waits up to a second
// while the main thread is busy; false when the request had to be dropped.
bool RequestTimeCheck(const std::string& requester, uint8_t reason, uint32_t delaySeconds);
// Asks for a reload of parameters (SIGHUP to the signal thread) on the same terms.
bool RequestReload(const std::string& requester, uint8_t reason);

// The same without waiting (protocol threads must not stall): taken at once when the main
// loop is idle, else kept - the latest request of each kind wins - and handed over by the
// signal thread's tick as soon as the main loop is free.
void PostTimeCheckRequest(const std::string& requester, uint8_t reason, uint32_t delaySeconds);
void PostReloadRequest(const std::string& requester, uint8_t reason);
void TakePendingRequests();

// One time check; called only by the main loop.
ResultCode DoTimeCheck();
ResultCode DoTimeCheck(TimeCheckContext& ctx);

// State of the check cycle, read by status replies and the main loop.
struct TimeCheckState {
  std::atomic<int32_t> checkInProgress{0};
  std::atomic<bool> training{false};  // fast slew engaged
  std::atomic<bool> settled{false};   // clock disciplined without fast slew
  std::atomic<uint64_t> checksStarted{0};
  std::atomic<int32_t> checksSucceeded{0};
  std::atomic<uint64_t> checksFailed{0};
};
TimeCheckState& TheTimeCheckState();
// The PTP servo cancels fast slew when it takes over.
void CancelTraining();
// Reason of the next scheduled check: Training while fast slew is engaged, else Scheduled.
uint8_t NextCheckReason();

// Clock correction after a successful collection: acts on ctx.summary and tells whether fast
// slew (training) is engaged. Until installed, a check logs its summary and changes nothing.
using CorrectTimeHook = std::function<void(TimeCheckContext& ctx, bool* training)>;
void SetCorrectTimeHook(CorrectTimeHook hook);
// Plugs CorrectTime in (the daemon does this at start-up through TimecheckInstallHooks).
void InstallClockCorrection();

// Where check outcomes go (real-time alerts). Both default to doing nothing.
struct TimeCheckAlertHooks {
  // kind, value, amount (ns), protocol number, source name
  std::function<void(int kind, int value, int64_t amount, uint8_t protocol,
                     const std::string& source)>
      raise;
  // correction (ns), peer status code, count of successful checks
  std::function<void(int64_t correctionNs, uint32_t status, uint32_t count)> report;
};
void SetTimeCheckAlertHooks(TimeCheckAlertHooks hooks);

// Sample collection as the check calls it (tests script outcomes through it).
using CollectFn = std::function<ResultCode(TimeCheckContext& ctx, bool force)>;
void SetCollectHook(CollectFn fn);  // empty restores CollectSamples
