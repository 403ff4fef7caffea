/*
 * Builds the bytes of the QV2 status reply and the audit record from a StatusInputs snapshot, and
 * keeps the few values those replies need that no other module holds. InitStatusRecord (or
 * InitAuditRecord) runs first to set the start time, the time-zone fields and the counter
 * baselines. Each reply then calls GatherStatusInputs, or RefreshAuditRecord for the audit reply,
 * and passes the result to EncodeStatusRecord or EncodeAuditRecord. Counters owned by other
 * modules are never cleared here: ResetCounters snapshots them as baselines, and
 * GatherStatusInputs reports the difference. correctionResults.mutex is always released before
 * this module's mutex is taken.
 */
#include "servers/status_record.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"
#include "daemon/version.h"
#include "net/counters.h"
#include "ptp/status_layout.h"
#include "security/key_ring.h"
#include "servers/ntp_server.h"
#include "servers/status_layout.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/timecheck.h"

namespace sl = status_layout;
namespace al = audit_layout;

// Saturates a 64-bit counter to fit the audit record's 32-bit fields: 5,000,000,000 becomes
// 0xFFFFFFFF, and smaller values pass unchanged.
static uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }
// Clamps a signed value into int32 range and keeps its two's-complement bits: -3,000,000,000
// becomes INT32_MIN, which is written as 0x80000000.
static uint32_t ClampSigned32(int64_t v) {
  return uint32_t(int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)));
}

void EncodeStatusRecord(const StatusInputs& in, bool extended, uint8_t* out) {
  // Zeroing the whole buffer first leaves every unnamed byte as 0, and the extension as well when
  // extended is false. The caller's buffer must hold 568 bytes when extended is set and 547
  // otherwise.
  std::memset(out, 0, extended ? sl::kExtendedSize : sl::kRecordSize);
  PutLE32(out + sl::kRole, in.role);
  PutLE32(out + sl::kCurrentTime, in.currentTime);
  PutLE32(out + sl::kResetTime, in.resetTime);
  PutLE32(out + sl::kLastCheckTime, in.lastCheckTime);
  PutLE32(out + sl::kStartupTime, in.startupTime);
  PutLE32(out + sl::kCheckInterval, in.checkInterval);
  // Signed millisecond values are stored as their 64-bit two's-complement bit pattern.
  PutLE64(out + sl::kLastDeltaMs, uint64_t(in.lastDeltaMs));
  PutLE64(out + sl::kCumulativeDriftMs, uint64_t(in.cumulativeDriftMs));
  PutText(out + sl::kTimeZoneName, 32, in.tzName.c_str());
  PutText(out + sl::kVersionText, 16, in.versionText.c_str());
  // The detailed-counters bit is set in every record. Leap status takes bits 5-7, so leapStatus 3
  // adds 0x60 and 4 (not synchronised) adds 0x80.
  uint8_t flags = sl::kFlagDetailedCounters;
  if (in.checkInProgress) flags |= sl::kFlagCheckInProgress;
  if (in.training) flags |= sl::kFlagTraining;
  flags |= uint8_t((in.leapStatus & 7) << sl::kLeapShift);
  out[sl::kFlags] = flags;
  PutLE32(out + sl::kSerial, in.serial);
  PutLE32(out + sl::kDuplicates, in.duplicates);
  // The signed hour offset is written as its byte pattern, so -3 becomes 0xFD; the minutes stay
  // unsigned and carry no sign.
  out[sl::kTzHours] = uint8_t(in.tzHours);
  out[sl::kTzMinutes] = in.tzMinutes;
  PutText(out + sl::kLastSource, sl::kLastSourceSize, in.lastSource.c_str());
  out[sl::kLastProtocol] = in.lastProtocol;
  PutLE64(out + sl::kTotalBytesIn, in.totalIn);
  PutLE64(out + sl::kTotalBytesOut, in.totalOut);
  PutLE64(out + sl::kCorrections, in.corrections);
  PutLE64(out + sl::kChecks, in.checks);
  PutLE64(out + sl::kFailedChecks, in.failedChecks);
  // The record carries its own length, 547 or 568, so the two copies can be told apart from the
  // bytes alone.
  PutLE32(out + sl::kSize, uint32_t(extended ? sl::kExtendedSize : sl::kRecordSize));
  PutLE64(out + sl::kUdpBytesIn, in.udpIn);
  PutLE64(out + sl::kUdpBytesOut, in.udpOut);
  PutLE64(out + sl::kTcpBytesIn, in.tcpIn);
  PutLE64(out + sl::kTcpBytesOut, in.tcpOut);
  PutLE32(out + sl::kUdpRequests, in.udpRequests);
  PutLE32(out + sl::kTcpConnections, in.tcpConnections);
  PutLE32(out + sl::kTcpErrors, in.tcpErrors);
  PutLE32(out + sl::kReadyEvents, in.readyEvents);
  if (extended) {
    // The extension tail holds marker 21, then a flag saying the following offset is in
    // nanoseconds, then the last offset and the path delay.
    PutLE32(out + sl::kExtMarker, 21);
    out[sl::kExtHighResValid] = 1;
    PutLE64(out + sl::kExtOffsetNs, uint64_t(in.offsetNs));
    PutLE64(out + sl::kExtPathDelayNs, uint64_t(in.pathDelayNs));
  }
}

