// Foreign masters, the best master clock, the S1 update, port-state changes and the purge of a
// lost master. Everything here runs under bmcMutex (Announce handling on the general listener,
// the purge on the tick).
#include <arpa/inet.h>

#include <cstring>

#include "common/clock.h"
#include "config/state_file.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/sockets.h"
#include "ptp/ptp_engine.h"
#include "ptp/ptp_telecom.h"
#include "ptp/servo.h"
#include "timecheck/ptp_frequency.h"

namespace {
// Compares the family and the IP address only. Ports are ignored, and families other than IPv4 and
// IPv6 never match, so an Announce from another source port does not rewrite a stored address.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                  &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) == 0;
  if (a.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
  return false;
}

// Stored addresses always carry port 320, the PTP general port, whatever port the Announce came
// from.
sockaddr_storage GeneralPort(const sockaddr_storage& a) {
  sockaddr_storage r = a;
  SetAddressPort(r, 320);
  return r;
}

// parentPort 0 means no parent. ResetParentDS sets the parent identity to our own clock with port
// 0, so an identity match alone is not enough.
bool IsParent(const PtpPortIdentity& id) {
  const PtpEngineState& e = Ptp();
  return id == e.parentPortIdentity && e.parentPort.load() != 0;
}

// Every write, the clear in ResetParentDS included, bumps parentGeneration under parentTextMutex.
void SetParentText(const char* text) {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::mutex> lk(e.parentTextMutex);
  snprintf(e.parentText, sizeof e.parentText, "%s", text);
  ++e.parentGeneration;
}

void BuildParentText() {
  PtpEngineState& e = Ptp();
  std::string t = PtpPortIdentityText(e.parentPortIdentity) + " (" + AddressText(e.parentAddress) + ")";
  // Cut to 127 characters so it fits the 128-byte buffers that ParentTextOr and S1Update read it
  // into.
  if (t.size() > 127) t.resize(127);
  SetParentText(t.c_str());
}

std::string ParentTextOr(const char* fallback) {
  char buf[128];
  PtpParentText(buf, sizeof buf);
  // An empty parent text, as after ResetParentDS, yields the fallback.
  return buf[0] ? buf : fallback;
}

bool Telecom() { return Ptp().profile.load() == kProfileTelecom2008; }

// domain and position are copied from the lookup result even when no entry is found; messageDomain
// defaults to 255 for TelecomLookup.
bool HasUnicastEntry(const sockaddr_storage& a, uint8_t* domain, int32_t* position = nullptr,
                     uint8_t messageDomain = 255) {
  TelecomLookupResult r;
  bool found = TelecomLookup(a, messageDomain, &r);
  if (domain) *domain = r.domain;
  if (position) *position = r.position;
  return found;
}
}  // namespace

std::string AnnounceDescription(const PtpHeader& h, const PtpAnnounceBody& a,
                                const sockaddr_storage& address, int count) {
  char freq[32];
  // An interval of 0 is shown as invalid rather than converted to milliseconds.
  if (h.logMessageInterval == 0)
    snprintf(freq, sizeof freq, "invalid 0x%02X", unsigned(uint8_t(h.logMessageInterval)));
  else
    snprintf(freq, sizeof freq, "%ums", LogIntervalMs(h.logMessageInterval));
  // The UTC offset is shown only when flags1 bit value 4 (currentUtcOffsetValid) is set, else 0;
  // the timescale is PTP when bit value 8 is set, ARB otherwise.
  std::string s = PtpFormat(
      "%s (%s), domain %u, class %s, accuracy %s, oslv %04X, source %s, freq %s, leap %s, "
      "priority %u/%u, steps %u, offset %d, timescale %s",
      PtpPortIdentityText(h.sourcePortIdentity).c_str(), AddressText(address).c_str(),
      unsigned(h.domainNumber), PtpClockClassName(a.clockClass),
      PtpClockAccuracyName(a.clockAccuracy), unsigned(a.offsetScaledLogVariance),
      PtpTimeSourceName(a.timeSource), freq, PtpLeapName(h.flags1),
      unsigned(a.grandmasterPriority1), unsigned(a.grandmasterPriority2),
      unsigned(a.stepsRemoved), (h.flags1 & 4) ? int(a.currentUtcOffset) : 0,
      (h.flags1 & 8) ? "PTP" : "ARB");
  if (count > 0) s += PtpFormat(", %u sample%s", unsigned(count), count == 1 ? "" : "s");
  return s;
}

// The Announce interval is clamped to 1 to 60 seconds and multiplied by 3 under Telecom, or by
// announceMultiplier otherwise. Example: a 125 ms interval gives 1000 × 3 = 3000 ms; a 128000 ms
// interval gives 60000 × 3 = 180000 ms.
int64_t QualificationWindowMs(int8_t logInterval, bool telecom, uint8_t multiplier) {
  int64_t interval = LogIntervalMs(logInterval);
  int64_t window = interval < 1000 ? 1000 : (interval > 60000 ? 60000 : interval);
  return window * (telecom ? 3 : multiplier);
}

