// The receive entry: record, header validation, duplicate-node detection, per-type checks,
// dispatch and accounting. Runs on the PTP listener threads; allocates nothing and takes no
// engine-wide lock on the Sync and Follow_Up path.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/adapters.h"
#include "net/counters.h"
#include "net/protocol.h"
#include "ptp/ptp_auth.h"
#include "ptp/ptp_engine.h"
#include "ptp/ptp_management.h"
#include "ptp/ptp_telecom.h"
#include "ptp/servo.h"

namespace {
const char* AddrToText(const sockaddr_storage& a, char* buf, size_t size) {
  // Starts with an empty string so that a family other than IPv4 or IPv6 yields "" rather than
  // stale buffer contents.
  buf[0] = 0;
  if (a.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, socklen_t(size));
  else if (a.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, socklen_t(size));
  return buf;
}

bool IsOwnAddress(const sockaddr_storage& a) {
  char text[64];
  AddrToText(a, text, sizeof text);
  // Loopback senders count as this node before the adapter list is consulted, so they need no
  // lock.
  if (a.ss_family == AF_INET && strncmp(text, "127.", 4) == 0) return true;
  if (a.ss_family == AF_INET6 && strcmp(text, "::1") == 0) return true;
  // Comparison is by text: each adapter address string is matched exactly against the inet_ntop
  // form of the source.
  std::lock_guard<std::mutex> lk(adapterListMutex);
  for (const AdapterRecord& r : adapterList)
    for (const std::string& t : r.addressTexts)
      if (t == text) return true;
  return false;
}

bool SamePort(const PtpPortIdentity& id, uint64_t clockId, uint16_t port) {
  return id.ClockId() == clockId && id.portNumber == port;
}

// Hands one complete Sync measurement to the servo. The measurement object lives per thread so
// the parent text is copied only when the parent changed.
void HandToServo(const PtpSyncResult& r) {
  PtpEngineState& e = Ptp();
  // No sample before the first path delay of this parent (unless no delay mechanism runs).
  if (!e.pathDelayMeasured.load() && e.profile.load() != kProfileDisabled) return;
  thread_local PtpMeasurement m;
  // Starting at ~0u makes a thread's first sample copy the parent fields, unless the engine's
  // generation is itself ~0u. After that, the locked copy runs only when parentGeneration changes.
  thread_local uint32_t generation = ~0u;
  uint32_t g = e.parentGeneration.load();
  if (g != generation) {
    std::lock_guard<std::mutex> lk(e.parentTextMutex);
    m.parentText.assign(e.parentText);
    memcpy(m.parentClockIdentity, e.parentPortIdentity.clockIdentity, 8);
    m.parentPortNumber = e.parentPortIdentity.portNumber;
    m.parentAddress = e.parentAddress;
    m.clockAccuracy = e.gmClockAccuracy;
    generation = g;
  }
  // The per-sample fields are refreshed on every call; only the parent-derived fields above are
  // cached per thread.
  m.t2 = r.t2;
  m.localTime = r.R;
  m.offset = r.A;
  m.masterTime = r.B;
  m.meanPathDelay = e.meanPathDelay.load();
  m.syncLogInterval = e.syncLog.load();
  m.stepsRemoved = e.stepsRemoved.load();
  m.leap = e.timeFlags.load() & 3;
  ptpservo::SampleAdd(m);
}

// Returns true when a required signature is absent or failed, meaning the caller must reject. A
// result of 16 or more counts as signed. Bit 1 covers Announce, bit 2 Sync and Follow_Up, and bit
// 4 delay responses. For a v2.0 header only the Announce requirement can apply; for example,
// requiredSignatures 3 with a v2.0 Sync returns false.
bool Unsigned(const PtpRxMessage& rec, uint32_t requirement) {
  if (!parms.ptpSecurityEnabled || rec.authResult >= 16) return false;
  if (rec.hdr.minorVersionPTP < 1)
    return requirement == 1 && rec.hdr.messageType == kMsgAnnounce && (parms.requiredSignatures & 1);
  return (parms.requiredSignatures & requirement) != 0;
}

bool IsNetSyncMonitorQuery(const PtpRxMessage& rec) {
  // A query must be at least 48 bytes so that the four TLV bytes read below lie inside the
  // datagram.
  if (!parms.ptpNetSyncMonitor || rec.rxLength < 48) return false;
  if (rec.hdr.domainNumber != Ptp().domainNumber.load()) return false;
  if ((rec.transport & kTfCastMask) != kTfUnicast) return false;
  // Offset 44 follows the 34-byte header and the 10-byte originTimestamp of a Delay_Req. The query
  // TLV must be type 0x21FE with a zero lengthField.
  const uint8_t* p = rec.msg + 44;
  return p[0] == 0x21 && p[1] == 0xFE && p[2] == 0 && p[3] == 0;
}

// The duplicate check of our VERSION_NUMBER query (see SendDuplicateQuery).
bool DuplicateReply(const PtpRxMessage& rec) {
  PtpEngineState& e = Ptp();
  if (!e.duplicatePending.load()) return false;
  // kTfFromSelf marks a header carrying this node's own portIdentity. A reply from a different
  // host with that identity is what reveals a duplicate.
  if (!(rec.transport & kTfFromSelf)) return false;
  if (rec.hdr.messageType != kMsgManagement || rec.mgmt.actionField != 2) return false;
  if (rec.mgmt.tlvType != 1 || rec.mgmt.managementId != 0x200C) return false;
  // A reply is addressed to the query's source, the duplicate-query identity.
  if (!(rec.mgmt.targetPortIdentity == e.duplicateIdentity)) return false;
  uint16_t s = e.duplicateSequence.load();
  // Two sequence ids are accepted, s and s + 1, with wraparound from the uint16_t cast: s = 0xFFFF
  // accepts 0xFFFF and 0.
  return rec.hdr.sequenceId == s || rec.hdr.sequenceId == uint16_t(s + 1);
}
}  // namespace