void EncodeAuditRecord(const StatusInputs& in, uint32_t packetNumber, uint64_t requestFiletime,
                       uint64_t replyFiletime, uint8_t* out) {
  // Zeroing all 624 bytes first leaves unused source entries and every unnamed byte as 0.
  std::memset(out, 0, al::kSize);
  PutLE32(out + al::kSerial, in.serial);
  out[al::kFlags4] = 0x04;
  // Flag byte 5 always carries 0x02, 0x04, 0x40 and 0x80 (together 0xC6); 0x20 is added when
  // either platform byte is non-zero.
  uint8_t f5 = 0x02 | 0x04 | 0x40 | 0x80;
  if (in.platform1 || in.platform2) f5 |= 0x20;
  out[al::kFlags5] = f5;
  out[al::kFlags6] = in.managerUpgrade ? 1 : 0;
  // A daylight value of 1 (daylight time) sets 0x40, 2 (standard time) sets 0x80, and 0 (unknown)
  // sets neither; 0x02 is always set.
  out[al::kFlags7] = uint8_t(0x02 | (in.daylight == 1 ? 0x40 : in.daylight == 2 ? 0x80 : 0));
  PutLE32(out + al::kConst288, 288);
  out[al::kLastProtocol] = in.lastProtocol;
  out[al::kFormatVersion] = al::kVersion;
  PutLE16(out + al::kConst8002, 0x8002);
  // Audit fields are 32 bits wide, so the 64-bit counters saturate and the signed delta is clamped
  // rather than having its high bits cut off.
  PutLE32(out + al::kLastDeltaMs, ClampSigned32(in.lastDeltaMs));
  PutLE32(out + al::kLocalTime, in.localTime);
  PutLE32(out + al::kCorrections, Clamp32(in.corrections));
  PutLE32(out + al::kChecks, Clamp32(in.checks));
  PutLE32(out + al::kFailedChecks, Clamp32(in.failedChecks));
  PutLE32(out + al::kInstallDate, in.installDate);
  PutLE32(out + al::kCurrentTime, in.currentTime);
  PutLE32(out + al::kLastCheckTime, in.lastCheckTime);
  PutLE32(out + al::kStartupTime, in.startupTime);
  PutText(out + al::kTimeZoneName, 32, in.tzName.c_str());
  PutText(out + al::kVersionText, 32, in.versionText.c_str());
  PutText(out + al::kLastSource, 64, in.lastSource.c_str());
  PutText(out + al::kHostName, 16, in.hostName.c_str());
  PutLE32(out + al::kPacketNumber, packetNumber);
  PutLE64(out + al::kRequestTime, requestFiletime);
  PutLE64(out + al::kReplyTime, replyFiletime);
  // Entry i starts at 232 + 37*i, so the eighth entry ends at byte 527. Entries with family 0 are
  // skipped and stay zeroed; family is the marker because protocol 0 is a real protocol.
  for (size_t i = 0; i < al::kSourceCount; ++i) {
    const AuditSource& s = in.sources[i];
    if (s.family == 0) continue;
    uint8_t* e = out + al::kSources + i * al::kSourceEntrySize;
    e[al::kSrcProtocol] = s.protocol;
    e[al::kSrcStratum] = s.stratum;
    e[al::kSrcFamily] = s.family;
    std::memcpy(e + al::kSrcAddress, s.address, 16);
    PutLE64(e + al::kSrcDeltaNs, uint64_t(s.deltaNs));
  }
  PutText(out + al::kDomainName, 64, in.domainName.c_str());
  // 0x80 marks a non-zero zone offset. After that, an unsynchronised clock sets 0x18; otherwise a
  // pending leap of 1 sets 0x08, 2 sets 0x10, and any other non-zero value sets 0x20.
  uint8_t f592 = (in.tzHours != 0 || in.tzMinutes != 0) ? 0x80 : 0;
  if (!in.synced) f592 |= 0x18;
  else if (in.pendingLeap == 1) f592 |= 0x08;
  else if (in.pendingLeap == 2) f592 |= 0x10;
  else if (in.pendingLeap != 0) f592 |= 0x20;
  out[al::kFlags592] = f592;
  // An unsynchronised record reports stratum 16, whatever stratum the last source had.
  out[al::kStratum] = in.synced ? in.stratum : 16;
  out[al::kTzHours] = uint8_t(in.tzHours);
  out[al::kTzMinutes] = in.tzMinutes;
  out[al::kConst3] = 3;
  out[al::kPlatform1] = in.platform1;
  out[al::kPlatform2] = in.platform2;
  // The refresh time is the reply time passed in, the same value written as the reply FILETIME at
  // offset 224.
  PutLE64(out + al::kRefreshTime, replyFiletime);
  out[al::kPtpPortState] = in.ptpPortState;
  PutLE32(out + al::kPtpValue, in.ptpValue);
  out[al::kConst105] = 105;
  out[al::kConst160] = 160;
  // Bit 0 means a password is set, bit 1 means read-only, and bits 2-4 hold the install kind;
  // installKind 5 with only read-only set gives 0x16.
  out[al::kFlags619] = uint8_t((in.passwordSet ? 1 : 0) | (in.readOnly ? 2 : 0) |
                               ((in.installKind & 7) << 2));
  // Converts the offset to 100 ns units, so 1,234,567 ns becomes 12345 (division truncates toward
  // zero), and then clamps it to int32.
  PutLE32(out + al::kOffset100ns, ClampSigned32(in.offsetNs / 100));
}

