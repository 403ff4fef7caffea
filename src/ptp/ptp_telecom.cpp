// Telecom unicast negotiation (see ptp_telecom.h).
//
// Signaling layouts (offsets from the start of the message; the header is the common one):
//   34-43  targetPortIdentity
//   44..   TLVs: tlvType (2), lengthField (2), value
//     REQUEST_UNICAST_TRANSMISSION 0x0004, length 6: messageType << 4, logInterMessagePeriod,
//                                                   durationField (4)
//     GRANT_UNICAST_TRANSMISSION   0x0005, length 8: messageType << 4, logInterMessagePeriod,
//                                                   durationField (4), reserved, flags (bit 0
//                                                   renewal invited)
//     CANCEL_UNICAST_TRANSMISSION  0x0006, length 2: messageType << 4, reserved
//     ACKNOWLEDGE_CANCEL_...       0x0007, length 2: messageType << 4, reserved
#include "ptp/ptp_telecom.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/sockets.h"

namespace {
// TLVs begin after the 34-byte common header and the 10-byte targetPortIdentity.
constexpr size_t kTlvStart = 44;
constexpr uint16_t kTlvRequest = 4, kTlvGrant = 5, kTlvCancel = 6, kTlvAck = 7;
// At most this many TLVs are read from one Signaling message.
constexpr int kMaxTlvs = 10;
// Waits count calls of SlaveRenewSubscriptions, one per TelecomTick: 60 after a denial or a
// master's cancel, 30 after a master stops answering. A lease is renewed once 5 or fewer ticks
// remain.
constexpr int32_t kDeniedWait = 60, kSilentWait = 30, kCancelledWait = 60, kRenewAt = 5;
// PTP messageType values of Announce, Sync and Delay_Resp, in the same order as kKindName and the
// per-kind lease arrays.
constexpr uint8_t kKindNibble[kLeaseKinds] = {0xB, 0x0, 0x9};
const char* const kKindName[kLeaseKinds] = {"Announce", "Sync", "Delay"};

// gMutex guards gTable and gQueue. Messages are queued while it is held and sent by Flush only
// after it is released.
std::mutex gMutex;
TelecomMasterTable gTable;
// Cancel messages take their sequence ids from this counter; requests take theirs from the
// engine's mgmtSequence.
std::atomic<uint16_t> gCancelSequence{0};

struct Outgoing {
  sockaddr_storage to{};
  std::vector<uint8_t> bytes;
};
std::vector<Outgoing> gQueue;  // guarded by gMutex

// Returns -1 for any other nibble, and callers then skip the TLV.
int KindOfNibble(uint8_t nibble) {
  for (int k = 0; k < kLeaseKinds; ++k)
    if (kKindNibble[k] == nibble) return k;
  return -1;
}

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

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

// For example, Announce and Delay give "Announce, Delay"; no kinds gives an empty string.
std::string KindsText(const bool kinds[kLeaseKinds]) {
  std::string s;
  for (int k = 0; k < kLeaseKinds; ++k) {
    if (!kinds[k]) continue;
    if (!s.empty()) s += ", ";
    s += kKindName[k];
  }
  return s;
}

// The Signaling header of a message to (or answering) a master.
void SignalingHeader(uint8_t* out, uint16_t length, uint8_t majorSdo, uint8_t minorVersion,
                     uint8_t domain, uint8_t minorSdo, uint16_t sequence,
                     const PtpPortIdentity& target) {
  PtpEngineState& e = Ptp();
  PtpHeader h;
  h.majorSdoId = majorSdo;
  h.messageType = kMsgSignaling;
  h.minorVersionPTP = minorVersion;
  h.versionPTP = 2;
  h.messageLength = length;
  h.domainNumber = domain;
  h.minorSdoId = minorSdo;
  h.flags0 = 0x04;  // unicast
  h.sourcePortIdentity = e.portIdentity;
  h.sequenceId = sequence;
  // controlField 5 is written only for minor version 0; later versions get 0.
  h.controlField = minorVersion == 0 ? 5 : 0;
  h.logMessageInterval = 0x7F;
  // EncodeHeader fills the first 34 bytes; the target port identity fills bytes 34 to 43.
  EncodeHeader(h, out);
  memcpy(out + 34, target.clockIdentity, 8);
  Put16(out + 42, target.portNumber);
}

// Copies the bytes into the queue; the caller must hold gMutex.
void Queue(const sockaddr_storage& to, const uint8_t* data, size_t length) {
  Outgoing o;
  o.to = to;
  o.bytes.assign(data, data + length);
  gQueue.push_back(std::move(o));
}

// Sends what is queued; called without gMutex.
void Flush() {
  // The queue is swapped out under the lock so sends happen without gMutex. Messages queued
  // meanwhile wait for the next Flush. Only sends returning 0 are counted.
  std::vector<Outgoing> out;
  {
    std::lock_guard<std::mutex> lk(gMutex);
    out.swap(gQueue);
  }
  for (const Outgoing& o : out) {
    if (PtpSend(o.to, 0, o.bytes.data(), o.bytes.size(), nullptr) == 0)
      PtpCountSent(kMsgSignaling, o.bytes.size(), NowNs());
  }
}

// Returns every lease to empty and every asked interval to the table defaults, and clears the wait
// and the denial mark.
void ResetEntryLeases(TelecomMaster& m, const TelecomMasterTable& t) {
  for (int k = 0; k < kLeaseKinds; ++k) {
    m.lease[k] = TelecomLease{};
    m.requestedInterval[k] = t.defaults[k];
  }
  m.wait = 0;
  m.denialHandled = false;
}

// ---- the three lease operations (under gMutex) ----
void SlaveSubscribe(TelecomMasterTable& t, TelecomMaster& m, bool announce, bool sync, bool delay) {
  // Queues one REQUEST TLV per wanted kind, each in its own 54-byte message: 44 bytes of header
  // and target, a 4-byte TLV header and a 6-byte value. Each request counts as outstanding until a
  // grant or denial answers it.
  PtpEngineState& e = Ptp();
  const bool want[kLeaseKinds] = {announce, sync, delay};
  std::string identity = PtpPortIdentityText(m.identity), address = AddressText(m.address);
  for (int k = 0; k < kLeaseKinds; ++k) {
    if (!want[k]) continue;
    uint8_t buf[54] = {};
    // mgmtSequence is shared with other senders; adding 1 gives the value after the increment.
    uint16_t sequence = uint16_t(e.mgmtSequence.fetch_add(1) + 1);
    SignalingHeader(buf, sizeof buf, m.majorSdoId, m.minorVersionPTP, m.domain, m.minorSdoId,
                    sequence, m.identity);
    Put16(buf + 44, kTlvRequest);
    Put16(buf + 46, 6);
    buf[48] = uint8_t(kKindNibble[k] << 4);
    buf[49] = uint8_t(m.requestedInterval[k]);
    // Every kind asks for the same configured lease duration.
    Put32(buf + 50, uint32_t(t.leaseSecs));
    QVLOG_TAG(5, 0, "SlaveSubscribe",
              "PTP Telecom sent %s lease request for %u seconds at 2^%d to %s (%s), domain %u",
              kKindName[k], unsigned(t.leaseSecs), int(m.requestedInterval[k]), identity.c_str(),
              address.c_str(), unsigned(m.domain));
    Queue(m.address, buf, sizeof buf);
    // Three unanswered requests for any kind make SlaveRenewSubscriptions treat the master as
    // silent.
    ++m.lease[k].outstanding;
    m.lease[k].requested = true;
  }
}

// Each lease in force gets its own 50-byte CANCEL message. One log line names all kinds that went
// on the wire; kinds only dropped from the bookkeeping are not named.
void SlaveCancelSubscription(TelecomMasterTable& t, TelecomMaster& m, bool announce, bool sync,
                             bool delay) {
  const bool want[kLeaseKinds] = {announce, sync, delay};
  bool cancelled[kLeaseKinds] = {};
  bool any = false;
  for (int k = 0; k < kLeaseKinds; ++k) {
    if (!want[k]) continue;
    // Only leases in force go on the wire; the bookkeeping of an unanswered request is
    // dropped too, so that a master is not held to a request it never saw.
    if (m.lease[k].remaining > 0) {
      uint8_t buf[50] = {};
      uint16_t sequence = uint16_t(gCancelSequence.fetch_add(1) + 1);
      SignalingHeader(buf, sizeof buf, m.majorSdoId, m.minorVersionPTP, m.domain, m.minorSdoId,
                      sequence, m.identity);
      Put16(buf + 44, kTlvCancel);
      Put16(buf + 46, 2);
      buf[48] = uint8_t(kKindNibble[k] << 4);
      Queue(m.address, buf, sizeof buf);
      cancelled[k] = true;
      any = true;
    }
    m.lease[k] = TelecomLease{};
    m.requestedInterval[k] = t.defaults[k];
  }
  if (any)
    QVLOG_TAG(5, 0, "SlaveCancelSubscription",
              "PTP Telecom sent cancel unicast subscription of %s to %s (%s), domain %u",
              KindsText(cancelled).c_str(), PtpPortIdentityText(m.identity).c_str(),
              AddressText(m.address).c_str(), unsigned(m.domain));
}

// A master whose identity has not yet been learnt from a grant is never the parent.
bool IsParent(const TelecomMaster& m) {
  PtpEngineState& e = Ptp();
  if (!m.IdentityKnown()) return false;
  return m.identity.ClockId() == e.parentClockId.load() &&
         m.identity.portNumber == e.parentPort.load();
}

// Runs once per tick for each master, after its lease counters were lowered. The checks run in
// order: pending wait, denial, silence, then renewal. Each of the first three ends the call.
void SlaveRenewSubscriptions(TelecomMasterTable& t, TelecomMaster& m) {
  // For example, wait 1 drops to 0 and the checks below run in this same call; wait 2 drops to 1
  // and the call returns.
  if (m.wait > 0) {
    if (--m.wait > 0) return;
    m.denialHandled = false;  // the wait is over: the master may be followed again
  }
  bool denied[kLeaseKinds] = {};
  bool anyDenied = false;
  // denied is set only when a denial arrives after the retries at larger intervals are used up.
  for (int k = 0; k < kLeaseKinds; ++k) anyDenied |= denied[k] = m.lease[k].denied != 0;
  std::string address = AddressText(m.address);
  if (anyDenied) {
    m.wait = kDeniedWait;
    QVLOG_TAG(2, 0, "SlaveRenewSubscriptions",
              "PTP Telecom %s, domain %u, denied %s lease; cancelling subscription(s) and waiting "
              "%u seconds",
              address.c_str(), unsigned(m.domain), KindsText(denied).c_str(), unsigned(m.wait));
    // Cancelling every kind also clears the denied flags and resets the asked intervals, so
    // requests after the wait start from the defaults.
    SlaveCancelSubscription(t, m, true, true, true);
    return;
  }
  bool silent = false;
  // More than two outstanding requests for any kind, meaning at least three unanswered, counts as
  // silence.
  for (int k = 0; k < kLeaseKinds; ++k) silent |= m.lease[k].outstanding > 2;
  if (silent) {
    for (int k = 0; k < kLeaseKinds; ++k) m.lease[k].outstanding = 0;
    m.wait = kSilentWait;
    SlaveCancelSubscription(t, m, true, true, true);
    QVLOG_TAG(2, 0, "SlaveRenewSubscriptions",
              "PTP Telecom received no response from %s, domain %u; waiting %u seconds",
              address.c_str(), unsigned(m.domain), unsigned(m.wait));
    return;
  }
  // Announce is kept from every master. Sync and Delay are kept only from the parent while
  // Calibrating or Slave.
  bool announceFresh = m.lease[kLeaseAnnounce].remaining > kRenewAt;
  uint8_t state = Ptp().portState.load();
  bool tracking = state == kPortCalibrating || state == kPortSlave;
  if (tracking && IsParent(m)) {
    // Kinds at or below kRenewAt are renewed at the default interval. For example, Sync with 5
    // remaining is renewed; with 6 it is not.
    bool want[kLeaseKinds] = {!announceFresh, m.lease[kLeaseSync].remaining <= kRenewAt,
                              m.lease[kLeaseDelay].remaining <= kRenewAt};
    if (!want[0] && !want[1] && !want[2]) return;
    for (int k = 0; k < kLeaseKinds; ++k)
      if (want[k]) m.requestedInterval[k] = t.defaults[k];
    SlaveSubscribe(t, m, want[0], want[1], want[2]);
    return;
  }
  // Masters other than the tracked parent lose Sync and Delay leases that are in force or
  // requested. Announce is renewed once it nears its end.
  SlaveCancelSubscription(t, m, false, m.lease[kLeaseSync].remaining > 0 || m.lease[kLeaseSync].requested,
                          m.lease[kLeaseDelay].remaining > 0 || m.lease[kLeaseDelay].requested);
  if (!announceFresh) {
    m.requestedInterval[kLeaseAnnounce] = t.defaults[kLeaseAnnounce];
    SlaveSubscribe(t, m, true, false, false);
  }
}

// Prefers an in-use entry with both the same address and the same domain. Otherwise it returns the
// first in-use entry with that address, whose domain callers must check themselves. Returns
// nullptr when no entry matches.
TelecomMaster* FindAddress(TelecomMasterTable& t, const sockaddr_storage& a, uint8_t domain) {
  TelecomMaster* any = nullptr;
  for (int i = 0; i < t.count; ++i) {
    TelecomMaster& m = t.entries[i];
    if (!m.InUse() || !SameAddress(m.address, a)) continue;
    if (m.domain == domain) return &m;
    if (!any) any = &m;
  }
  return any;
}

// Queues cancels for every lease in force in the table; the caller holds gMutex and flushes
// afterwards.
void CancelAllLocked(TelecomMasterTable& t) {
  for (int i = 0; i < t.count; ++i)
    if (t.entries[i].InUse()) SlaveCancelSubscription(t, t.entries[i], true, true, true);
}
}  // namespace

