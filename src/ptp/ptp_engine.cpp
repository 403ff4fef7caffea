// Engine state, identity, lifecycle (init, startup, reload, shutdown, reset timings), the
// one-second tick, the duplicate-node query and the state announcements.
#include "ptp/ptp_engine.h"
#include "ptp/ptp_telecom.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/log.h"
#include "net/adapters.h"
#include "net/listeners.h"
#include "net/sockets.h"
#include "ptp/servo.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/ptp_samples.h"
#include "timecheck/timecheck.h"

// Formats into a 1024-byte stack buffer first, since vsnprintf returns the full length it needed.
// A negative result gives an empty string. A longer result, say 1500 characters, gives n = 1500,
// so the string is sized exactly and formatted again. This needs a fresh va_start because the
// first pass used up the list. The size()+1 lets the terminator land in the slot std::string keeps
// after its characters.
std::string PtpFormat(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return {};
  if (size_t(n) < sizeof buf) return std::string(buf, size_t(n));
  std::string s(size_t(n), '\0');
  va_start(ap, format);
  vsnprintf(s.data(), s.size() + 1, format, ap);
  va_end(ap);
  return s;
}

uint16_t PtpRandom16() {
  uint16_t v = 0;
  // A short or failed nonblocking read, such as when the entropy pool is not ready yet, falls back
  // to the low 16 bits of Random32.
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != ssize_t(sizeof v)) v = uint16_t(Random32());
  return v;
}

PtpEngineState::PtpEngineState() {
  // -1 means disabled: Expired never fires on a countdown until something arms it with a value of
  // 0 or more.
  for (auto& c : countdown) c = -1;
}

PtpEngineState& Ptp() {
  // A function-local static, built on first call with thread-safe initialization, so every caller
  // shares one engine state.
  static PtpEngineState state;
  return state;
}

PtpSeams& ThePtpSeams() {
  static PtpSeams seams;
  return seams;
}

std::string PtpPortIdentityText(const PtpPortIdentity& id) {
  return PortIdentityText(id.ClockId(), id.portNumber);
}

void PtpParentText(char* out, size_t size) {
  PtpEngineState& e = Ptp();
  // A zero size returns before taking the lock or writing anything, because size - 1 would
  // otherwise wrap.
  if (size == 0) return;
  std::lock_guard<std::mutex> lk(e.parentTextMutex);
  // Cut to the caller's room, as much as fits.
  const size_t n = std::min(strnlen(e.parentText, sizeof e.parentText), size - 1);
  // strnlen keeps the read inside parentText even without a terminator; for size 8 and a
  // 20-character text, n = 7, so seven characters plus the NUL are written.
  memcpy(out, e.parentText, n);
  out[n] = '\0';
}

// ---- fault log ----
namespace {
std::mutex gFaultMutex;
std::vector<PtpFaultRecord> gFaults;
// The log holds the newest 64 records; when full, the oldest one is dropped first.
constexpr size_t kFaultLogMax = 64;
}  // namespace

void PtpFaultLogAppend(int64_t time, uint8_t severity, const std::string& name,
                       const std::string& value, const std::string& description) {
  PtpFaultRecord r;
  // A time of 0 means now, and the severity is cut to its low 3 bits (0-7). An empty name becomes
  // the severity's name, and that substituted name counts toward the size limit below.
  r.time = time ? time : NowNs();
  r.severity = severity & 7;
  r.name = name.empty() ? PtpFaultSeverityName(r.severity) : name;
  r.value = value;
  r.description = description;
  // Name, value and description together fit the 112 bytes of a FAULT_LOG record or the
  // record is not kept.
  if (r.name.size() + r.value.size() + r.description.size() > 112) return;
  std::lock_guard<std::mutex> lk(gFaultMutex);
  if (gFaults.size() >= kFaultLogMax) gFaults.erase(gFaults.begin());
  gFaults.push_back(std::move(r));
}

// Returns a copy, so the caller reads the records without holding gFaultMutex.
std::vector<PtpFaultRecord> PtpFaultLogRead() {
  std::lock_guard<std::mutex> lk(gFaultMutex);
  return gFaults;
}

void PtpFaultLogClear() {
  std::lock_guard<std::mutex> lk(gFaultMutex);
  gFaults.clear();
}

