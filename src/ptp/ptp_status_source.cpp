/*
 * Answers status queries from the PTP engine by copying its data sets, message counters and
 * observed-node table into the fixed layouts of the status blocks. EngineStatusSource reads the
 * fault log first, then holds bmcMutex and statusMutex together while it copies, so each snapshot
 * reflects one moment under both locks. FillNode turns one observed node into a wire record. It
 * prefers the foreign master table's latest Announce over the stored one and ranks the node
 * against the current parent and the fault log. The single instance is handed out by
 * TheEngineStatusSource and installed by PtpInstallStatusSource.
 */
#include "ptp/ptp_status_source.h"

#include <net/if.h>

#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/drift_history.h"
#include "logging/log.h"
#include "ptp/ptp_engine.h"
#include "ptp/servo.h"

namespace {
constexpr int64_t kNsPerSecond = 1000000000;

// Big-endian 16-bit read, as PTP fields are carried on the wire.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Zero or negative times mean "not set" and give 0, so an unset time never shows as a huge wrapped
// value.
uint64_t UnixSeconds(int64_t ns) { return ns > 0 ? uint64_t(ns / kNsPerSecond) : 0; }

// Block transport: 1 unicast, 2 multicast, 0 not settled (automatic or broadcast).
uint8_t BlockTransport(uint8_t transport) {
  if (transport == 1) return 1;
  if (transport == 3) return 2;
  return 0;
}

// Clamps a negative setting to 0 for the unsigned block fields; for example -1 gives 0.
uint32_t NonNegative(int32_t v) { return v < 0 ? 0 : uint32_t(v); }

// The time of the last loss of a master: the newest "Lost master" or "Calibration failed"
// record of the fault log, which ForeignMasterPurge writes at the loss.
int64_t LastLossTime(const std::vector<PtpFaultRecord>& faults) {
  // The newest records are at the end of the log, so the scan runs backwards. With no loss record
  // the result is 0, which UnixSeconds also reports as 0.
  for (auto it = faults.rbegin(); it != faults.rend(); ++it)
    if (it->name == "Lost master" || it->name == "Calibration failed") return it->time;
  return 0;
}

// A node counts as a former parent when any loss record's text contains its identity text
// anywhere, not only the newest record.
bool WasParent(const std::vector<PtpFaultRecord>& faults, const std::string& identityText) {
  for (const auto& f : faults)
    if ((f.name == "Lost master" || f.name == "Calibration failed") &&
        f.value.find(identityText) != std::string::npos)
      return true;
  return false;
}

// Compares only the family and the IP address. Ports and IPv6 scope are ignored, and any other
// family never matches.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                       &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) == 0;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
  return false;
}