// "Unknown" is the all-0xFF clock identity with port 0xFFFF that TelecomLoad gives every entry.
// Any other byte or port number counts as known.
bool TelecomMaster::IdentityKnown() const {
  for (uint8_t b : identity.clockIdentity)
    if (b != 0xFF) return true;
  return identity.portNumber != 0xFFFF;
}

// Accepts host, host:domain, host,domain, [host], [host]:domain and [host],domain, with the domain
// defaulting to defaultDomain. The outputs are written only on success, with port 320.
bool TelecomParseMaster(const std::string& text, uint8_t defaultDomain, sockaddr_storage* address,
                        uint8_t* domain) {
  // Rejected outright: empty text, text starting with '#' or a single quote, and text containing
  // '/'.
  if (text.empty() || text[0] == '#' || text[0] == '\'' || text.find('/') != std::string::npos)
    return false;
  std::string host = text, tail;
  bool hasDomain = false;
  // The bracket form allows colons inside the address; anything after ']' must start with ':' or
  // ','.
  if (text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    tail = text.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':' && tail[0] != ',') return false;
      tail = tail.substr(1);
      hasDomain = true;
    }
  } else {
    size_t comma = text.find(',');
    size_t colon = text.find(':');
    // One colon is the domain separator; more are an IPv6 address without brackets.
    if (comma != std::string::npos) {
      host = text.substr(0, comma);
      tail = text.substr(comma + 1);
      hasDomain = true;
    } else if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      host = text.substr(0, colon);
      tail = text.substr(colon + 1);
      hasDomain = true;
    }
  }
  unsigned long d = defaultDomain;
  if (hasDomain) {
    // One to three digits only, so signs and spaces fail. Values above 239, such as 240, are
    // refused; a trailing separator with no digits also fails.
    if (tail.empty() || tail.size() > 3) return false;
    for (char c : tail)
      if (c < '0' || c > '9') return false;
    d = strtoul(tail.c_str(), nullptr, 10);
    if (d > 239) return false;
  }
  sockaddr_storage a{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(a);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
  // IPv4 is tried before IPv6; a host that parses as neither fails the whole entry.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(320);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(320);
  } else {
    return false;
  }
  *address = a;
  *domain = uint8_t(d);
  return true;
}

