#include "servers/ntp_server.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "common/byteorder.h"
#include "common/clock.h"
#include "common/hash.h"
#include "common/timeutil.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/protocol.h"
#include "security/key_ring.h"
#include "security/signing.h"
#include "servers/ntpq.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/source_reach.h"
#include "timecheck/summarize.h"

namespace {
constexpr int64_t kNsPerSec = 1000000000;


// NTP header offsets.
enum : size_t {
  kOffPoll = 2, kOffPrecision = 3, kOffRootDelay = 4, kOffRootDispersion = 8, kOffRefId = 12,
  kOffRefTime = 16, kOffOrigin = 24, kOffReceive = 32, kOffTransmit = 40, kOffKeyId = 48,
};

bool IsPtp(ProtocolKind k) { return k == kProtoPTPEvent || k == kProtoPTPGeneral; }

int64_t ClockNow() { return NowNs(); }

uint8_t NtpServedStratum(const NtpSyncState& sync) { return sync.stratum == 0 ? 4 : sync.stratum; }

// A signed request carries a key number and a MAC of one of the lengths NTP keys use.
bool SignedRequestLength(size_t length) {
  return length == kNtpMacOffset + 16 || length == kNtpMacOffset + 20 ||
         length == kNtpMacOffset + 32 || length == kNtpMacOffset + 64;
}

// Host texts: immutable once published, so a reply can use them after the lock is dropped.
std::mutex gSystemMutex;
std::shared_ptr<const NtpSystemInfo> gSystem;
}  // namespace

const char* NtpModeName(unsigned mode) {
  static const char* const kNames[] = {"Reserved",  "SymmActive", "SymmPassive", "Client",
                                       "Server",    "Broadcast",  "Control",     "Private"};
  return mode < 8 ? kNames[mode] : "Unknown";
}

int NtpPollFromInterval(uint32_t seconds) {
  int poll = 0;
  while (poll < 31 && (uint64_t(1) << poll) < seconds) ++poll;
  return poll < 4 ? 4 : poll > 17 ? 17 : poll;
}

uint32_t NtpRootDispersion(const NtpSyncState& sync, int64_t nowNs) {
  if (IsPtp(sync.referenceProtocol) || sync.lastSyncSeconds == 0) return sync.rootDispersion;
  int64_t elapsed = nowNs / kNsPerSec - int64_t(sync.lastSyncSeconds);
  if (elapsed < 1) return sync.rootDispersion;
  if (elapsed > int64_t(32767) * 100000) return 0xFFFFFFFF;  // far past the cap; no overflow below
  uint64_t offset = sync.lastOffsetNs < 0 ? uint64_t(-(sync.lastOffsetNs + 1)) + 1
                                          : uint64_t(sync.lastOffsetNs);
  // The usual NTP growth: 15 µs per second (15 ppm of frequency tolerance).
  uint64_t ns = offset + 15000 * uint64_t(elapsed);
  if (ns > uint64_t(32767) * uint64_t(kNsPerSec)) return 0xFFFFFFFF;
  return NsToNtpShort(int64_t(ns));
}

bool NtpServerSynchronised(const NtpServerState& state, int64_t nowNs) {
  const NtpSyncState& sync = state.sync;
  if (sync.referenceTimestamp == 0 || state.testMode || NtpServedStratum(sync) > 15) return false;
  if (sync.lastSyncSeconds == 0) return true;
  int64_t age = nowNs / kNsPerSec - int64_t(sync.lastSyncSeconds);
  uint64_t interval = state.checkInterval > 0 ? state.checkInterval : 1;
  return age <= int64_t(kNtpStaleCheckIntervals * interval);
}