namespace {
// A node is keyed by portIdentity plus source IP; the UDP port is ignored, and any family other
// than IPv4 or IPv6 never matches.
bool SameSource(const ObservedNode& n, const PtpRxMessage& rec) {
  if (!(n.identity == rec.hdr.sourcePortIdentity)) return false;
  const sockaddr_storage& a = n.address;
  const sockaddr_storage& b = rec.source;
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                  &reinterpret_cast<const sockaddr_in&>(b).sin_addr, 4) == 0;
  if (a.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
  return false;
}
}  // namespace

void ObservedNodesClear() {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::mutex> lk(e.observedMutex);
  // Slots are only marked free; their data stays until an Announce reuses them.
  for (auto& n : e.observed) n.inUse = false;
}

void ObservedNodeUpdate(const PtpRxMessage& rec) {
  // Messages rejected for structure, version, length, domain or type (codes 1 to 6) are not
  // recorded, because their decoded fields are not trustworthy.
  if (rec.rejectReason >= kRejStructure && rec.rejectReason <= kRejUnsupported) return;
  PtpEngineState& e = Ptp();
  ObservedNode* node = nullptr;
  for (auto& n : e.observed) {
    // The lookup takes no lock. The acquire load pairs with the release store below, so a slot
    // seen as in use has its identity and address written.
    if (n.inUse.load(std::memory_order_acquire) && SameSource(n, rec)) {
      node = &n;
      break;
    }
  }
  const PtpHeader& h = rec.hdr;
  if (!node) {
    // Only an Announce creates an entry; other message types from unknown senders are ignored.
    if (h.messageType != kMsgAnnounce) return;
    std::lock_guard<std::mutex> lk(e.observedMutex);
    for (auto& n : e.observed) {
      if (n.inUse.load()) continue;
      n.identity = h.sourcePortIdentity;
      n.address = rec.source;
      n.ifIndex = rec.ifIndex;
      n.destinationCast = rec.transport & kTfCastMask;
      // Reading 64 bytes is within bounds even for a short Announce, because rec.msg is a
      // zero-filled buffer of kPtpMaxMessage bytes.
      memcpy(n.announce, rec.msg, 64);
      n.firstSeen = rec.rxTime;
      n.announceCount = 1;
      n.lastAnnounce = rec.rxTime;
      n.syncCount = 0;
      n.followUpCount = 0;
      n.lastSync = 0;
      n.originTimestamp = 0;
      // inUse is set last, so unlocked readers never see a half-written slot.
      n.inUse.store(true, std::memory_order_release);
      return;
    }
    return;  // table full
  }
  switch (h.messageType) {
    case kMsgAnnounce:
      ++node->announceCount;
      node->lastAnnounce = rec.rxTime;
      break;
    case kMsgSync:
      ++node->syncCount;
      node->lastSync = rec.rxTime;
      node->syncAuth = rec.authResult;
      node->syncSpp = rec.authSpp;
      node->syncKeyId = rec.authKeyId;
      node->syncTwoStep = h.TwoStep();
      node->syncLogInterval = h.logMessageInterval;
      node->syncSequence = h.sequenceId;
      // A one-step Sync carries the precise origin time itself. For a two-step Sync, the Follow_Up
      // supplies it below.
      if (!h.TwoStep()) node->originTimestamp = PtpTimestampToNs(rec.ts.timestamp, 0);
      break;
    case kMsgFollowUp:
      node->followUpAuth = rec.authResult;
      // A Follow_Up updates the origin time and its count only if the last Sync seen from this
      // node was two-step.
      if (node->syncTwoStep.load()) {
        node->originTimestamp = PtpTimestampToNs(rec.ts.timestamp, 0);
        ++node->followUpCount;
      }
      break;
    case kMsgDelayResp:
      node->delayRespAuth = rec.authResult;
      break;
    case kMsgPdelayResp:
      node->pdelayRespAuth = rec.authResult;
      node->pdelayTwoStep = h.TwoStep();
      break;
    case kMsgPdelayRespFollowUp:
      node->pdelayFollowUpAuth = rec.authResult;
      break;
    default:
      break;
  }
}