// ---------------------------------------------------------------------------------------
namespace {
// Values that this module owns; counters owned by others are reported relative to the
// baseline taken at the last reset, so a reset never writes into another thread's state.
struct StatusOwnState {
  // Guards every field below, and is held only while values are copied in or out.
  std::mutex mutex;
  StatusIdentity identity;
  uint32_t startupTime = 0, resetTime = 0;
  std::string tzName;
  int8_t tzHours = 0;
  uint8_t tzMinutes = 0;
  int daylight = 0;
  // These are the readings of other modules' counters at the last reset. Replies subtract them, so
  // counts restart from zero without writing to the owners.
  uint64_t baseTotalIn = 0, baseTotalOut = 0, baseUdpIn = 0, baseUdpOut = 0, baseTcpIn = 0,
           baseTcpOut = 0, baseCorrections = 0, baseChecks = 0, baseFailed = 0;
  uint32_t baseUdpRequests = 0, baseTcpConnections = 0, baseTcpErrors = 0, baseReady = 0,
           baseDuplicates = 0;
  int64_t baseDriftMs = 0;
};
// A function-local static, so the state is built on first use by whichever thread calls first and
// lasts for the whole process.
StatusOwnState& Own() {
  static StatusOwnState s;
  return s;
}
// Truncates nanoseconds to whole seconds and keeps the low 32 bits.
uint32_t NowSeconds(int64_t ns) { return uint32_t(uint64_t(ns / 1000000000)); }
}  // namespace

void SetStatusIdentity(const StatusIdentity& id) {
  std::lock_guard<std::mutex> lock(Own().mutex);
  Own().identity = id;
}
StatusIdentity GetStatusIdentity() {
  std::lock_guard<std::mutex> lock(Own().mutex);
  return Own().identity;
}

// Computes the zone fields for the given instant through localtime_r, so a time on the other side
// of a DST change gets that side's name, offset and daylight code.
void ZoneOf(int64_t unixSeconds, std::string* name, int8_t* hours, uint8_t* minutes, int* daylight) {
  time_t t = time_t(unixSeconds);
  tm local{};
  localtime_r(&t, &local);
  *name = local.tm_zone ? local.tm_zone : "";
  // Cut to 31 characters so the name fits the 32-byte field together with its NUL.
  if (name->size() > 31) name->resize(31);
  // tm_gmtoff is in seconds east of UTC. For example, +05:45 is 20700, which gives hours 5 and
  // minutes 20700 % 3600 / 60 = 45.
  long off = local.tm_gmtoff;
  // The sign goes with the hours; -03:30 reads hours -3, minutes 30.
  *hours = int8_t(off / 3600);
  *minutes = uint8_t((off < 0 ? -off : off) % 3600 / 60);
  *daylight = local.tm_isdst > 0 ? 1 : local.tm_isdst == 0 ? 2 : 0;
}