// Same grandmaster: fewer stepsRemoved wins, then the lower sender clock identity by
// IdentityOrder, then the lower port number. An exact tie returns true, so the later-scanned entry
// replaces the best.
bool CandidateBeatsSameGm(const ForeignMasterEntry& best, const ForeignMasterEntry& cand) {
  if (cand.ann.stepsRemoved != best.ann.stepsRemoved)
    return cand.ann.stepsRemoved < best.ann.stepsRemoved;
  uint64_t b = IdentityOrder(best.hdr.sourcePortIdentity.clockIdentity);
  uint64_t c = IdentityOrder(cand.hdr.sourcePortIdentity.clockIdentity);
  if (c != b) return c < b;
  return cand.hdr.sourcePortIdentity.portNumber <= best.hdr.sourcePortIdentity.portNumber;
}

// Different grandmasters: lower is better field by field, in the order priority1, clockClass,
// clockAccuracy, variance, priority2, then grandmaster identity; an equal identity returns false.
bool CandidateBeatsOtherGm(const ForeignMasterEntry& best, const ForeignMasterEntry& cand) {
  const PtpAnnounceBody& b = best.ann;
  const PtpAnnounceBody& c = cand.ann;
  if (c.grandmasterPriority1 != b.grandmasterPriority1)
    return c.grandmasterPriority1 < b.grandmasterPriority1;
  if (c.clockClass != b.clockClass) return c.clockClass < b.clockClass;
  if (c.clockAccuracy != b.clockAccuracy) return c.clockAccuracy < b.clockAccuracy;
  if (c.offsetScaledLogVariance != b.offsetScaledLogVariance)
    return c.offsetScaledLogVariance < b.offsetScaledLogVariance;
  if (c.grandmasterPriority2 != b.grandmasterPriority2)
    return c.grandmasterPriority2 < b.grandmasterPriority2;
  return IdentityOrder(c.grandmasterIdentity) < IdentityOrder(b.grandmasterIdentity);
}

namespace {
// Authentication preference and the Telecom order are the later issues' seams; the preference
// itself is plain data and is applied here.
int AuthPreference(const ForeignMasterEntry& best, const ForeignMasterEntry& cand) {
  // Applies only when security and the signed-Announce preference are both enabled. A result of 16
  // or more (passed) beats one below 16. Returns 1 to prefer the candidate, -1 to keep the best, 0
  // when both or neither passed.
  if (!parms.ptpSecurityEnabled || !parms.ptpPreferSignedAnnounces) return 0;
  bool b = best.authResult >= 16, c = cand.authResult >= 16;
  if (b == c) return 0;
  return c ? 1 : -1;
}

// Telecom order: an entry in the unicast table beats one without, and if neither is listed the
// current best stays. After that come the signed preference, the lower clockClass, the lower
// priority2, and finally the lower table position.
bool CandidateBeatsTelecom(const ForeignMasterEntry& best, const ForeignMasterEntry& cand) {
  int32_t bp = 0, cp = 0;
  bool b = HasUnicastEntry(best.address, nullptr, &bp, best.hdr.domainNumber),
       c = HasUnicastEntry(cand.address, nullptr, &cp, cand.hdr.domainNumber);
  if (b != c) return c;
  if (!b && !c) return false;
  int pref = AuthPreference(best, cand);
  if (pref) return pref > 0;
  if (cand.ann.clockClass != best.ann.clockClass) return cand.ann.clockClass < best.ann.clockClass;
  if (cand.ann.grandmasterPriority2 != best.ann.grandmasterPriority2)
    return cand.ann.grandmasterPriority2 < best.ann.grandmasterPriority2;
  return cp < bp;
}

// Outside Telecom, the signed preference decides first; otherwise the 8-byte grandmaster
// identities choose between the same-grandmaster and other-grandmaster comparisons.
bool CandidateBeats(const ForeignMasterEntry& best, const ForeignMasterEntry& cand) {
  if (Telecom()) return CandidateBeatsTelecom(best, cand);
  int pref = AuthPreference(best, cand);
  if (pref) return pref > 0;
  if (memcmp(best.ann.grandmasterIdentity, cand.ann.grandmasterIdentity, 8) == 0)
    return CandidateBeatsSameGm(best, cand);
  return CandidateBeatsOtherGm(best, cand);
}
}  // namespace