// ---- sending ----
namespace {
// When set, it replaces the listener sends. ForEachAnnounceInterface also checks it to allow one
// send with no interface.
PtpSendFunction gSend;
}

void PtpSetSendFunction(PtpSendFunction f) { gSend = std::move(f); }

// Returns whatever the chosen path returns; the callers here count a message as sent only on 0.
int PtpSend(const sockaddr_storage& to, int ifIndex, const uint8_t* data, size_t length,
            int64_t* txTime) {
  if (gSend) return gSend(to, ifIndex, data, length, txTime);
  return SendFromListener(to, ifIndex, data, length, txTime);
}

void ManagementVersion(uint8_t domain, PtpHeader* h) {
  // v2.1 with majorSdoId 1 only for the domains that need it (128-239) while any SdoId is
  // accepted; a v2.0 message everywhere else, which every peer understands.
  uint16_t sdo = Ptp().sdoId.load();
  h->versionPTP = 2;
  h->majorSdoId = 0;
  h->minorSdoId = 0;
  h->minorVersionPTP = 0;
  if (sdo == 4095) {
    if (domain >= 128 && domain <= 239) {
      h->minorVersionPTP = 1;
      h->majorSdoId = 1;
    }
  } else {
    // For any other SdoId, only its low 12 bits are used. For example, 0x123 gives minorSdoId
    // 0x23, majorSdoId 0x1 and minorVersionPTP 1, whatever the domain.
    h->minorSdoId = uint8_t(sdo & 0xFF);
    h->majorSdoId = uint8_t((sdo >> 8) & 0xF);
    h->minorVersionPTP = 1;
  }
}

size_t BuildStateAnnouncement(uint8_t* out, uint8_t portState, uint8_t reason) {
  PtpEngineState& e = Ptp();
  bool utc = reason == 8;
  // Reason 8 builds the 60-byte UTC message with 4 data bytes; every other reason builds the
  // 88-byte parent message with 32 data bytes. out must hold 88 bytes.
  size_t length = utc ? 60 : 88;
  memset(out, 0, length);
  PtpHeader h;
  h.messageType = kMsgManagement;
  uint8_t domain = e.domainNumber.load();
  ManagementVersion(domain, &h);
  h.messageLength = uint16_t(length);
  h.domainNumber = domain;
  h.sourcePortIdentity = e.portIdentity;
  // fetch_add returns the old value, so adding 1 yields the new one; the first message carries 1.
  h.sequenceId = uint16_t(e.mgmtSequence.fetch_add(1) + 1);
  // The control field is 4 only for a v2.0 header (minorVersionPTP 0).
  h.controlField = h.minorVersionPTP ? 0 : 4;
  h.logMessageInterval = kLogIntervalUnspecified;
  EncodeHeader(h, out);
  uint8_t data[34] = {};
  uint16_t dataLength;
  if (utc) {
    // The offset goes out big-endian as a 16-bit value. Bit value 4 flags a nonzero offset, and
    // pendingLeap 1 or 2 sets bit 1 or 2. For example, offset 37 with leap 1 gives 0x00 0x25 0x05.
    int16_t off = int16_t(e.utcOffset.load());
    data[0] = uint8_t(uint16_t(off) >> 8);
    data[1] = uint8_t(off);
    uint8_t leap = leapState.pendingLeap.load();
    data[2] = uint8_t((off != 0 ? 4 : 0) | (leap == 1 ? 1 : 0) | (leap == 2 ? 2 : 0));
    dataLength = 4;
  } else {
    memcpy(data, e.parentPortIdentity.clockIdentity, 8);
    // The parent's clock identity is always copied, but its port number only while the port is
    // slave; otherwise 0.
    uint16_t port = e.portState.load() == kPortSlave ? e.parentPortIdentity.portNumber : 0;
    data[8] = uint8_t(port >> 8);
    data[9] = uint8_t(port);
    data[10] = portState;
    data[11] = 0;
    data[12] = uint8_t(e.observedVariance >> 8);
    data[13] = uint8_t(e.observedVariance);
    // The cast keeps the two's-complement bits of the rate, which is then written big-endian.
    uint32_t rate = uint32_t(e.observedPhaseChangeRate);
    data[14] = uint8_t(rate >> 24); data[15] = uint8_t(rate >> 16);
    data[16] = uint8_t(rate >> 8); data[17] = uint8_t(rate);
    data[18] = e.gmPriority1;
    data[19] = e.gmClockClass;
    data[20] = e.gmClockAccuracy;
    data[21] = uint8_t(e.gmVariance >> 8);
    data[22] = uint8_t(e.gmVariance);
    data[23] = e.gmPriority2;
    memcpy(data + 24, e.grandmasterIdentity, 8);
    dataLength = 32;
  }
  PtpManagementBody b;
  b.targetPortIdentity.SetClockId(0xFFFFFFFFFF2C7D4AULL);  // AllManagers
  b.targetPortIdentity.portNumber = 0xFFFF;
  b.startingBoundaryHops = 1;
  b.boundaryHops = 1;
  b.actionField = 2;
  // The announcement reason travels in the body's reserved byte.
  b.reserved = reason;
  b.tlvType = 1;
  // 54 bytes precede the TLV's value: 60 - 54 = 6 (2-byte id plus 4 data bytes) and 88 - 54 = 34
  // (2 plus 32).
  b.lengthField = uint16_t(length - 54);
  b.managementId = utc ? 0x2011 : 0x2002;
  b.data = data;
  b.dataLength = dataLength;
  EncodeManagementBody(b, out);
  return length;
}

