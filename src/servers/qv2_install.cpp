// The QV2 server inside the daemon: the state a request is answered from, the actions it asks
// for, and the registration with the protocol threads and the configuration loader.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/parms.h"
#include "logging/drift_history.h"
#include "logging/log.h"
#include "net/protocol.h"
#include "net/sockets.h"
#include "net/tcp_commands.h"
#include "ptp/status_layout.h"
#include "security/key_ring.h"
#include "servers/address_list.h"
#include "servers/manager_auth.h"
#include "servers/peer_owner.h"
#include "servers/qv2_protocol.h"
#include "servers/qv2_server.h"
#include "servers/status_layout.h"
#include "timecheck/timecheck.h"

namespace {
// Runs QV2 requests inside the daemon. OnDatagram builds a fresh QV2State from parameters,
// identity and live sources, passes the datagram to QV2_OnDatagram, queues any reply, and then
// Execute carries out the returned actions in order. Identity, alert handler and audit-sync peer
// are shared with other threads, each behind its own mutex, and the dropped-alert count is atomic.
// QV2SetIdentity and QV2SetAlertTargetHandler update that shared state. QV2ServerInstall registers
// handlers, namers, the TCP acknowledge, the peer check and the configuration hooks.
std::mutex g_identityMutex;
uint8_t g_versionRecord[64];
std::string g_systemDescription;
uint32_t g_serial = 0;
std::atomic<uint64_t> g_droppedAlerts{0};
std::mutex g_alertTargetsMutex;
QV2AlertTargetHandler g_alertTargets;

std::mutex g_auditPeerMutex;
// The audit-sync peer stored by kSetAuditPeer; kClearAuditPeer resets it to a zeroed address with
// listener -1.
sockaddr_storage g_auditPeer{};
int g_auditPeerListener = -1;

// Copies src to dst through a temporary file beside dst (fsync, rename).
ResultCode CopyFileSafely(const std::string& src, const std::string& dst, mode_t mode) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno;
  std::string tmp = dst + ".tmp";
  // A temporary file left by an earlier failed copy is removed first, because the O_EXCL open
  // below would otherwise refuse to create it.
  unlink(tmp.c_str());
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  char buf[8192];
  ResultCode r = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) { r = errno; break; }
    if (n == 0) break;
    // A short write counts as failure, and when errno is still 0 EIO is returned, so the caller
    // never sees success.
    if (write(out, buf, size_t(n)) != n) { r = errno ? errno : EIO; break; }
  }
  // The mode is set explicitly because the process umask may have masked the open mode, and the
  // data is synced before the rename, so dst is either the old file or the complete new one.
  if (r == 0 && fchmod(out, mode) != 0) r = errno;
  if (r == 0 && fsync(out) != 0) r = errno;
  close(out);
  close(in);
  if (r == 0 && rename(tmp.c_str(), dst.c_str()) != 0) r = errno;
  // On any failure the temporary file is removed and dst is left as it was; the result is 0 or an
  // errno value.
  if (r != 0) unlink(tmp.c_str());
  return r;
}

void LoadDefaults(const std::string& who) {
  const std::string conf = paths::ConfFile(), bak = conf + ".bak", sample = paths::ConfSample();
  const std::string tmp = paths::EtcDir() + "~tmp";
  // A failed backup aborts only when the configuration exists; with no conf file there is nothing
  // to keep, and the defaults are still installed.
  if (CopyFileSafely(conf, bak, 0664) != 0 && access(conf.c_str(), F_OK) == 0) {
    QVLOG_TAG(kLogTrace, errno, "ReloadParmsReply", "ReloadParms request failed; could not copy %s",
              conf.c_str());
    return;
  }
  // The sample is staged at EtcDir()+"~tmp", itself written through "~tmp.tmp", so the rename
  // below replaces the configuration in one step.
  if (CopyFileSafely(sample, tmp, 0664) != 0) {
    QVLOG_TAG(kLogTrace, errno, "ReloadParmsReply", "ReloadParms request failed; could not copy %s",
              sample.c_str());
    return;
  }
  if (rename(tmp.c_str(), conf.c_str()) != 0) {
    QVLOG_TAG(kLogTrace, errno, "ReloadParmsReply",
              "Reload parms request failed; could not replace %s", conf.c_str());
    unlink(tmp.c_str());
    return;
  }
  // The reload is posted only after the sample is in place, under the requester's name.
  PostReloadRequest(who, 0);
}