void PtpMessageCounters::Reset() {
  for (auto& c : perType) {
    c.rxBytes = 0; c.rxLast = 0; c.rxCount = 0; c.txBytes = 0; c.txLast = 0; c.txCount = 0;
  }
  rxBytes = 0; rxCount = 0; rxLast = 0; txBytes = 0; txCount = 0; txLast = 0;
  accepted = 0; rejected = 0;
  for (auto& r : byReason) r = 0;
}

std::string PtpRejectSummary(const PtpMessageCounters& c) {
  std::string out;
  // Covers all 64 counters that byReason & 63 can address. Each non-zero code gives an entry such
  // as code 8 "Not on list of acceptable masters" 3, and entries are comma-separated.
  for (int code = 0; code < 64; ++code) {
    uint32_t n = c.byReason[code].load();
    if (n == 0) continue;
    char item[128];
    snprintf(item, sizeof item, "%scode %d \"%s\" %u", out.empty() ? "" : ", ", code,
             PtpRejectReasonText(uint8_t(code)), n);
    out += item;
  }
  return out;
}

void PtpLogRejects(bool force) {
  // The last logged total is shared by every caller. Without force, a log line is written only
  // when the rejected total has changed since then.
  static std::atomic<uint32_t> logged{0};
  const PtpMessageCounters& c = Ptp().counters;
  uint32_t total = c.rejected.load();
  if (total == 0 || (!force && total == logged.load())) return;
  logged = total;
  QVLOG_TAG(kLogDebug, 0, "PtpCounters", "PTP messages rejected by reason: %s",
            PtpRejectSummary(c).c_str());
}

// Slot order for perType, 0 to 9. Other types return -1 and count only in the totals.
int PtpCounterIndex(uint8_t t) {
  switch (t) {
    case kMsgSync: return 0;
    case kMsgFollowUp: return 1;
    case kMsgAnnounce: return 2;
    case kMsgSignaling: return 3;
    case kMsgManagement: return 4;
    case kMsgDelayReq: return 5;
    case kMsgDelayResp: return 6;
    case kMsgPdelayReq: return 7;
    case kMsgPdelayResp: return 8;
    case kMsgPdelayRespFollowUp: return 9;
    default: return -1;
  }
}

void PtpCountSent(uint8_t t, size_t bytes, int64_t now) {
  PtpMessageCounters& c = Ptp().counters;
  int i = PtpCounterIndex(t);
  if (i >= 0) {
    c.perType[i].txBytes += bytes;
    c.perType[i].txLast = uint64_t(now);
    ++c.perType[i].txCount;
  }
  c.txBytes += bytes;
  ++c.txCount;
  c.txLast = uint64_t(now);
}

