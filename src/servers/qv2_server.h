// The QV2 server: QV2_OnDatagram answers one UDP request from (bytes, receive time, sender,
// state) and returns the reply bytes and the actions the daemon must take (time-check and
// reload requests, restart, audit-sync peer). QV2ServerInstall plugs it into the protocol
// threads and installs the TCP acknowledge and the TCP peer check.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "servers/status_record.h"

class KeyRing;
class PtpStatusSource;

enum class QV2ActionKind : uint8_t {
  kTimeCheck,       // requester, reason, delaySeconds
  kReload,          // reload parameters
  kLoadDefaults,    // replace qvsyncd.conf with the sample (keeping .bak), then reload
  kRestart,         // re-execute the daemon
  kSetAuditPeer,    // remember sender and listener as the audit-sync peer
  kClearAuditPeer,
};

struct QV2Action {
  QV2ActionKind kind;
  std::string requester;
  uint8_t reason = 0;
  uint32_t delaySeconds = 0;
};

// Everything a request is answered from. The daemon's real state is wired in by
// QV2ServerInstall; tests and the fuzz target give their own.
struct QV2State {
  bool readOnly = false;         // qv2Security:managerReadOnly
  bool managerRestart = false;   // qv2Security:managerRestart
  uint32_t serial = 0;           // this machine's serial number
  int64_t nowNs = 0;             // reply time
  bool checkInProgress = false;
  bool stepThresholdsZero = false;  // every clock:step... threshold is 0 (GetSlew)
  const uint8_t* versionRecord = nullptr;  // 64 bytes
  std::string systemDescription;
  KeyRing* keyRing = nullptr;
  PtpStatusSource* ptp = nullptr;
  // The allow list (loopback is accepted before it is asked).
  std::function<bool(const sockaddr_storage&)> isAllowed;
  // Whether a local sender's socket (loopback or another address of this machine) belongs to
  // root (only root may act as a manager from this machine).
  std::function<bool()> loopbackSenderIsRoot;
  // Whether a sender that is not 127.0.0.1 or ::1 is still on this machine (another of its
  // addresses): its requests are a local user's unless its socket is root's.
  std::function<bool()> senderIsLocal;
  std::function<StatusInputs()> status;       // the record's fields, refreshed
  std::function<StatusInputs()> audit;        // the audit record's fields, refreshed
  std::function<void()> resetStatistics;      // ResetCounters
  std::function<int(std::string* zoneName)> refreshTimeZone;  // daylight state
  std::function<bool()> updateManagerPassword;
  std::function<ResultCode(uint32_t serial, const std::string& peer)> isAuthorized;
  // Alert target management (command 219): the reply for a request; unset: dropped.
  std::function<void(const uint8_t* data, size_t length, const sockaddr_storage& sender,
                     bool readOnly, std::vector<uint8_t>* reply)>
      alertTargets;
};

struct QV2Outcome {
  std::vector<uint8_t> reply;  // empty: no answer
  std::vector<QV2Action> actions;
  bool alertRequestDropped = false;  // command 219 until alert targets are managed
};

void QV2_OnDatagram(const uint8_t* data, size_t length, int64_t receiveNs,
                    const sockaddr_storage& sender, const std::string& senderText,
                    const QV2State& state, QV2Outcome* out);

// Short replies.
extern const uint8_t kQV2Ack[4], kQV2Nak[4], kQV2ReadOnly[4];

// The 64-byte GetVersion record for an install date and host name.
void BuildVersionRecord(uint32_t installDate, const std::string& hostName, uint8_t out[64]);

// Daemon wiring: handlers, namer, TCP acknowledge, TCP peer check, allow-list and password
// hooks of the configuration loader.
void QV2ServerInstall();
// Start-up and reload: identity (serial, install date, names) for the version and status
// records.
void QV2SetIdentity(const StatusIdentity& id);
// Where the daemon's 219 requests go (the alert wiring sets it).
using QV2AlertTargetHandler = decltype(QV2State::alertTargets);
void QV2SetAlertTargetHandler(QV2AlertTargetHandler handler);
// Requests of command 219 counted and dropped.
uint64_t QV2DroppedAlertRequests();