namespace {
// Who sent a request, for log lines only: the text is made when a line is written.
struct Sender {
  const std::string* text = nullptr;
  const sockaddr_storage* address = nullptr;
  std::string Text() const {
    if (text) return *text;
    char buf[INET6_ADDRSTRLEN] = "";
    if (address && address->ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
    else if (address && address->ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buf,
                sizeof buf);
    return buf;
  }
};

// The answer to a mode-1 or mode-3 request, built in pkt (kNtpPacketCapacity bytes). Returns
// the reply length, 0 for no answer.
size_t AnswerTimeRequest(const uint8_t* data, size_t length, int64_t receiveNs,
                         const NtpServerState& state, const Sender& who, int64_t (*nowNs)(),
                         KeyRing* ring, uint8_t* pkt) {
  unsigned mode = data[0] & 7;
  // A request shorter than the header would get a larger reply: no amplification.
  if (length < kNtpHeaderLength) return 0;
  KeyRing& keys = ring ? *ring : TheKeyRing();

  size_t replyLength = kNtpHeaderLength;
  bool sign = false;
  uint32_t keyNumber = 0;
  if (SignedRequestLength(length) && GetBE32(data + kOffKeyId) != 0) {
    memcpy(pkt, data, length);
    ResultCode code = VerifyNTP(keys, pkt, length, &keyNumber);
    if (code == rc::kOk) {
      // Answered with the MAC length the client used.
      sign = true;
      replyLength = length;
    } else {
      if (LogLevelEnabled(kLogDebug))
        QVLOG_TAG(kLogDebug, code, "NTP_OnDatagram",
                  "Could not verify signed request from %s using key %u; %s",
                  who.Text().c_str(), keyNumber, ResultText(code));
      memset(pkt + kOffKeyId, 0, kNtpPacketCapacity - kOffKeyId);
    }
  } else {
    // Every byte of the 48-byte reply is written below; nothing else of the request is kept.
    memcpy(pkt, data, kNtpHeaderLength);
  }

  const NtpSyncState& sync = state.sync;
  bool synced = NtpServerSynchronised(state, receiveNs);
  uint64_t requestTransmit = GetBE64(pkt + kOffTransmit);
  unsigned leap = synced ? sync.leap & 3 : 3;
  pkt[0] = uint8_t(leap << 6 | 3 << 3 | (mode == 3 ? 4 : 2));
  pkt[1] = synced ? NtpServedStratum(sync) : 16;
  pkt[kOffPoll] = uint8_t(NtpPollFromInterval(state.checkInterval));
  pkt[kOffPrecision] = uint8_t(sync.precision);
  PutBE32(pkt + kOffRootDelay, sync.rootDelay);
  PutBE32(pkt + kOffRootDispersion, NtpRootDispersion(sync, receiveNs));
  PutBE32(pkt + kOffRefId, sync.referenceId);
  PutBE64(pkt + kOffRefTime, sync.referenceTimestamp);
  PutBE64(pkt + kOffReceive, NsToNtp(receiveNs));
  if (synced) {
    PutBE64(pkt + kOffOrigin, requestTransmit);
    PutBE64(pkt + kOffTransmit, NsToNtp(nowNs ? nowNs() : ClockNow()));
  } else {
    PutBE64(pkt + kOffOrigin, 0);
    PutBE64(pkt + kOffTransmit, 0);
  }

  if (sign) {
    size_t signedLength = 0;
    ResultCode code = SignNTP(keys, keyNumber, pkt, kNtpPacketCapacity, &signedLength, nullptr,
                              replyLength - kNtpMacOffset);
    if (code != rc::kOk) {
      if (LogLevelEnabled(kLogDebug))
        QVLOG_TAG(kLogDebug, code, "NTP_OnDatagram", "Could not sign reply to %s using key %u; %s",
                  who.Text().c_str(), keyNumber, ResultText(code));
      // A MAC that does not verify helps nobody: answer unsigned instead.
      replyLength = kNtpHeaderLength;
    }
  }
  return replyLength;
}
}  // namespace

std::vector<uint8_t> NTP_OnDatagram(const uint8_t* data, size_t length, int64_t receiveNs,
                                    const NtpServerState& state, const std::string& senderText,
                                    int64_t (*nowNs)(), KeyRing* ring) {
  if (data == nullptr || length == 0) return {};
  unsigned mode = data[0] & 7;
  if (mode == 6) return NtpqReply(data, length, state, receiveNs);
  if (mode != 1 && mode != 3) return {};
  uint8_t pkt[kNtpPacketCapacity] = {};
  Sender who;
  who.text = &senderText;
  size_t n = AnswerTimeRequest(data, length, receiveNs, state, who, nowNs, ring, pkt);
  return std::vector<uint8_t>(pkt, pkt + n);
}

size_t NTP_AnswerInPlace(const uint8_t* data, size_t length, int64_t receiveNs,
                         const NtpServerState& state, const sockaddr_storage& sender,
                         uint8_t* reply, size_t capacity, int64_t (*nowNs)(), KeyRing* ring) {
  if (data == nullptr || length == 0 || reply == nullptr) return 0;
  unsigned mode = data[0] & 7;
  if (mode != 1 && mode != 3) return 0;
  Sender who;
  who.address = &sender;
  if (capacity >= kNtpPacketCapacity)
    return AnswerTimeRequest(data, length, receiveNs, state, who, nowNs, ring, reply);
  uint8_t pkt[kNtpPacketCapacity];
  size_t n = AnswerTimeRequest(data, length, receiveNs, state, who, nowNs, ring, pkt);
  if (n > capacity) return 0;
  memcpy(reply, pkt, n);
  return n;
}

uint32_t NtpReferenceIdOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
  if (address.ss_family == AF_INET6) {
    // 240 marks an IPv6 reference; the other three octets come from a hash of the address.
    uint8_t d[16];  // zeroed by Digest when no crypto library is there
    Digest(HashAlgo::kMD5, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16, d);
    return 0xF0000000u | uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2];
  }
  return 0;
}