// Records an Announce in the foreign-master table. Returns true only for a new sender or a
// degraded parent, the cases where the caller reruns the BMC; an upgrade is logged but returns
// false.
bool MasterSave(const PtpRxMessage& rec, const char* sourceText, bool fromParent) {
  PtpEngineState& e = Ptp();
  int found = -1, freeSlot = -1;
  for (int i = 0; i < kForeignMasters; ++i) {
    ForeignMasterEntry& f = e.foreign[i];
    if (!f.InUse()) {
      if (freeSlot < 0) freeSlot = i;
      continue;
    }
    if (f.hdr.sourcePortIdentity == rec.hdr.sourcePortIdentity) { found = i; break; }
  }
  // Stays kSame for a known sender unless it is the parent while Slave, so only new entries and
  // parent quality changes reach the log and the return value.
  enum { kNew, kDegraded, kUpgraded, kSame } result = kSame;
  ForeignMasterEntry* f;
  if (found < 0) {
    // Table full: times is a ring of the last four receipt times, and (announceCount - 1) & 3 is
    // the slot of the latest. Example: announceCount 6 keeps its latest time at slot 1.
    if (freeSlot < 0) {
      // Table full: the sender whose latest Announce is oldest gives way.
      int64_t oldest = INT64_MAX;
      for (int i = 0; i < kForeignMasters; ++i) {
        const ForeignMasterEntry& c = e.foreign[i];
        int64_t latest = c.times[(c.announceCount - 1) & 3];
        if (latest < oldest) { oldest = latest; freeSlot = i; }
      }
    }
    f = &e.foreign[freeSlot];
    *f = ForeignMasterEntry{};
    f->hdr = rec.hdr;
    f->ann = rec.ann;
    f->address = GeneralPort(rec.source);
    f->firstSeen = rec.rxTime;
    f->times[0] = rec.rxTime;
    f->announceCount = 1;
    f->ifIndex = int32_t(rec.ifIndex);
    f->authResult = rec.authResult;
    f->spp = rec.authSpp;
    result = kNew;
  } else {
    f = &e.foreign[found];
    f->ifIndex = int32_t(rec.ifIndex);
    // Only a different IP replaces the stored address; a different source port alone does not.
    if (!SameAddress(f->address, rec.source)) f->address = GeneralPort(rec.source);
    // From the parent while Slave, the parent data set's auth fields follow each Announce, zeroed
    // when security is off.
    if (fromParent && e.portState.load() == kPortSlave) {
      if (parms.ptpSecurityEnabled) {
        e.parentAuthResult = rec.authResult;
        e.parentSpp = rec.authSpp;
      } else {
        e.parentAuthResult = 0;
        e.parentSpp = 0;
      }
      const PtpAnnounceBody& o = f->ann;
      const PtpAnnounceBody& n = rec.ann;
      const int olds[] = {o.grandmasterPriority1, o.grandmasterPriority2, o.clockAccuracy,
                          o.clockClass, o.offsetScaledLogVariance, o.stepsRemoved, o.timeSource};
      const int news[] = {n.grandmasterPriority1, n.grandmasterPriority2, n.clockAccuracy,
                          n.clockClass, n.offsetScaledLogVariance, n.stepsRemoved, n.timeSource};
      // Seven quality fields where a lower value ranks better. Any field that grew counts as
      // degraded, even if another shrank. Example: clockClass 6→7 with accuracy 0x21→0x20 gives
      // degraded.
      bool larger = false, smaller = false;
      for (int i = 0; i < 7; ++i) {
        larger |= news[i] > olds[i];
        smaller |= news[i] < olds[i];
      }
      result = larger ? kDegraded : smaller ? kUpgraded : kSame;
    }
    uint16_t last = f->hdr.sequenceId;
    // A last sequenceId of 0 skips the check. An out-of-order Announce is only logged; it is still
    // recorded below.
    if (last != 0 && !SequenceFollows(last, rec.hdr.sequenceId))
      QVLOG_TAG(5, 0, "MasterSave",
                "PTP Announce from %s: SequenceId non-monotonic; last %u, this %u, expected %u",
                sourceText, unsigned(last), unsigned(rec.hdr.sequenceId), unsigned(uint16_t(last + 1)));
    // The slot is written before counting. With announceCount 4 the time goes to slot 0,
    // overwriting the oldest of the four.
    f->times[f->announceCount & 3] = rec.rxTime;
    ++f->announceCount;
    f->hdr = rec.hdr;
    f->ann = rec.ann;
    f->authResult = rec.authResult;
    f->spp = rec.authSpp;
  }
  if (result == kSame) return false;
  // Any change clears candidateLogged, so BestMasterClock logs the best candidate again.
  e.candidateLogged = false;
  if (LogLevelEnabled(5))
    QVLOG_TAG(5, 0, "MasterSave", "PTP received Announce%s from %s, Authentication %s",
              result == kNew ? "" : result == kDegraded ? " (degraded)" : " (upgraded)",
              AnnounceDescription(f->hdr, f->ann, f->address, 0).c_str(),
              PtpAuthResultText(f->authResult));
  return result == kNew || result == kDegraded;
}

