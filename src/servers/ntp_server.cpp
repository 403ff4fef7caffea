#include "servers/ntp_server.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/timeutil.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/protocol.h"
#include "security/key_ring.h"
#include "security/signing.h"
#include "servers/ntpq.h"

namespace {
constexpr int64_t kNsPerSec = 1000000000;

uint32_t GetBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t GetBE64(const uint8_t* p) { return uint64_t(GetBE32(p)) << 32 | GetBE32(p + 4); }
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void PutBE64(uint8_t* p, uint64_t v) {
  PutBE32(p, uint32_t(v >> 32));
  PutBE32(p + 4, uint32_t(v));
}

// NTP header offsets.
enum : size_t {
  kOffPoll = 2, kOffPrecision = 3, kOffRootDelay = 4, kOffRootDispersion = 8, kOffRefId = 12,
  kOffRefTime = 16, kOffOrigin = 24, kOffReceive = 32, kOffTransmit = 40, kOffKeyId = 48,
};

bool IsPtp(ProtocolKind k) { return k == kProtoPTPEvent || k == kProtoPTPGeneral; }

int64_t ClockNow() { return NowNs(); }

// Published state. Readers copy it out under these locks; the association table and host
// texts are immutable once published, so a reply can use them after the lock is dropped.
std::mutex gSyncMutex;
NtpSyncState gSync;
std::mutex gTableMutex;
std::shared_ptr<const std::vector<NtpAssociation>> gTable;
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
  uint64_t offset = sync.lastOffsetNs < 0 ? uint64_t(-(sync.lastOffsetNs + 1)) + 1
                                          : uint64_t(sync.lastOffsetNs);
  uint64_t ns = offset + 15 * uint64_t(elapsed);
  if (ns > uint64_t(32767) * uint64_t(kNsPerSec)) return 0xFFFFFFFF;
  return NsToNtpShort(int64_t(ns));
}

std::vector<uint8_t> NTP_OnDatagram(const uint8_t* data, size_t length, int64_t receiveNs,
                                    const NtpServerState& state, const std::string& senderText,
                                    int64_t (*nowNs)(), KeyRing* ring) {
  if (data == nullptr || length == 0) return {};
  unsigned mode = data[0] & 7;
  if (mode == 6) return NtpqReply(data, length, state);
  if (mode != 1 && mode != 3) return {};
  KeyRing& keys = ring ? *ring : TheKeyRing();

  uint8_t pkt[kNtpPacketCapacity] = {};
  size_t replyLength = kNtpHeaderLength;
  bool sign = false;
  uint32_t keyNumber = 0;
  if ((length == 68 || length == 72) && GetBE32(data + kOffKeyId) != 0) {
    memcpy(pkt, data, length);
    ResultCode code = VerifyNTP(keys, pkt, length, &keyNumber);
    if (code == rc::kOk) {
      sign = true;
      replyLength = length;
    } else {
      if (LogLevelEnabled(kLogDebug))
        QVLOG_TAG(kLogDebug, code, "NTP_OnDatagram",
                  "Could not verify signed request from %s using key %u; %s",
                  senderText.c_str(), keyNumber, ResultText(code));
      memset(pkt + kOffKeyId, 0, sizeof pkt - kOffKeyId);
    }
  } else {
    memcpy(pkt, data, length < kNtpHeaderLength ? length : kNtpHeaderLength);
  }

  const NtpSyncState& sync = state.sync;
  bool synced = sync.referenceTimestamp != 0;
  uint64_t requestTransmit = GetBE64(pkt + kOffTransmit);
  unsigned leap = synced ? sync.leap & 3 : 3;
  pkt[0] = uint8_t(leap << 6 | 3 << 3 | (mode == 3 ? 4 : 2));
  pkt[1] = synced ? (sync.stratum == 0 ? 4 : sync.stratum) : 16;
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
    ResultCode code = SignNTP(keys, keyNumber, pkt, sizeof pkt, &signedLength);
    if (code != rc::kOk) {
      if (LogLevelEnabled(kLogDebug))
        QVLOG_TAG(kLogDebug, code, "NTP_OnDatagram", "Could not sign reply to %s using key %u; %s",
                  senderText.c_str(), keyNumber, ResultText(code));
      // A MAC that does not verify helps nobody: answer unsigned instead.
      replyLength = kNtpHeaderLength;
    }
  }
  return std::vector<uint8_t>(pkt, pkt + replyLength);
}

void NtpPublishSyncState(const NtpSyncState& sync) {
  std::lock_guard<std::mutex> lk(gSyncMutex);
  gSync = sync;
}

NtpSyncState NtpCurrentSyncState() {
  std::lock_guard<std::mutex> lk(gSyncMutex);
  return gSync;
}

void NtpPublishAssociations(std::vector<NtpAssociation> table) {
  auto fresh = std::make_shared<const std::vector<NtpAssociation>>(std::move(table));
  std::lock_guard<std::mutex> lk(gTableMutex);
  gTable.swap(fresh);
}

void NtpPublishSystemInfo(const NtpSystemInfo& info) {
  auto fresh = std::make_shared<const NtpSystemInfo>(info);
  std::lock_guard<std::mutex> lk(gTableMutex);
  gSystem.swap(fresh);
}

NtpServerState NtpCurrentState() {
  NtpServerState s;
  s.sync = NtpCurrentSyncState();
  s.ntpqEnabled = parms.ntpqEnabled;
  s.checkInterval = parms.checkInterval > 0 ? uint32_t(parms.checkInterval) : 0;
  {
    std::lock_guard<std::mutex> lk(gTableMutex);
    s.associations = gTable;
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
}  // namespace

void NtpServerInstall() {
  SetDatagramHandler(kProtoNTP, [](const Datagram& in, std::vector<DatagramReply>& out) {
    NtpServerState state = NtpCurrentState();
    std::vector<uint8_t> reply =
        NTP_OnDatagram(in.data, in.len, in.rxTimeNs, state, SenderText(in));
    if (reply.empty()) return;
    DatagramReply r;
    r.bytes = std::move(reply);
    out.push_back(std::move(r));
  });
}