void PtpFillRecord(PtpRxMessage& rec, const uint8_t* data, size_t length, int64_t rxTime,
                   bool eventPort, bool multicast) {
  rec.structureId = kPtpRecordId;
  rec.rejectReason = 0;
  rec.rxTime = rxTime;
  // rxLength saturates at 0xFFFF. ValidateHeader then rejects anything above kPtpMaxMessage, even
  // though only that many bytes were copied.
  rec.rxLength = uint16_t(length > 0xFFFF ? 0xFFFF : length);
  rec.transport = uint8_t((eventPort ? kTfEventPort : 0) | (multicast ? kTfMulticast : kTfUnicast));
  size_t n = length < kPtpMaxMessage ? length : kPtpMaxMessage;
  if (n > 0) memcpy(rec.msg, data, n);  // an empty datagram may come without a buffer
  memset(rec.msg + n, 0, kPtpMaxMessage - n);
  // Everything below reads inside the zero-filled copy, so short datagrams decode as zeros;
  // the length rules reject them before any handler sees the values.
  DecodeHeader(rec.msg, &rec.hdr);
  // The interval is clamped once here, so every handler and counter sees the same value.
  rec.hdr.logMessageInterval = ClampLogInterval(rec.hdr.logMessageInterval);
  // The four messageTypeSpecific bytes are cleared so that PtpAuthenticationCheck can store the
  // signature result there later.
  memset(rec.hdr.messageTypeSpecific, 0, 4);
  rec.authKeyId = 0;
  rec.authSpp = 0;
  rec.authResult = 0;
  switch (rec.hdr.messageType) {
    case kMsgSync: case kMsgDelayReq: case kMsgFollowUp: case kMsgPdelayReq:
      DecodeTimestampBody(rec.msg, &rec.ts);
      break;
    case kMsgPdelayResp: case kMsgDelayResp: case kMsgPdelayRespFollowUp:
      DecodeResponseBody(rec.msg, &rec.resp);
      break;
    case kMsgAnnounce:
      DecodeAnnounceBody(rec.msg, &rec.ann);
      break;
    case kMsgManagement:
      DecodeManagementBody(rec.msg, n, &rec.mgmt);
      break;
    default:
      break;
  }
}

// The checks run in a fixed order and the first failing one is returned, so a message that is both
// too short and in the wrong domain reports kRejTooShort.
uint8_t ValidateHeader(const PtpRxMessage& rec, uint8_t acceptDomain, uint16_t acceptSdo) {
  const PtpHeader& h = rec.hdr;
  if (rec.structureId != kPtpRecordId) return kRejStructure;
  if (h.versionPTP != 2) return kRejNotV2;
  if (rec.rxLength > kPtpMaxMessage) return kRejTooLong;
  if (rec.rxLength < PtpMinimumLength(h.messageType)) return kRejTooShort;
  if (!PtpTypeSupported(h.messageType)) return kRejUnsupported;
  bool v21 = h.minorVersionPTP >= 1;
  uint16_t sdo = h.SdoId();
  // A management message sent to domain 255 is accepted before the domain and sdoId filters,
  // whatever domain this node uses.
  if (h.messageType == kMsgManagement && h.domainNumber == 255) return kRejAllowed;
  // acceptDomain 255 and acceptSdo 4095 mean "any".
  if (acceptDomain != 255 && acceptDomain != h.domainNumber) return kRejWrongDomain;
  if (acceptSdo != 4095 && acceptSdo != sdo) return kRejSdoMismatch;
  // For v2.0 only domains 0..127 are valid.
  if (!v21) return h.domainNumber >= 128 ? kRejDomainV20 : kRejAllowed;
  if (sdo == 0) return h.domainNumber >= 128 ? kRejSdoDomain : kRejAllowed;
  // For v2.1 the sdoId selects the domain range. 0 needs a domain below 128, while 0x100 and
  // 0x300..0xFFE need 128..239. For example, sdoId 0x100 with domain 0 gives kRejSdoDomain, and
  // any other sdoId gives kRejSdoInvalid.
  if (sdo == 0x100 || (sdo >= 0x300 && sdo <= 0xFFE))
    return (h.domainNumber >= 128 && h.domainNumber <= 239) ? kRejAllowed : kRejSdoDomain;
  return kRejSdoInvalid;
}

