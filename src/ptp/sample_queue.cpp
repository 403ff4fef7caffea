/*
 * Turns queued PTP records into time samples and holds the process-wide sample ring, the offset
 * trackers and the record hooks. Push and Drain share one mutex: Push advances head_ and writes
 * there, while Drain walks count_ slots back from head_. Update collects the offset extremes
 * between Publish calls. Publish turns them into scaled nanoseconds and PTP timestamps, then
 * clears the trackers.
 */
#include "ptp/sample_queue.h"

#include <cstring>

#include "common/protocol_kind.h"
#include "config/state_file.h"

uint64_t ClockIdentityValue(const uint8_t id[8]) {
  uint64_t v = 0;
  // Octet 0 lands in the lowest byte. Example: 01 followed by seven zero octets gives 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | id[i];
  return v;
}

TimeSample ToTimeSample(const PtpSampleRecord& rec) {
  TimeSample s;
  s.serverName = PortIdentityText(ClockIdentityValue(rec.parentClockIdentity), rec.parentPortNumber);
  // Any family other than IPv4 or IPv6 copies no address bytes.
  const size_t len = rec.parentAddress.sa.sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                     : rec.parentAddress.sa.sa_family == AF_INET ? sizeof(sockaddr_in)
                                                                 : 0;
  std::memcpy(&s.address, &rec.parentAddress, len);
  s.protocol = kProtoPTPEvent;
  s.delta = rec.offset;
  s.latency = rec.meanPathDelay;
  s.stratum = rec.stepsRemoved;
  s.leap = rec.leap;
  s.precision = rec.precision;
  s.version = 3;
  s.mode = 3;
  s.refId = 0x50545000;  // "PTP"
  return s;
}

PtpSampleQueue::PtpSampleQueue() : ring_(new PtpSampleRecord[kCapacity]) {}

void PtpSampleQueue::Push(const PtpSampleRecord& rec) {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = (head_ + 1) % kCapacity;
  ring_[head_] = rec;
  // A count of 7201 drops to 3600. The older records stay in the ring, but Drain no longer reaches
  // them.
  if (++count_ > kMax) count_ = kKeep;
}

void PtpSampleQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the count is reset, which leaves the old records unreachable.
  count_ = 0;
}

size_t PtpSampleQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

PtpSampleQueue& ThePtpSampleQueue() {
  static PtpSampleQueue queue;
  return queue;
}

void OffsetTrackers::Update(uint64_t magnitudeNs, int64_t masterTimeNs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!minSet_ || magnitudeNs < min_) {
    min_ = magnitudeNs;
    minTime_ = masterTimeNs;
    minSet_ = true;
  }
  if (!maxSet_ || magnitudeNs > max_) {
    max_ = magnitudeNs;
    maxTime_ = masterTimeNs;
    maxSet_ = true;
  }
}

namespace {
int64_t Scaled(uint64_t ns) {
  // Past kLimit a shift by 16 would exceed INT64_MAX, so it saturates. Example: 1000 ns gives
  // 65,536,000.
  constexpr uint64_t kLimit = uint64_t(INT64_MAX) >> 16;
  return ns > kLimit ? INT64_MAX : int64_t(ns << 16);
}
void ToPtpTimestamp(int64_t ns, uint64_t* seconds, uint32_t* nanoseconds) {
  // Example: 1,500,000,001 ns splits into 1 s and 500,000,001 ns.
  if (ns < 0) ns = 0;  // before 1970 a PTP timestamp cannot say it
  *seconds = uint64_t(ns / 1000000000);
  *nanoseconds = uint32_t(ns % 1000000000);
}
}  // namespace

void OffsetTrackers::Publish(bool moved) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The published counter grows only on a valid publish; otherwise the last values stay with valid
  // false.
  if (moved && minSet_ && maxSet_) {
    published_.valid = true;
    ++published_.published;
    published_.minScaled = Scaled(min_);
    published_.maxScaled = Scaled(max_);
    ToPtpTimestamp(minTime_, &published_.minSeconds, &published_.minNanoseconds);
    ToPtpTimestamp(maxTime_, &published_.maxSeconds, &published_.maxNanoseconds);
  } else {
    published_.valid = false;
  }
  // The trackers are cleared in either case, so each set covers one drain interval.
  minSet_ = maxSet_ = false;
}

void OffsetTrackers::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  minSet_ = maxSet_ = false;
}

PtpOffsetExtremes OffsetTrackers::Published() {
  std::lock_guard<std::mutex> lock(mutex_);
  return published_;
}

OffsetTrackers& TheOffsetTrackers() {
  static OffsetTrackers trackers;
  return trackers;
}

namespace {
PtpRecordHooks g_hooks;
}

void SetPtpRecordHooks(const PtpRecordHooks& hooks) { g_hooks = hooks; }
// Returns the stored copy; its pointers stay null until SetPtpRecordHooks installs writers.
const PtpRecordHooks& PtpRecords() { return g_hooks; }
