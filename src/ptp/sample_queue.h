// The PTP samples the servo queues for the time checks: one record per servo run, newest
// first, in a fixed ring (7200 at most, trimmed to the newest 3600) under the PTP sample lock,
// so the PTP thread never allocates to queue a sample. Also the offset trackers published at
// each drain, and the seam to the statistics and drift records.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "timecheck/collect.h"

struct PtpSampleRecord {
  int64_t offset = 0;         // published offset D (ns, master minus local)
  int64_t meanPathDelay = 0;  // ns
  int32_t masterSeconds = 0;
  uint8_t stepsRemoved = 0;
  uint8_t leap = 0;  // 0 none, 1 leap61, 2 leap59, 3 both
  int8_t precision = 0;
  uint8_t servoState = 0;
  double frequency = 0;  // ppb applied
  union {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
  } parentAddress{};
  uint8_t parentClockIdentity[8]{};
  uint16_t parentPortNumber = 0;
};

// The clock identity as the text forms take it (octet 0 of the wire in the lowest byte).
uint64_t ClockIdentityValue(const uint8_t id[8]);
// One protocol-17 time sample for a record.
TimeSample ToTimeSample(const PtpSampleRecord& rec);

class PtpSampleQueue {
 public:
  static constexpr size_t kMax = 7200;
  static constexpr size_t kKeep = 3600;

  PtpSampleQueue();
  // Pushes the newest record; past kMax, only the newest kKeep stay.
  void Push(const PtpSampleRecord& rec);
  void Clear();
  size_t Size();
  // Calls fn(record) from the newest to the oldest and empties the queue, under the lock.
  template <typename Fn>
  size_t Drain(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = count_;
    for (size_t i = 0; i < n; ++i) fn(ring_[(head_ + kCapacity - i) % kCapacity]);
    count_ = 0;
    return n;
  }

 private:
  static constexpr size_t kCapacity = kMax + 1;
  std::mutex mutex_;  // the PTP sample lock
  std::unique_ptr<PtpSampleRecord[]> ring_;
  size_t head_ = kCapacity - 1;  // slot of the newest record
  size_t count_ = 0;
};
PtpSampleQueue& ThePtpSampleQueue();

// Smallest and largest offset magnitudes seen between two drains, with the master times they
// were seen at. Written by the PTP thread, published by the drain.
struct PtpOffsetExtremes {
  bool valid = false;
  uint64_t published = 0;       // how many sets were published
  int64_t minScaled = 0;        // ns × 65536
  int64_t maxScaled = 0;
  uint64_t minSeconds = 0;      // PTP timestamp of the minimum
  uint32_t minNanoseconds = 0;
  uint64_t maxSeconds = 0;
  uint32_t maxNanoseconds = 0;
};

class OffsetTrackers {
 public:
  void Update(uint64_t magnitudeNs, int64_t masterTimeNs);
  // Publishes (when anything was moved and both trackers are set) or marks invalid, then
  // clears the trackers.
  void Publish(bool moved);
  void Clear();
  PtpOffsetExtremes Published();

 private:
  std::mutex mutex_;
  bool minSet_ = false, maxSet_ = false;
  uint64_t min_ = 0, max_ = 0;
  int64_t minTime_ = 0, maxTime_ = 0;
  PtpOffsetExtremes published_;
};
OffsetTrackers& TheOffsetTrackers();

// What the servo hands to the statistics file and the PTP drift history per sample.
struct PtpSampleOutput {
  int64_t offset = 0;          // D, ns
  int64_t masterSeconds = 0;
  bool stepped = false;
  uint8_t previousStatus = 255;  // 255 Startup, 24 Syntonizing, 18 PTP
  const sockaddr* parentAddress = nullptr;
  double frequency = 0;        // ppb, -o
  uint8_t stratum = 0;         // stepsRemoved, low 4 bits
  uint64_t pathDelay = 0;      // ns; 0 when ptp:driftRecordsMPD is off
  int64_t meanPathDelay = 0;
  const uint8_t* parentClockIdentity = nullptr;
  uint16_t parentPortNumber = 0;
  uint8_t leap = 0;
};
// The record writers (statistics line, driftptp.qv record, peer statistics of drained
// samples). Until the statistics module installs them, nothing is written.
struct PtpRecordHooks {
  void (*sample)(const PtpSampleOutput& out) = nullptr;
  void (*peerStats)(const TimeSample& sample) = nullptr;
};
void SetPtpRecordHooks(const PtpRecordHooks& hooks);
const PtpRecordHooks& PtpRecords();