void IncomingDispatch(PtpRxMessage& rec, const char* sourceText) {
  PtpEngineState& e = Ptp();
  const PtpHeader& h = rec.hdr;
  uint8_t domain = e.domainNumber.load();
  // With dynamic domain any domain passes validation, and domainOK stays true for all message
  // types.
  uint8_t acceptDomain = parms.ptpDynamicDomain ? 255 : domain;
  uint8_t code = ValidateHeader(rec, acceptDomain, e.sdoId.load());
  bool domainOK = parms.ptpDynamicDomain || h.domainNumber == domain;
  uint8_t profile = e.profile.load();

  // The telecom filter may override a wrong-domain or sdo-domain result, or refine an accepted
  // one, through code and domainOK.
  if (profile == kProfileTelecom2008 &&
      (code == 0 || code == kRejWrongDomain || code == kRejSdoDomain))
    TelecomFilter(rec, &code, &domainOK);

  if (code == 0 && DuplicateReply(rec)) {
    // An answer coming from one of this host's own addresses is our own query looping back, not
    // another node.
    if (IsOwnAddress(rec.source)) {
      code = kRejSelf;
    } else {
      code = kRejDuplicateNode;
      e.duplicatePending = false;
      // Reaching faulty state also clears duplicatePending, so the duplicate is logged once and
      // later replies fall to kRejSelf.
      if (e.portState.load() != kPortFaulty) {
        std::string idText = PtpPortIdentityText(e.portIdentity);
        PtpFaultLogAppend(0, 0, "Duplicate node detected", idText, sourceText);
        QVLOG_TAG(1, 0, "IncomingDispatch",
                  "PTP detected %s in domain %u with same portIdentity (%s) as this node; "
                  "setting state to faulty",
                  sourceText, unsigned(h.domainNumber), idText.c_str());
        std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
        ChangeState(kPortFaulty);
      }
    }
  }

  // Self messages that were not duplicate replies are rejected here, before any type handler runs.
  if (code == 0 && (rec.transport & kTfFromSelf)) code = kRejSelf;

  if (code == 0) {
    uint8_t state = e.portState.load();
    bool faulty = state == kPortFaulty, master = state == kPortMaster;
    bool tracking = state == kPortCalibrating || state == kPortSlave;
    bool notParent = !(rec.transport & kTfFromParent);
    bool alternate = h.Alternate();
    bool forUs = SamePort(rec.resp.requestingPortIdentity, e.ownClockId.load(), e.ownPort.load());
    // Within each case the order of the checks decides which reason is counted, and only the first
    // failing check is recorded.
    switch (h.messageType) {
      case kMsgSync: {
        if (faulty) code = kRejDuplicateNode;
        else if (master) code = kRejNotWhenMaster;
        else if (!tracking) code = kRejOnlySlave;
        else if (notParent) code = kRejNotParent;
        else if (alternate) code = kRejAlternate;
        else if (!domainOK) code = kRejWrongDomain;
        else if (Unsigned(rec, 2)) code = kRejAuthentication;
        if (code) break;
        // On_Sync may decline without setting a code. Such a message then counts under reason 0,
        // "Message allowed", in byReason.
        PtpSyncResult r = On_Sync(rec, sourceText);
        if (!r.accepted) break;
        rec.transport |= kTfAccepted;
        bool oneStep = !h.TwoStep();
        UpdateParentDSSyncInterval(h.logMessageInterval, oneStep);
        int32_t timeout = e.syncTimeout.load();
        e.countdown[kCdSync] = timeout;
        if (oneStep) {
          // -1 marks a countdown as stopped. A one-step Sync needs no Follow_Up, so that timer is
          // stopped, and the sample goes to the servo only in Slave state, not while calibrating.
          e.countdown[kCdFollowUp] = -1;
          if (e.portState.load() == kPortSlave) HandToServo(r);
        } else {
          // Armed only when not already running: reloading it on every two-step Sync would
          // hide a master whose Follow_Ups stopped while its Syncs go on.
          int32_t idle = -1;
          e.countdown[kCdFollowUp].compare_exchange_strong(idle, timeout);
        }
        break;
      }
      case kMsgFollowUp: {
        if (faulty) code = kRejDuplicateNode;
        else if (master) code = kRejNotWhenMaster;
        else if (Unsigned(rec, 2)) code = kRejAuthentication;
        else if (!tracking) code = kRejOnlySlave;
        else if (notParent) code = kRejNotParent;
        else if (e.syncOneStep.load()) code = kRejFollowUpOneStep;
        else if (alternate) code = kRejAlternate;
        else if (!domainOK) code = kRejWrongDomain;
        if (code) break;
        PtpSyncResult r = On_SyncFollowup(rec, sourceText);
        if (!r.accepted) break;
        rec.transport |= kTfAccepted;
        // A Follow_Up reloads the Sync timeout and stops the Follow_Up countdown that a two-step
        // Sync armed.
        e.countdown[kCdSync] = e.syncTimeout.load();
        e.countdown[kCdFollowUp] = -1;
        if (e.portState.load() == kPortSlave) HandToServo(r);
        break;
      }
      case kMsgDelayResp:
      case kMsgPdelayResp:
      case kMsgPdelayRespFollowUp: {
        // For Pdelay_Resp_Follow_Up the signature check runs before the state and parent checks;
        // for the other two response types it runs last.
        bool early = h.messageType == kMsgPdelayRespFollowUp;
        if (faulty) code = kRejDuplicateNode;
        else if (master) code = kRejNotWhenMaster;
        else if (early && Unsigned(rec, 4)) code = kRejAuthentication;
        else if (!tracking) code = kRejOnlySlave;
        else if (notParent) code = kRejNotParent;
        else if (alternate) code = kRejAlternate;
        else if (!forUs) code = kRejNotForUs;
        else if (!domainOK) code = kRejWrongDomain;
        else if (!early && Unsigned(rec, 4)) code = kRejAuthentication;
        if (code) break;
        // kTfDelayHandler records that a delay handler was called, even if it then declines the
        // message.
        rec.transport |= kTfDelayHandler;
        bool ok = h.messageType == kMsgDelayResp     ? On_DelayResp(rec, sourceText)
                  : h.messageType == kMsgPdelayResp ? On_PDelayResp(rec, sourceText)
                                                    : On_PDelayFollowup(rec, sourceText);
        if (ok) rec.transport |= kTfAccepted;
        break;
      }
      case kMsgAnnounce: {
        if (faulty) code = kRejDuplicateNode;
        else if (alternate) code = kRejAlternate;
        else if (profile != kProfileTelecom2008) {
          std::lock_guard<std::mutex> lk(e.statusMutex);
          // An empty list means that any master is acceptable. The telecom profile skips the list
          // entirely.
          if (!e.acceptableMasters.empty()) {
            bool found = false;
            for (const auto& r : e.acceptableMasters) {
              if (r.family != rec.source.ss_family) continue;
              const uint8_t* a = r.family == AF_INET
                  ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(rec.source).sin_addr)
                  : reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(rec.source).sin6_addr);
              int bits = r.prefix;
              bool match = true;
              for (int i = 0; bits > 0 && match; ++i, bits -= 8) {
                uint8_t mask = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
                match = (a[i] & mask) == (r.addr[i] & mask);
              }
              if (match) { found = true; break; }
            }
            if (!found) code = kRejNotAcceptable;
          }
        }
        if (!code && Unsigned(rec, 1)) code = kRejAuthentication;
        if (code) break;
        rec.transport |= kTfAccepted;
        // kTfAccepted is set before On_Announce runs. Its returned reason replaces code, so an
        // Announce rejected there is counted as rejected.
        code = On_Announce(rec, sourceText);
        break;
      }
      case kMsgDelayReq:
        // A Delay_Req is only answered as a NetSync Monitor query. Every other Delay_Req, and a
        // query whose reply sent nothing, counts as kRejOnlyMaster.
        if (IsNetSyncMonitorQuery(rec) && PtpMonRespond(rec, sourceText) > 0)
          rec.transport |= kTfAccepted;
        else
          code = kRejOnlyMaster;
        break;
      case kMsgPdelayReq:
        code = kRejOnlyMaster;
        break;
      case kMsgSignaling:
        if (TelecomOnSignaling(rec, sourceText))
          rec.transport |= kTfAccepted;
        else
          code = kRejNotForUs;
        break;
      case kMsgManagement:
        // The reply to this node's own PORT_DATA_SET request is checked before the general
        // management responder.
        if (HandlePortDataSetReply(rec, sourceText) ||
            On_Management(rec, sourceText))
          rec.transport |= kTfAccepted;
        else
          code = kRejNotForUs;
        break;
      default:
        code = kRejUnsupported;
        break;
    }
  }
  rec.rejectReason = code;

  PtpMessageCounters& c = e.counters;
  // A message counts as accepted only with code 0 and kTfAccepted set; everything else adds to
  // rejected under byReason[code & 63].
  if (code == 0 && (rec.transport & kTfAccepted)) {
    int i = PtpCounterIndex(h.messageType);
    if (i >= 0) {
      c.perType[i].rxBytes += rec.rxLength;
      c.perType[i].rxLast = uint64_t(rec.rxTime);
      ++c.perType[i].rxCount;
    }
    c.rxBytes += rec.rxLength;
    ++c.rxCount;
    c.rxLast = uint64_t(rec.rxTime);
    ++c.accepted;
  } else {
    ++c.rejected;
    ++c.byReason[code & 63];
  }
}