void FillNode(const ObservedNode& n, const PtpEngineState& e, uint8_t portState,
              const PtpPortIdentity& parent, const sockaddr_storage& parentAddress,
              const std::vector<PtpFaultRecord>& faults, int64_t now, PtpObservedNode* out) {
  *out = PtpObservedNode{};
  std::memcpy(out->identity, n.identity.clockIdentity, 8);
  out->port = n.identity.portNumber;
  PtpWireAddress(n.address, out->address);
  out->ifIndex = uint16_t(n.ifIndex);
  char name[IF_NAMESIZE] = "";
  // At most sizeof adapter - 1 bytes are copied, keeping a final zero from the reset above. An
  // index of 0 or an unknown index leaves the name empty.
  if (n.ifIndex && if_indextoname(n.ifIndex, name)) std::memcpy(out->adapter, name, sizeof out->adapter - 1);

  // The Announce bytes as they arrived (wire order).
  const uint8_t* a = n.announce;
  // Byte 1 holds majorVersion in its low nibble and minorVersion in its high nibble.
  out->versionMajor = a[1] & 0x0F;
  out->versionMinor = a[1] >> 4;
  // The SDO id is read only from minor version 1 onward: the high nibble of byte 0 (majorSdoId)
  // above byte 5 (minorSdoId). For example, byte 0 = 0x1B and byte 5 = 0x02 give 0x102.
  out->sdoId = out->versionMinor >= 1 ? uint16_t((a[0] >> 4) << 8 | a[5]) : 0;
  out->domain = a[4];
  // Second flag byte of the header: bits 0-1 leap, then UTC offset valid, PTP timescale, time
  // traceable and frequency traceable.
  const uint8_t flags1 = a[7];
  out->leap = flags1 & 3;
  out->utcOffsetValid = (flags1 >> 2) & 1;
  out->ptpTimescale = (flags1 >> 3) & 1;
  out->timeTraceable = (flags1 >> 4) & 1;
  out->freqTraceable = (flags1 >> 5) & 1;
  // Offsets 30 and 33 lie in the common header; the Announce body fields are read from 44 onward.
  out->lastAnnounceSeq = Be16(a + 30);
  out->announceInterval = int8_t(a[33]);
  out->utcOffset = int16_t(Be16(a + 44));
  out->priority1 = a[47];
  out->clockClass = a[48];
  out->clockAccuracy = a[49];
  out->offsetScaledLogVariance = Be16(a + 50);
  out->priority2 = a[52];
  std::memcpy(out->grandmaster, a + 53, 8);
  out->stepsRemoved = Be16(a + 61);
  out->timeSource = a[63];

  // The latest Announce of a node still in the foreign master table is fresher than the first
  // (and only that table keeps the Announce's authentication result).
  uint8_t announceAuth = 0;
  // A match needs the same port identity and the same address. The first in-use match wins and
  // overwrites every Announce-derived field read above.
  for (const ForeignMasterEntry& f : e.foreign) {
    if (!f.InUse() || !(f.hdr.sourcePortIdentity == n.identity) || !SameAddress(f.address, n.address))
      continue;
    out->domain = f.hdr.domainNumber;
    out->leap = f.hdr.flags1 & 3;
    out->utcOffsetValid = (f.hdr.flags1 >> 2) & 1;
    out->ptpTimescale = (f.hdr.flags1 >> 3) & 1;
    out->timeTraceable = (f.hdr.flags1 >> 4) & 1;
    out->freqTraceable = (f.hdr.flags1 >> 5) & 1;
    out->lastAnnounceSeq = f.hdr.sequenceId;
    out->announceInterval = f.hdr.logMessageInterval;
    out->utcOffset = f.ann.currentUtcOffset;
    out->priority1 = f.ann.grandmasterPriority1;
    out->clockClass = f.ann.clockClass;
    out->clockAccuracy = f.ann.clockAccuracy;
    out->offsetScaledLogVariance = f.ann.offsetScaledLogVariance;
    out->priority2 = f.ann.grandmasterPriority2;
    std::memcpy(out->grandmaster, f.ann.grandmasterIdentity, 8);
    out->stepsRemoved = f.ann.stepsRemoved;
    out->timeSource = f.ann.timeSource;
    announceAuth = f.authResult;
    // Only the Announce slot takes its SPP from this table; slot 1 gets the Sync SPP below.
    out->auth[0].spp = f.spp;
    break;
  }

  // Slots in order: Announce, Sync, Follow_Up, Delay_Resp, Pdelay_Resp, Pdelay_Resp_Follow_Up.
  // authPresent is set when any slot is non-zero.
  const uint8_t auths[6] = {announceAuth, n.syncAuth.load(), n.followUpAuth.load(), n.delayRespAuth.load(),
                            n.pdelayRespAuth.load(), n.pdelayFollowUpAuth.load()};
  for (int i = 0; i < 6; ++i) {
    out->auth[i].status = auths[i];
    if (auths[i]) out->authPresent = 1;
  }
  out->auth[1].spp = n.syncSpp.load();
  out->auth[1].keyId = n.syncKeyId.load();

  out->firstAnnounce = UnixSeconds(n.firstSeen);
  const int64_t lastAnnounce = n.lastAnnounce.load();
  out->lastAnnounce = UnixSeconds(lastAnnounce);
  out->totalAnnounces = n.announceCount.load();
  out->twoStep = n.syncTwoStep.load() ? 1 : 0;
  out->syncInterval = n.syncLogInterval.load();
  out->lastSyncSeq = n.syncSequence.load();
  out->syncPackets = n.syncCount.load();
  out->lastSyncTime = UnixSeconds(n.lastSync.load());
  const int64_t origin = n.originTimestamp.load();
  // A non-positive origin timestamp means none was seen. The valid flag tells that case apart from
  // a real time.
  out->syncTimestampNs = origin > 0 ? uint64_t(origin) : 0;
  out->syncTimestampValid = origin > 0 ? 1 : 0;
  // Follow-up figures apply only to two-step nodes. For example, 100 Syncs and 97 Follow_Ups give
  // 3 missing; more Follow_Ups than Syncs give 0 rather than wrapping.
  if (out->twoStep) {
    out->followUps = n.followUpCount.load();
    out->followUpsMissing = out->syncPackets > out->followUps ? out->syncPackets - out->followUps : 0;
  }

  // The parent must match both identity and address, so the same identity heard from another
  // address is not treated as the parent.
  const bool isParent = n.identity == parent && SameAddress(n.address, parentAddress);
  // Status codes: 1 for the parent while Slave, 3 for the parent while Calibrating, 2 for an
  // earlier parent named in the fault log, 4 for anything else. The expiry check below can replace
  // all but the first two.
  if (isParent && portState == kPortSlave) out->status = 1;
  else if (isParent && portState == kPortCalibrating) out->status = 3;
  else if (WasParent(faults, PtpPortIdentityText(n.identity))) out->status = 2;
  else out->status = 4;
  out->current = isParent && (portState == kPortSlave || portState == kPortCalibrating) ? 1 : 0;
  // A node whose Announces stopped for longer than the receipt timeout is expired.
  const int64_t timeout = int64_t(AnnounceTimeoutSeconds(out->announceInterval, e.announceMultiplier.load()));
  // A current parent is never marked expired, and a node never heard (lastAnnounce 0) keeps its
  // status. With a 6 s timeout, a node last heard 7 s before now becomes 27.
  if (!out->current && lastAnnounce > 0 && now - lastAnnounce > timeout * kNsPerSecond) out->status = 27;
}

