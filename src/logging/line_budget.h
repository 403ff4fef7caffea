// A per-second allowance of log lines with a count of what was held back. The start-up log
// takes every level, so without it a sender that floods a port writes one line per datagram
// for as long as the start-up phase lasts.
#pragma once
#include <cstddef>
#include <cstdint>

class LineBudget {
 public:
  // linesPerSecond lines in any one second; no more than maxBytes in all (0: no byte limit).
  LineBudget(unsigned linesPerSecond, uint64_t maxBytes)
      : linesPerSecond_(linesPerSecond), maxBytes_(maxBytes) {}

  // True when a line of `bytes` may be written at monotonic time nowNs; false counts it as
  // suppressed. *report gets the lines suppressed since the last report when that count is
  // due to be written now (a new second began), else 0; the caller writes it before its line.
  bool Admit(int64_t nowNs, size_t bytes, uint64_t* report);
  // The count of an earlier second that is due now (0 when none): for lines that are always
  // written, so that the count comes out even when no held-back kind of line follows.
  uint64_t TakeDue(int64_t nowNs);
  // Hands over the lines suppressed and not yet reported (for a last summary), and zeroes it.
  uint64_t TakeSuppressed();
  // A fresh start (a new start-up log).
  void Reset();

  bool Exhausted() const { return full_; }
  uint64_t BytesWritten() const { return bytes_; }
  unsigned LinesPerSecond() const { return linesPerSecond_; }

 private:
  unsigned linesPerSecond_;
  uint64_t maxBytes_;
  int64_t windowStartNs_ = INT64_MIN;
  unsigned used_ = 0;
  uint64_t suppressed_ = 0;
  uint64_t bytes_ = 0;
  bool full_ = false;
};