void ResetSyncState() {
  PtpEngineState& e = Ptp();
  e.lastSyncSeq = 0;
  e.syncOneStep = true;
  e.t2 = 0; e.arrivalRef = 0; e.t1 = 0; e.c1 = 0; e.c2 = 0;
  e.expectedFollowUpSeq = 0;
  e.followUpArrived = false;
  // With sampleSeen false, BestMasterClock keeps a Calibrating port waiting for a new sample.
  e.sampleSeen = false;
}

void ResetIntervalState() {
  PtpEngineState& e = Ptp();
  e.announceLog = 1;
  // ChangeState and On_Announce copy these timeouts into countdowns; -1 is the same value
  // disableAll writes.
  e.announceTimeout = -1;
  e.announceLoggedTimeout = -1;
  e.announceLoggedMultiplier = 0;
  e.syncLog = 0;
  e.syncTimeout = -1;
  e.syncLoggedTimeout = -1;
  e.delayLog = 1;
  e.delayInterval = 2;
  e.delayLoggedInterval = -1;
  e.announceMultiplier = 3;
}

void ResetParentDS() {
  PtpEngineState& e = Ptp();
  // The parent becomes our own clock with port 0 and the grandmaster our own identity, so IsParent
  // is false for every entry until S1Update names a new parent.
  e.parentPortIdentity = PtpPortIdentity{};
  e.parentPortIdentity.SetClockId(e.ownClockId.load());
  e.parentClockId = e.ownClockId.load();
  e.parentPort = 0;
  memcpy(e.grandmasterIdentity, e.portIdentity.clockIdentity, 8);
  e.gmClockClass = 255;
  e.gmClockAccuracy = 0xFE;
  e.gmVariance = 0xFFFF;
  e.gmPriority1 = e.gmPriority2 = 0;
  e.observedVariance = 0xFFFF;
  e.observedPhaseChangeRate = 0x7FFFFFFF;
  e.parentAddress = sockaddr_storage{};
  e.parentIfIndex = 0;
  e.parentAuthResult = 0;
  e.parentSpp = 0;
  SetParentText("");
  ResetIntervalState();
}

// Applies a chosen master's Announce to the parent data set. With newParent, every parent and
// grandmaster field, the auth fields, domain, transport and path delay are replaced; otherwise
// only a changed address and the domain follow. Interval, stepsRemoved, flags, time source and UTC
// offset are refreshed on every call.
void S1Update(const PtpHeader& h, const PtpAnnounceBody& a, const sockaddr_storage& address,
              int32_t ifIndex, bool newParent) {
  PtpEngineState& e = Ptp();
  // The domain follows the master only with dynamic domains or the Telecom profile.
  bool adoptDomain = parms.ptpDynamicDomain || Telecom();
  if (newParent) {
    ResetIntervalState();
    e.parentAddress = GeneralPort(address);
    e.parentIfIndex = ifIndex;
    e.parentPortIdentity = h.sourcePortIdentity;
    e.parentClockId = h.sourcePortIdentity.ClockId();
    e.parentPort = h.sourcePortIdentity.portNumber;
    memcpy(e.grandmasterIdentity, a.grandmasterIdentity, 8);
    e.gmClockClass = a.clockClass;
    e.gmClockAccuracy = a.clockAccuracy;
    e.gmVariance = a.offsetScaledLogVariance;
    e.gmPriority1 = a.grandmasterPriority1;
    e.gmPriority2 = a.grandmasterPriority2;
    e.observedVariance = a.offsetScaledLogVariance;
    e.observedPhaseChangeRate = 0x7FFFFFFF;
    e.masterMinorVersion = h.minorVersionPTP;
    e.masterMajorSdo = h.majorSdoId;
    e.masterMinorSdo = h.minorSdoId;
    if (parms.ptpSecurityEnabled) {
      // Taken from bytes 3 and 2 of the header's messageTypeSpecific, not from the receive record
      // as in MasterSave.
      e.parentAuthResult = h.messageTypeSpecific[3];
      e.parentSpp = h.messageTypeSpecific[2];
    } else {
      e.parentAuthResult = 0;
      e.parentSpp = 0;
    }
    if (adoptDomain) e.domainNumber = h.domainNumber;
    BuildParentText();
    // Telecom and Enterprise force transport 1; other profiles keep a nonzero transport and
    // replace 0 with the configured one.
    uint8_t profile = e.profile.load();
    if (profile == kProfileTelecom2008 || profile == kProfileEnterprise)
      e.transport = 1;
    else if (e.transport.load() == 0)
      e.transport = e.configuredTransport.load();
    // A new parent restarts the automatic selection (it may answer what the old one did not).
    if (parms.ptpProfile == kProfileAny && profile == kProfileDisabled) {
      e.profile = kProfileAny;
      e.e2eAttempts = 0;
      e.p2pAttempts = 0;
    }
    // The path delay and its filter start again for the new parent.
    e.meanPathDelay = 0;
    ResetMeanPathDelayFilter();
  } else {
    if (!SameAddress(e.parentAddress, address)) {
      e.parentAddress = GeneralPort(address);
      BuildParentText();
    }
    if (adoptDomain) e.domainNumber = h.domainNumber;
  }
  UpdateParentDSAnnounceInterval(h.logMessageInterval);
  // Our distance from the grandmaster is one more than the master's.
  e.stepsRemoved = uint16_t(a.stepsRemoved + 1);
  // Only the low six flag bits are kept.
  e.timeFlags = uint8_t(h.flags1 & 0x3F);
  e.timeSource = a.timeSource;
  int32_t offset;
  bool ptpTimescale = h.flags1 & 8;
  // Example: flags1 0x0C with currentUtcOffset 37 and no override gives 37, and 0x08 (PTP
  // timescale, offset not valid) gives 0. With bit value 8 clear, the offset is 0 even when an
  // override is set.
  if (!ptpTimescale) offset = 0;
  else if (parms.utcOffsetOverrideSet) offset = parms.utcOffsetOverride;
  else if (!(h.flags1 & 4)) offset = 0;
  else offset = a.currentUtcOffset;
  int32_t old = e.utcOffset.load();
  if (offset != old) {
    // The discovery message is skipped when the override supplied the offset.
    if (!(parms.utcOffsetOverrideSet && ptpTimescale)) {
      char parent[128];
      PtpParentText(parent, sizeof parent);
      QVLOG_TAG(4, 0, "S1", "PTP discovered new TAI-UTC offset of %d seconds (was %d) from %s",
                int(offset), int(old), parent);
    }
    e.utcOffset = offset;
    // The saved value is the Announce's own currentUtcOffset, not the override or the 0 chosen
    // above.
    if (ThePtpSeams().saveUtcOffset) ThePtpSeams().saveUtcOffset(a.currentUtcOffset);
    QueueStateAnnouncement(8);
  }
}

