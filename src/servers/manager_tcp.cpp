/*
 * Serves the manager's file get and put, the live log echo and the drift-history download on
 * connections handed over by the TCP thread. Each handler decodes the request into a
 * ManagerRequest and classifies the peer as refused, local user or manager; get, put and history
 * then check the signature before their own checks against the file catalogue and the per-request
 * ManagerTcpState. A get reads the file into memory, removes its temporaries, then scrambles the
 * bytes and sends them behind a 16-byte header. A put receives and unscrambles the data, verifies
 * its CRC and installs it through the manager_files helpers. ManagerTcpInstall stores the hooks in
 * a mutex-guarded base, which CurrentState copies and refreshes from parms for every request.
 */
#include "servers/manager_tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/hash.h"
#include "common/paths.h"
#include "common/scrambler.h"
#include "common/tmp_folder.h"
#include "config/conf_load.h"
#include "config/conf_template.h"
#include "config/parms.h"
#include "logging/drift_history.h"
#include "logging/log.h"
#include "net/sockets.h"
#include "net/tcp_transfer.h"
#include "security/key_ring.h"
#include "servers/manager_auth.h"
#include "servers/manager_files.h"
#include "servers/manager_request.h"
#include "servers/peer_owner.h"
#include "servers/status_layout.h"