// Status source backed by the engine state that Ptp() returns. The copy methods take bmcMutex
// before statusMutex, both in the same order.
class EngineStatusSource : public PtpStatusSource {
 public:
  ResultCode CopyStatusBlock(PtpStatusSnapshot* out) override {
    PtpEngineState& e = Ptp();
    // The snapshot is built in a local and assigned to out in one step at the end, so out is
    // untouched until every field is read.
    PtpStatusSnapshot s;
    // The fault log is read before the engine locks are taken, so that read never runs while both
    // locks are held.
    std::vector<PtpFaultRecord> faults = PtpFaultLogRead();
    // Keep this lock order the same as in CopyObservedNodes so the two cannot deadlock against
    // each other.
    std::lock_guard<std::recursive_mutex> bmc(e.bmcMutex);
    std::lock_guard<std::mutex> status(e.statusMutex);
    s.running = e.running.load() ? 1 : 0;
    s.enabled = parms.ptpEnabled ? 1 : 0;
    s.portState = e.portState.load();
    s.profile = e.profile.load();
    s.transportProfile = s.profile;
    s.transport = BlockTransport(e.transport.load());
    s.unicast = e.configuredTransport.load() == 1 ? 1 : 0;
    // Reported as 1 when dynamic domain is configured and 2 otherwise, never 0.
    s.dynamicDomain = parms.ptpDynamicDomain ? 1 : 2;
    s.defaultDomain = uint8_t(parms.ptpDomainNumber);
    s.domainNumber = e.domainNumber.load();
    PtpPortIdentity own;
    own.SetClockId(e.ownClockId.load());
    std::memcpy(s.clockIdentity, own.clockIdentity, 8);
    s.portNumber = e.ownPort.load();
    std::memcpy(s.parentIdentity, e.parentPortIdentity.clockIdentity, 8);
    s.parentPort = e.parentPortIdentity.portNumber;
    PtpWireAddress(e.parentAddress, s.parentAddress);
    // A parent authentication result above 15 is reported as authenticated.
    s.parentAuthenticated = e.parentAuthResult.load() > 15 ? 1 : 0;
    s.offsetFromMasterNs = ptpservo::PublishedOffset();
    s.meanPathDelayNs = e.meanPathDelay.load();
    s.announceReceiptTimeout = e.announceMultiplier.load();
    s.statusReason = e.statusReason.load();
    s.lostMasterReason = e.lostMasterReason.load();
    s.utcOffset = int16_t(e.utcOffset.load());
    s.engineMode = e.engineMode.load();
    // Servo values are marked valid only while running and in Slave; Calibrating does not count.
    s.servoValid = s.running && s.portState == kPortSlave ? 1 : 0;
    s.servoState = ptpservo::State();
    s.syncTimeout = NonNegative(e.syncTimeout.load());
    s.announceTimeout = NonNegative(e.announceTimeout.load());
    s.delayReqInterval = NonNegative(e.delayInterval.load());
    s.portDsStatus = e.portDSStatus.load();
    s.lostMasterTime = UnixSeconds(LastLossTime(faults));
    s.nowNs = NowNs();
    const PtpMessageCounters& c = e.counters;
    for (int i = 0; i < kPtpMessageKinds; ++i) {
      const PtpMessageCounter& m = c.perType[i];
      s.counts[i].bytesIn = m.rxBytes.load();
      s.counts[i].lastInNs = m.rxLast.load();
      s.counts[i].packetsIn = m.rxCount.load();
      s.counts[i].bytesOut = m.txBytes.load();
      s.counts[i].lastOutNs = m.txLast.load();
      s.counts[i].packetsOut = m.txCount.load();
    }
    s.totalBytesIn = c.rxBytes.load();
    s.totalBytesOut = c.txBytes.load();
    s.lastInNs = c.rxLast.load();
    s.lastOutNs = c.txLast.load();
    // The casts narrow the total packet counts to 32 bits for the block.
    s.totalPacketsIn = uint32_t(c.rxCount.load());
    s.totalPacketsOut = uint32_t(c.txCount.load());
    s.accepted = c.accepted.load();
    s.rejected = c.rejected.load();
    *out = s;
    return rc::kOk;
  }

