/*
 * Answers one QV2 UDP request and changes no daemon state itself. QV2_OnDatagram checks the size
 * and the sender, copies the datagram into a zero-padded Request, and dispatches on the command
 * byte to small handlers that fill the reply bytes of QV2Outcome. Anything that would change the
 * daemon is returned as QV2Action entries for the caller to carry out, and all daemon data arrives
 * through QV2State and its callbacks. Write permission is worked out lazily through mayWrite, so
 * sock_diag lookups happen only for commands that would change something. Multi-byte fields are
 * little-endian throughout.
 */
#include "servers/qv2_server.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include "common/hash.h"
#include "common/timeutil.h"
#include "daemon/version.h"
#include "logging/log.h"
#include "ptp/status_layout.h"
#include "security/signing.h"
#include "servers/qv2_protocol.h"
#include "servers/status_layout.h"

// Fixed 4-byte short replies, each three letters followed by a zero byte.
const uint8_t kQV2Ack[4] = {'A', 'C', 'K', 0};
const uint8_t kQV2Nak[4] = {'N', 'A', 'K', 0};
const uint8_t kQV2ReadOnly[4] = {'R', '-', 'O', 0};

namespace {
// Reason codes placed in time-check actions, one for audit sync and one for a plain Sync command.
constexpr uint8_t kReasonAuditSync = 14;
constexpr uint8_t kReasonSyncTrigger = 16;

// The request as a fixed 512-byte area: bytes past what arrived read as 0, so no command
// reads beyond the datagram whatever offsets it looks at.
struct Request {
  uint8_t b[kQV2MaxRequest] = {};
  size_t length = 0;
  uint32_t U32(size_t off) const { return GetLE32(b + off); }
  // The buffer, which can carry the signed bytes of a reload request, is passed to SecureWipe when
  // the Request goes out of scope.
  ~Request() { SecureWipe(b, sizeof b); }
};

void SetReply(QV2Outcome* out, const void* p, size_t n) {
  const uint8_t* u = static_cast<const uint8_t*>(p);
  out->reply.assign(u, u + n);
}
// A status reply is a single little-endian 32-bit word.
void SetStatus(QV2Outcome* out, uint32_t status) {
  uint8_t b[4];
  PutLE32(b, status);
  SetReply(out, b, 4);
}

void SystemTime(int64_t ns, bool local, QV2Outcome* out) {
  // Splits ns into seconds and a remainder floored toward negative infinity: -1 ns gives secs -1
  // and rem 999999999, so the broken-down time is the second before the epoch.
  time_t secs = time_t(ns / 1000000000);
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  tm t{};
  if (local) localtime_r(&secs, &t);
  else gmtime_r(&secs, &t);
  uint8_t b[16];
  PutLE16(b, uint16_t(t.tm_year + 1900));
  PutLE16(b + 2, uint16_t(t.tm_mon + 1));
  PutLE16(b + 4, uint16_t(t.tm_wday));
  PutLE16(b + 6, uint16_t(t.tm_mday));
  PutLE16(b + 8, uint16_t(t.tm_hour));
  PutLE16(b + 10, uint16_t(t.tm_min));
  PutLE16(b + 12, uint16_t(t.tm_sec));
  // Milliseconds come from the remainder, capped at 999: rem 123456789 gives 123.
  PutLE16(b + 14, uint16_t(std::min<int64_t>(rem / 1000 / 1000, 999)));
  SetReply(out, b, 16);
}

// A peer's text for a log line: printable characters only.
std::string Printable(const uint8_t* p, size_t n) {
  std::string s;
  // Stops at the first NUL or after n bytes; control characters and DEL become '?', while bytes
  // 0x80 and above pass through unchanged.
  for (size_t i = 0; i < n && p[i]; ++i) s += (p[i] < 0x20 || p[i] == 0x7F) ? '?' : char(p[i]);
  return s;
}

// mayWrite is asked only when a request would change something: for a loopback sender it
// costs a sock_diag query.
using MayWrite = std::function<bool()>;

void HandleMessage(const Request& req, const std::string& who, const QV2State& st, const MayWrite& mayWrite,
                   QV2Outcome* out) {
  const uint32_t code = req.U32(8);
  // The text ends at the received length (and at 511).
  const size_t textEnd = std::min(req.length, kQV2MaxRequest - 1);
  // The text starts at offset 12, after the 4-byte code at 8: a length of 20 gives 8 bytes, and a
  // length of 12 or less gives none.
  const size_t textLen = textEnd > 12 ? textEnd - 12 : 0;
  std::string text = Printable(req.b + 12, textLen);
  // 22 remains the status for any message that is not a recognised resettimings command.
  uint32_t status = 22;
  if (code == kMessageCommand) {
    if (strcasecmp(text.c_str(), "resettimings") == 0) {
      // Only here, for the one command that changes something, is mayWrite asked.
      if (!mayWrite()) {
        status = PeerStatusCode(rc::kManagerWriteDenied);
      } else {
        ResultCode r = st.ptp ? st.ptp->ResetTimings(who) : rc::kNotSupported;
        status = r == rc::kOk ? 0 : PeerStatusCode(r);
      }
    } else {
      QVLOG_TAG(kLogTrace, 0, "HandleMessage", "Received unknown command message from %s", who.c_str());
    }
  } else {
    // Other codes are log messages from the peer; the code picks the log level, and codes not
    // listed here are ignored.
    int level = 0;
    if (code == 0x000103E8 || code == 0x000203E8) level = kLogInfo;
    else if (code == 0x800203E9) level = kLogWarning;
    else if (code == 0xC00203EA) level = kLogError;
    else if (code == 0xC00203F1) level = kLogDebug;
    if (level) QVLOG_TAG(level, 0, "QV2_OnDatagram", "Message from %s: %s", who.c_str(), text.c_str());
  }
  SetStatus(out, status);
}

void HandleStats(const Request& req, const QV2State& st, QV2Outcome* out) {
  const uint32_t v8 = req.U32(8), v12 = req.U32(12), v16 = req.U32(16);
  // Each named variant needs a nonzero word at offset 8 and its magic value at offset 12.
  if (v8 != 0 && v12 == kStatsForeignMasters) {
    // A version of 0 and the old value both select the old table format; any other value is passed
    // on as given.
    uint32_t version = v16 == kPtpObservedVersion ? kPtpObservedVersion
                       : (v16 == 0 || v16 == kPtpObservedVersionOld) ? kPtpObservedVersionOld
                                                                     : v16;
    // The table is kept per thread rather than on the stack and is refilled on every call.
    static thread_local PtpObservedTable table;
    ResultCode r = st.ptp ? st.ptp->CopyObservedNodes(version, &table) : rc::kNotSupported;
    if (r != rc::kOk) return SetStatus(out, uint32_t(r));
    out->reply.resize(kPtpObservedTableSize);
    EncodePtpObservedTable(table, out->reply.data());
    return;
  }
  if (v8 != 0 && v12 == kStatsPtpSummary) {
    PtpStatusSnapshot snap;
    ResultCode r = st.ptp ? st.ptp->CopyStatusBlock(&snap) : rc::kNotSupported;
    if (r != rc::kOk) return SetStatus(out, uint32_t(r));
    out->reply.resize(kPtpStatusBlockSize);
    EncodePtpStatusBlock(snap, out->reply.data());
    return;
  }
  if (v8 != 0 && v12 == kStatsSystemDescription) {
    // The system description reply is four zero bytes, the text cut to 507 bytes, and a
    // terminating zero.
    std::string text = st.systemDescription.substr(0, kQV2MaxRequest - 5);
    out->reply.assign(4 + text.size() + 1, 0);
    std::memcpy(out->reply.data() + 4, text.data(), text.size());
    return;
  }
  // A nonzero word at 8 with an unknown variant at 12 gets status 87.
  if (v8 != 0 && v12 != 0) return SetStatus(out, 87);
  const bool extended = v8 != 0 && v16 == kStatsExtended;
  StatusInputs in = st.status ? st.status() : StatusInputs{};
  uint8_t record[status_layout::kExtendedSize];
  EncodeStatusRecord(in, extended, record);
  // A zero word at 8 gives the short record; otherwise the full record, or the extended one when
  // word 16 holds kStatsExtended. The encoder always fills the extended-size buffer.
  size_t n = v8 == 0 ? status_layout::kShortSize
                     : extended ? status_layout::kExtendedSize : status_layout::kRecordSize;
  SetReply(out, record, n);
}

void HandleAudit(const Request& req, int64_t receiveNs, const QV2State& st, QV2Outcome* out) {
  StatusInputs in = st.audit ? st.audit() : StatusInputs{};
  out->reply.resize(audit_layout::kSize);
  // The request's word at offset 0 is echoed, along with the receive and reply times as FILETIME
  // values.
  EncodeAuditRecord(in, req.U32(0), NsToFiletime(receiveNs), NsToFiletime(st.nowNs),
                    out->reply.data());
}

const char* ActionName(int32_t action) {
  switch (action) {
    case 0: return "Reload Parms";
    case 1: return "Load Default Parms";
    case 2: return "Restart Service";
  }
  return "Unknown subfunction";
}

void HandleReload(const Request& req, const std::string& who, const QV2State& st, const MayWrite& mayWrite,
                  QV2Outcome* out) {
  const int32_t action = int32_t(req.U32(32));
  const uint32_t keyId = req.U32(12);
  // updateManagerPassword is called on every reload request, and its result decides which
  // authentication type is accepted.
  const bool passwordSet = st.updateManagerPassword ? st.updateManagerPassword() : false;
  ResultCode r = rc::kOk;
  const uint8_t authType = req.b[kQV2SubCode];
  // Subcode 2 uses the built-in manager key and is accepted only while no password is set; subcode
  // 4 needs a password to be set; any other subcode is refused. Both check a 16-byte tag at offset
  // 16 over the 8-byte header.
  if (authType == 2) {
    if (passwordSet) r = rc::kPasswordRequired;
    else if (keyId != kBuiltInManagerKey) r = rc::kAuthWrongKeyType;
    else if (!st.keyRing) r = rc::kAuthKeyNotFound;
    else r = VerifyWithKey(*st.keyRing, keyId, req.b, kQV2HeaderSize, req.b + 16, 16);
  } else if (authType == 4) {
    if (!passwordSet) r = rc::kAuthWrongKeyType;
    else if (!st.keyRing) r = rc::kAuthKeyNotFound;
    else r = VerifyWithPassword(*st.keyRing, keyId, req.b, kQV2HeaderSize, req.b + 16, 16);
  } else {
    r = rc::kAuthRequired;
  }
  // Action -1 only checks authentication, so it needs no write permission, queues nothing and is
  // never logged.
  if (r == rc::kOk && action != -1 && !mayWrite()) r = rc::kManagerWriteDenied;
  if (r == rc::kOk) {
    switch (action) {
      case -1: break;
      case 0: out->actions.push_back({QV2ActionKind::kReload, who, 0, 0}); break;
      case 1: out->actions.push_back({QV2ActionKind::kLoadDefaults, who, 0, 0}); break;
      case 2:
        // A restart needs managerRestart to be on and, when an isAuthorized callback exists, its
        // approval of the serial at offset 8.
        if (!st.managerRestart) r = EACCES;
        else if (st.isAuthorized) r = st.isAuthorized(req.U32(8), who);
        if (r == rc::kOk) out->actions.push_back({QV2ActionKind::kRestart, who, 0, 0});
        break;
      // An unknown action number gives status 95.
      default: r = 95; break;
    }
  }
  if (r != rc::kOk && action != -1) {
    if (r == rc::kPasswordRequired)
      QVLOG_TAG(kLogDebug, r, "ReloadParmsReply", "%s request from %s failed; password required",
                ActionName(action), who.c_str());
    else
      QVLOG_TAG(kLogError, r, "ReloadParmsReply", "%s request from %s failed", ActionName(action),
                who.c_str());
  }
  uint8_t reply[12];
  // The reply repeats the first 6 header bytes, sets the length field to 12 and puts the status at
  // offset 8.
  std::memcpy(reply, req.b, 6);
  PutLE16(reply + 6, 12);
  PutLE32(reply + 8, r == rc::kOk ? 0 : PeerStatusCode(r));
  SetReply(out, reply, sizeof reply);
}
}  // namespace