namespace {
// Multicast interfaces to announce on: the parent's, or every joined PTP general listener's
// when there is no parent yet.
template <typename F>
void ForEachAnnounceInterface(F f) {
  PtpEngineState& e = Ptp();
  sa_family_t parentFamily;
  {
    std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
    // Only the family is read under bmcMutex; parentIfIndex is read afterwards as an atomic,
    // outside the lock.
    parentFamily = e.parentAddress.ss_family;
  }
  // With a parent, exactly one interface is used.
  if (parentFamily != 0) {
    f(parentFamily, e.parentIfIndex.load());
    return;
  }
  bool any = false;
  for (const ListenerInfo& l : ListListeners()) {
    if (l.kind != kProtoPTPGeneral || !l.joined) continue;
    if (l.ifIndex != 0) {
      f(l.family, l.ifIndex);
      any = true;
      continue;
    }
    // A listener on all adapters: every running multicast adapter with an address of its family
    // (a multicast send without an interface fails where there is no default route).
    std::vector<int> indexes;
    {
      std::lock_guard<std::mutex> lk(adapterListMutex);
      for (const AdapterRecord& a : adapterList) {
        // All three of up, running and multicast must be set, and loopback adapters are excluded.
        // The break below adds each adapter once, even when it has several addresses of the
        // family.
        if ((a.flags & (IFF_UP | IFF_RUNNING | IFF_MULTICAST)) != (IFF_UP | IFF_RUNNING | IFF_MULTICAST) ||
            (a.flags & IFF_LOOPBACK))
          continue;
        for (const AdapterAddress& addr : a.addresses)
          if (addr.Family() == l.family) {
            indexes.push_back(a.interfaceIndex);
            break;
          }
      }
    }
    for (int index : indexes) {
      f(l.family, index);
      any = true;
    }
  }
  // When nothing was found but a send function is installed, one IPv4 call with interface 0 still
  // gives that function the message.
  if (!any && gSend) f(AF_INET, 0);
}

// Any family other than AF_INET6 is built as IPv4. The IPv4 address carries no interface; the
// index reaches PtpSend as its own argument.
sockaddr_storage PrimaryGroup(int family, int ifIndex) {
  sockaddr_storage a{};
  if (family == AF_INET6) {
    auto& s = reinterpret_cast<sockaddr_in6&>(a);
    s.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "ff05::181", &s.sin6_addr);
    s.sin6_port = htons(320);
    s.sin6_scope_id = uint32_t(ifIndex);
  } else {
    auto& s = reinterpret_cast<sockaddr_in&>(a);
    s.sin_family = AF_INET;
    inet_pton(AF_INET, "224.0.1.129", &s.sin_addr);
    s.sin_port = htons(320);
  }
  return a;
}
}  // namespace