void Execute(const QV2Outcome& outcome, const Datagram& d) {
  for (const QV2Action& a : outcome.actions) {
    switch (a.kind) {
      case QV2ActionKind::kTimeCheck:
        PostTimeCheckRequest(a.requester, a.reason, a.delaySeconds);
        break;
      case QV2ActionKind::kReload: PostReloadRequest(a.requester, 0); break;
      case QV2ActionKind::kLoadDefaults: LoadDefaults(a.requester); break;
      case QV2ActionKind::kRestart:
        // A restart is a shutdown with the restart flag also set; posting the semaphore wakes
        // whatever waits on wakeSemaphore so it sees both flags.
        parms.restartRequested.Set();
        parms.shutdownRequested.Set();
        sem_post(&parms.wakeSemaphore);
        break;
      case QV2ActionKind::kSetAuditPeer: {
        std::lock_guard<std::mutex> lock(g_auditPeerMutex);
        // Only this datagram's sender address and listener are stored; the action's requester text
        // is not used here.
        g_auditPeer = d.from;
        g_auditPeerListener = d.listenerId;
        break;
      }
      case QV2ActionKind::kClearAuditPeer: {
        std::lock_guard<std::mutex> lock(g_auditPeerMutex);
        g_auditPeer = sockaddr_storage{};
        g_auditPeerListener = -1;
        break;
      }
    }
  }
  // Set by QV2_OnDatagram when command 219 arrives while no alert handler is installed;
  // QV2DroppedAlertRequests reads this count.
  if (outcome.alertRequestDropped) ++g_droppedAlerts;
}

void OnDatagram(const Datagram& d, std::vector<DatagramReply>& replies) {
  // A new state is built for every datagram, so flags and parameters reflect the moment the
  // datagram is handled.
  QV2State st;
  st.readOnly = parms.managerReadOnly;
  st.managerRestart = parms.managerRestart;
  st.nowNs = NowNs();
  st.checkInProgress = TheTimeCheckState().checkInProgress.load() != 0;
  st.stepThresholdsZero = parms.stepFirstCorrection == 0 && parms.stepSubsequentCorrections == 0 &&
                          parms.stepOnCommandedSync == 0;
  uint8_t version[64];
  {
    // The identity is copied under the lock into the local buffer; st.versionRecord points at that
    // copy, which stays valid through the synchronous QV2_OnDatagram call below even if
    // QV2SetIdentity runs meanwhile.
    std::lock_guard<std::mutex> lock(g_identityMutex);
    std::memcpy(version, g_versionRecord, sizeof version);
    st.serial = g_serial;
    st.systemDescription = g_systemDescription;
  }
  st.versionRecord = version;
  st.keyRing = &TheKeyRing();
  st.ptp = &ThePtpStatusSource();
  st.isAllowed = [](const sockaddr_storage& p) { return IsAllowed(p); };
  // The sender's socket must be found here too: with non-local binds allowed every address
  // looks like ours, and a manager elsewhere must stay a manager.
  st.senderIsLocal = [&d] {
    // The uid is not used; only whether the kernel knows the socket matters here.
    uint32_t uid = 0;
    return IsLocalAddress(d.from) && LocalUdpSocketOwner(d.from, d.local, &uid);
  };
  st.loopbackSenderIsRoot = [&d] {
    // True only when the lookup succeeds and reports owner uid 0.
    uint32_t uid = 1;
    return LocalUdpSocketOwner(d.from, d.local, &uid) && uid == 0;
  };
  // These lambdas capture st and d by reference; they are called only inside QV2_OnDatagram below,
  // while both objects still exist.
  st.status = [&st] {
    RefreshTimeZone();
    return GatherStatusInputs(st.nowNs);
  };
  st.audit = [&st] { return RefreshAuditRecord(st.nowNs); };
  st.resetStatistics = [] {
    ResetCounters();
    // The drift history restarts with the counters (driftptp.qv goes with the PTP statistics).
    ResultCode r = DriftTruncate(driftQv);
    if (r != 0 && r != ENOENT) QVLOG_TAG(kLogWarning, r, "QV2_OnDatagram", "Could not empty %s", driftQv.name);
  };
  // Returns the daylight flag from RefreshTimeZone and writes the zone name taken from a fresh
  // status gather.
  st.refreshTimeZone = [&st](std::string* zone) {
    int daylight = RefreshTimeZone();
    *zone = GatherStatusInputs(st.nowNs).tzName;
    return daylight;
  };
  st.updateManagerPassword = [] { return UpdateManagerPassword(); };
  st.isAuthorized = [](uint32_t serial, const std::string& peer) { return IsAuthorized(serial, peer); };
  {
    // The handler is copied under the lock, so a concurrent QV2SetAlertTargetHandler cannot change
    // it during this request.
    std::lock_guard<std::mutex> lock(g_alertTargetsMutex);
    st.alertTargets = g_alertTargets;
  }

  QV2Outcome outcome;
  QV2_OnDatagram(d.data, d.len, d.rxTimeNs, d.from, AddressText(d.from), st, &outcome);
  // An empty reply means the request gets no answer, so nothing is queued.
  if (!outcome.reply.empty()) {
    DatagramReply r;
    r.bytes = std::move(outcome.reply);
    replies.push_back(std::move(r));
  }
  // Actions run after the reply is queued, on this thread, in the order QV2_OnDatagram added them.
  Execute(outcome, d);
}