// tzset makes the following localtime_r call see a changed TZ. The zone is worked out before
// locking, so the mutex is held only for the four stores; the function returns the daylight code
// it stored.
int RefreshTimeZone() {
  tzset();
  std::string name;
  int8_t h;
  uint8_t m;
  int daylight;
  ZoneOf(NowNs() / 1000000000, &name, &h, &m, &daylight);
  std::lock_guard<std::mutex> lock(Own().mutex);
  Own().tzName = name;
  Own().tzHours = h;
  Own().tzMinutes = m;
  Own().daylight = daylight;
  return daylight;
}

// Returns 4 while no reference time has been recorded, and otherwise 1 plus the pending leap
// indicator. A pending value above 3 counts as 0, so pending 7 gives 1.
uint8_t RefreshLeapStatus() {
  uint64_t reference;
  {
    std::lock_guard<std::mutex> lock(correctionResults.mutex);
    reference = correctionResults.referenceTimestamp;
  }
  if (reference == 0) return 4;
  uint8_t pending = leapState.pendingLeap.load();
  return uint8_t(1 + (pending <= 3 ? pending : 0));
}

// Records the current value of each external counter and the cumulative drift as the new baseline,
// then stamps the reset time. The drift is read under correctionResults.mutex, and that lock is
// released before this module's mutex is taken.
void ResetCounters() {
  StatusOwnState& o = Own();
  int64_t drift;
  {
    std::lock_guard<std::mutex> lock(correctionResults.mutex);
    drift = correctionResults.totalCorrectionMs;
  }
  const TimeCheckState& tc = TheTimeCheckState();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.baseTotalIn = serviceCounters.totalBytesReceived.load();
  o.baseTotalOut = serviceCounters.totalBytesSent.load();
  o.baseUdpIn = serviceCounters.udpBytesReceived.load();
  o.baseUdpOut = serviceCounters.udpBytesSent.load();
  o.baseTcpIn = serviceCounters.tcpBytesReceived.load();
  o.baseTcpOut = serviceCounters.tcpBytesSent.load();
  o.baseUdpRequests = serviceCounters.udpRequestsServed.load();
  o.baseTcpConnections = serviceCounters.tcpConnectionsAccepted.load();
  o.baseTcpErrors = serviceCounters.tcpReceiveErrors.load();
  o.baseReady = serviceCounters.readySocketEvents.load();
  o.baseDuplicates = serviceCounters.duplicatePackets.load();
  o.baseCorrections = clockAdjustmentCount.load();
  o.baseChecks = tc.checksStarted.load();
  o.baseFailed = tc.checksFailed.load();
  o.baseDriftMs = drift;
  o.resetTime = NowSeconds(NowNs());
}

// ResetCounters runs last, so at start-up the counters begin from the values current then and the
// reset time gets set.
void InitStatusRecord() {
  {
    std::lock_guard<std::mutex> lock(Own().mutex);
    Own().startupTime = NowSeconds(NowNs());
  }
  RefreshTimeZone();
  ResetCounters();
}

// The audit record needs only the zone fields here; its other values are gathered for each request
// by RefreshAuditRecord.
void InitAuditRecord() { RefreshTimeZone(); }