void SendStateAnnouncement(uint8_t portState, uint8_t reason) {
  // The alert seam sees the reason before the message is built, even if no interface is found.
  if (ThePtpSeams().alert) ThePtpSeams().alert(reason);
  // 96 bytes cover the larger 88-byte message.
  uint8_t buf[96];
  size_t len;
  {
    // The parent and grandmaster fields it carries change under bmcMutex (Announce handling on
    // the listener); only the send stays outside (see QueueStateAnnouncement).
    std::lock_guard<std::recursive_mutex> lk(Ptp().bmcMutex);
    len = BuildStateAnnouncement(buf, portState, reason);
  }
  ForEachAnnounceInterface([&](int family, int ifIndex) {
    // Counted per interface, and only for a send that returned 0.
    if (PtpSend(PrimaryGroup(family, ifIndex), ifIndex, buf, len, nullptr) == 0)
      PtpCountSent(kMsgManagement, len, NowNs());
  });
}

void QueueStateAnnouncement(uint8_t reason) {
  PtpEngineState& e = Ptp();
  e.nextAnnouncementReason = reason;
  // Nothing is sent here. On the next tick Expired turns 0 into -1 and fires, so the send happens
  // on the tick thread outside whatever lock the caller holds. A second queue before that tick
  // overwrites the reason.
  e.countdown[kCdStateAnnouncement] = 0;
}

void SendDuplicateQuery() {
  PtpEngineState& e = Ptp();
  uint16_t s = PtpRandom16();
  PtpPortIdentity own;
  {
    std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);  // a reload may change the identity
    own = e.portIdentity;
  }
  PtpPortIdentity source;
  // The query's source identity is a fixed 5-byte prefix plus the last 3 bytes of the own clock
  // identity, with a fixed port number. It is recorded in duplicateIdentity along with the random
  // sequence.
  const uint8_t prefix[5] = {0x4A, 0x7D, 0x2C, 0xFF, 0xFE};
  memcpy(source.clockIdentity, prefix, 5);
  memcpy(source.clockIdentity + 5, own.clockIdentity + 5, 3);
  source.portNumber = 0xD1F9;
  e.duplicateIdentity = source;
  e.duplicateSequence = s;
  // Raised only now: the listener reads the identity once it sees the flag, and the identity is
  // not written again while the flag stays up.
  e.duplicatePending = true;
  uint8_t buf[64];
  // Two GETs for id 0x200C go out: one on the engine's domain with sequence s, one on domain 255
  // with s + 1, wrapping as uint16 (s = 65535 gives 0).
  uint8_t domains[2] = {e.domainNumber.load(), 255};
  for (int i = 0; i < 2; ++i) {
    size_t len = BuildManagementGet(buf, domains[i], false, source, own, uint16_t(s + i), 0x200C);
    ForEachAnnounceInterface([&](int family, int ifIndex) {
      if (PtpSend(PrimaryGroup(family, ifIndex), ifIndex, buf, len, nullptr) == 0)
        PtpCountSent(kMsgManagement, len, NowNs());
    });
  }
}

// ---- acceptable masters ----
namespace {
bool ParseRange(const std::string& text, PtpEngineState::Range* r) {
  std::string addr = text;
  int prefix = -1;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    addr = text.substr(0, slash);
    prefix = atoi(text.c_str() + slash + 1);
  }
  while (!addr.empty() && (addr.back() == ' ' || addr.back() == '\t')) addr.pop_back();
  while (!addr.empty() && (addr.front() == ' ' || addr.front() == '\t')) addr.erase(0, 1);
  // Zeroed first, so an IPv4 address leaves the rest of the bytes zero.
  memset(r->addr, 0, sizeof r->addr);
  if (inet_pton(AF_INET, addr.c_str(), r->addr) == 1) {
    r->family = AF_INET;
    r->prefix = (prefix < 0 || prefix > 32) ? 32 : prefix;
    return true;
  }
  if (inet_pton(AF_INET6, addr.c_str(), r->addr) == 1) {
    r->family = AF_INET6;
    r->prefix = (prefix < 0 || prefix > 128) ? 128 : prefix;
    return true;
  }
  return false;
}