TcpCommandResult OnTcpAcknowledge(const TcpRequest& req) {
  TcpCommandResult result;
  // The 4-byte ACK or NAK depends only on the allow decision already recorded in req; the returned
  // result keeps its defaults.
  const uint8_t* reply = req.allowed ? kQV2Ack : kQV2Nak;
  SendBytesTCP(req.socket, reply, 4, req.peerText);
  return result;
}
}  // namespace

void QV2SetIdentity(const StatusIdentity& id) {
  // The status identity is set outside the lock; the version record, serial and description change
  // together under g_identityMutex, so OnDatagram copies them as one set.
  SetStatusIdentity(id);
  std::lock_guard<std::mutex> lock(g_identityMutex);
  BuildVersionRecord(id.installDate, id.hostName, g_versionRecord);
  g_serial = id.serial;
  g_systemDescription = id.systemDescription;
}

uint64_t QV2DroppedAlertRequests() { return g_droppedAlerts.load(); }

void QV2SetAlertTargetHandler(QV2AlertTargetHandler handler) {
  std::lock_guard<std::mutex> lock(g_alertTargetsMutex);
  g_alertTargets = std::move(handler);
}

void QV2ServerInstall() {
  // The static flag turns every call after the first into a no-op.
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetDatagramHandler(kProtoQV2UDP, OnDatagram);
  SetMessageNamer(kProtoQV2UDP, QV2CommandName);
  SetMessageNamer(kProtoQV2TCP, QV2CommandName);
  SetTcpCommandHandler(kTcpCmdAcknowledge, OnTcpAcknowledge);
  SetTcpPeerAuthorizer([](const sockaddr_storage& peer, socklen_t) { return IsAllowed(peer); });
  ConfLoadHooks& hooks = TheConfLoadHooks();
  hooks.applyAllowList = [](const std::vector<std::string>& entries) { return LoadAllowList(entries); };
  // The existing after-load hook is kept and runs first, so the password refresh is added without
  // replacing other hooks.
  auto previous = hooks.afterLoadAsRoot;
  hooks.afterLoadAsRoot = [previous] {
    if (previous) previous();
    UpdateManagerPassword();
  };
}
