// The Quorvan Manager's TCP commands: file get (207) and put (208), the live log echo (209)
// and the drift-history download (220). Each handler owns the connection the TCP thread hands
// it, answers on it and returns what it sent.
//
// Every request passes the same gates in the same order: the allow list first (a stranger
// learns nothing about signatures), then the signature, then - for a peer on this machine -
// whether its socket belongs to root: other local users are read-only and may not fetch
// secrets or echo the log.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "net/tcp_commands.h"
#include "servers/file_catalogue.h"

class KeyRing;

// Everything the handlers act on; the daemon's wiring fills it from parms, tests and the fuzz
// target give their own.
struct ManagerTcpState {
  uint32_t serial = 0;          // this machine's serial number (transfer scrambler)
  bool readOnly = false;        // qv2Security:managerReadOnly
  bool managerUpgrade = false;  // qv2Security:managerUpgrade
  bool logEnabled = true;       // log level above None
  std::string hostName;
  KeyRing* keyRing = nullptr;
  ManagedFolders folders;       // log:logPath, log:driftPath as configured
  std::function<bool()> updateManagerPassword;  // whether a password is set
  std::function<ResultCode(uint32_t managerSerial, const std::string& peer)> isAuthorized;
  std::function<bool(const TcpRequest&)> loopbackPeerIsRoot;
  // Whether a peer that is not 127.0.0.1 or ::1 is still on this machine (another of its
  // addresses); such a peer is a local user unless its socket is root's.
  std::function<bool(const TcpRequest&)> peerIsLocal;
  std::function<void(const std::string& peer)> requestReload;
  std::function<void()> reloadKeys;
  std::function<void()> restartAfterUpgrade;
  std::function<ResultCode(const std::string& path, bool includeKeys)> problemReport;
  std::function<ResultCode(const std::string& path)> writeAdapters;
};

inline constexpr uint32_t kMaxPutLength = 4194304;
inline constexpr uint32_t kHistoryMagic = 0xDAD0DAD0;
// History request: flags at 32, the most records wanted from drift.qv at 36 and from
// driftptp.qv at 40 (0: all).
inline constexpr size_t kHistoryFlagsOffset = 32;
inline constexpr size_t kHistoryCountOffset = 36;
inline constexpr size_t kHistoryPtpCountOffset = 40;

TcpCommandResult QV2_TCP_GetFileReply(const TcpRequest& request, const ManagerTcpState& state);
TcpCommandResult QV2_TCP_PutFileReply(const TcpRequest& request, const ManagerTcpState& state);
TcpCommandResult QV2_TCP_LogMonitorReply(const TcpRequest& request, const ManagerTcpState& state);
TcpCommandResult QV2_TCP_HistoryDataReply(const TcpRequest& request, const ManagerTcpState& state);

// Whether a loopback TCP peer's socket belongs to root (sock_diag).
bool TcpPeerIsRoot(const TcpRequest& request);
// Whether the peer's socket is on this machine (at any of its addresses).
bool TcpPeerIsLocal(const TcpRequest& request);

// Installs the four handlers. `base` carries the hooks into the rest of the daemon; the
// settings (read-only, upgrade, folders, serial) are taken from parms per request.
void ManagerTcpInstall(const ManagerTcpState& base);
