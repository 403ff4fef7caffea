// PTP management responder and PTPMon responder (see ptp_management.h).
#include "ptp/ptp_management.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "daemon/version.h"
#include "logging/log.h"
#include "net/sockets.h"

namespace {
// Offsets of the management message (after the common header).
constexpr size_t kOffTarget = 34, kOffStartHops = 44, kOffHops = 45, kOffAction = 46,
                 kOffTlv = 48, kOffMgmtId = 52, kOffData = 54;
// Action codes of a management message. BuildManagementReply answers a Command with an Ack and a
// Get or Set with a Response, and it never answers a Response or an Ack.
constexpr uint8_t kGet = 0, kSet = 1, kResponse = 2, kCommand = 3, kAck = 4;
constexpr size_t kUserDescriptionMax = 128;  // IEEE 1588 limit of the text
// Fixed target clock identities. ForThisNode accepts the first one as a target, alongside all-ones
// and our own identity. On_Management reads a Response aimed at the second one as another node's
// state announcement.
const uint8_t kAllQuorvan[8] = {0x4A, 0x7D, 0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF};
const uint8_t kAllManagers[8] = {0x4A, 0x7D, 0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The helpers below write big-endian (network) order, so Put16(p, 0x2001) stores 0x20 then 0x01.
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// Writes the 10-byte PTP timestamp: bits 32..47 of the seconds, then the low 32 bits, then the
// nanoseconds. `p` must point at 10 writable bytes.
void PutTimestamp(uint8_t* p, const PtpTimestamp& t) {
  Put16(p, uint16_t(t.seconds >> 32));
  Put32(p + 2, uint32_t(t.seconds));
  Put32(p + 6, t.nanoseconds);
}

// A bounded writer: nothing is written past `cap`; `ok` turns false instead.
struct Writer {
  // Start of the output area, which the caller owns.
  uint8_t* p;
  // `cap` is the number of bytes available and `n` the number taken so far, so `n` is also the
  // length written.
  size_t cap, n = 0;
  // Once false it stays false. A failed Take does not advance `n`, so a later, smaller write can
  // still land, and callers therefore check `ok` only after the whole body.
  bool ok = true;
  // Reserves `k` zeroed bytes and returns where they start, or null when they would pass `cap`.
  // Example: with cap 10 and n 8, Take(4) fails and n stays 8.
  uint8_t* Take(size_t k) {
    if (n + k > cap) { ok = false; return nullptr; }
    uint8_t* at = p + n;
    memset(at, 0, k);
    n += k;
    return at;
  }
  // Each typed write is skipped silently when its Take fails.
  void U8(uint8_t v) { if (uint8_t* a = Take(1)) a[0] = v; }
  void U16(uint16_t v) { if (uint8_t* a = Take(2)) Put16(a, v); }
  void U32(uint32_t v) { if (uint8_t* a = Take(4)) Put32(a, v); }
  void U64(uint64_t v) { if (uint8_t* a = Take(8)) Put64(a, v); }
  void Bytes(const void* d, size_t k) { if (uint8_t* a = Take(k)) memcpy(a, d, k); }
  // Writes a PTPText: one length byte, then at most `max` bytes, with no terminator. A
  // 300-character string with the default max writes 1 + 255 bytes.
  void Text(const std::string& s, size_t max = 255) {
    size_t k = s.size() < max ? s.size() : max;
    U8(uint8_t(k));
    Bytes(s.data(), k);
  }
  // TLV data must have an even length, so one zero byte is appended when `n` is odd.
  void Pad() { if (n & 1) U8(0); }
};

// The parentDS in wire order, 32 bytes in all: identity 8, port 2, stats and reserved 2, variance
// 2, change rate 4, priority1, class, accuracy, variance 2, priority2, and the grandmaster
// identity 8.
void ParentDS(Writer& w) {
  PtpEngineState& e = Ptp();
  w.Bytes(e.parentPortIdentity.clockIdentity, 8);
  w.U16(e.parentPortIdentity.portNumber);
  w.U8(0);  // parentStats
  w.U8(0);
  w.U16(e.observedVariance);
  w.U32(uint32_t(e.observedPhaseChangeRate));
  w.U8(e.gmPriority1);
  w.U8(e.gmClockClass);
  w.U8(e.gmClockAccuracy);
  w.U16(e.gmVariance);
  w.U8(e.gmPriority2);
  w.Bytes(e.grandmasterIdentity, 8);
}

// Converts nanoseconds to a TimeInterval scaled by 2^16. The clamp to ±(INT64_MAX >> 16) keeps the
// multiplication from overflowing. Example: 1500 ns becomes 98,304,000.
int64_t ScaledNs(int64_t ns) {
  const int64_t limit = INT64_MAX >> 16;
  if (ns > limit) ns = limit;
  if (ns < -limit) ns = -limit;
  return ns * 65536;
}

// The currentDS, 18 bytes: stepsRemoved, then offsetFromMaster and meanPathDelay as scaled
// nanoseconds.
void CurrentDS(Writer& w) {
  PtpEngineState& e = Ptp();
  w.U16(e.stepsRemoved.load());
  w.U64(uint64_t(ScaledNs(e.offsetFromMaster.load())));
  w.U64(uint64_t(ScaledNs(e.meanPathDelay.load())));
}

// The timePropertiesDS, 4 bytes: the UTC offset, the low six flag bits and the time source.
void TimePropertiesDS(Writer& w) {
  PtpEngineState& e = Ptp();
  // Casting through int16_t keeps the two's-complement form of the offset, so 37 is sent as
  // 0x0025.
  w.U16(uint16_t(int16_t(e.utcOffset.load())));
  w.U8(e.timeFlags.load() & 0x3F);
  w.U8(e.timeSource);
}

// Maps the profile to the delayMechanism value: 2 (P2P) for the peer-to-peer profiles, 0xFE for
// disabled, and 1 (E2E) for every other profile.
uint8_t DelayMechanismValue() {
  switch (Ptp().profile.load()) {
    case kProfileP2P: case kProfileCommonP2P: return 2;
    case kProfileDisabled: return 0xFE;
    default: return 1;
  }
}

// The serial number as two four-digit hex halves, so 0x0012ABCD becomes "0012-ABCD".
std::string InstallationText() {
  uint32_t s = state.serialNumber;
  return PtpFormat("%04X-%04X", unsigned(s >> 16), unsigned(s & 0xFFFF));
}

// The result can be longer than kUserDescriptionMax, and each caller caps it through Writer::Text.
std::string UserDescription() {
  // Two texts of this node: its host name and the PTP engine's profile.
  utsname u{};
  uname(&u);
  return PtpFormat("%s;%s", u.nodename, PtpProfileLongName(Ptp().profile.load()));
}

// Reserves a 2-byte record count first, writes each record as a length-prefixed entry, and then
// patches in the count of records actually written.
void FaultLogData(Writer& w) {
  std::vector<PtpFaultRecord> records = PtpFaultLogRead();
  // Records that no longer fit the message are left out; the count says what was sent.
  uint8_t* count = w.Take(2);
  uint16_t sent = 0;
  for (const PtpFaultRecord& r : records) {
    // The entry size is 2 (length field) + 10 (timestamp) + 1 (severity) + 3 (text length bytes) +
    // the three texts. Name 5, value 3 and description 10 give 34.
    size_t length = 2 + 10 + 1 + 3 + r.name.size() + r.value.size() + r.description.size();
    // The extra byte leaves room for the final pad. Stopping at the first record that does not fit
    // keeps the records sent in log order.
    if (w.n + length + 1 > w.cap) break;
    // The length field excludes itself, so the example above stores 32.
    w.U16(uint16_t(length - 2));
    PutTimestamp(w.Take(10), NsToPtpTimestamp(r.time, 0));
    w.U8(r.severity);
    w.Text(r.name);
    w.Text(r.value);
    w.Text(r.description);
    ++sent;
  }
  if (count) Put16(count, sent);
  w.Pad();
}

// The data of a GET, or false when the identifier is not answered with data.
bool GetData(uint16_t id, Writer& w) {
  PtpEngineState& e = Ptp();
  switch (id) {
    // Null: an empty Response, which acts as a reachability check.
    case 0x0000: return true;
    // ClockDescription: clockType, physical layer, physical and protocol addresses, manufacturer,
    // product and revision texts, user description, and profile identity, in that order.
    case 0x0001: {
      // PtpClockTypeText decodes 0x8000 as "Ordinary clock".
      w.U16(0x8000);  // ordinary clock
      w.Text("IEEE 802.3");
      w.U16(0);  // physicalAddressLength
      w.U16(1);  // protocolAddress: UDP/IPv4, no address given
      w.U16(0);
      const uint8_t manufacturer[4] = {0x4A, 0x7D, 0x2C, 0};
      w.Bytes(manufacturer, 4);
      w.Text("Veltrane;qvsyncd;" + InstallationText());
      utsname u{};
      uname(&u);
      unsigned major = 0, minor = 0;
      // Takes major.minor from the kernel release; a release that does not start with numbers
      // leaves both at 0. Example: "5.15.0-91" gives "Linux;5.15.0;" followed by the version, and
      // the third number is always 0.
      sscanf(u.release, "%u.%u", &major, &minor);
      w.Text(PtpFormat("Linux;%u.%u.%u;%s%s", major, minor, 0u, kVersionString, ""));
      w.Text(UserDescription(), kUserDescriptionMax);
      // PtpProfileIdentityName names these six bytes "End-to-End".
      const uint8_t e2e[6] = {0x00, 0x1B, 0x19, 0x00, 0x01, 0x00};
      w.Bytes(e2e, 6);
      w.Pad();
      return true;
    }
    case 0x0002:
      w.Text(UserDescription(), kUserDescriptionMax);
      w.Pad();
      return true;
    case 0x0006: FaultLogData(w); return true;
    // DefaultDS, 20 bytes: the flags byte is 2 when slaveOnly is set, and numberPorts is always 1.
    case 0x2000:
      w.U8(uint8_t((e.slaveOnly ? 2 : 0)));
      w.U8(0);
      w.U16(1);
      w.U8(e.priority1);
      w.U8(e.clockClass);
      w.U8(e.clockAccuracy);
      w.U16(e.offsetScaledLogVariance);
      w.U8(e.priority2);
      w.Bytes(e.portIdentity.clockIdentity, 8);
      w.U8(e.domainNumber.load());
      w.U8(0);
      return true;
    case 0x2001: CurrentDS(w); return true;
    case 0x2002: ParentDS(w); return true;
    case 0x2003: TimePropertiesDS(w); return true;
    // PortDS: peerMeanPathDelay is always 0, the same delayLog serves both request intervals, and
    // only 26 of the 28 encoded bytes enter the reply. Nothing is copied when Take fails.
    case 0x2004: {
      PtpPortDataSet d;
      d.portIdentity = e.portIdentity;
      d.portState = e.portState.load();
      d.logMinDelayReqInterval = e.delayLog.load();
      d.peerMeanPathDelay = 0;
      d.logAnnounceInterval = e.announceLog;
      // announceReceiptTimeout carries the announce multiplier.
      d.announceReceiptTimeout = e.announceMultiplier.load();
      d.logSyncInterval = e.syncLog.load();
      d.delayMechanism = DelayMechanismValue();
      d.logMinPdelayReqInterval = e.delayLog.load();
      d.versionNumber = 2;
      uint8_t* a = w.Take(26);
      if (a) {
        uint8_t buf[28];
        EncodePortDataSet(d, buf);
        memcpy(a, buf, 26);
      }
      return true;
    }
    // Each single-value identifier writes its value plus a reserved byte, which keeps the data
    // length even.
    case 0x2005: w.U8(e.priority1); w.U8(0); return true;
    case 0x2006: w.U8(e.priority2); w.U8(0); return true;
    case 0x2007: w.U8(e.domainNumber.load()); w.U8(0); return true;
    case 0x2008: w.U8(e.slaveOnly ? 1 : 0); w.U8(0); return true;
    case 0x2009: w.U8(uint8_t(e.announceLog)); w.U8(0); return true;
    case 0x200A: w.U8(e.announceMultiplier.load()); w.U8(0); return true;
    case 0x200B: w.U8(uint8_t(e.syncLog.load())); w.U8(0); return true;
    case 0x200C: w.U8(2); w.U8(0); return true;
    // TimeOfDay is the current time as a 10-byte timestamp; 10 is already even, so no pad is
    // needed.
    case 0x200F: PutTimestamp(w.Take(10), NsToPtpTimestamp(NowNs(), e.utcOffset.load())); return true;
    case 0x2010: w.U8(e.clockAccuracy); w.U8(0); return true;
    case 0x2011: {
      uint8_t f = e.timeFlags.load();
      // UTCProperties: the offset, then only bits 0..2 of timeFlags (leap61, leap59, utcValid),
      // then a reserved byte.
      w.U16(uint16_t(int16_t(e.utcOffset.load())));
      w.U8(uint8_t((f & 1) | (f & 2) | (f & 4)));
      w.U8(0);
      return true;
    }
    // Traceability: bits 4 and 5 of timeFlags, kept in place rather than shifted.
    case 0x2012: w.U8(e.timeFlags.load() & 0x30); w.U8(0); return true;
    // Timescale: bit 3 of timeFlags, left unshifted, followed by the time source.
    case 0x2013: w.U8(e.timeFlags.load() & 0x08); w.U8(e.timeSource); return true;
    // UnicastNegotiationEnabled is 1 only under the Telecom 2008 profile.
    case 0x2014: w.U8(e.profile.load() == kProfileTelecom2008 ? 1 : 0); w.U8(0); return true;
    case 0x201B: {
      // statusMutex guards acceptableMasters. The value is 1 when at least one range is
      // configured.
      std::lock_guard<std::mutex> lk(e.statusMutex);
      w.U8(e.acceptableMasters.empty() ? 0 : 1);
      w.U8(0);
      return true;
    }
    // ExtPortConfig and MasterOnly always report 0.
    case 0x3000: w.U8(0); w.U8(0); return true;
    case 0x3001: w.U8(0); w.U8(0); return true;
    case 0x6000: w.U8(DelayMechanismValue()); w.U8(0); return true;
    // LogMinPdelayRequestInterval reports the same delayLog as the E2E interval.
    case 0x6001: w.U8(uint8_t(e.delayLog.load())); w.U8(0); return true;
    // KeysetProperties: bit 0 means security is enabled and bit 1 means signed Announces are
    // preferred. The second byte is the required signature count, truncated to 8 bits.
    case 0xDEED:
      w.U8(uint8_t((parms.ptpSecurityEnabled ? 1 : 0) | (parms.ptpPreferSignedAnnounces ? 2 : 0)));
      w.U8(uint8_t(parms.requiredSignatures));
      return true;
    // AllowedMasterList: a count, then one PTPText per master. The loop stops before a text that
    // would not fit together with its length byte and a pad byte, so the count always matches the
    // texts written.
    case 0xDEEE: {
      std::lock_guard<std::mutex> lk(e.statusMutex);
      uint8_t* count = w.Take(2);
      uint16_t n = 0;
      for (const std::string& m : e.masterListText) {
        if (w.n + 1 + (m.size() < 255 ? m.size() : 255) + 1 > w.cap) break;
        w.Text(m);
        ++n;
      }
      if (count) Put16(count, n);
      w.Pad();
      return true;
    }
    // Eight bytes of engine status: profile, transport, mode, status reason, lost-master reason,
    // the running flag, and the UTC offset as 16 bits.
    case 0xDEEF:
      w.U8(e.profile.load());
      w.U8(e.transport.load());
      w.U8(e.engineMode.load());
      w.U8(e.statusReason.load());
      w.U8(e.lostMasterReason.load());
      w.U8(e.running.load() ? 1 : 0);
      w.U16(uint16_t(int16_t(e.utcOffset.load())));
      return true;
    // Every identifier that Accepted allows with Get has a case above, so BuildManagementReply
    // does not need this return value.
    default:
      return false;
  }
}

// Null takes Get, Set and Command; FaultLogReset takes only Command; every other identifier takes
// only Get, and only from the listed ones.
bool Accepted(uint16_t id, uint8_t action) {
  if (id == 0x0000) return action == kGet || action == kSet || action == kCommand;
  if (id == 0x0007) return action == kCommand;
  if (action != kGet) return false;
  return id == 0x0001 || id == 0x0002 || id == 0x0006 || (id >= 0x2000 && id <= 0x200C) ||
         (id >= 0x200F && id <= 0x2014) || id == 0x201B || id == 0x3000 || id == 0x3001 ||
         id == 0x6000 || id == 0x6001 || (id >= 0xDEED && id <= 0xDEEF);
}

// A request is ours when its domain is ours or 255, its target clock is all-ones, the first fixed
// identity or ours, and its target port is 0xFFFF or ours. Example: an all-ones clock with port 2,
// while our port is 1, is refused.
bool ForThisNode(const PtpRxMessage& rec) {
  PtpEngineState& e = Ptp();
  const PtpManagementBody& m = rec.mgmt;
  if (rec.hdr.domainNumber != e.domainNumber.load() && rec.hdr.domainNumber != 255) return false;
  const uint8_t* id = m.targetPortIdentity.clockIdentity;
  static const uint8_t kAll[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  bool clockOK = memcmp(id, kAll, 8) == 0 || memcmp(id, kAllQuorvan, 8) == 0 ||
                 memcmp(id, e.portIdentity.clockIdentity, 8) == 0;
  bool portOK = m.targetPortIdentity.portNumber == 0xFFFF ||
                m.targetPortIdentity.portNumber == e.portIdentity.portNumber;
  return clockOK && portOK;
}

// printf formats for the displayText of an error reply; `%s` receives the identifier's name.
const char* ErrorDisplay(uint16_t error) {
  switch (error) {
    case 2: return "%s not implemented";
    case 4: return "%s Wrong value";
    case 5: return "%s Remote op forbidden";
    case 6: return "%s Command not supported";
    case 0xFFFE: return "%s Function not implemented";
    default: return "%s Not in design spec";
  }
}

// Copies the request's version and SdoId bytes but sets our domain, so a request sent in 255 is
// answered in our domain. The unicast flag is set for unicast requests, controlField is 4 only
// when the request's minorVersionPTP is 0, and the target is the requester.
void ReplyHeader(const PtpRxMessage& rec, uint8_t* out, uint8_t action) {
  PtpEngineState& e = Ptp();
  const PtpHeader& q = rec.hdr;
  PtpHeader h;
  h.messageType = kMsgManagement;
  h.majorSdoId = q.majorSdoId;
  h.minorVersionPTP = q.minorVersionPTP;
  h.minorSdoId = q.minorSdoId;
  h.versionPTP = 2;
  h.domainNumber = e.domainNumber.load();
  h.flags0 = (rec.transport & kTfCastMask) == kTfUnicast ? 0x04 : 0;
  h.sourcePortIdentity = e.portIdentity;
  h.sequenceId = q.sequenceId;
  h.controlField = q.minorVersionPTP ? 0 : 4;
  h.logMessageInterval = 0x7F;
  EncodeHeader(h, out);
  memcpy(out + kOffTarget, q.sourcePortIdentity.clockIdentity, 8);
  Put16(out + kOffTarget + 8, q.sourcePortIdentity.portNumber);
  // The hops already used; a request whose boundaryHops exceeds its start used none.
  uint8_t start = rec.mgmt.startingBoundaryHops, left = rec.mgmt.boundaryHops;
  // Example: start 3 with 1 left gives 2; start 1 with 5 left gives 0.
  out[kOffStartHops] = left > start ? 0 : uint8_t(start - left);
  out[kOffHops] = start;
  out[kOffAction] = action;
  out[kOffAction + 1] = 0;
}

// PTPMon requests refused by MonAllowed. PtpMonDropped reads this count and PtpMonReset clears it.
std::atomic<uint64_t> gMonDropped{0};
std::mutex gMonMutex;
// One source's rate state: its address, the second its count belongs to, and the replies it
// received in that second.
struct MonSource { sockaddr_storage address{}; int64_t second = 0; int count = 0; };
MonSource gMonSources[32];

// Compares only the address, not the port or scope, so every port of one host shares a slot.
// Families other than IPv4 and IPv6 never match.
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

// True when this source may have one more reply in the second of `now`.
bool MonAllowed(const sockaddr_storage& source, int64_t now) {
  std::lock_guard<std::mutex> lk(gMonMutex);
  // Example: rxTime 5,300,000,000 ns falls in second 5.
  int64_t second = now / 1000000000LL;
  MonSource* s = nullptr;
  for (MonSource& m : gMonSources)
    if (m.address.ss_family && SameAddress(m.address, source)) { s = &m; break; }
  if (!s) {
    // Reuse a slot idle in this second. When every slot served a source in this second, a new
    // source waits for the next one: taking a busy slot would restart its source's count, and
    // a flood of spoofed senders would lift the limit of the address they aim at.
    for (MonSource& m : gMonSources)
      if (!m.address.ss_family || m.second != second) { s = &m; break; }
    if (!s) return false;
    s->address = source;
    s->second = second;
    s->count = 0;
  }
  // A known source's count starts again in each new second.
  if (s->second != second) { s->second = second; s->count = 0; }
  // Within one second, a source receives at most kPtpMonPerSecond replies; each further request is
  // refused.
  if (s->count >= kPtpMonPerSecond) return false;
  ++s->count;
  return true;
}
}  // namespace

// IDs 0..7 come from k0 (8 names) and 0x2000..0x2021 from k2 (34 names), then the single IDs
// below, then ranges. Example: 0x4100 is "TC" and 0x2100 is "General".
const char* PtpManagementIdName(uint16_t id) {
  static const char* const k0[] = {"Null", "ClockDescription", "UserDescription", "SaveInNVStorage",
                                   "ResetNVStorage", "Initialize", "FaultLog", "FaultLogReset"};
  static const char* const k2[] = {
      "DefaultDS", "CurrentDS", "ParentDS", "TimePropertiesDS", "PortDS", "Priority1", "Priority2",
      "Domain", "SlaveOnly", "LogAnnounceInterval", "AnnounceReceiptTimeout", "LogSyncInterval",
      "Version", "EnablePort", "DisablePort", "TimeOfDay", "ClockAccuracy", "UTCProperties",
      "Traceability", "Timescale", "UnicastNegotiationEnabled", "PathTraceList", "PathTraceEnable",
      "GMClusterTable", "UnicastMasterTable", "UnicastMasterTableMaxSize", "AcceptableMasterTable",
      "AcceptableMasterTableEnabled", "AcceptableMasterTableMaxSize", "AltMaster",
      "AltTimeOffsetEnabled", "AltTimeOffsetName", "AltTimeOffsetMaxKey", "AltTimeOffsetProperties"};
  if (id <= 7) return k0[id];
  if (id >= 0x2000 && id <= 0x2021) return k2[id - 0x2000];
  switch (id) {
    case 0x21FE: return "PTPMon Request";
    case 0x21FF: return "PTPMon Response";
    case 0x2200: return "MTIE Request";
    case 0x2201: return "MTIE Response";
    case 0x2202: return "Clock Offset Request";
    case 0x2203: return "Clock Offset Response";
    case 0x3000: return "ExtPortConfig";
    case 0x3001: return "MasterOnly";
    case 0x3002: return "HoldoverUpgrade";
    case 0x3003: return "ExtPortConfigPortDS";
    case 0x6000: return "DelayMechanism";
    case 0x6001: return "LogMinPdelayRequestInterval";
    case 0xDEED: return "KeysetProperties";
    case 0xDEEE: return "AllowedMasterList";
    case 0xDEEF: return "QuorvanProperties";
    default: break;
  }
  if (id >= 0x4000 && id <= 0x5FFF) return "TC";
  if (id >= 0xC000 && id <= 0xDFFF) return "Unknown";
  if (id >= 0xE000 && id <= 0xFFFE) return "AltProfile";
  return "General";
}

const char* PtpManagementActionName(uint8_t action) {
  static const char* const k[] = {"Get", "Set", "Response", "Cmd", "Ack"};
  return action <= 4 ? k[action] : "Unknown";
}

// Codes without a name of their own fall into ranges; for example, 0x0100 is "Reserved error".
const char* PtpManagementErrorName(uint16_t error) {
  switch (error) {
    case 1: return "Too big";
    case 2: return "Unknown ID";
    case 3: return "Wrong length";
    case 4: return "Wrong value";
    case 5: return "Not settable";
    case 6: return "Not supported";
    case 0xFFFE: return "General error";
    default: break;
  }
  if (error >= 7 && error <= 0xBFFF) return "Reserved error";
  if (error >= 0xC000 && error <= 0xDFFF) return "Undefined error";
  if (error >= 0xE000 && error <= 0xFFFD) return "Alt Profile error";
  return "Unknown error";
}

// Example: (0x2004, 2) gives "0x2004 - PortDS - Code 0x0002: Unknown ID".
std::string PtpManagementErrorText(uint16_t managementId, uint16_t error) {
  return PtpFormat("0x%04X - %s - Code 0x%04X: %s", unsigned(managementId), PtpManagementIdName(managementId),
                   unsigned(error), PtpManagementErrorName(error));
}

// Reads only the high byte. 0x8000 gives "Ordinary clock", 0xC800 gives "Ordinary/Boundary
// clock/Management node", 0x0800 gives "Management node" and 0 gives "Unknown clock type".
std::string PtpClockTypeText(uint16_t clockType) {
  uint8_t t = uint8_t(clockType >> 8);
  std::string s;
  const struct { uint8_t bit; const char* name; } kinds[] = {
      {0x80, "Ordinary"}, {0x40, "Boundary"}, {0x20, "P2PTransparent"}, {0x10, "E2ETransparent"}};
  for (const auto& k : kinds) {
    if (!(t & k.bit)) continue;
    if (!s.empty()) s += "/";
    s += k.name;
  }
  if (!s.empty()) s += " clock";
  if (t & 0x08) {
    if (!s.empty()) s += "/";
    s += "Management node";
  }
  return s.empty() ? "Unknown clock type" : s;
}

const char* PtpProfileIdentityName(const uint8_t id[6]) {
  static const struct { uint8_t b[6]; const char* name; } k[] = {
      {{0x00, 0x1B, 0x19, 0x00, 0x01, 0x00}, "End-to-End"},
      {{0x00, 0x1B, 0x19, 0x00, 0x02, 0x00}, "Peer-to-Peer"},
      {{0x00, 0x1B, 0x19, 0x03, 0x01, 0x00}, "High-Accuracy"},
      {{0x00, 0x00, 0x5E, 0x00, 0x01, 0x00}, "Enterprise"},
      {{0x00, 0x19, 0xA7, 0x00, 0x01, 0x00}, "Telecom 2008"},
      {{0x00, 0x19, 0xA7, 0x02, 0x01, 0x00}, "ITU-I G.8275.2"},
      {{0x00, 0x19, 0x17, 0x00, 0x01, 0x02}, "ITU-I G.8265.1"},
      {{0x00, 0x80, 0xC2, 0x00, 0x01, 0x00}, "802.1AS"},
      {{0, 0, 0, 0, 0, 0}, "Unspecified"},
  };
  // Only an exact six-byte match is named; any other identity gives "Unknown".
  for (const auto& p : k)
    if (memcmp(p.b, id, 6) == 0) return p.name;
  return "Unknown";
}

// Returns the reply length written to `out`, which must hold kPtpMaxMessage bytes. It returns 0
// for a Response, an Ack, a request not addressed to this node, or a request that earns no error
// reply.
size_t BuildManagementReply(const PtpRxMessage& rec, const char* sourceText, uint8_t* out) {
  const PtpManagementBody& m = rec.mgmt;
  uint8_t action = m.actionField;
  if (action == kResponse || action == kAck || !ForThisNode(rec)) return 0;
  // tlvType 1 is the MANAGEMENT TLV, and the request must carry data.
  if (m.tlvType == 1 && rec.mgmt.data && Accepted(m.managementId, action)) {
    // FaultLogReset clears the log and then records the clear itself, so the log holds one entry
    // afterwards.
    if (m.managementId == 0x0007) {
      PtpFaultLogClear();
      PtpFaultLogAppend(0, 6, "Fault log cleared", "Management command", sourceText);
    }
    ReplyHeader(rec, out, action == kCommand ? kAck : kResponse);
    Put16(out + kOffTlv, 1);
    Put16(out + kOffMgmtId, m.managementId);
    // The data starts after the management ID. Set and Command replies carry no data.
    Writer w{out + kOffData, kPtpMaxMessage - kOffData};
    if (action == kGet) GetData(m.managementId, w);
    // Data that overflowed is dropped entirely, and the reply then carries only the ID.
    if (!w.ok) w.n = 0;
    // The TLV length counts the 2-byte ID plus the data. Example: Priority1 has 2 data bytes, so
    // the length is 4 and the message is 56 bytes.
    Put16(out + kOffTlv + 2, uint16_t(2 + w.n));
    size_t length = kOffData + w.n;
    Put16(out + 2, uint16_t(length));
    return length;
  }
  // Error replies.
  uint16_t error = 0;
  // For a management TLV with a non-zero ID: Set gets 5 (Not settable), Get gets 2 (Unknown ID)
  // and Command gets 6 (Not supported). TLV types 3..9 and 0x2000..0x2003 get 0xFFFE, and any
  // other TLV gets no reply.
  if (m.tlvType == 1 && m.managementId != 0) {
    if (action == kSet) error = 5;
    else if (action == kGet) error = 2;
    else if (action == kCommand) error = 6;
  } else if ((m.tlvType >= 3 && m.tlvType <= 9) || (m.tlvType >= 0x2000 && m.tlvType <= 0x2003)) {
    error = 0xFFFE;
  }
  if (!error) return 0;
  uint16_t id = m.tlvType == 1 ? m.managementId : 0;
  ReplyHeader(rec, out, kResponse);
  Put16(out + kOffTlv, 2);
  // The error TLV body follows the TLV type and length: the error ID, the management ID, 4
  // reserved bytes and the displayText.
  Writer w{out + kOffMgmtId, kPtpMaxMessage - kOffMgmtId};
  w.U16(error);
  w.U16(id);
  w.U32(0);
  // Example: a Set of 0x2005 gives "Priority1 Remote op forbidden".
  w.Text(PtpFormat(ErrorDisplay(error), PtpManagementIdName(id)));
  w.Pad();
  Put16(out + kOffTlv + 2, uint16_t(w.n));
  size_t length = kOffMgmtId + w.n;
  Put16(out + 2, uint16_t(length));
  return length;
}

// Logs received error TLVs and only logs other nodes' state announcements; everything else gets a
// reply through BuildManagementReply. Returns true only when a reply was sent.
bool On_Management(PtpRxMessage& rec, const char* sourceText) {
  PtpEngineState& e = Ptp();
  const PtpManagementBody& m = rec.mgmt;
  bool unicast = (rec.transport & kTfCastMask) == kTfUnicast;
  const char* castName = unicast ? "Unicast" : "Multicast";
  if (m.tlvType == 2) {
    QVLOG_TAG(6, 0, "HandleManagementError", "PTP Management \"%s\" from %s",
              PtpManagementErrorText(m.managementId, m.managementErrorId).c_str(), sourceText);
  }
  if (m.actionField == kResponse && memcmp(m.targetPortIdentity.clockIdentity, kAllManagers, 8) == 0 &&
      m.tlvType == 1) {
    // Another node's state announcement.
    uint8_t reason = m.reserved;
    if (m.managementId == 0x2002 && m.dataLength >= 32 && reason != 0) {
      // For a ParentDS announcement, the port state is read from byte 10 of the data, and the
      // parent is printed only while that state is calibrating or slave.
      uint8_t state = m.data[10];
      PtpPortIdentity parent;
      memcpy(parent.clockIdentity, m.data, 8);
      parent.portNumber = uint16_t(m.data[8] << 8 | m.data[9]);
      bool tracking = state == kPortCalibrating || state == kPortSlave;
      std::string p;
      if (tracking) p.append(" ").append(PtpPortIdentityText(parent));
      QVLOG_TAG(5, 0, "On_Management", "%s, domain %u, announced state change: %s, %s%s", sourceText,
                unsigned(rec.hdr.domainNumber), PtpPortStateName(state), PtpAnnouncementReasonText(reason),
                p.c_str());
    } else if (m.managementId == 0x2011 && m.dataLength >= 4 && reason != 0) {
      // UTCProperties announcement: the offset is printed only when bit 2 (utcValid) is set, and
      // otherwise as 0. `f & 3` always indexes inside kLeap.
      int16_t off = int16_t(m.data[0] << 8 | m.data[1]);
      uint8_t f = m.data[2];
      static const char* const kLeap[] = {"None", "61", "59", "Alarm"};
      QVLOG_TAG(5, 0, "On_Management", "%s, domain %u, announced TAI-UTC offset %hd, leap flags %s", sourceText,
                unsigned(rec.hdr.domainNumber), (f & 4) ? off : int16_t(0), kLeap[f & 3]);
    }
    return false;
  }
  uint8_t reply[kPtpMaxMessage];
  size_t length = BuildManagementReply(rec, sourceText, reply);
  if (length == 0) {
    // A request that is ours but earns no reply is not logged; only requests for other nodes are
    // logged as ignored.
    if (!ForThisNode(rec) && m.tlvType != 2)
      QVLOG_TAG(5, 0, "On_Management", "PTP Management \"%s %s\" from %s %s to %s, domain %u, %u bytes (%s %s)",
                PtpManagementIdName(m.managementId), PtpManagementActionName(m.actionField), sourceText,
                castName, PtpPortIdentityText(m.targetPortIdentity).c_str(), unsigned(rec.hdr.domainNumber),
                unsigned(rec.rxLength), m.tlvType == 2 ? "ERR" : "OK", "Ignored");
    return false;
  }
  // A unicast request is answered on the sender's address at the general port, where managers
  // listen (and the only port our general socket is chosen by).
  sockaddr_storage to = unicast ? rec.source : PtpDestination(kMsgManagement, false);
  if (unicast && to.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(to).sin_port = htons(320);
  if (unicast && to.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(to).sin6_port = htons(320);
  // A multicast request that arrived over IPv6, while the multicast destination is not IPv6, is
  // answered to the sender's own address.
  if (!unicast && rec.source.ss_family == AF_INET6 && to.ss_family != AF_INET6) to = rec.source;
  int r = PtpSend(to, int(rec.ifIndex), reply, length, nullptr);
  if (r == 0) PtpCountSent(kMsgManagement, length, NowNs());
  QVLOG_TAG(6, 0, "On_Management", "PTP Management \"%s %s\" from %s %s to %s, domain %u, %u bytes (%s)",
            PtpManagementIdName(m.managementId), PtpManagementActionName(m.actionField), sourceText, castName,
            PtpPortIdentityText(m.targetPortIdentity).c_str(), unsigned(rec.hdr.domainNumber),
            unsigned(rec.rxLength), r == 0 ? "OK" : "NA");
  (void)e;
  return r == 0;
}

// Refused requests are counted and return 0. Otherwise this sends a Delay_Resp carrying a PTPMon
// TLV to the general port, then a two-step Sync to the event port, and, if the Sync went out, a
// Follow_Up. Returns the bytes actually sent.
size_t PtpMonRespond(const PtpRxMessage& rec, const char* sourceText) {
  PtpEngineState& e = Ptp();
  (void)sourceText;
  if (!MonAllowed(rec.source, rec.rxTime)) {
    ++gMonDropped;
    return 0;
  }
  // Loaded once so that all three messages use the same offset.
  int32_t utc = e.utcOffset.load();
  // 132 bytes: the 54-byte Delay_Resp, then the TLV type and length (4 bytes) and 74 bytes of
  // value.
  uint8_t buf[132] = {};
  PtpHeader h;
  h.messageType = kMsgDelayResp;
  h.majorSdoId = rec.hdr.majorSdoId;
  h.minorVersionPTP = rec.hdr.minorVersionPTP;
  h.minorSdoId = rec.hdr.minorSdoId;
  h.versionPTP = 2;
  h.messageLength = sizeof buf;
  h.domainNumber = rec.hdr.domainNumber;
  h.flags0 = 0x04;
  h.sourcePortIdentity = e.portIdentity;
  h.sequenceId = rec.hdr.sequenceId;
  // controlField 3 is the Delay_Resp value; the Sync and Follow_Up below use 0 and 2.
  h.controlField = 3;
  h.logMessageInterval = 0x7F;
  int64_t now = NowNs();
  // The request's correction only: the receiveTimestamp already is the arrival time, and adding
  // our time in the handler would move the client's t4 earlier by exactly that much.
  h.correctionField = rec.hdr.correctionField;
  EncodeHeader(h, buf);
  PtpResponseBody body;
  body.timestamp = NsToPtpTimestamp(rec.rxTime, utc);
  body.requestingPortIdentity = rec.hdr.sourcePortIdentity;
  EncodeResponseBody(body, buf);
  // 0x21FF is the ID that PtpManagementIdName names "PTPMon Response". Its 74-byte value is state,
  // reserved, address type and length (6), address (4), parentDS (32), currentDS (18), time
  // properties (4) and the last Sync time (10).
  Writer w{buf + 54, sizeof buf - 54};
  w.U16(0x21FF);
  w.U16(74);
  w.U8(e.portState.load());
  w.U8(0);
  // Address type 1, which ClockDescription also writes for UDP/IPv4, and length 4. The address the
  // request was sent to follows, and it stays zero for IPv6.
  w.U16(1);
  w.U16(4);
  uint8_t* ip = w.Take(4);
  if (ip && rec.destination.ss_family == AF_INET)
    memcpy(ip, &reinterpret_cast<const sockaddr_in&>(rec.destination).sin_addr, 4);
  ParentDS(w);
  CurrentDS(w);
  TimePropertiesDS(w);
  // The receive time of the latest Follow_Up, or of the latest Sync when no Follow_Up has ever
  // arrived.
  int64_t last = e.lastFollowUpRx.load();
  if (!last) last = e.lastSyncRx.load();
  PutTimestamp(w.Take(10), NsToPtpTimestamp(last, utc));
  // Replies go to the requester's address on port 320 (general) and port 319 (event), whatever its
  // source port was.
  sockaddr_storage general = rec.source, event = rec.source;
  if (general.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(general).sin_port = htons(320);
    reinterpret_cast<sockaddr_in&>(event).sin_port = htons(319);
  } else if (general.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(general).sin6_port = htons(320);
    reinterpret_cast<sockaddr_in6&>(event).sin6_port = htons(319);
  }
  size_t sentBytes = 0;
  if (PtpSend(general, int(rec.ifIndex), buf, sizeof buf, nullptr) == 0) {
    PtpCountSent(kMsgDelayResp, sizeof buf, now);
    sentBytes += sizeof buf;
  }
  // A two-step Sync and its Follow_Up with the Sync's transmit time.
  uint8_t sync[44] = {};
  // The Sync reuses the response header, so it keeps the domain, the sequenceId and the source
  // identity; it adds the twoStep flag and carries a zeroed originTimestamp.
  PtpHeader s = h;
  s.messageType = kMsgSync;
  s.messageLength = 44;
  s.flags0 = 0x04 | 0x02;
  s.correctionField = 0;
  s.controlField = 0;
  s.logMessageInterval = e.syncLog.load();
  EncodeHeader(s, sync);
  int64_t tx = 0;
  if (PtpSend(event, int(rec.ifIndex), sync, sizeof sync, &tx) == 0) {
    PtpCountSent(kMsgSync, sizeof sync, now);
    sentBytes += sizeof sync;
    // When the send function reports no transmit stamp, the current time stands in for it.
    if (tx == 0) tx = NowNs();
    uint8_t follow[44] = {};
    // The Follow_Up repeats the Sync's sequenceId, and its preciseOriginTimestamp is the Sync's
    // transmit time.
    PtpHeader f = s;
    f.messageType = kMsgFollowUp;
    f.flags0 = 0x04;
    f.controlField = 2;
    EncodeHeader(f, follow);
    EncodeTimestampBody(PtpTimestampBody{NsToPtpTimestamp(tx, utc)}, follow);
    if (PtpSend(general, int(rec.ifIndex), follow, sizeof follow, nullptr) == 0) {
      PtpCountSent(kMsgFollowUp, sizeof follow, now);
      sentBytes += sizeof follow;
    }
  }
  return sentBytes;
}

uint64_t PtpMonDropped() { return gMonDropped.load(); }

// Frees every slot and zeroes the drop count, so each source starts again with a full allowance.
void PtpMonReset() {
  std::lock_guard<std::mutex> lk(gMonMutex);
  for (MonSource& m : gMonSources) m = MonSource{};
  gMonDropped = 0;
}
