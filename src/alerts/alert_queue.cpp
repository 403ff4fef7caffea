/*
 * Reporting threads call Send, which numbers each alert, copies the current targets into it and
 * keys it in a map capped at 50 entries, then posts the semaphore. The RTAlerts thread wakes on
 * that post, or after 10 seconds, and runs Pass. Pass copies the queue under the mutex, tries each
 * copy without holding the lock, then erases the entry or writes the copy back. Flush sets the
 * stop flag, waits briefly, joins the thread and discards what is left.
 */
#include "alerts/alert_queue.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "logging/log.h"

AlertQueue::AlertQueue(AlertEnvironment env) : env_(std::move(env)) { sem_init(&wake_, 0, 0); }

AlertQueue::~AlertQueue() {
  // Flushing first joins the thread before the semaphore it waits on is destroyed; after a Flush
  // the thread is not joinable, so nothing runs twice.
  if (thread_.joinable()) Flush();
  sem_destroy(&wake_);
}

void AlertQueue::Send(int64_t correctionNs, uint32_t status, uint32_t count, bool isTimeCheck,
                      uint8_t eventCode) {
  const AlertSettings s = env_.settings ? env_.settings() : AlertSettings{};
  if (!s.enabled) return;
  try {
    Alert a;
    // Nanoseconds become 100-ns units, truncated toward zero: 1,234 ns gives 12 and -1,234 gives
    // -12.
    a.correction = correctionNs / 100;
    a.number = counter_.fetch_add(1) + 1;
    a.status = status;
    a.count = count;
    a.isTimeCheck = isTimeCheck;
    a.eventCode = isTimeCheck ? 0 : eventCode;
    if (env_.ptpValues) env_.ptpValues(&a);
    a.early = env_.early && env_.early();
    a.queuedAt = env_.filetimeNow ? env_.filetimeNow() : 0;
    a.target1 = s.target1;
    a.target2 = s.target2;
    a.tries1 = a.tries2 = kTries;
    // An empty target counts as already done, so an alert with only a first target finishes on
    // that one alone.
    a.done1 = a.target1.empty();
    a.done2 = a.target2.empty();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kMaxQueued) {
        QVLOG_TAG(kLogError, 0, "Send",
                  "Real-time alert queue is full. Events lost. Check to see if Didud Odirud "
                  "target(s) are correct");
        // With 50 queued, the 25 lowest-numbered entries are erased before the new alert goes in.
        size_t drop = queue_.size() / 2;
        while (drop-- > 0) queue_.erase(queue_.begin());
      }
      queue_.emplace(a.number, std::move(a));
    }
    sem_post(&wake_);
  } catch (const std::bad_alloc&) {
    QVLOG_TAG(kLogError, 0, "Send", "Out of memory queuing real-time alert");
  } catch (const std::exception& e) {
    QVLOG_TAG(kLogError, 0, "Send", "Exception adding real-time alert to queue: %s", e.what());
  }
}

bool AlertQueue::TrySend(Alert& a, const AlertSettings& s) {
  // Tries drop before each call, so with kTries at 5 a target that keeps answering kRetry gets
  // five attempts, one per pass; a permanent refusal or an empty host ends it at once.
  const auto attempt = [&](const std::string& host, int& tries, bool& done) -> bool {
    if (done) return false;
    if (host.empty() || tries <= 0) {
      done = true;
      return false;
    }
    --tries;
    AlertSendResult r = env_.sendAlert ? env_.sendAlert(host, a, s) : AlertSendResult::kRetry;
    if (r == AlertSendResult::kDelivered) {
      done = true;
      return true;
    }
    if (r == AlertSendResult::kPermanent) tries = 0;
    if (tries <= 0) done = true;  // given up
    return false;
  };
  // Delivery to the first target ends the alert unless sendToBoth is set; otherwise the second
  // target is still tried, whether or not the first succeeded.
  if (attempt(a.target1, a.tries1, a.done1) && !s.sendToBoth) a.done2 = true;
  if (!stop_.load()) attempt(a.target2, a.tries2, a.done2);
  return a.done1 && a.done2;
}

void AlertQueue::Pass() {
  std::vector<Alert> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Working on copies lets deliveries, which may wait seconds on the network, run without
    // holding the mutex Send needs.
    for (const auto& [n, a] : queue_) snapshot.push_back(a);
  }
  for (Alert& a : snapshot) {
    if (stop_.load()) return;
    const AlertSettings s = env_.settings ? env_.settings() : AlertSettings{};
    // A changed target applies to queued alerts from their next pass on.
    if (s.target1 != a.target1) {
      a.target1 = s.target1;
      a.tries1 = kTries;
      a.done1 = a.target1.empty();
    }
    if (s.target2 != a.target2) {
      a.target2 = s.target2;
      a.tries2 = kTries;
      a.done2 = a.target2.empty();
    }
    const bool finished = TrySend(a, s);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = queue_.find(a.number);
    if (it == queue_.end()) continue;  // dropped meanwhile (queue full)
    // Writing the copy back keeps its lowered tries and done flags for the next pass.
    if (finished)
      queue_.erase(it);
    else
      it->second = a;
  }
}

void AlertQueue::QueueThread() {
  QVLOG_TAG(kLogSpew, 0, "QueueThread", "RTAlerts thread starting");
  while (!stop_.load()) {
    // A monotonic deadline: steps of the system clock neither stall nor hurry the sender.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 10;
    // Returns on a post or after 10 seconds; only an interrupted wait is repeated.
    while (sem_clockwait(&wake_, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
    }
    // Posts left over from a burst of Sends are consumed here, so one pass serves them all.
    while (sem_trywait(&wake_) == 0) {
    }
    if (stop_.load()) break;
    Pass();
  }
  QVLOG_TAG(kLogSpew, 0, "QueueThread", "RTAlerts thread stopping");
}

void AlertQueue::Start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "RTAlerts");
    QueueThread();
  });
}

size_t AlertQueue::Flush() {
  flush_.store(true);
  stop_.store(true);
  sem_post(&wake_);
  size_t left = 0;
  // Ten size checks with a 500 ms sleep after the fifth and the tenth bound the wait to about a
  // second.
  for (int check = 1; check <= 10; ++check) {
    left = Size();
    if (left == 0) break;
    if (check % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (left > 0)
    QVLOG_TAG(kLogDebug, 0, "Flush", "Flush queue left %u alert%s unsent", unsigned(left),
              left == 1 ? "" : "s");
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Anything still queued is discarded; the returned count is the one seen at the last check.
  queue_.clear();
  return left;
}

size_t AlertQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

std::vector<uint32_t> AlertQueue::Numbers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint32_t> v;
  for (const auto& [n, a] : queue_) v.push_back(n);
  return v;
}
