// The clock object: the only code that reads CLOCK_REALTIME, maps kernel packet timestamps
// and calls clock_adjtime. Production uses the kernel; QUORVAN_CLOCK=sim:offset=<s>,freq=<ppm>
// installs the simulated kernel clock so that nothing touches the machine's real clock.
#pragma once
#include <sys/timex.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One reading of a PTP clock device between two system-time reads (ns since 1970).
struct PtpSysOffsetTriple {
  int64_t before = 0;
  int64_t device = 0;
  int64_t after = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since 1970 on this clock's CLOCK_REALTIME.
  virtual int64_t RealtimeNs() = 0;
  // clock_adjtime(CLOCK_REALTIME, tx) semantics: returns the clock state (TIME_OK ...) or -1
  // with errno set.
  virtual int Adjtime(struct timex* tx) = 0;
  // A receive or transmit timestamp taken by the kernel on CLOCK_REALTIME, mapped onto this
  // clock (identity for the kernel clock).
  virtual int64_t FromKernelRealtime(int64_t kernelNs) = 0;
  virtual bool IsSimulated() const { return false; }
  // PTP_SYS_OFFSET on an open PTP clock device: asks for n (at most 25) triples of system
  // time, device time, system time, the system times on this clock. 0 or an errno value.
  virtual int PtpSysOffset(int fd, unsigned n, std::vector<PtpSysOffsetTriple>* out);
  virtual std::string Describe() const = 0;
};

// CLOCK_MONOTONIC nanoseconds (intervals are never taken from the real-time clock).
int64_t MonotonicNs();
// CLOCK_BOOTTIME nanoseconds, falling back to CLOCK_MONOTONIC.
int64_t BoottimeNs();
// The machine's CLOCK_REALTIME, read only by clock implementations.
int64_t KernelRealtimeNs();

// The process-wide clock object. Defaults to the kernel clock.
Clock& TheClock();
// Replaces the process clock (tests, and start-up when QUORVAN_CLOCK is set).
void InstallClock(std::unique_ptr<Clock> clock);
// Builds the clock named by a QUORVAN_CLOCK value: "" or "kernel" → the kernel clock,
// "sim:offset=<s>,freq=<ppm>" → a simulated clock. Returns null and sets error on bad text.
std::unique_ptr<Clock> MakeClock(const std::string& spec, std::string* error);
std::unique_ptr<Clock> MakeKernelClock();

// Shorthand for TheClock().RealtimeNs().
inline int64_t NowNs() { return TheClock().RealtimeNs(); }
