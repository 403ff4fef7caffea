// Clock correction after a successful collection: records the result for the servers,
// schedules or cancels a leap second, appends a drift record, then steps, slews or leaves the
// clock alone. It learns the NTP frequency from the kernel PLL after small corrections and from
// the offset that built up since the last correction when that reaches a millisecond.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// What clock correction needs from one time check: the summary and why the check ran.
struct CorrectionInput {
  int64_t deltaNs = 0;          // aggregate delta: source minus local clock (positive: behind)
  int64_t latencyNs = 0;        // aggregate latency
  uint8_t leapIndicator = 4;    // summary vote: 0 none, 1 insert, 2 delete, 3 alarm, 4 none given
  uint8_t protocol = 255;       // ProtocolKind of the summary (255 mixed)
  uint8_t stratum = 0;          // summary stratum
  uint32_t totalSamples = 0;
  uint32_t conformingSamples = 0;
  std::string sourceName;       // "Averaged Time" for several servers
  sockaddr_storage sourceAddress{};  // family 0 when averaged
  uint8_t checkReason = 1;      // TimeCheckReason of this check
  std::string reasonName;       // its display name ("Sync Trigger")
  bool anyCheckSucceeded = false;  // a check has succeeded since start (before this one)
  double uptimeSeconds = -1;    // system uptime; negative: read CLOCK_BOOTTIME
};

// Results of the last correction, read by the NTP server and the QV2 replies.
struct CorrectionResults {
  std::mutex mutex;  // guards the fields below
  uint8_t protocol = 255;
  uint8_t stratum = 16;          // own stratum: summary stratum + 1
  int64_t lastDeltaNs = 0;
  int64_t lastLatencyNs = 0;
  uint32_t rootDelay = 0;        // signed 16.16 seconds
  uint32_t rootDispersion = 0;   // unsigned 16.16 seconds
  uint32_t correctionTime = 0;   // Unix seconds
  int64_t lastCorrectionMs = 0;
  int64_t totalCorrectionMs = 0;
  uint64_t referenceTimestamp = 0;  // NTP timestamp of the correction
  int eraFlag = 0;
  char sourceName[64] = "None";
};
extern CorrectionResults correctionResults;
// Clock adjustments made (steps and corrections over 1 ms), for the service status.
extern std::atomic<uint64_t> clockAdjustmentCount;

struct CorrectionOutcome {
  bool training = false;  // fast slew engaged: next check in 3 s with reason Training
  bool failed = false;    // the step or slew failed: count it as a failed check
};

// Acts on one successful collection. Only the main thread calls it.
CorrectionOutcome CorrectTime(const CorrectionInput& in);

// Start-up: forget the last results, the one step after reboot and the last correction that
// frequency learning measures from.
void ResetCorrectionState();

// Frequency learning measures from the next correction on (the frequency was changed by
// someone else, such as the PTP engine starting or stopping).
void ForgetFrequencyBaseline();

// The frequency (ppb) that cancels an offset of builtNs that built up over intervalNs (true
// time) at currentPpb, within ±maxRatePpb. Positive built-up offsets (the clock fell behind) speed it up.
double LearnedFrequencyPpb(double currentPpb, double builtNs, double intervalNs, double maxRatePpb);

// The PTP servo's part: reset after a step made for a PTP summary, and told when another
// source stepped the clock. Installed by the PTP engine; nothing happens without them.
struct PtpServoHooks {
  void (*resetServoAndFilter)() = nullptr;
  void (*clockStepped)() = nullptr;
};
void SetPtpServoHooks(const PtpServoHooks& hooks);

// Signed 16.16 seconds of ns, saturating at 0x7FFFFFFF (0xFFFFFFFF when negative) beyond
// ±32767 s; and the unsigned form of |ns| (0xFFFFFFFF beyond 32767 s).
uint32_t RootDelayFixed(int64_t ns);
uint32_t RootDispersionFixed(int64_t ns);