// Returns 1 after a transition, and 0 with no side effects when the state is unchanged. The sample
// queue is emptied on every transition except Calibrating to Slave, so samples gathered while
// calibrating carry into Slave.
int ChangeState(uint8_t s) {
  PtpEngineState& e = Ptp();
  uint8_t old = e.portState.load();
  if (old == s) return 0;
  e.portState = s;
  QVLOG_TAG(5, 0, "ChangeState", "PTP transitioned state from %s to %s", PtpPortStateName(old),
            PtpPortStateName(s));
  if (!(old == kPortCalibrating && s == kPortSlave)) ptpservo::EmptySampleQueue();
  auto disableAll = [&] {
    for (int i : {kCdAnnounce, kCdSync, kCdFollowUp, kCdDelayReq, kCdPortDSQuery, kCdPortDSResponse})
      e.countdown[i] = -1;
  };
  auto deriveDelay = [&] {
    // Only fills in a delay interval that is zero or negative; ResetIntervalState sets it to 2.
    if (e.delayInterval.load() <= 0) e.delayInterval = DelayReqIntervalSeconds(e.announceLog);
  };
  uint8_t profile = e.profile.load();
  switch (s) {
    case kPortFaulty:
      disableAll();
      e.statusReason = kRejDuplicateNode;
      QueueStateAnnouncement(10);
      break;
    case kPortListening:
      disableAll();
      e.statusReason = 0;
      break;
    case kPortMaster:
      disableAll();
      QueueStateAnnouncement(3);
      break;
    case kPortCalibrating:
      e.portDSStatus = kPortDSNa;
      e.portDSRetries = 0;
      e.portDSOutstanding = 0;
      deriveDelay();
      e.countdown[kCdPortDSQuery] = -1;
      e.countdown[kCdPortDSResponse] = -1;
      e.countdown[kCdDelayReq] = 1;
      e.countdown[kCdAnnounce] = e.announceTimeout.load();
      break;
    case kPortSlave: {
      e.statusReason = 0;
      // From here the servo disciplines the clock, starting from its own saved frequency.
      PtpServoTakesFrequency();
      deriveDelay();
      e.countdown[kCdDelayReq] = 2;
      e.countdown[kCdAnnounce] = e.announceTimeout.load();
      QueueStateAnnouncement(5);
      // There is no PortDS query under Telecom, Enterprise, a disabled profile, or with the
      // parameter off; otherwise its countdown starts at 1.
      bool noPortDS = profile == kProfileTelecom2008 || profile == kProfileEnterprise ||
                      profile == kProfileDisabled || !parms.ptpPortDSEnabled;
      if (noPortDS) {
        e.countdown[kCdPortDSQuery] = -1;
        e.countdown[kCdPortDSResponse] = -1;
      } else {
        e.countdown[kCdPortDSQuery] = 1;
      }
      break;
    }
    default:
      break;
  }
  return 1;
}