// Rebuilds the master table from the configured list; the first TelecomTick after it sends the
// Announce requests.
void TelecomLoad(const std::vector<std::string>& list) {
  PtpEngineState& e = Ptp();
  {
    std::lock_guard<std::mutex> lk(gMutex);
    TelecomMasterTable& t = gTable;
    uint64_t clockId = e.ownClockId.load();
    uint16_t port = e.ownPort.load();
    // Leases are cancelled on the wire only when the table was active and the port identity
    // changed; otherwise the old lease state is reset without messages.
    if (!t.disabled && (clockId != t.clockId || port != t.portNumber)) CancelAllLocked(t);
    t.disabled = false;
    t.subscribeAll = true;
    t.domain = e.domainNumber.load();
    t.leaseSecs = parms.ptpTelecomLeaseSecs;
    t.defaults[kLeaseAnnounce] = int8_t(parms.ptpTelecomAnnounce);
    t.defaults[kLeaseSync] = int8_t(parms.ptpTelecomSync);
    t.defaults[kLeaseDelay] = int8_t(parms.ptpTelecomDelay);
    t.clockId = clockId;
    t.portNumber = port;
    t.list = list;
    t.count = 0;
    // Every slot is reset, including those past the new count, so unused slots hold the unknown
    // identity.
    for (TelecomMaster& m : t.entries) {
      m = TelecomMaster{};
      memset(m.identity.clockIdentity, 0xFF, 8);
      m.identity.portNumber = 0xFFFF;
      ResetEntryLeases(m, t);
    }
    uint16_t sdo = e.sdoId.load();
    // Parsing stops once kTelecomMasters entries are filled; later list entries are dropped
    // without a log line.
    for (size_t i = 0; i < list.size() && t.count < kTelecomMasters; ++i) {
      sockaddr_storage a;
      uint8_t domain = 0;
      if (!TelecomParseMaster(list[i], t.domain, &a, &domain)) {
        QVLOG_TAG(2, 0, "Load", "PTP Telecom ignoring malformed master %s", list[i].c_str());
        continue;
      }
      // An exact duplicate of address and domain is skipped. The same address with another domain
      // gets its own entry. position keeps the list index, so skipped lines leave gaps.
      bool repeat = false;
      for (int j = 0; j < t.count && !repeat; ++j)
        repeat = t.entries[j].domain == domain && SameAddress(t.entries[j].address, a);
      if (repeat) continue;
      TelecomMaster& m = t.entries[t.count++];
      m.address = a;
      m.position = int32_t(i);
      m.domain = domain;
      // With sdoId 4095, the SDO fields come from the domain: domains 128 and above get minor
      // version and majorSdoId 1, lower domains get 0. Any other sdoId is split into a high byte
      // (major) and a low byte (minor), with minor version 1.
      if (sdo == 4095) {
        m.minorSdoId = 0;
        m.minorVersionPTP = m.majorSdoId = domain >= 128 ? 1 : 0;
      } else {
        m.minorVersionPTP = 1;
        m.majorSdoId = uint8_t(sdo >> 8);
        m.minorSdoId = uint8_t(sdo & 0xFF);
      }
    }
  }
  // Sends the cancels that CancelAllLocked may have queued.
  Flush();
}