// Parses outside the lock, then swaps under statusMutex. masterListText keeps the raw list,
// unparsable entries included, so UpdateLocked sees no change for the same text and does not
// recompile.
void CompileMasterList(const std::vector<std::string>& list) {
  PtpEngineState& e = Ptp();
  std::vector<PtpEngineState::Range> ranges;
  for (const std::string& t : list) {
    PtpEngineState::Range r{};
    if (ParseRange(t, &r))
      ranges.push_back(r);
    else
      QVLOG_TAG(2, 22, "PTPUpdate", "PTP ignores multicast master \"%s\": not an address", t.c_str());
  }
  std::lock_guard<std::mutex> lk(e.statusMutex);
  e.acceptableMasters.swap(ranges);
  e.masterListText = list;
}

void ApplyIdentity() {
  PtpEngineState& e = Ptp();
  e.portIdentity.SetClockId(state.clockIdentity);
  // A configured port number of 0 becomes 1. Both callers hold bmcMutex.
  e.portIdentity.portNumber = parms.ptpPortNumber ? parms.ptpPortNumber.load() : 1;
  e.ownClockId = state.clockIdentity;
  e.ownPort = e.portIdentity.portNumber;
  e.domainNumber = uint8_t(parms.ptpDomainNumber);
  e.sdoId = parms.ptpSdoId;
}

class EngineSampleSource : public PtpSampleSource {
 public:
  bool EngineRunning() override { return Ptp().running.load(); }
  uint8_t PortState() override { return Ptp().portState.load(); }
  uint32_t PTPSamples(SampleList& samples, bool* ready) override {
    return ptpservo::PTPSamples(samples, ready);
  }
  std::string ReferenceText() override {
    char buf[128];
    PtpParentText(buf, sizeof buf);
    // An empty parent text falls back to "its master".
    return buf[0] ? buf : "its master";
  }
  std::string AuthenticationText() override { return PtpAuthResultText(Ptp().parentAuthResult.load()); }
};
}  // namespace

// ---- lifecycle ----
namespace {
std::vector<std::string> TelecomMasterList() {
  // Copied under parms.mutex, so callers work on a snapshot.
  std::lock_guard<std::recursive_mutex> pl(parms.mutex);
  return parms.telecomMasters;
}
}  // namespace

void PtpEngineInit() {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  ApplyIdentity();
  // Defaults for the engine's own dataset before any master is known: the port disabled, not
  // running, and every countdown disabled.
  e.priority1 = e.priority2 = 254;
  e.clockClass = 255;
  e.clockAccuracy = 0xFE;
  e.offsetScaledLogVariance = 0xFFFF;
  e.stepsRemoved = 0;
  e.offsetFromMaster = 0;
  e.meanPathDelay = 0;
  ResetMeanPathDelayFilter();
  ResetParentDS();
  ResetSyncState();
  e.timeFlags = 0;
  e.timeSource = 0xA0;
  e.lastLeapFlags = 0;
  e.portState = kPortDisabled;
  e.profile = parms.ptpProfile;
  e.transport = parms.ptpDelayTransport;
  e.configuredTransport = parms.ptpDelayTransport;
  // The configured override wins over the saved state's offset.
  e.utcOffset = parms.utcOffsetOverrideSet ? parms.utcOffsetOverride.load() : state.utcOffset;
  // Sequence numbers start at random values.
  e.delayReqSeq = PtpRandom16();
  e.pdelayReqSeq = PtpRandom16();
  e.running = false;
  e.statusReason = 0;
  e.lostMasterReason = 0;
  e.engineMode = 2;
  e.counters.Reset();
  for (auto& c : e.countdown) c = -1;
  for (auto& f : e.foreign) f = ForeignMasterEntry{};
  e.candidateNumber = 0;
  ObservedNodesClear();
  std::vector<std::string> masters;
  {
    std::lock_guard<std::recursive_mutex> pl(parms.mutex);
    masters = parms.multicastMasters;
  }
  CompileMasterList(masters);
  TelecomLoad(TelecomMasterList());
}