// Decides the next port state without setting it; callers pass the result to ChangeState. A record
// is saved only when rxTime is nonzero, and now is rxTime or else the current clock.
uint8_t BestMasterClock(const PtpRxMessage* rec, const char* sourceText, int64_t rxTime) {
  PtpEngineState& e = Ptp();
  int64_t now = rxTime ? rxTime : NowNs();
  if (rec && rxTime) MasterSave(*rec, sourceText, IsParent(rec->hdr.sourcePortIdentity));
  bool telecom = Telecom();
  uint8_t multiplier = e.announceMultiplier.load();
  // While Slave, the parent stays qualified until one of its receipt countdowns expires: a parent
  // that falls silent is lost through ForeignMasterPurge (logged with its reason, a fault record,
  // an emptied sample queue and a time check at once), not quietly replaced when its Announces
  // leave the window a second or two before its Sync timeout fires.
  bool holdParent = e.portState.load() == kPortSlave && e.countdown[kCdAnnounce].load() > 0;
  int best = -1;
  for (int i = 0; i < kForeignMasters; ++i) {
    ForeignMasterEntry& f = e.foreign[i];
    if (!f.InUse()) continue;
    // qualified is recomputed from scratch on every evaluation.
    f.qualified = 0;
    if (f.announceCount < 2) continue;
    int64_t windowNs = QualificationWindowMs(f.hdr.logMessageInterval, telecom, multiplier) * 1000000LL;
    int recent = 0;
    // Counts how many of the up to four stored receipt times fall in the window. Example: with a
    // 3000 ms window, Announces 0.5 s and 1.5 s ago qualify the entry even if older ones fell out;
    // a single recent one does not, unless the entry is the held parent.
    int held = f.announceCount < 4 ? f.announceCount : 4;
    for (int k = 0; k < held; ++k)
      if (f.times[k] >= now - windowNs) ++recent;
    if (recent < 2 && !(holdParent && IsParent(f.hdr.sourcePortIdentity))) continue;
    f.qualified = 1;
    // announced is set once per entry and cleared only when the entry is reset, so each candidate
    // is logged once.
    if (!f.announced) {
      f.announced = 1;
      ++e.candidateNumber;
      if (LogLevelEnabled(6))
        QVLOG_TAG(6, 0, "BestMasterClock", "PTP master candidate %u %s", unsigned(e.candidateNumber),
                  AnnounceDescription(f.hdr, f.ann, f.address, f.announceCount).c_str());
    }
    if (best < 0 || CandidateBeats(e.foreign[best], f)) best = i;
  }
  uint8_t state = e.portState.load();
  if (best < 0) {
    std::string parent = ParentTextOr("its master");
    if (state == kPortCalibrating)
      QVLOG_TAG(4, 0, "BestMasterClock",
                "PTP failed to calibrate %s and is listening for master announcements", parent.c_str());
    else if (state == kPortSlave)
      QVLOG_TAG(4, 0, "BestMasterClock",
                "PTP has abandoned %s and is listening for master announcements", parent.c_str());
    return kPortListening;
  }
  ForeignMasterEntry& b = e.foreign[best];
  std::string description = AnnounceDescription(b.hdr, b.ann, b.address, b.announceCount);
  // Logged once, until MasterSave, the purge or ForeignMasterClear clears the flag.
  if (!e.candidateLogged.exchange(true))
    QVLOG_TAG(5, 0, "BestMasterClock", "PTP best foreign master candidate is %s", description.c_str());
  bool bestIsParent = IsParent(b.hdr.sourcePortIdentity);
  // From Listening, the best becomes the new parent and the port calibrates. From Slave, the port
  // stays unless a different master won. From Calibrating, the port falls back to Listening, keeps
  // waiting, or becomes Slave. Other states are returned unchanged.
  switch (state) {
    case kPortListening:
      ResetSyncState();
      e.delayReqSeq = PtpRandom16();
      e.pdelayReqSeq = PtpRandom16();
      e.calibrationRounds = 0;
      e.telecomRounds = 0;
      S1Update(b.hdr, b.ann, b.address, b.ifIndex, true);
      QVLOG_TAG(5, 0, "BestMasterClock", "PTP is now calibrating %s", description.c_str());
      return kPortCalibrating;
    case kPortSlave:
      if (bestIsParent) return kPortSlave;
      QVLOG_TAG(5, 0, "BestMasterClock",
                "PTP is no longer a slave to %s; a better master has been discovered",
                ParentTextOr("its master").c_str());
      ResetSyncState();
      S1Update(b.hdr, b.ann, b.address, b.ifIndex, true);
      QVLOG_TAG(5, 0, "BestMasterClock", "PTP is now calibrating %s", description.c_str());
      return kPortCalibrating;
    case kPortCalibrating:
      if (!bestIsParent) {
        // Under Telecom, a Calibrating port whose best is no longer the parent first cancels the
        // Sync and Delay subscription still in force with the old parent.
        if (telecom) {
          TelecomLookupResult r;
          if (TelecomLookup(e.parentAddress, e.domainNumber.load(), &r) && r.syncOrDelayInForce) {
            TelecomQueueCancelSyncDelay(e.parentAddress);
            QVLOG_TAG(5, 0, "BestMasterClock", "%s cancelling Syncs/Delays from %s", "BestMasterClock",
                      PtpPortIdentityText(e.parentPortIdentity).c_str());
          }
        }
        return kPortListening;
      }
      if (telecom) {
        TelecomLookupResult r;
        bool found = TelecomLookup(b.address, b.hdr.domainNumber, &r);
        // Waits for the subscription on the first two evaluations only; the third goes on to the
        // sample check. telecomRounds is reset when calibration starts from Listening.
        if (found && !r.syncOrDelayInForce && ++e.telecomRounds <= 2) {
          QVLOG_TAG(5, 0, "BestMasterClock",
                    "PTP TELECOM calibration of %s pending; waiting for Sync/Delay subscription",
                    description.c_str());
          return kPortCalibrating;
        }
      }
      // One sample completes calibration; the parent data set is refreshed, not replaced.
      if (e.sampleSeen.load()) {
        QVLOG_TAG(5, 0, "BestMasterClock", "PTP has finished calibrating %s", description.c_str());
        S1Update(b.hdr, b.ann, b.address, b.ifIndex, false);
        QVLOG_TAG(3, 0, "BestMasterClock", "PTP is now a %s slave of %s", telecom ? "ucast" : "mcast",
                  description.c_str());
        return kPortSlave;
      }
      // Every evaluation without a sample counts, and the 16th gives up. The count is reset on
      // entering Calibrating from Listening and in the purge.
      if (++e.calibrationRounds >= 16) {
        QVLOG_TAG(4, 0, "BestMasterClock", "PTP calibration of %s failed; %u Announces without Syncs",
                  description.c_str(), unsigned(e.calibrationRounds.load()));
        return kPortListening;
      }
      QVLOG_TAG(5, 0, "BestMasterClock", "PTP calibration is waiting for a Sync%s from %s",
                e.syncOneStep.load() ? "" : " Follow-Up", description.c_str());
      return kPortCalibrating;
    default:
      return state;
  }
}