// True when a reload is needed: the list differs, or the engine's domain no longer matches the
// table.
bool TelecomCompare(const std::vector<std::string>& list) {
  std::lock_guard<std::mutex> lk(gMutex);
  return list != gTable.list || Ptp().domainNumber.load() != gTable.domain;
}

// out may be null to test only whether the address is a configured master.
bool TelecomLookup(const sockaddr_storage& address, uint8_t domain, TelecomLookupResult* out) {
  std::lock_guard<std::mutex> lk(gMutex);
  TelecomMaster* m = FindAddress(gTable, address, domain);
  if (!m) return false;
  if (out) {
    out->position = m->position;
    out->domain = m->domain;
    for (int k = 0; k < kLeaseKinds; ++k) out->granted[k] = m->lease[k].granted;
    bool failure = m->denialHandled;
    for (int k : {kLeaseSync, kLeaseDelay}) {
      const TelecomLease& l = m->lease[k];
      // A Sync or Delay lease that was requested but is neither in force nor awaiting an answer
      // counts as failed, as does a handled denial.
      if (l.requested && l.remaining == 0 && l.outstanding == 0) failure = true;
    }
    out->leaseFailure = failure;
    out->syncOrDelayInForce = m->lease[kLeaseSync].remaining > 0 || m->lease[kLeaseDelay].remaining > 0;
  }
  return true;
}