void PTPStartup() {
  PtpEngineState& e = Ptp();
  // Before bmcMutex: a load may send cancels (see ptp_telecom.h).
  if (parms.ptpProfile == kProfileTelecom2008) TelecomLoad(TelecomMasterList());
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  QVLOG_TAG(4, 0, "PTPStartup", "PTP engine startup");
  e.duplicatePending = false;
  // Cleared so no countdown armed before a shutdown fires in the new run.
  e.countdown[kCdSync] = -1;
  e.countdown[kCdAnnounce] = -1;
  e.countdown[kCdPortDSQuery] = -1;
  e.countdown[kCdStateAnnouncement] = -1;
  e.running = true;
  // The whole filter as well as the servo: an engine switched off and on again by reload must not
  // smooth its new master's offsets with the old master's history.
  ptpservo::ResetFilter();
  e.portState = kPortListening;
  e.e2eAttempts = 0;
  e.p2pAttempts = 0;
  e.unicastAttempts = 0;
  e.nextAnnouncementReason = 1;
  e.profile = parms.ptpProfile;
  e.transport = parms.ptpDelayTransport;
  e.configuredTransport = parms.ptpDelayTransport;
  parms.ptpTickCountdown = 4;
  // Armed last, so the first tick sends a state announcement with reason 1 while the port is
  // listening.
  e.countdown[kCdStateAnnouncement] = 0;
}

void PTPShutdown(bool daemonStopping) {
  PtpEngineState& e = Ptp();
  {
    std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
    // exchange returns the previous value, so a second shutdown returns at once.
    if (!e.running.exchange(false)) return;
    QVLOG_TAG(4, 0, "PTPShutdown", "PTP engine shutdown");
    PtpLogRejects(true);
    parms.ptpTickCountdown = 0;
    // A port already disabled has nothing to cancel or announce.
    if (e.portState.load() == kPortDisabled) return;
  }
  // Outside bmcMutex, like every send here.
  if (e.profile.load() == kProfileTelecom2008) TelecomCancelAll();
  {
    std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
    e.portState = kPortDisabled;
  }
  // Sent outside bmcMutex (see QueueStateAnnouncement).
  SendStateAnnouncement(daemonStopping ? kPortOffline : kPortDisabled, 7);
}

namespace {
void UpdateLocked(bool telecomChanged);
}

void PTPUpdate() {
  PtpEngineState& e = Ptp();
  // The unicast master table's sends happen outside bmcMutex (see ptp_telecom.h).
  std::vector<std::string> telecomList = TelecomMasterList();
  // The order matters. The table is compared and cancelled outside the lock, the settings change
  // under bmcMutex, then the table loads. For example, going from E2E to Telecom gives before !=
  // Telecom, so TelecomLoad runs after UpdateLocked.
  bool telecomChanged = TelecomCompare(telecomList);
  uint8_t before = e.profile.load();
  if (before == kProfileTelecom2008 && parms.ptpProfile != kProfileTelecom2008) TelecomCancelAll();
  UpdateLocked(telecomChanged);
  if (e.profile.load() == kProfileTelecom2008 &&
      (telecomChanged || before != kProfileTelecom2008))
    TelecomLoad(telecomList);
}