// Handles a received Announce. States that do not take masters clear the last receipt times;
// PreMaster drops the Announce silently, while the others reject it with kRejNotInState. Listening
// and Master run the BMC, and Calibrating also refreshes the Announce countdown.
uint8_t On_Announce(PtpRxMessage& rec, const char* sourceText) {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  uint8_t state = e.portState.load();
  switch (state) {
    case kPortOffline: case kPortInitializing: case kPortFaulty: case kPortDisabled:
    case kPortPassive:
      e.lastAnnounceRx = 0; e.lastSyncRx = 0; e.lastFollowUpRx = 0;
      return kRejNotInState;
    case kPortPreMaster:
      e.lastAnnounceRx = 0; e.lastSyncRx = 0; e.lastFollowUpRx = 0;
      return 0;
    case kPortListening:
    case kPortMaster:
      e.lastSyncRx = 0; e.lastFollowUpRx = 0;
      ChangeState(BestMasterClock(&rec, sourceText, rec.rxTime));
      return 0;
    case kPortCalibrating:
      e.lastAnnounceRx = rec.rxTime;
      e.countdown[kCdAnnounce] = e.announceTimeout.load();
      ChangeState(BestMasterClock(&rec, sourceText, rec.rxTime));
      return 0;
    case kPortSlave:
      break;
    default:
      return kRejNotInState;
  }
  // While Slave, an Announce from anyone but the parent only feeds the BMC, which may switch
  // masters.
  if (!(rec.transport & kTfFromParent)) {
    ChangeState(BestMasterClock(&rec, sourceText, rec.rxTime));
    return 0;
  }
  // The low two flag bits: 2 is leap59, 1 is leap61. Example: last 0 and now 2 logs "on leap59";
  // when both bits change in one Announce, only leap59 is reported.
  uint8_t leap = rec.hdr.flags1 & 3;
  uint8_t changed = leap ^ e.lastLeapFlags;
  if (changed) {
    std::string parent = ParentTextOr("server");
    const char* what = (changed & 2) ? ((leap & 2) ? "on leap59" : "off leap59")
                                     : ((leap & 1) ? "on leap61" : "off leap61");
    QVLOG_TAG(5, 0, "On_Announce", "PTP master %s turned %s flag", parent.c_str(), what);
  }
  e.lastLeapFlags = leap;
  e.lastAnnounceRx = rec.rxTime;
  e.countdown[kCdAnnounce] = e.announceTimeout.load();
  // A degraded parent triggers a BMC run without a record, since MasterSave has already stored
  // this Announce; otherwise the parent data set takes the Announce's values.
  if (MasterSave(rec, sourceText, true)) {
    QVLOG_TAG(4, 0, "On_Announce", "PTP master %s has changed its quality; reevaluating BMC", sourceText);
    ChangeState(BestMasterClock(nullptr, sourceText, 0));
    return 0;
  }
  S1Update(rec.hdr, rec.ann, rec.source, int32_t(rec.ifIndex), false);
  return 0;
}