// Returns the table index, or -1 when none matches. Entries with unknown identity are skipped so
// the placeholder never matches.
int TelecomFindByIdentity(const PtpPortIdentity& identity) {
  std::lock_guard<std::mutex> lk(gMutex);
  for (int i = 0; i < gTable.count; ++i)
    if (gTable.entries[i].IdentityKnown() && gTable.entries[i].identity == identity) return i;
  return -1;
}

void TelecomTick() {
  {
    std::lock_guard<std::mutex> lk(gMutex);
    TelecomMasterTable& t = gTable;
    if (!t.disabled) {
      // The first tick after TelecomLoad subscribes instead of counting down. Remaining is 0 then,
      // so only Announce is requested.
      if (t.subscribeAll) {
        t.subscribeAll = false;
        for (int i = 0; i < t.count; ++i) {
          TelecomMaster& m = t.entries[i];
          if (!m.InUse()) continue;
          SlaveSubscribe(t, m, true, m.lease[kLeaseSync].remaining > 0,
                         m.lease[kLeaseDelay].remaining > 0);
        }
      } else {
        for (int i = 0; i < t.count; ++i) {
          TelecomMaster& m = t.entries[i];
          if (!m.InUse()) continue;
          // Counters drop before renewal, so kRenewAt is compared with the value after this tick.
          for (auto& l : m.lease)
            if (l.remaining > 0) --l.remaining;
          SlaveRenewSubscriptions(t, m);
        }
      }
    }
  }
  Flush();
}