namespace {
// Who is asking: a peer outside the allow list, a local user (a socket on this machine, from
// whichever of its addresses, that is not root's: read-only, no secrets), or a manager.
enum class PeerKind { kRefused, kLocalUser, kManager };

// A peer is local when it is on loopback or when the peerIsLocal hook says so. A local peer stays
// a manager only when loopbackPeerIsRoot confirms that root owns its socket, so without that hook
// every local peer is a local user.
PeerKind Classify(const TcpRequest& req, const ManagerTcpState& st) {
  if (!req.allowed) return PeerKind::kRefused;
  const bool local = IsLoopbackPeer(req.peer) || (st.peerIsLocal && st.peerIsLocal(req));
  if (local && !(st.loopbackPeerIsRoot && st.loopbackPeerIsRoot(req))) return PeerKind::kLocalUser;
  return PeerKind::kManager;
}

// With no hook installed no password is assumed, so AuthenticateManager takes the built-in-key
// path and refuses type 4.
bool PasswordSet(const ManagerTcpState& st) {
  return st.updateManagerPassword ? st.updateManagerPassword() : false;
}

ResultCode Authenticate(const ManagerRequest& mr, const ManagerTcpState& st) {
  // Without a key ring no signature can be checked, so every request fails here.
  if (st.keyRing == nullptr) return rc::kAuthKeyNotFound;
  return AuthenticateManager(mr, PasswordSet(st), *st.keyRing);
}

ResultCode Authorized(const ManagerRequest& mr, const ManagerTcpState& st, const std::string& peer) {
  // An unset isAuthorized hook lets every authenticated manager pass this step.
  return st.isAuthorized ? st.isAuthorized(mr.ManagerSerial(), peer) : rc::kOk;
}

void LogTransferFailure(ResultCode r, const char* direction, const std::string& name,
                        const std::string& peer) {
  // A password-required refusal is logged only at debug level; any other failure is logged as an
  // error.
  if (r == rc::kPasswordRequired)
    QVLOG_TAG(kLogDebug, r, "FileTransfer", "File transfer of %s %s %s failed; password required",
              name.c_str(), direction, peer.c_str());
  else
    QVLOG_TAG(kLogError, r, "FileTransfer", "File transfer of %s %s %s failed", name.c_str(),
              direction, peer.c_str());
}

void MakeWorkFolders() {
  for (const std::string& d : {paths::TmpDir(), ArchiveFolder()}) {
    // chmod runs only after a successful mkdir, so a folder made here gets exactly 0775 whatever
    // the umask, while an existing folder keeps its mode.
    if (mkdir(d.c_str(), 0775) == 0) chmod(d.c_str(), 0775);
  }
}

// Folder keeps the trailing slash and Base drops it, e.g. "a/b.txt" gives "a/" and "b.txt". With
// no slash, npos+1 wraps to 0, so Folder is empty and Base is the whole path.
std::string Folder(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Reads a regular file without following a link, at most `limit` bytes; a link or anything
// but a regular file is refused as a path the manager may not use.
ResultCode ReadFileNoFollow(const std::string& path, std::vector<uint8_t>* out, size_t limit) {
  // ELOOP and EINVAL both become EACCES; every other result, success included, passes through
  // unchanged.
  ResultCode r = ReadRegularFile(path, out, limit);
  return r == ELOOP || r == EINVAL ? EACCES : r;
}

// The files whose contents open the door to others: a get of them by path follows the rule of
// the keys file (selector 1).
bool IsSecretFile(const std::string& logicalFolder, const std::string& name) {
  // The logical folder (the path as the manager names it) is compared rather than the on-disk
  // folder.
  const std::string p = logicalFolder + name;
  return p == "/etc/opt/quorvan/qvsyncd.keys" || p == "/opt/quorvan/manager.password" ||
         p == "/opt/quorvan/authorized.managers";
}

constexpr size_t kMaxGetLength = 64u << 20;

// --- get ----------------------------------------------------------------------------------

// Produces the bytes of a get; the name for messages in *name.
ResultCode ProduceFile(const ManagerRequest& mr, const ManagerTcpState& st, PeerKind kind,
                       const std::string& peer, std::vector<uint8_t>* data,
                       std::vector<std::string>* temporaries) {
  // An unknown selector, or an entry whose get rule is kNo, is refused before any path is formed.
  const uint32_t selector = mr.Selector();
  const CatalogueEntry* e = FindCatalogueEntry(selector);
  if (e == nullptr || e->get == GetRule::kNo) return EOPNOTSUPP;
  std::string path;
  switch (e->get) {
    case GetRule::kNo: return EOPNOTSUPP;
    case GetRule::kAuthorized:
      // Authorized files go only to a manager peer that the authorization hook accepts; a local
      // user gets EACCES whatever its signature.
      if (kind != PeerKind::kManager) return EACCES;
      if (ResultCode r = Authorized(mr, st, peer); r != 0) return r;
      path = paths::Under(e->path);
      break;
    case GetRule::kYes:
      // The unit file is looked up under /lib first; only when stat fails there is /usr/lib used,
      // and the read reports a file missing from both.
      if (selector == kSelectorUnitFile) {
        path = paths::Under("/lib/systemd/system/qvsyncd.service");
        struct stat sb {};
        if (stat(path.c_str(), &sb) != 0) path = paths::Under("/usr/lib/systemd/system/qvsyncd.service");
      } else {
        path = paths::Under(e->path);
      }
      break;
    case GetRule::kBuilt: {
      // Every built file is made in /tmp/quorvan: only when that is a folder of ours that
      // others cannot write (someone may have made it after /tmp was cleaned).
      std::string tmpDir;
      // Every built file is refused with EnsureTmpFolder's code when that check fails.
      if (ResultCode r = EnsureTmpFolder(&tmpDir); r != 0) return r;
      if (selector == kSelectorProblemReport) {
        // The report carries the keys when the manager passed IsAuthorized: root's sockets only.
        if (kind != PeerKind::kManager) return EACCES;
        path = paths::TmpDir() + "ClientSettings.zip";
        // The path is registered as a temporary before the hook runs, so the caller also unlinks a
        // report that failed halfway.
        temporaries->push_back(path);
        if (!st.problemReport) return rc::kNotSupported;
        // The report includes the keys only when the manager also passes the authorization hook;
        // an unauthorized manager still gets a report without them.
        if (ResultCode r = st.problemReport(path, Authorized(mr, st, peer) == 0); r != 0) return r;
      } else if (selector == kSelectorAdapters) {
        path = paths::Under(e->path);
        temporaries->push_back(path);
        if (!st.writeAdapters) return rc::kNotSupported;
        if (ResultCode r = st.writeAdapters(path); r != 0) return r;
      } else {
        path = paths::Under(e->path);
        temporaries->push_back(path);
        // The old file is removed first, because set -C makes the redirection fail when the file
        // already exists.
        unlink(path.c_str());
        // noclobber: the shell creates the file exclusively, never through a planted name.
        const int code = RunShellCommand("set -C; " + ShellQuote(paths::SystemctlProgram()) +
                                         " status qvsyncd.service >" + ShellQuote(path) + " 2>&1");
        // Without systemd the command fails: what it printed is still the answer; only an
        // empty result counts as the failure.
        struct stat sb {};
        // A nonzero exit counts only when the output file is missing or empty. Exit 127 (shell:
        // command not found) becomes ENOENT, and any other code is returned as it is.
        if (code != 0 && (stat(path.c_str(), &sb) != 0 || sb.st_size == 0))
          return code == 127 ? ENOENT : code;
      }
      break;
    }
    case GetRule::kPath: {
      // The path text starts at kGetPathOffset and ends at a NUL or at the end of the request; an
      // empty path is ENOENT.
      const std::string given = mr.Text(kGetPathOffset);
      if (given.empty()) return ENOENT;
      ManagedTarget t;
      // A path that does not resolve inside the managed folders is EACCES, whatever code
      // ResolveManagedPath returned.
      if (ResolveManagedPath(given, st.folders, &t) != 0) return EACCES;
      // A file others may not read is kept from them like the secrets themselves: copies of
      // the key ring or the password in a backup or in the archives are just as secret.
      struct stat sb {};
      // The mode is read from the entry itself without following a link. When the stat fails, the
      // file is treated as readable by others and the read reports the error.
      const bool othersMayNotRead =
          fstatat(AT_FDCWD, (t.folder + t.name).c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
          (sb.st_mode & S_IROTH) == 0;
      if (IsSecretFile(t.logical, t.name) || othersMayNotRead) {
        if (kind != PeerKind::kManager) return EACCES;
        if (ResultCode r = Authorized(mr, st, peer); r != 0) return r;
      }
      path = t.folder + t.name;
      break;
    }
  }
  // Every branch ends in the same no-follow read capped at 64 MiB, so built files are read without
  // following a link too.
  return ReadFileNoFollow(path, data, kMaxGetLength);
}

// Status, selector, length and the CRC-32 of the unscrambled data, each little-endian. A refusal
// sends its status with zero length and CRC.
void SendGetHeader(TcpTransfer& tx, uint32_t status, uint32_t selector, uint32_t length, uint32_t crc) {
  uint8_t h[16];
  PutLE32(h, status);
  PutLE32(h + 4, selector);
  PutLE32(h + 8, length);
  PutLE32(h + 12, crc);
  tx.Send(h, sizeof h);
}

// --- put ----------------------------------------------------------------------------------

struct PutTarget {
  std::string folder, name, logical;
  mode_t mode = 0664;
};

ResultCode PutChecks(const ManagerRequest& mr, const ManagerTcpState& st, PeerKind kind,
                     const std::string& peer, const CatalogueEntry** entry, PutTarget* target) {
  // The order matches the get handler: allow list, then signature, then write permission. A
  // request that is not signed therefore learns nothing about read-only mode or the catalogue.
  if (kind == PeerKind::kRefused) return EACCES;
  if (ResultCode r = Authenticate(mr, st); r != 0) return r;
  // A read-only daemon, or a local user whose socket is not root's, gets kManagerWriteDenied even
  // with a valid signature.
  if (st.readOnly || kind == PeerKind::kLocalUser) return rc::kManagerWriteDenied;
  // The announced length at offset 40 must be between 1 and kMaxPutLength bytes: 0 gives ENODATA
  // and 4194305 gives EMSGSIZE.
  const uint32_t length = mr.U32(40);
  if (length == 0) return ENODATA;
  if (length > kMaxPutLength) return EMSGSIZE;
  const CatalogueEntry* e = FindCatalogueEntry(mr.Selector());
  if (e == nullptr || e->put == PutRule::kNo) return EACCES;
  // Upgrade entries need managerUpgrade enabled and, like authorized entries, must also pass the
  // authorization hook.
  if (e->put == PutRule::kUpgrade && !st.managerUpgrade) return rc::kManagerUpgradeDisabled;
  if (e->put == PutRule::kUpgrade || e->put == PutRule::kAuthorized)
    if (ResultCode r = Authorized(mr, st, peer); r != 0) return r;
  // A free path is resolved against the managed folders and takes its mode from FreePathMode. A
  // catalogue path such as "/x/y/f.conf" is split into logical folder "/x/y/" and name "f.conf",
  // with the on-disk folder taken from paths::Under.
  if (e->selector == kSelectorPutPath) {
    ManagedTarget t;
    if (ResolveManagedPath(mr.Text(kPutPathOffset), st.folders, &t) != 0) return EACCES;
    target->folder = t.folder;
    target->name = t.name;
    target->logical = t.logical;
    target->mode = FreePathMode(t.name);
  } else {
    target->folder = paths::Under(Folder(e->path));
    target->name = Base(e->path);
    target->logical = Folder(e->path);
    target->mode = e->mode;
  }
  *entry = e;
  return 0;
}

ResultCode InstallReceived(const CatalogueEntry& e, const PutTarget& t, std::vector<uint8_t>& data,
                   const ManagerTcpState& st, const std::string& peer) {
  // A leading UTF-8 byte-order mark is dropped (programs are gzip data and keep every byte).
  if (e.install != Install::kProgram && data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB &&
      data[2] == 0xBF)
    data.erase(data.begin(), data.begin() + 3);
  switch (e.install) {
    case Install::kProgram: {
      ResultCode r = EmplaceExecutable(data, t.folder, t.name, peer);
      // The restart follows only a successful install, and only for entries marked kRestart when
      // the hook is set.
      if (r == 0 && e.after == AfterPut::kRestart && st.restartAfterUpgrade) st.restartAfterUpgrade();
      return r;
    }
    case Install::kTemplate: {
      // The reload reads the template as root: never from a folder others can write.
      std::string tmpDir;
      // When the tmp folder check fails, the write never starts and the current template stays in
      // place.
      if (ResultCode r = EnsureTmpFolder(&tmpDir); r != 0) return r;
      ResultCode r = StageAndRename(t.folder, t.name, data.data(), data.size(), t.mode);
      if (r != 0) return r;
      UpdateLogLine(t.name, data.size(), peer, "applied");
      QVLOG_TAG(kLogInfo, 0, "PutFileReply", "Template file received from %s", peer.c_str());
      // The reload is requested only after the template is in place and logged.
      if (st.requestReload) st.requestReload(peer);
      return 0;
    }
    case Install::kText:
      break;
  }
  // Files under the packages folder are stored as they arrived with mode 0664. They skip the
  // archive copy, the settings merge and every reload.
  if (t.logical.rfind("/opt/quorvan/packages/", 0) == 0) {
    ResultCode r = StageAndRename(t.folder, t.name, data.data(), data.size(), 0664);
    if (r == 0) UpdateLogLine(t.name, data.size(), peer, "saved");
    return r;
  }
  // The configuration and the secrets keep their rules when named by path.
  const std::string logicalPath = t.logical + t.name;
  // A configuration file named by free path counts as the catalogue's configuration entry, so it
  // is merged and reloaded the same way.
  const bool isConfig = e.after == AfterPut::kReloadConfig || logicalPath == "/etc/opt/quorvan/qvsyncd.conf";
  // Secret files are written with mode 0660 whatever mode the target carried.
  const mode_t mode = IsSecretFile(t.logical, t.name) ? 0660 : t.mode;
  if (isConfig) {
    // Who may upgrade, restart or write is not the manager's to change by a put.
    std::vector<uint8_t> current;
    std::string currentText;
    // When the current file is missing or unreadable, currentText stays empty and the merge has
    // nothing to keep.
    if (ReadFileNoFollow(t.folder + t.name, &current, 64u << 20) == 0)
      currentText.assign(current.begin(), current.end());
    const std::string kept = KeepManagerSettings(std::string(data.begin(), data.end()), currentText);
    data.assign(kept.begin(), kept.end());
  }
  // Any nonzero result, including the no-change code, skips both the key reload and the
  // configuration reload below.
  ResultCode r = EmplaceTextFile(data, t.folder, t.name, mode, peer);
  if (r == 0 && (e.after == AfterPut::kReloadKeys || logicalPath == "/etc/opt/quorvan/qvsyncd.keys") &&
      st.reloadKeys)
    st.reloadKeys();
  if (r == 0 && isConfig && st.requestReload) st.requestReload(peer);
  return r;
}

// A refused put's file may already be on its way: read and drop it for a moment after the
// reply, so that closing with unread data (a reset) does not destroy the reply before the
// manager has read it.
void DrainRefusedData(int fd) {
  // Shutting down the write side first pushes the reply out before the draining starts.
  shutdown(fd, SHUT_WR);
  const int64_t deadline = MonotonicNs() + 1000000000LL;
  uint8_t buf[65536];
  // Reading stops once more than kMaxPutLength bytes were discarded, after about one second, at
  // end of stream, or on a receive error other than a retryable one.
  for (uint64_t total = 0; total <= kMaxPutLength;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    if (n > 0) {
      total += uint64_t(n);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits up to 100 ms for more data between nonblocking reads. The deadline is checked only
    // after such a wait, so a sender that keeps data flowing is bounded by the byte count instead.
    if (poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if (MonotonicNs() > deadline) return;
  }
}

// --- history ------------------------------------------------------------------------------

struct Section {
  uint32_t type;
  std::vector<uint8_t> body;
  uint32_t count = 0;
  uint32_t result = 0;
};

// Each section is a 20-byte little-endian header (magic, zero, record count, type, result)
// followed by its body.
void AppendSection(std::vector<uint8_t>* out, const Section& s) {
  uint8_t h[20];
  PutLE32(h, kHistoryMagic);
  PutLE32(h + 4, 0);
  PutLE32(h + 8, s.count);
  PutLE32(h + 12, s.type);
  PutLE32(h + 16, s.result);
  out->insert(out->end(), h, h + sizeof h);
  out->insert(out->end(), s.body.begin(), s.body.end());
}

// On a collection error the body and count are cleared and the error travels as the section's
// result, so the other sections are still sent.
Section RecordSection(uint32_t type, DriftFile& f, uint32_t maxRecords) {
  Section s{type, {}};
  uint64_t bytes = 0;
  ResultCode r = DriftSendSince(f, 0, maxRecords, &s.body, &s.count, &bytes);
  if (r != 0) {
    QVLOG_TAG(kLogDebug, r, "HistoryDataReply", "Error collecting drift data; %s", ResultText(r));
    s.body.clear();
    s.count = 0;
    s.result = PeerStatusCode(r);
  }
  return s;
}

// --- the echo -----------------------------------------------------------------------------

void StopEcho() {
  // The name is read before the echo socket is cleared; an empty name is logged as "remote
  // machine".
  const std::string name = LogEchoRemoteName();
  if (LogEchoActive()) {
    QVLOG_TAG(kLogDebug, 0, "LogMonitorReply", "Stopped echoing log to %s",
              name.empty() ? "remote machine" : name.c_str());
    LogSetEchoSocket(-1, "");
  }
}

// Written only by ManagerTcpInstall and copied under g_baseMutex by every request.
ManagerTcpState g_base;
std::mutex g_baseMutex;

ManagerTcpState CurrentState() {
  ManagerTcpState st;
  {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    st = g_base;
  }
  // These settings are refreshed from parms and the key ring on every request and override
  // whatever the base carried.
  st.readOnly = parms.managerReadOnly;
  st.managerUpgrade = parms.managerUpgrade;
  st.logEnabled = parms.logLevel > 0;
  st.folders.logFolder = parms.LogFolder();
  st.folders.driftFolder = parms.DriftFolder();
  st.keyRing = &TheKeyRing();
  st.serial = TheKeyRing().Identifier();
  // One byte is held back from gethostname, so the zero-initialised buffer stays terminated even
  // when the name is cut short.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) == 0) st.hostName = host;
  return st;
}
}  // namespace

bool TcpPeerIsLocal(const TcpRequest& request) {
  if (!IsLocalAddress(request.peer)) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // A failing getsockname makes the peer non-local, so an allowed peer stays a manager.
  if (getsockname(request.socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  // The peer's own socket must be found here: with non-local binds allowed (ip_nonlocal_bind)
  // every address looks like ours, and a manager elsewhere must stay a manager.
  uint32_t uid = 0;
  return LocalTcpSocketOwner(request.peer, local, &uid);
}

bool TcpPeerIsRoot(const TcpRequest& request) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(request.socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  // uid starts nonzero, so only an owner lookup that reports 0 counts as root.
  uint32_t uid = 1;
  return LocalTcpSocketOwner(request.peer, local, &uid) && uid == 0;
}

TcpCommandResult QV2_TCP_GetFileReply(const TcpRequest& req, const ManagerTcpState& st) {
  TcpCommandResult result;
  ManagerRequest mr;
  // A request shorter than the header leaves the struct all zero, so the selector is 0 and
  // authentication type 0 is refused.
  DecodeManagerRequest(req.data, req.length, &mr);
  const uint32_t selector = mr.Selector();
  const std::string name = CatalogueName(selector, mr.Text(kGetPathOffset));
  const PeerKind kind = Classify(req, st);
  // The tmp and archive folders are created on every request, before any file is built.
  MakeWorkFolders();
  std::vector<uint8_t> data;
  std::vector<std::string> temporaries;
  ResultCode r = 0;
  if (kind == PeerKind::kRefused) {
    QVLOG_TAG(kLogTrace, 0, "GetFileReply", "Refusing file request from %s; not in allowed IP ranges",
              req.peerText.c_str());
    r = EACCES;
  } else {
    r = Authenticate(mr, st);
    if (r == 0) r = ProduceFile(mr, st, kind, req.peerText, &data, &temporaries);
  }
  // The bytes are in memory: the files built for the request go before anything is sent.
  for (const std::string& t : temporaries) unlink(t.c_str());
  // The transfer deadline follows the size of data, which is what the reply is about to carry.
  TcpTransfer tx(req.socket, TcpTransfer::DeadlineFor(data.size()));
  if (r == 0) {
    // The CRC is taken over the plain bytes before scrambling, so the manager checks it after
    // unscrambling with the same seed.
    const uint32_t crc = Crc32(data.data(), data.size());
    Scramble(mr.ScrambleSeed(st.serial), data.data(), data.size());
    SendGetHeader(tx, 0, selector, uint32_t(data.size()), crc);
    ResultCode s = tx.Send(data.data(), data.size());
    if (s == 0)
      QVLOG_TAG(kLogDebug, 0, "GetFileReply", "Sent %s to %s, %u bytes", name.c_str(),
                req.peerText.c_str(), unsigned(data.size()));
    else
      LogTransferFailure(s, "to", name, req.peerText);
  } else {
    LogTransferFailure(r, "to", name, req.peerText);
    SendGetHeader(tx, PeerStatusCode(r), selector, 0, 0);
  }
  // The buffer is wiped after sending, since a get may carry the key ring or password files.
  SecureWipe(data.data(), data.size());
  result.bytesSent = tx.BytesSent();
  return result;
}

TcpCommandResult QV2_TCP_PutFileReply(const TcpRequest& req, const ManagerTcpState& st) {
  TcpCommandResult result;
  ManagerRequest mr;
  DecodeManagerRequest(req.data, req.length, &mr);
  const uint32_t selector = mr.Selector();
  const std::string name = CatalogueName(selector, mr.Text(kPutPathOffset));
  const PeerKind kind = Classify(req, st);
  MakeWorkFolders();
  // A refused peer is only logged here; PutChecks returns EACCES for it, and the reply still goes
  // out.
  if (kind == PeerKind::kRefused)
    QVLOG_TAG(kLogTrace, 0, "PutFileReply", "Refusing file request from %s; not in allowed IP ranges",
              req.peerText.c_str());
  const CatalogueEntry* entry = nullptr;
  PutTarget target;
  ResultCode r = PutChecks(mr, st, kind, req.peerText, &entry, &target);
  // Read again for the receive; when the checks failed, the deadline is for zero bytes and nothing
  // is received.
  const uint32_t length = mr.U32(40);
  TcpTransfer tx(req.socket, TcpTransfer::DeadlineFor(r == 0 ? length : 0));
  bool received = false;
  if (r == 0) {
    std::vector<uint8_t> data(length);
    r = tx.Recv(data.data(), data.size());
    // Once a receive was attempted, the connection is not drained after the reply, even when that
    // receive failed.
    received = true;
    if (r == 0) {
      // The data is unscrambled with the same seed the get uses, and the CRC at offset 36 is
      // checked over the plain bytes before anything is installed.
      Scramble(mr.ScrambleSeed(st.serial), data.data(), data.size());
      if (Crc32(data.data(), data.size()) != mr.U32(36)) r = rc::kFileChecksumInvalid;
    }
    if (r == 0) r = InstallReceived(*entry, target, data, st, req.peerText);
    SecureWipe(data.data(), data.size());
  }
  // An unchanged file is reported to the manager as success and is not logged as a failure.
  if (r == rc::kFilesNotDifferent) r = 0;
  if (r != 0) LogTransferFailure(r, "from", name, req.peerText);
  uint8_t reply[8];
  PutLE32(reply, r == 0 ? 0 : PeerStatusCode(r));
  PutLE32(reply + 4, selector);
  tx.Send(reply, sizeof reply);
  result.bytesSent = tx.BytesSent();
  // Draining follows the reply, so an upload still arriving does not reset the connection before
  // the manager reads the status.
  if (!received) DrainRefusedData(req.socket);
  return result;
}

TcpCommandResult QV2_TCP_LogMonitorReply(const TcpRequest& req, const ManagerTcpState& st) {
  TcpCommandResult result;
  ManagerRequest mr;
  DecodeManagerRequest(req.data, req.length, &mr);
  TcpTransfer tx(req.socket, TcpTransfer::DeadlineFor(0));
  // Only a peer classified as a manager may start or stop the echo; anyone else gets the
  // NUL-terminated "Access denied" text.
  if (Classify(req, st) != PeerKind::kManager) {
    QVLOG_TAG(kLogTrace, 0, "LogMonitorReply", "Refusing log echo request from %s; not in allowed IP ranges",
              req.peerText.c_str());
    static const char kDenied[] = "Access denied";
    tx.Send(kDenied, sizeof kDenied);
    result.bytesSent = tx.BytesSent();
    return result;
  }
  // A zero at offset 8 only stops the current echo. Any other value stops it too and then starts a
  // new one for this peer.
  if (mr.U32(8) == 0) {
    StopEcho();
    return result;
  }
  StopEcho();
  // The duplicate gives the echo a descriptor of its own, marked close-on-exec, separate from the
  // handler's socket.
  int echo = fcntl(req.socket, F_DUPFD_CLOEXEC, 0);
  if (echo < 0) {
    char text[160];
    int n = snprintf(text, sizeof text, "NAK: Unable to create log socket: %s\n", strerror(errno));
    tx.Send(text, size_t(n) + 1);
    result.bytesSent = tx.BytesSent();
    return result;
  }
  int one = 1;
  setsockopt(echo, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!st.logEnabled) {
    char text[200];
    int n = snprintf(text, sizeof text, "The log level on %s is set to LOG_LEVEL_NONE\n", st.hostName.c_str());
    tx.Send(text, size_t(n));
    close(echo);
    result.bytesSent = tx.BytesSent();
    return result;
  }
  const std::string logPath = LogFolderOnDisk() + "qvsyncd.log";
  // O_NOFOLLOW refuses to open the log when its name is a link, and the manager gets the error
  // text instead.
  int fd = open(logPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    char text[400];
    int n = snprintf(text, sizeof text, "Could not open %s: %s", logPath.c_str(), strerror(errno));
    tx.Send(text, size_t(n));
    close(echo);
    result.bytesSent = tx.BytesSent();
    return result;
  }
  QVLOG_TAG(kLogDebug, 0, "LogMonitorReply", "Started echoing log to %s", req.peerText.c_str());
  // The whole log first, with its deadline; the echo follows only when it all went out.
  TcpTransfer whole(req.socket, TcpTransfer::DeadlineFor(uint64_t(lseek(fd, 0, SEEK_END))));
  ResultCode r = whole.SendFile(fd);
  close(fd);
  result.bytesSent = tx.BytesSent() + whole.BytesSent();
  if (r != 0) {
    close(echo);
    return result;
  }
  const int flags = fcntl(echo, F_GETFL);
  // The echo descriptor is switched to blocking mode before the logger takes it over; if F_GETFL
  // fails, the flags stay as they are.
  if (flags >= 0) fcntl(echo, F_SETFL, flags & ~O_NONBLOCK);
  // The peer text is cut to 63 characters to name the echo.
  LogSetEchoSocket(echo, req.peerText.substr(0, 63));
  return result;
}

TcpCommandResult QV2_TCP_HistoryDataReply(const TcpRequest& req, const ManagerTcpState& st) {
  TcpCommandResult result;
  ManagerRequest mr;
  DecodeManagerRequest(req.data, req.length, &mr);
  // A refused peer gets EACCES without a signature check. Any refusal is answered with a single
  // type-0 section carrying the status.
  ResultCode r = Classify(req, st) == PeerKind::kRefused ? EACCES : Authenticate(mr, st);
  std::vector<uint8_t> reply;
  if (r != 0) {
    QVLOG_TAG(kLogTrace, r, "HistoryDataReply", "Refusing HistoryData request; %s", ResultText(r));
    AppendSection(&reply, Section{0, {}, 0, PeerStatusCode(r)});
  } else {
    // Each set flag bit adds one section, in the fixed order 1, 2, 4, 8; flags 9, for example,
    // yield the drift records and then the PTP records.
    const uint32_t flags = mr.U32(kHistoryFlagsOffset);
    if (flags & 1) AppendSection(&reply, RecordSection(1, driftQv, mr.U32(kHistoryCountOffset)));
    // Type 2 is always answered with an empty section whose result is 2.
    if (flags & 2) AppendSection(&reply, Section{2, {}, 0, 2});
    if (flags & 4) {
      Section s{4, {}};
      s.count = DriftSendAddresses(&s.body);
      AppendSection(&reply, s);
    }
    if (flags & 8) {
      // The PTP writer is flushed first, so records it still buffers are included.
      DriftPtpWriterFlush();
      AppendSection(&reply, RecordSection(8, driftPtp, mr.U32(kHistoryPtpCountOffset)));
    }
  }
  // A request with no flag bits set gets an empty reply of zero bytes.
  TcpTransfer tx(req.socket, TcpTransfer::DeadlineFor(reply.size()));
  tx.Send(reply.data(), reply.size());
  result.bytesSent = tx.BytesSent();
  return result;
}

// The base is replaced under the mutex, so a request copies either the old hooks or the new ones.
// Every handler call builds a fresh CurrentState.
void ManagerTcpInstall(const ManagerTcpState& base) {
  {
    std::lock_guard<std::mutex> lock(g_baseMutex);
    g_base = base;
  }
  SetTcpCommandHandler(kTcpCmdGetFile, [](const TcpRequest& r) { return QV2_TCP_GetFileReply(r, CurrentState()); });
  SetTcpCommandHandler(kTcpCmdPutFile, [](const TcpRequest& r) { return QV2_TCP_PutFileReply(r, CurrentState()); });
  SetTcpCommandHandler(kTcpCmdLogMonitor,
                       [](const TcpRequest& r) { return QV2_TCP_LogMonitorReply(r, CurrentState()); });
  SetTcpCommandHandler(kTcpCmdHistoryData,
                       [](const TcpRequest& r) { return QV2_TCP_HistoryDataReply(r, CurrentState()); });
}