uint8_t PtpAuthenticationCheck(PtpRxMessage& rec) {
  PtpEngineState& e = Ptp();
  // The check runs over the datagram as it arrived (the copy is still in wire order).
  if (rec.hdr.minorVersionPTP >= 1 && parms.ptpSecurityEnabled) {
    switch (rec.hdr.messageType) {
      case kMsgSync: case kMsgDelayReq: case kMsgPdelayReq: case kMsgPdelayResp:
      case kMsgFollowUp: case kMsgDelayResp: case kMsgPdelayRespFollowUp: case kMsgAnnounce: {
        size_t body = PtpBodyLength(rec.hdr.messageType);
        if (rec.rxLength >= body + 26 &&
            !SamePort(rec.hdr.sourcePortIdentity, e.ownClockId.load(), e.ownPort.load()))
          rec.authResult = ptpauth::Verify(rec, rec.rxLength, body);
        break;
      }
      default:
        break;
    }
  }
  // messageTypeSpecific carries the result with the header (foreign masters, the S1 update).
  rec.hdr.messageTypeSpecific[0] = uint8_t(rec.authKeyId >> 8);
  rec.hdr.messageTypeSpecific[1] = uint8_t(rec.authKeyId);
  rec.hdr.messageTypeSpecific[2] = rec.authSpp;
  rec.hdr.messageTypeSpecific[3] = rec.authResult;
  return rec.authResult;
}