namespace {
// The reference identifier of the last check: the first source whose samples were used. The
// list only changes with a check, so it is looked up again only when the reference time moves.
uint32_t ReferenceIdOfCheck(uint64_t referenceTimestamp) {
  static std::mutex cacheMutex;
  static uint64_t cachedFor = 0;
  static uint32_t cachedId = 0;
  if (referenceTimestamp == 0) return 0;
  std::lock_guard<std::mutex> cacheLock(cacheMutex);
  if (referenceTimestamp != cachedFor) {
    uint32_t id = 0;
    ServerList& list = TheServerList();
    std::lock_guard<std::mutex> lk(list.mutex);
    for (const ServerRecord& r : list.servers)
      if (r.used > 0) {
        id = NtpReferenceIdOf(r.address);
        break;
      }
    cachedFor = referenceTimestamp;
    cachedId = id;
  }
  return cachedId;
}
}  // namespace

NtpSyncState NtpSyncStateFromTimeCheck() {
  NtpSyncState s;
  {
    std::lock_guard<std::mutex> lk(correctionResults.mutex);
    const CorrectionResults& r = correctionResults;
    s.referenceTimestamp = r.referenceTimestamp;
    s.stratum = r.stratum;
    s.rootDelay = r.rootDelay;
    s.rootDispersion = r.rootDispersion;
    s.lastOffsetNs = r.lastDeltaNs;
    s.lastDelayNs = r.lastLatencyNs;
    s.lastSyncSeconds = r.correctionTime;
    s.referenceProtocol = ProtocolKind(r.protocol);
  }
  uint8_t pending = leapState.pendingLeap.load();
  s.leap = pending <= 2 ? pending : 0;
  s.precision = NtpSystemPrecision();
  s.referenceId = ReferenceIdOfCheck(s.referenceTimestamp);
  return s;
}

namespace {
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, 16) == 0;
  return false;
}

NtpAssociation FromRecord(const ServerRecord& r) {
  NtpAssociation a;
  a.referenceTimestamp = r.serverReference;
  a.originateTimestamp = r.localTransmit;
  a.receiveTimestamp = r.localReceive;
  a.offsetNs = r.lastDelta;
  a.delayNs = r.lastLatency;
  a.source = r.address;
  a.protocol = ProtocolKind(r.protocol);
  a.stratum = r.stratum;
  a.leap = r.leap;
  a.mode = r.mode;
  a.precision = r.precision;
  a.referenceId = r.refId;
  return a;
}
}  // namespace

std::vector<NtpAssociation> NtpAssociationsFromTimeCheck() {
  // Every configured source the last check listed, with its reach across checks, then any
  // source that gave samples without being a timesource line (PTP).
  std::vector<SourceReach> configured = ReachSnapshot();
  std::vector<NtpAssociation> table;
  ServerList& list = TheServerList();
  std::lock_guard<std::mutex> lk(list.mutex);
  table.reserve(configured.size() + list.servers.size());
  // The first source whose samples were used is the system peer (it names the reference).
  size_t systemPeer = list.servers.size();
  for (size_t i = 0; i < list.servers.size(); ++i)
    if (list.servers[i].used > 0) {
      systemPeer = i;
      break;
    }
  // Peer status word in the usual layout: configured, reachable, then the selection (system
  // peer, candidate or rejected), one event, and the last event (system peer, reachable or
  // unreachable).
  auto status = [](bool reachable, uint16_t selection, uint16_t event) {
    return uint16_t(0x8000 | (reachable ? 0x1000 : 0) | selection << 8 | 1 << 4 | event);
  };
  auto fromRecord = [&](size_t i, bool reachable) {
    const ServerRecord& r = list.servers[i];
    NtpAssociation a = FromRecord(r);
    uint16_t selection = i == systemPeer ? 6 : r.used > 0 ? 4 : 0;
    a.peerStatus = status(reachable, selection, i == systemPeer ? 10 : 4);
    return a;
  };
  std::vector<bool> listed(list.servers.size(), false);
  for (const SourceReach& source : configured) {
    size_t found = list.servers.size();
    for (size_t i = 0; i < list.servers.size(); ++i)
      if (!listed[i] && list.servers[i].protocol == source.protocol &&
          SameHost(list.servers[i].address, source.address)) {
        found = i;
        break;
      }
    NtpAssociation a;
    if (found < list.servers.size() && (source.reach & 1)) {
      listed[found] = true;
      a = fromRecord(found, true);
    } else {
      // Not answered in the last check: listed as unsynchronised, with what reach it has.
      a.source = source.address;
      a.protocol = ProtocolKind(source.protocol);
      a.stratum = 16;
      a.leap = 3;
      a.peerStatus = status(source.reach != 0, 0, 3);
    }
    a.reach = source.reach;
    table.push_back(a);
  }
  for (size_t i = 0; i < list.servers.size(); ++i) {
    if (listed[i]) continue;
    // Samples of one check only: each answered sample counts as one reached poll.
    uint32_t answered = list.servers[i].samples < 8 ? list.servers[i].samples : 8;
    NtpAssociation a = fromRecord(i, answered != 0);
    a.reach = uint8_t((1u << answered) - 1);
    table.push_back(a);
  }
  return table;
}