void QV2_OnDatagram(const uint8_t* data, size_t length, int64_t receiveNs,
                    const sockaddr_storage& sender, const std::string& senderText,
                    const QV2State& st, QV2Outcome* out) {
  // The outcome is reset first, so a dropped request leaves an empty reply and no actions.
  out->reply.clear();
  out->actions.clear();
  out->alertRequestDropped = false;
  // Datagrams shorter than the 8-byte header or longer than 512 bytes get no answer.
  if (length < kQV2HeaderSize || length > kQV2MaxRequest) return;
  const bool loopback = [&] {
    if (sender.ss_family == AF_INET)
      return ntohl(reinterpret_cast<const sockaddr_in&>(sender).sin_addr.s_addr) == INADDR_LOOPBACK;
    if (sender.ss_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr;
      return IN6_IS_ADDR_LOOPBACK(&a) ||
             (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127 && a.s6_addr[15] == 1 &&
              a.s6_addr[13] == 0 && a.s6_addr[14] == 0);
    }
    return false;
  }();
  // Loopback senders skip the allow list; any other sender is dropped when no isAllowed callback
  // is set.
  if (!loopback && !(st.isAllowed && st.isAllowed(sender))) return;

  Request req;
  std::memcpy(req.b, data, length);
  req.length = length;
  // A local user's socket is not a manager: it is answered as if read-only were set.
  const auto localNotRoot = [&] {
    return (loopback || (st.senderIsLocal && st.senderIsLocal())) &&
           !(st.loopbackSenderIsRoot && st.loopbackSenderIsRoot());
  };
  // readOnly is a lambda, so the sock_diag-backed callbacks run only when a command asks for it.
  const auto readOnly = [&] { return st.readOnly || localNotRoot(); };
  const MayWrite mayWrite = [&] { return !readOnly(); };

  switch (req.b[kQV2Command]) {
    case kQV2Noop: return SetReply(out, kQV2Ack, 4);
    case kQV2Systemtime: return SystemTime(st.nowNs, false, out);
    case kQV2Localtime: return SystemTime(st.nowNs, true, out);
    case kQV2Sync:
      if (readOnly()) return SetReply(out, kQV2ReadOnly, 4);
      out->actions.push_back({QV2ActionKind::kTimeCheck, senderText, kReasonSyncTrigger, 1});
      return SetReply(out, kQV2Ack, 4);
    case kQV2GetVersion:
      // When no version record is set, GetVersion gets no reply.
      if (st.versionRecord) SetReply(out, st.versionRecord, version_layout::kSize);
      return;
    case kQV2TZSet:
    case kQV2ForeignMaster:
    case kQV2AuditTrigger:
      return SetReply(out, kQV2Nak, 4);
    case kQV2TZGet: {
      std::string zone;
      int daylight = st.refreshTimeZone ? st.refreshTimeZone(&zone) : 0;
      // The TZGet reply is 261 bytes: the zone name in a 33-byte field at offset 8, the daylight
      // word at 73, and the request's word from offset 8 echoed at 249.
      out->reply.assign(261, 0);
      PutText(out->reply.data() + 8, 33, zone.c_str());
      PutLE32(out->reply.data() + 73, uint32_t(daylight));
      PutLE32(out->reply.data() + 249, req.U32(8));
      return;
    }
    case kQV2Message: return HandleMessage(req, senderText, st, mayWrite, out);
    case kQV2ResetStats: {
      // Read-only spares the local root user (loopback is exempt from it for statistics resets).
      if ((st.readOnly && !loopback) || localNotRoot()) {
        QVLOG_TAG(kLogTrace, 0, "QV2_OnDatagram", "Statistics reset command from %s refused",
                  senderText.c_str());
        return SetStatus(out, PeerStatusCode(rc::kManagerWriteDenied));
      }
      QVLOG_TAG(kLogTrace, 0, "QV2_OnDatagram", "Statistics reset command from %s accepted",
                senderText.c_str());
      // The counters are reset before the reply, and the reply is the Stats answer to this same
      // request, built after the reset.
      if (st.resetStatistics) st.resetStatistics();
      ResultCode r = st.ptp ? st.ptp->ResetStatistics() : rc::kNotSupported;
      if (r != rc::kOk)
        QVLOG_TAG(kLogDebug, r, "QV2_OnDatagram",
                  "PTP statistics and drift-history counters are not present in this build; "
                  "nothing to reset there");
      return HandleStats(req, st, out);
    }
    case kQV2Stats: return HandleStats(req, st, out);
    // SetSlew is answered with status 0 and changes nothing.
    case kQV2SetSlew: return SetStatus(out, 0);
    case kQV2GetSlew: {
      uint8_t b[16];
      // GetSlew answers with fixed values, except word 8, which is 1 when every step threshold is
      // zero.
      PutLE32(b, 1);
      PutLE32(b + 4, 1);
      PutLE32(b + 8, st.stepThresholdsZero ? 1 : 0);
      PutLE32(b + 12, 500);
      SetReply(out, b, 16);
      return;
    }
    case kQV2AuditDataRequest:
      // Both audit commands send the audit record only when their condition holds and otherwise
      // stay silent: a size word at offset 12 above 1280, or a serial at offset 8 that matches
      // this machine.
      if (req.U32(12) > kAuditDataMinimum) HandleAudit(req, receiveNs, st, out);
      return;
    case kQV2AuditLocate:
      if (req.U32(8) == st.serial) HandleAudit(req, receiveNs, st, out);
      return;
    case kQV2AuditRecording: {
      uint8_t b[8];
      PutLE32(b, 0xFFFFFFFF);
      PutLE32(b + 4, 0);
      return SetReply(out, b, 8);
    }
    case kQV2AuditSync: {
      if (readOnly()) return SetReply(out, kQV2ReadOnly, 4);
      // While a check is running, the 8-byte reply is "ACK", a zero byte, "ADJ" and a zero byte,
      // and no action is queued.
      if (st.checkInProgress) return SetReply(out, "ACK\0ADJ", 8);
      // A zero word at offset 8 makes the sender the audit-sync peer and any other value clears
      // the peer; either way an immediate time check follows.
      out->actions.push_back({req.U32(8) == 0 ? QV2ActionKind::kSetAuditPeer
                                              : QV2ActionKind::kClearAuditPeer,
                              senderText, 0, 0});
      out->actions.push_back({QV2ActionKind::kTimeCheck, senderText, kReasonAuditSync, 0});
      return SetReply(out, kQV2Ack, 4);
    }
    case kQV2ReloadParms: return HandleReload(req, senderText, st, mayWrite, out);
    // The 14 bytes include the terminating zero.
    case kQV2LogMonitor: return SetReply(out, "NAK: TCP-Only", 14);
    case kQV2AuditReport:
      if (!st.alertTargets) {
        out->alertRequestDropped = true;
        return;
      }
      // The handler receives readOnly already worked out and writes the reply itself.
      return st.alertTargets(req.b, req.length, sender, readOnly(), &out->reply);
    default:
      return;  // not served: counted by the thread and dropped
  }
}

void BuildVersionRecord(uint32_t installDate, const std::string& hostName, uint8_t out[64]) {
  namespace vl = version_layout;
  // The record is zeroed first, so unused bytes are 0; install date, version text and host name
  // vary, the other fields are constants, and each text goes into a 16-byte field.
  std::memset(out, 0, vl::kSize);
  PutLE32(out + vl::kInstallDate, installDate);
  PutLE32(out + vl::kConst4, 4);
  PutLE16(out + vl::kMajor, 5);
  PutLE16(out + vl::kMinor, 2);
  PutLE16(out + vl::kBuildYear, 2026);
  PutLE16(out + vl::kBuildMonthDay, 302);
  PutText(out + vl::kVersionText, 16, kVersionString);
  PutText(out + vl::kHostName, 16, hostName.c_str());
}