// Disables the table: ticks do nothing until the next TelecomLoad.
void TelecomCancelAll() {
  {
    std::lock_guard<std::mutex> lk(gMutex);
    CancelAllLocked(gTable);
    gTable.disabled = true;
    gTable.subscribeAll = false;
  }
  Flush();
}

// Only queues: the cancels go out with the next Flush made by another call.
void TelecomQueueCancelSyncDelay(const sockaddr_storage& address) {
  std::lock_guard<std::mutex> lk(gMutex);
  for (int i = 0; i < gTable.count; ++i) {
    TelecomMaster& m = gTable.entries[i];
    if (m.InUse() && SameAddress(m.address, address))
      SlaveCancelSubscription(gTable, m, false, true, true);
  }
}

// Returns true when any GRANT TLV, including a denial, was applied. Returns false for messages
// that are not unicast Telecom Signaling addressed to this port.
bool TelecomOnSignaling(PtpRxMessage& rec, const char* sourceText) {
  PtpEngineState& e = Ptp();
  const PtpHeader& h = rec.hdr;
  // 48 bytes is the header, target and one TLV header.
  if ((rec.transport & kTfCastMask) != kTfUnicast || h.messageLength < 48) return false;
  if (e.profile.load() != kProfileTelecom2008) return false;
  PtpPortIdentity target;
  memcpy(target.clockIdentity, rec.msg + 34, 8);
  target.portNumber = Get16(rec.msg + 42);
  if (target.ClockId() != e.ownClockId.load() || target.portNumber != e.ownPort.load()) return false;

  // Every TLV is bounded by what arrived, by messageLength and by the copy in the record.
  size_t end = rec.rxLength;
  if (h.messageLength < end) end = h.messageLength;
  if (end > kPtpMaxMessage) end = kPtpMaxMessage;

  uint8_t reply[kPtpMaxMessage] = {};
  size_t replyLength = kTlvStart;
  // The reply header is built up front with length 0 and patched once ACK TLVs are added. It
  // reuses the incoming sequence and SDO fields and targets the sender.
  SignalingHeader(reply, 0, h.majorSdoId, h.minorVersionPTP, h.domainNumber, h.minorSdoId,
                  h.sequenceId, h.sourcePortIdentity);
  bool grantProcessed = false;
  std::string identityText;
  {
    std::lock_guard<std::mutex> lk(gMutex);
    TelecomMasterTable& t = gTable;
    size_t at = kTlvStart;
    for (int n = 0; n < kMaxTlvs && at + 4 <= end; ++n) {
      uint16_t type = Get16(rec.msg + at), length = Get16(rec.msg + at + 2);
      // A zero type or length ends the walk, as does a TLV running past the end.
      if (type == 0 || length == 0) break;
      if (at + 4 + length > end) break;  // runs past the datagram
      const uint8_t* v = rec.msg + at + 4;
      at += 4 + size_t(length);
      // The kind comes from the high nibble of the first value byte; each branch skips TLVs with
      // an unknown kind.
      int kind = KindOfNibble(uint8_t(v[0] >> 4));
      if (type == kTlvGrant) {
        if (length != 8 || kind < 0) continue;
        TelecomMaster* m = FindAddress(t, rec.source, h.domainNumber);
        if (!m) continue;  // not a master of ours
        std::string address = AddressText(m->address);
        // FindAddress can return an entry of another domain; such a grant is logged and ignored.
        if (m->domain != h.domainNumber) {
          QVLOG_TAG(5, 0, "ProcessGrantTransmission",
                    "Telecom grant reply from %s (%s) targets domain %u instead of %u; ignoring",
                    sourceText, PtpPortIdentityText(h.sourcePortIdentity).c_str(),
                    unsigned(h.domainNumber), unsigned(m->domain));
          continue;
        }
        // Identity and SDO fields are learnt from the first grant and kept afterwards.
        if (!m->IdentityKnown()) {
          m->identity = h.sourcePortIdentity;
          m->minorVersionPTP = h.minorVersionPTP;
          m->majorSdoId = h.majorSdoId;
          m->minorSdoId = h.minorSdoId;
        }
        identityText = PtpPortIdentityText(m->identity);
        TelecomLease& l = m->lease[kind];
        int8_t interval = int8_t(v[1]);
        uint32_t duration = Get32(v + 2);
        bool renewal = v[7] & 1;
        l.granted = interval;
        // The duration is clamped to int32 range; for example 0xFFFFFFFF becomes 0x7FFFFFFF.
        l.remaining = int32_t(duration > 0x7FFFFFFF ? 0x7FFFFFFF : duration);
        // A grant and a denial both answer one outstanding request.
        if (l.outstanding > 0) --l.outstanding;
        grantProcessed = true;
        if (duration > 0) {
          l.denied = 0;
          l.retries = 0;
          m->denialHandled = false;
          QVLOG_TAG(5, 0, "ProcessGrantTransmission",
                    "PTP Telecom %s (%s) granted %s lease of %u second%s at 2^%d (%s), domain %u",
                    identityText.c_str(), address.c_str(), kKindName[kind], unsigned(duration),
                    duration == 1 ? "" : "s", int(interval),
                    renewal ? "renewal invited" : "renewal not invited", unsigned(m->domain));
          continue;
        }
        // A zero duration is a denial.
        m->denialHandled = true;
        int8_t asked = m->requestedInterval[kind];
        // Retries step the interval up by one. For example, a denial at 3 retries at 4, and a
        // denial at 4 sets denied, which the next renewal round turns into a cancel and a 60-tick
        // wait.
        if (asked <= 3) {
          m->requestedInterval[kind] = int8_t(asked + 1);
          ++l.retries;
          QVLOG_TAG(5, 0, "ProcessGrantTransmission",
                    "PTP Telecom %s (%s) denied %s lease at 2^%d, domain %u; retrying at 2^%d",
                    identityText.c_str(), address.c_str(), kKindName[kind], int(asked),
                    unsigned(m->domain), int(m->requestedInterval[kind]));
          SlaveSubscribe(t, *m, kind == kLeaseAnnounce, kind == kLeaseSync, kind == kLeaseDelay);
        } else {
          l.denied = 1;
          QVLOG_TAG(5, 0, "ProcessGrantTransmission",
                    "PTP Telecom %s (%s) denied %s lease at 2^%d, domain %u; waiting %u second%s",
                    identityText.c_str(), address.c_str(), kKindName[kind], int(asked),
                    unsigned(m->domain), unsigned(kDeniedWait), kDeniedWait == 1 ? "" : "s");
        }
      } else if (type == kTlvCancel) {
        if (length != 2 || kind < 0) continue;
        TelecomMaster* m = FindAddress(t, rec.source, h.domainNumber);
        if (!m || m->domain != h.domainNumber) continue;
        m->lease[kind] = TelecomLease{};
        m->requestedInterval[kind] = t.defaults[kind];
        // Left to the receipt timeouts if this was the parent; ask again after a pause.
        if (m->wait < kCancelledWait) m->wait = kCancelledWait;
        QVLOG_TAG(5, 0, "ProcessCancelTransmission",
                  "PTP Telecom %s (%s) terminated %s lease, domain %u; waiting %u seconds",
                  PtpPortIdentityText(h.sourcePortIdentity).c_str(), AddressText(m->address).c_str(),
                  kKindName[kind], unsigned(m->domain), unsigned(kCancelledWait));
        // Each acknowledgement adds a 6-byte TLV, and only while it fits in the reply buffer.
        if (replyLength + 6 <= sizeof reply) {
          Put16(reply + replyLength, kTlvAck);
          Put16(reply + replyLength + 2, 2);
          reply[replyLength + 4] = uint8_t(kKindNibble[kind] << 4);
          reply[replyLength + 5] = 0;
          replyLength += 6;
        }
      } else if (type == kTlvAck) {
        // An acknowledgement is only logged; no lease state changes.
        if (length != 2 || kind < 0) continue;
        TelecomMaster* m = FindAddress(t, rec.source, h.domainNumber);
        if (!m) continue;
        QVLOG_TAG(5, 0, "ProcessCancelAck", "PTP Telecom %s (%s) acknowledged %s cancel",
                  PtpPortIdentityText(h.sourcePortIdentity).c_str(), AddressText(m->address).c_str(),
                  kKindName[kind]);
      }
    }
    // A reply goes out only when at least one cancel was acknowledged.
    if (replyLength > kTlvStart) {
      Put16(reply + 2, uint16_t(replyLength));
      sockaddr_storage to = rec.source;
      // The reply goes to the sender's address on port 320, whatever port the message came from.
      if (to.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(to).sin_port = htons(320);
      else if (to.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(320);
      Queue(to, reply, replyLength);
    }
  }
  Flush();
  return grantProcessed;
}

// Adjusts an earlier rejection code for unicast Telecom and replaces the interval fields with the
// granted ones. code is both read and written; domainOK is written only for known masters.
void TelecomFilter(PtpRxMessage& rec, uint8_t* code, bool* domainOK) {
  PtpHeader& h = rec.hdr;
  // Telecom masters are reached by unicast only, so a multicast Announce is refused at once.
  if (h.messageType == kMsgAnnounce && (rec.transport & kTfCastMask) == kTfMulticast) {
    *code = kRejMulticastUnsupported;
    return;
  }
  TelecomLookupResult r;
  if (TelecomLookup(rec.source, h.domainNumber, &r)) {
    *domainOK = r.domain == h.domainNumber;
    // A Signaling message from a master of ours goes on to the grant handling, which names a
    // grant for the wrong domain in the log before ignoring it.
    bool signaling = h.messageType == kMsgSignaling;
    // Management to all domains (255) is not held to the entry's domain either.
    bool anyDomain = h.messageType == kMsgManagement && h.domainNumber == 255;
    // Domain rejections from earlier checks are withdrawn when the entry's domain matches, and for
    // Signaling.
    if ((*domainOK || signaling) && (*code == kRejWrongDomain || *code == kRejSdoDomain)) *code = 0;
    if (!*domainOK && !signaling && !anyDomain) *code = kRejWrongDomain;
    switch (h.messageType) {
      // The message's interval is replaced by the one granted for its lease kind.
      case kMsgSync: case kMsgFollowUp: h.logMessageInterval = r.granted[kLeaseSync]; break;
      case kMsgDelayResp: h.logMessageInterval = r.granted[kLeaseDelay]; break;
      case kMsgAnnounce:
        h.logMessageInterval = r.granted[kLeaseAnnounce];
        // An otherwise accepted Announce is refused while that master's Sync or Delay lease has
        // failed.
        if (*code == 0 && r.leaseFailure) *code = kRejLeaseFailure;
        break;
      default: break;
    }
  } else if (h.messageType == kMsgAnnounce) {
    *code = kRejNotAcceptable;
  }
}

// Returns a copy taken under gMutex, so the caller can read it without the lock.
TelecomMasterTable TelecomSnapshot() {
  std::lock_guard<std::mutex> lk(gMutex);
  return gTable;
}

// The callback runs while gMutex is held. It must not call functions here that lock gMutex, since
// std::mutex is not recursive.
void TelecomWithTable(void (*f)(TelecomMasterTable&, void*), void* context) {
  std::lock_guard<std::mutex> lk(gMutex);
  f(gTable, context);
}