namespace {
void UpdateLocked(bool telecomChanged) {
  PtpEngineState& e = Ptp();
  std::lock_guard<std::recursive_mutex> lk(e.bmcMutex);
  std::vector<std::string> masters;
  {
    std::lock_guard<std::recursive_mutex> pl(parms.mutex);
    masters = parms.multicastMasters;
  }
  bool mastersChanged;
  {
    std::lock_guard<std::mutex> sl(e.statusMutex);
    mastersChanged = masters != e.masterListText;
  }
  uint8_t configured = parms.ptpProfile, active = e.profile.load();
  uint8_t configuredTransport = parms.ptpDelayTransport;
  bool transportSettled = false;
  if (configured != active) {
    // Leaving the profile alone keeps an Any search that has settled on E2E or P2P from
    // restarting, as long as neither master list changed.
    bool keep = configured == kProfileAny && (active == kProfileE2E || active == kProfileP2P) &&
                !mastersChanged && !telecomChanged;
    if (!keep) {
      switch (configured) {
        case kProfileAny:
          e.e2eAttempts = 0;
          e.p2pAttempts = 0;
          e.transport = configuredTransport;
          e.configuredTransport = configuredTransport;
          break;
        case kProfileE2E: case kProfileP2P:
          e.transport = configuredTransport;
          e.configuredTransport = configuredTransport;
          break;
        case kProfileCommonP2P:
          e.transport = 3;
          e.configuredTransport = configuredTransport;
          // transportSettled marks profiles that fix the transport themselves, so a configured
          // transport change is not applied afterwards.
          transportSettled = true;
          break;
        case kProfileDisabled:
          e.transport = 0;
          e.configuredTransport = configuredTransport;
          transportSettled = true;
          break;
        default:  // Telecom, Enterprise
          e.transport = 1;
          e.configuredTransport = configuredTransport;
          transportSettled = true;
          break;
      }
      QVLOG_TAG(5, 0, "PTPUpdate", "PTP changed profile from %s to %s", PtpProfileShortName(active),
                PtpProfileShortName(configured));
      e.profile = configured;
    }
  }
  bool transportChanged = false;
  if (!transportSettled && configuredTransport != e.configuredTransport.load()) {
    QVLOG_TAG(5, 0, "PTPUpdate", "PTP changed transport from %s to %s",
              PtpTransportName(e.configuredTransport.load()), PtpTransportName(configuredTransport));
    transportChanged = true;
    // A new configured transport of 0 restarts the tick's three unicast tries; any other value is
    // applied below, after the identity and offset.
    if (configuredTransport == 0) {
      e.unicastAttempts = 0;
      e.transport = 0;
    }
  }
  // Relies on profile ordering. A PortDS query is armed for the next tick and any pending response
  // check is cancelled.
  if ((configured <= kProfileP2P) && parms.ptpPortDSEnabled) {
    e.countdown[kCdPortDSResponse] = -1;
    e.countdown[kCdPortDSQuery] = 0;
  }
  // A countdown of 1 fires on the second tick: 1→0 returns false, then 0→-1 returns true.
  if (configured <= kProfileP2P || configured == kProfileEnterprise) e.countdown[kCdDelayReq] = 1;
  else if (configured == kProfileDisabled) e.countdown[kCdDelayReq] = -1;
  ApplyIdentity();
  if (parms.utcOffsetOverrideSet) {
    if (parms.utcOffsetOverride != e.utcOffset.load()) {
      e.utcOffset = parms.utcOffsetOverride;
      QVLOG_TAG(4, 0, "PTPUpdate", "PTP TAI-UTC offset set to %d second%s per qvsyncd.conf file",
                int(parms.utcOffsetOverride), parms.utcOffsetOverride == 1 ? "" : "s");
    }
  } else if (e.utcOffset.load() != state.utcOffset) {
    e.utcOffset = state.utcOffset;
    QVLOG_TAG(4, 0, "PTPUpdate", "PTP TAI-UTC offset reset to %d second%s", int(state.utcOffset),
              state.utcOffset == 1 ? "" : "s");
  }
  // Bit value 4 tracks a nonzero offset, the same flag the UTC announcement sends.
  if (e.utcOffset.load() != 0) e.timeFlags |= 4;
  else e.timeFlags &= uint8_t(~4);
  if (transportChanged) {
    e.transport = configuredTransport;
    e.configuredTransport = configuredTransport;
  }
  if (mastersChanged) CompileMasterList(masters);
}
}  // namespace

// Returns 0 or PermsSave's code. An empty requester means a command-line call, so the result goes
// to stdout or stderr instead of a log line.
int PTPResetTimings(const std::string& requester) {
  ResetCorrectionState();
  // The servo (PTP thread) and the time checks (main thread) write these meanwhile.
  std::atomic_ref<double>(state.clockFrequencyPTP).store(0);
  std::atomic_ref<double>(state.clockFrequencyNTP).store(0);
  ptpservo::ResetFilter();
  ResultCode r = PermsSave();
  if (r != 0) {
    QVLOG_TAG(1, r, "PTPResetTimings", "Timings reset failed: state file not saved");
    if (requester.empty()) std::fprintf(stderr, "Timings reset failed: %s\n", ResultText(r));
    return r;
  }
  if (!requester.empty())
    QVLOG_TAG(3, 0, "PTPResetTimings", "Timings reset by %s", requester.c_str());
  else
    std::fputs("Timings reset\n", stdout);
  return 0;
}

bool PtpIsRunning() { return Ptp().running.load(); }