// Copies the last correction under its own lock, then reads the atomics and parameters, and
// finally copies the identity and zone fields and subtracts the baselines under this module's
// mutex. Each group is read as a unit, but the groups are read at slightly different moments.
StatusInputs GatherStatusInputs(int64_t nowNs) {
  StatusInputs in;
  in.currentTime = NowSeconds(nowNs);
  in.versionText = kVersionString;
  {
    std::lock_guard<std::mutex> lock(correctionResults.mutex);
    in.lastCheckTime = correctionResults.correctionTime;
    in.lastDeltaMs = correctionResults.lastCorrectionMs;
    in.cumulativeDriftMs = correctionResults.totalCorrectionMs;
    in.offsetNs = correctionResults.lastDeltaNs;
    in.pathDelayNs = correctionResults.lastLatencyNs;
    in.stratum = correctionResults.stratum;
    in.synced = correctionResults.referenceTimestamp != 0;
    // A correction time of 0 means no correction since start-up, so the source is reported as the
    // placeholder text and the protocol as 250.
    if (correctionResults.correctionTime != 0) {
      in.lastSource = correctionResults.sourceName;
      in.lastProtocol = correctionResults.protocol;
    } else {
      in.lastSource = status_layout::kNoneSinceStartup;
      in.lastProtocol = status_layout::kProtocolNoneYet;
    }
  }
  in.pendingLeap = leapState.pendingLeap.load();
  in.leapStatus = RefreshLeapStatus();
  const TimeCheckState& tc = TheTimeCheckState();
  in.checkInProgress = tc.checkInProgress.load() != 0;
  in.training = tc.training.load();
  in.checkInterval = parms.nextCheckInterval.load();
  in.readOnly = parms.managerReadOnly;
  in.managerUpgrade = parms.managerUpgrade;
  in.passwordSet = TheKeyRing().HasManagerPassword();
  in.ptpPortState = ThePtpStatusSource().PortState();
  in.ptpValue = ThePtpStatusSource().PtpValue();

  StatusOwnState& o = Own();
  std::lock_guard<std::mutex> lock(o.mutex);
  in.serial = o.identity.serial;
  in.installDate = o.identity.installDate;
  in.hostName = o.identity.hostName;
  in.domainName = o.identity.domainName;
  in.installKind = o.identity.installKind;
  in.platform1 = o.identity.platform1;
  in.platform2 = o.identity.platform2;
  in.startupTime = o.startupTime;
  in.resetTime = o.resetTime;
  in.tzName = o.tzName;
  in.tzHours = o.tzHours;
  in.tzMinutes = o.tzMinutes;
  in.daylight = o.daylight;
  // The minutes take the sign of the hours: hours -3 with minutes 30 subtracts 3*3600 + 30*60 =
  // 12600 seconds.
  in.localTime = uint32_t(int64_t(in.currentTime) + int64_t(o.tzHours) * 3600 +
                          (o.tzHours < 0 ? -1 : 1) * int64_t(o.tzMinutes) * 60);
  // Reported counts are deltas from the last reset; a counter at 1500 with a baseline of 1000
  // reports 500.
  in.cumulativeDriftMs -= o.baseDriftMs;
  in.totalIn = serviceCounters.totalBytesReceived.load() - o.baseTotalIn;
  in.totalOut = serviceCounters.totalBytesSent.load() - o.baseTotalOut;
  in.udpIn = serviceCounters.udpBytesReceived.load() - o.baseUdpIn;
  in.udpOut = serviceCounters.udpBytesSent.load() - o.baseUdpOut;
  in.tcpIn = serviceCounters.tcpBytesReceived.load() - o.baseTcpIn;
  in.tcpOut = serviceCounters.tcpBytesSent.load() - o.baseTcpOut;
  in.udpRequests = serviceCounters.udpRequestsServed.load() - o.baseUdpRequests;
  in.tcpConnections = serviceCounters.tcpConnectionsAccepted.load() - o.baseTcpConnections;
  in.tcpErrors = serviceCounters.tcpReceiveErrors.load() - o.baseTcpErrors;
  in.readyEvents = serviceCounters.readySocketEvents.load() - o.baseReady;
  in.duplicates = serviceCounters.duplicatePackets.load() - o.baseDuplicates;
  in.corrections = clockAdjustmentCount.load() - o.baseCorrections;
  in.checks = tc.checksStarted.load() - o.baseChecks;
  in.failedChecks = tc.checksFailed.load() - o.baseFailed;
  return in;
}

// Refreshes the zone before gathering, so the audit reply reflects a TZ change without a restart,
// then fills the per-source entries.
StatusInputs RefreshAuditRecord(int64_t nowNs) {
  RefreshTimeZone();
  StatusInputs in = GatherStatusInputs(nowNs);
  std::vector<NtpAssociation> sources = NtpAssociationsFromTimeCheck();
  // n counts only stored entries. An association whose address is neither IPv4 nor IPv6 is skipped
  // without using a slot, and at most 8 entries are kept.
  size_t n = 0;
  for (const NtpAssociation& a : sources) {
    if (n == audit_layout::kSourceCount) break;
    AuditSource& s = in.sources[n];
    if (a.source.ss_family == AF_INET) {
      s.family = 4;
      // IPv4 uses the first 4 of the 16 address bytes, and the rest stay zero.
      std::memcpy(s.address, &reinterpret_cast<const sockaddr_in&>(a.source).sin_addr, 4);
    } else if (a.source.ss_family == AF_INET6) {
      s.family = 6;
      std::memcpy(s.address, &reinterpret_cast<const sockaddr_in6&>(a.source).sin6_addr, 16);
    } else {
      continue;
    }
    s.protocol = uint8_t(a.protocol);
    s.stratum = a.stratum;
    s.deltaNs = a.offsetNs;
    ++n;
  }
  return in;
}