  ResultCode CopyObservedNodes(uint32_t version, PtpObservedTable* out) override {
    // Version 0 and the old version are both answered in the old layout. An unknown version is
    // refused before any lock is taken or out is written.
    const uint32_t answer = PtpObservedAnswerVersion(version);
    if (answer == 0) return kPtpObservedVersionUnknown;
    PtpEngineState& e = Ptp();
    std::vector<PtpFaultRecord> faults = PtpFaultLogRead();
    // A single "now" is used for every node, so expiry is judged against the same instant reported
    // in nowSeconds.
    const int64_t now = NowNs();
    std::lock_guard<std::recursive_mutex> bmc(e.bmcMutex);
    std::lock_guard<std::mutex> status(e.statusMutex);
    out->version = answer;
    out->nowSeconds = int64_t(UnixSeconds(now));
    out->count = 0;
    // Parent and port state are copied once so every node is ranked against the same values.
    const PtpPortIdentity parent = e.parentPortIdentity;
    const sockaddr_storage parentAddress = e.parentAddress;
    const uint8_t portState = e.portState.load();
    for (const ObservedNode& n : e.observed) {
      // Unused slots are skipped; count rises only for the records actually filled.
      if (!n.inUse.load(std::memory_order_acquire)) continue;
      FillNode(n, e, portState, parent, parentAddress, faults, now, &out->nodes[out->count++]);
    }
    return rc::kOk;
  }

  ResultCode ResetTimings(const std::string& requester) override {
    return ResultCode(PTPResetTimings(requester));
  }

  ResultCode ResetStatistics() override {
    // Counters are cleared first. Queued drift samples are then flushed, so that truncating the
    // history also removes them.
    Ptp().counters.Reset();
    // Samples already queued for the history belong to the period being cleared.
    DriftPtpWriterFlush();
    ResultCode r = DriftTruncate(driftPtp);
    // A missing history file (ENOENT) is not logged. Any other failure is logged as a warning, and
    // in every case the reset reports kOk.
    if (r != 0 && r != ENOENT)
      QVLOG_TAG(kLogWarning, r, "ResetStatistics", "Could not empty %s", driftPtp.name);
    return rc::kOk;
  }

  uint8_t PortState() override { return Ptp().portState.load(); }
  // The reason the port last lost its master (0 none): a Listening port with a non-zero value
  // is looking for a new one.
  uint32_t PtpValue() override { return Ptp().lostMasterReason.load(); }
};

// The one engine source that TheEngineStatusSource returns and PtpInstallStatusSource installs.
EngineStatusSource gEngineSource;
}  // namespace

// Zeroes all 28 bytes and copies the socket address as is. It then overwrites the first two bytes
// with the family, low byte first: AF_INET for IPv4, 23 for IPv6. Any other family leaves all 28
// bytes zero.
void PtpWireAddress(const sockaddr_storage& a, uint8_t out[28]) {
  std::memset(out, 0, 28);
  uint16_t family = 0;
  if (a.ss_family == AF_INET) {
    std::memcpy(out, &a, sizeof(sockaddr_in));
    family = AF_INET;
  } else if (a.ss_family == AF_INET6) {
    std::memcpy(out, &a, sizeof(sockaddr_in6));
    family = 23;
  }
  out[0] = uint8_t(family);
  out[1] = uint8_t(family >> 8);
}

uint32_t PtpObservedAnswerVersion(uint32_t requested) {
  if (requested == 0 || requested == kPtpObservedVersionOld) return kPtpObservedVersionOld;
  if (requested == kPtpObservedVersion) return kPtpObservedVersion;
  return 0;
}

PtpStatusSource& TheEngineStatusSource() { return gEngineSource; }
void PtpInstallStatusSource() { InstallPtpStatusSource(&gEngineSource); }