namespace {
// Each call decrements and fires only when the value before was 0: 2→1 no, 1→0 no, 0→-1 yes. A CAS
// loop is used because other threads set countdowns meanwhile. On failure v is reloaded, and a
// concurrent -1 ends the loop.
bool Expired(int cd) {
  // Expires when the value before the decrement was 0; -1 stays disabled.
  std::atomic<int32_t>& c = Ptp().countdown[cd];
  int32_t v = c.load();
  while (v >= 0) {
    if (c.compare_exchange_weak(v, v - 1)) return v == 0;
  }
  return false;
}
}  // namespace

void PtpEngineTick() {
  PtpEngineState& e = Ptp();
  if (!e.running.load()) return;
  uint8_t profile = e.profile.load();
  bool telecom = profile == kProfileTelecom2008;
  // 1. lease work
  if (telecom) TelecomTick();
  // 2. delay request
  if (Expired(kCdDelayReq)) {
    // For Any, attempts 0-2 use E2E and 3-5 use P2P; the seventh disables the profile. For
    // example, e2e 3 and p2p 1 give attempt 4, which is P2P.
    uint8_t mechanism = profile;
    if (profile == kProfileAny) {
      uint32_t attempt = e.e2eAttempts.load() + e.p2pAttempts.load();
      if (attempt < 3) { mechanism = kProfileE2E; ++e.e2eAttempts; }
      else if (attempt < 6) { mechanism = kProfileP2P; ++e.p2pAttempts; }
      else { e.profile = kProfileDisabled; mechanism = kProfileDisabled; }
    }
    uint8_t transport = e.transport.load();
    // Transport 0 tries transport 1 three times, then stores 3 for good.
    if (transport == 0) {
      if (e.unicastAttempts.load() < 3) { transport = 1; ++e.unicastAttempts; }
      else { e.transport = 3; transport = 3; }
    }
    // Rearmed only after a successful send; otherwise the countdown stays at -1 until something
    // arms it again.
    if (SendDelayRequest(mechanism, transport)) e.countdown[kCdDelayReq] = e.delayInterval.load();
  }
  // 3. receipt timeouts
  const uint8_t reasons[3] = {1, 2, 3};
  const int cds[3] = {kCdAnnounce, kCdSync, kCdFollowUp};
  for (int i = 0; i < 3; ++i)
    if (Expired(cds[i])) PtpReceiptTimeout(reasons[i]);
  // 4. state announcement and the duplicate query
  if (Expired(kCdStateAnnouncement)) {
    // Skipped in Telecom and while a query is still pending.
    if (!telecom && !e.duplicatePending.load() && parms.ptpDuplicateCheck) SendDuplicateQuery();
    SendStateAnnouncement(e.portState.load(), e.nextAnnouncementReason.load());
    // Reset to 0 after sending; a later queue sets the reason again.
    e.nextAnnouncementReason = 0;
  }
  bool portDS = !telecom && profile != kProfileEnterprise && parms.ptpPortDSEnabled;
  // 5, 6. PortDS response check and query
  if (Expired(kCdPortDSResponse) && portDS) CheckPortDataSetResponse();
  if (Expired(kCdPortDSQuery) && portDS) {
    // A response countdown of 2 runs the check on the third tick after this one.
    if (SendPortDSQuery()) e.countdown[kCdPortDSResponse] = 2;
  }
  if (e.portState.load() != kPortListening) e.listeningCheckPending = false;
  // 7. what was refused, for whoever reads the log
  static int rejectTicks = 0;
  if (++rejectTicks >= 10) {
    rejectTicks = 0;
    PtpLogRejects(false);
  }
}

// ---- daemon wiring ----
namespace {
// A static object, so the pointer handed to InstallPtpSampleSource stays valid for the whole
// program.
EngineSampleSource gSource;
}

void PtpInstallEngine() {
  PtpInstallHandlers();
  InstallPtpSampleSource(&gSource);
  PtpSeams& s = ThePtpSeams();
  // The uint8_t argument is ignored; every request uses the PTP reason.
  s.requestCheck = [](uint8_t) { RequestTimeCheck("PTP", kReasonPTP, 0); };
  s.saveUtcOffset = [](int32_t v) {
    // Under bmcMutex (S1 update), where the engine reads it; a save on another thread may be
    // formatting the state file meanwhile.
    std::atomic_ref<int32_t>(state.utcOffset).store(v);
    PermsSave();
  };
}