size_t PTP_OnDatagram(const uint8_t* data, size_t length, int64_t rxTime, bool multicast,
                      uint32_t ifIndex, const sockaddr_storage& destination,
                      const sockaddr_storage& source, bool eventPort, uint8_t* rejectReason) {
  PtpEngineState& e = Ptp();
  PtpRxMessage rec;
  PtpFillRecord(rec, data, length, rxTime, eventPort, multicast);
  rec.source = source;
  rec.destination = destination;
  rec.ifIndex = ifIndex;
  // Authentication runs before the self and parent flags and before dispatch, because the dispatch
  // checks read authResult.
  PtpAuthenticationCheck(rec);
  if (SamePort(rec.hdr.sourcePortIdentity, e.ownClockId.load(), e.ownPort.load()))
    rec.transport |= kTfFromSelf;
  if (SamePort(rec.hdr.sourcePortIdentity, e.parentClockId.load(), e.parentPort.load()))
    rec.transport |= kTfFromParent;
  char text[64];
  AddrToText(source, text, sizeof text);
  IncomingDispatch(rec, text);
  if (rejectReason) *rejectReason = rec.rejectReason;
  // totalBytesReceived counts every datagram's full length, rejected ones included.
  serviceCounters.totalBytesReceived += length;
  // Messages bearing this node's own portIdentity never enter the observed-node table.
  if (!(rec.transport & kTfFromSelf)) ObservedNodeUpdate(rec);
  // The return value is always 0.
  return 0;
}

void PtpInstallHandlers() {
  // One handler serves both UDP ports. The event-port flag comes from the protocol, and the reply
  // vector is left untouched.
  auto handler = [](const Datagram& d, std::vector<DatagramReply>&) {
    PTP_OnDatagram(d.data, d.len, d.rxTimeNs, d.cast == kCastMulticast, uint32_t(d.ifIndex),
                   d.local, d.from, d.proto == kProtoPTPEvent);
  };
  SetDatagramHandler(kProtoPTPEvent, handler);
  SetDatagramHandler(kProtoPTPGeneral, handler);
  SetMessageNamer(kProtoPTPEvent, [](uint8_t t) { return PtpMessageTypeName(t); });
  SetMessageNamer(kProtoPTPGeneral, [](uint8_t t) { return PtpMessageTypeName(t); });
}