int8_t NtpSystemPrecision() {
  static const int8_t precision = [] {
    // The smallest step between two different readings of the clock object, as a power of 2.
    int64_t best = kNsPerSec;
    for (int i = 0; i < 64; ++i) {
      int64_t a = NowNs(), b = NowNs();
      while (b == a) b = NowNs();
      if (b - a > 0 && b - a < best) best = b - a;
    }
    double p = std::ceil(std::log2(double(best) / double(kNsPerSec)));
    return int8_t(p < -30 ? -30 : p > 0 ? 0 : p);
  }();
  return precision;
}

void NtpPublishSystemInfo(const NtpSystemInfo& info) {
  auto fresh = std::make_shared<const NtpSystemInfo>(info);
  std::lock_guard<std::mutex> lk(gSystemMutex);
  gSystem.swap(fresh);
}

NtpServerState NtpCurrentState(bool withAssociations) {
  NtpServerState s;
  s.sync = NtpSyncStateFromTimeCheck();
  s.testMode = parms.testModeEnabled;
  s.ntpqEnabled = parms.ntpqEnabled;
  s.checkInterval = parms.checkInterval > 0 ? uint32_t(parms.checkInterval) : 0;
  if (withAssociations) {
    s.associations =
        std::make_shared<const std::vector<NtpAssociation>>(NtpAssociationsFromTimeCheck());
    std::lock_guard<std::mutex> lk(gSystemMutex);
    s.system = gSystem;
  }
  return s;
}

namespace {
std::string SenderText(const Datagram& d) {
  char text[INET6_ADDRSTRLEN] = "";
  if (d.from.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(d.from).sin_addr, text, sizeof text);
  else if (d.from.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(d.from).sin6_addr, text,
              sizeof text);
  return text;
}

// The NTP thread's fast path. The state is taken once per batch of datagrams (one pass over
// the time-check engine's lock for up to a batch of requests), then every request of the batch
// is answered from it without locks or reference counts.
NtpServerState gBatchState;  // NTP Handler thread only

void BeginNtpBatch() {
  NtpServerState fresh = NtpCurrentState(false);
  gBatchState.sync = fresh.sync;
  gBatchState.testMode = fresh.testMode;
  gBatchState.ntpqEnabled = fresh.ntpqEnabled;
  gBatchState.checkInterval = fresh.checkInterval;
}

size_t AnswerNtpInPlace(const Datagram& in, uint8_t* reply, size_t capacity) {
  // Control queries need the association table: the general handler takes them.
  if (in.len > 0 && (in.data[0] & 7) == 6) return kInPlaceUseHandler;
  return NTP_AnswerInPlace(in.data, in.len, in.rxTimeNs, gBatchState, in.from, reply, capacity);
}

const InPlaceHandler kNtpInPlace{BeginNtpBatch, AnswerNtpInPlace};
}  // namespace

void NtpServerInstall() {
  SetMessageNamer(kProtoNTP, [](uint8_t mode) { return NtpModeName(mode); });
  SetDatagramHandler(kProtoNTP, [](const Datagram& in, std::vector<DatagramReply>& out) {
    bool control = in.len > 0 && (in.data[0] & 7) == 6;
    NtpServerState state = NtpCurrentState(control);
    std::vector<uint8_t> reply =
        NTP_OnDatagram(in.data, in.len, in.rxTimeNs, state, SenderText(in));
    if (reply.empty()) return;
    DatagramReply r;
    r.bytes = std::move(reply);
    out.push_back(std::move(r));
  });
  SetInPlaceHandler(kProtoNTP, &kNtpInPlace);
}