int ForeignMasterCount() {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  int n = 0;
  for (const auto& f : e.foreign) n += f.InUse();
  return n;
}

void ForeignMasterClear() {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  for (auto& f : e.foreign) f = ForeignMasterEntry{};
  // Re-arms the best-candidate log along with the emptied table.
  e.candidateLogged = false;
}

// Handles a lost or failed master. It clears the last receipt times and drops the parent and every
// entry that no longer fits the domain or unicast table. If the state before was Calibrating or
// Slave, it also records the fault, empties the sample queue and resets the parent data set.
// Always returns Listening; a stateBefore below 0 means the current state.
uint8_t ForeignMasterPurge(uint8_t reason, int stateBefore) {
  PtpEngineState& e = Ptp();
  int64_t announce = e.lastAnnounceRx.exchange(0), sync = e.lastSyncRx.exchange(0),
          follow = e.lastFollowUpRx.exchange(0);
  e.calibrationRounds = 0;
  e.sampleSeen = false;
  // reason picks the receipt time the suffix measures from: 1 Announce, 2 Sync, 3 Follow_Up; any
  // other reason gets no suffix.
  int64_t when = reason == 1 ? announce : reason == 2 ? sync : reason == 3 ? follow : 0;
  int64_t now = NowNs();
  std::string suffix;
  if (when > 0 && when < now) {
    // Whole seconds, truncated: 2.5 s since the last receipt gives " for 2 seconds", and under 1 s
    // there is no suffix.
    unsigned long long secs = uint64_t(now - when) / 1000000000ULL;
    if (secs > 0) suffix = PtpFormat(" for %llu second%s", secs, secs == 1 ? "" : "s");
  }
  bool telecom = Telecom();
  uint8_t domain = e.domainNumber.load();
  for (auto& f : e.foreign) {
    if (!f.InUse()) continue;
    bool drop = IsParent(f.hdr.sourcePortIdentity);
    // Outside Telecom, entries of another domain are dropped unless the domain is dynamic; under
    // Telecom, an entry needs a unicast table entry in its own domain.
    if (!telecom && !parms.ptpDynamicDomain && f.hdr.domainNumber != domain) drop = true;
    if (telecom) {
      uint8_t d = 0;
      if (!HasUnicastEntry(f.address, &d, nullptr, f.hdr.domainNumber) || d != f.hdr.domainNumber)
        drop = true;
    }
    if (drop) f = ForeignMasterEntry{};
  }
  e.candidateLogged = false;
  uint8_t state = stateBefore >= 0 ? uint8_t(stateBefore) : e.portState.load();
  if (state == kPortCalibrating || state == kPortSlave) {
    std::string parent = ParentTextOr("its master");
    const char* why = PtpLostMasterReasonText(reason);
    PtpFaultLogAppend(0, 3, state == kPortCalibrating ? "Calibration failed" : "Lost master",
                      parent, why);
    if (state == kPortCalibrating)
      QVLOG_TAG(4, 0, "ForeignMasterPurge", "PTP calibration failed for %s: %s%s", parent.c_str(),
                why, suffix.c_str());
    else
      QVLOG_TAG(2, 0, "ForeignMasterPurge", "PTP lost contact with %s: %s%s", parent.c_str(), why,
                suffix.c_str());
    ptpservo::EmptySampleQueue();
    ResetParentDS();
  }
  return kPortListening;
}

// Handles a receipt countdown expiry: every countdown is disabled, the table is purged and the BMC
// is rerun without a record. With the parent entry gone and the Announce countdown at -1,
// holdParent is off, so the port goes Listening or calibrates another qualified master.
void PtpReceiptTimeout(uint8_t reason) {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  for (int i : {kCdAnnounce, kCdSync, kCdFollowUp, kCdDelayReq, kCdPortDSQuery, kCdPortDSResponse})
    e.countdown[i] = -1;
  // The state from before the timeout decides what the purge records, also under Telecom,
  // where the port leaves Calibrating/Slave first.
  uint8_t before = e.portState.load();
  if (Telecom()) ChangeState(kPortListening);
  ForeignMasterPurge(reason, before);
  ChangeState(BestMasterClock(nullptr, "", 0));
  // Only a port that was Slave or Calibrating schedules a state announcement at once. A lost Slave
  // also records the reason and requests a check through the seam, while a failed calibration
  // records reason 4.
  if (before == kPortSlave) {
    e.lostMasterReason = reason;
    if (ThePtpSeams().requestCheck) ThePtpSeams().requestCheck(reason);
    e.nextAnnouncementReason = 2;
    e.countdown[kCdStateAnnouncement] = 0;
  } else if (before == kPortCalibrating) {
    e.lostMasterReason = 4;
    e.nextAnnouncementReason = 9;
    e.countdown[kCdStateAnnouncement] = 0;
  }
}
