/*
 * Admits log lines within a per-second line count and a total byte cap, and counts the lines it
 * refuses. A window restarts once a second has passed or the clock reads earlier than its start.
 * The held-back count comes back through Admit or TakeDue once a new second is due, or through
 * TakeSuppressed. After the byte cap is hit, nothing is admitted until Reset.
 */
#include "logging/line_budget.h"

namespace {
constexpr int64_t kSecondNs = 1000000000LL;
}

bool LineBudget::Admit(int64_t nowNs, size_t bytes, uint64_t* report) {
  *report = 0;
  if (windowStartNs_ == INT64_MIN || nowNs - windowStartNs_ >= kSecondNs || nowNs < windowStartNs_) {
    windowStartNs_ = nowNs;
    used_ = 0;
    // The count of the second that ended goes out first, while there is room for it.
    if (suppressed_ > 0 && !full_) {
      *report = suppressed_;
      suppressed_ = 0;
    }
  }
  if (full_ || used_ >= linesPerSecond_ || (maxBytes_ != 0 && bytes_ + bytes > maxBytes_)) {
    // Hitting the byte cap is sticky. With maxBytes_ 100 and bytes_ 90, a 20-byte line sets full_,
    // and every later line is refused, smaller ones too.
    if (maxBytes_ != 0 && bytes_ + bytes > maxBytes_) full_ = true;
    ++suppressed_;
    return false;
  }
  ++used_;
  bytes_ += bytes;
  return true;
}

uint64_t LineBudget::TakeDue(int64_t nowNs) {
  if (suppressed_ == 0 || full_ || windowStartNs_ == INT64_MIN) return 0;
  // The count is due only once the window's second has ended or the clock went back.
  if (nowNs - windowStartNs_ < kSecondNs && nowNs >= windowStartNs_) return 0;
  return TakeSuppressed();
}

uint64_t LineBudget::TakeSuppressed() {
  uint64_t n = suppressed_;
  suppressed_ = 0;
  return n;
}

void LineBudget::Reset() {
  windowStartNs_ = INT64_MIN;
  used_ = 0;
  suppressed_ = 0;
  bytes_ = 0;
  full_ = false;
}
