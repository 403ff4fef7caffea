// The seam between the TCP protocol thread and the manager command handlers. The thread
// accepts the connection, reads and checks the QV2 header and the rest of the request, works
// out whether the peer is authorised, and then calls the handler installed for the command
// byte. The handler owns the conversation on the connected socket from there (file transfers
// stream through it) and reports the bytes it sent.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Command bytes the TCP thread accepts; anything else is refused with EBADRQC.
constexpr uint8_t kTcpCmdAcknowledge = 0;
constexpr uint8_t kTcpCmdGetFile = 207;
constexpr uint8_t kTcpCmdPutFile = 208;
constexpr uint8_t kTcpCmdLogMonitor = 209;
constexpr uint8_t kTcpCmdHistoryData = 220;
bool IsTcpCommandAccepted(uint8_t command);

struct TcpRequest {
  const uint8_t* data = nullptr;  // the whole request: 8-byte header and body
  size_t length = 0;
  int socket = -1;                // connected, blocking, 2-second receive time-out
  bool allowed = false;           // loopback peer or on the qv2Security:allow list
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  std::string peerText;
};

struct TcpCommandResult {
  // Bytes sent by means other than SendBytesTCP / SendFileTCP (those count themselves); added
  // to the total and TCP sent counters.
  uint64_t bytesSent = 0;
  bool keepSocket = false; // the handler took the descriptor (log monitor); the thread won't close it
};

using TcpCommandHandler = std::function<TcpCommandResult(const TcpRequest&)>;
// Installs (empty function: removes) the handler for one command byte.
void SetTcpCommandHandler(uint8_t command, TcpCommandHandler handler);
// False when no handler is installed for the command.
bool DispatchTcpCommand(uint8_t command, const TcpRequest& request, TcpCommandResult* result);

// Decides whether a non-loopback peer is authorised (the qv2Security:allow list). Until one is
// installed only loopback peers are allowed.
using TcpPeerAuthorizer = std::function<bool(const sockaddr_storage& peer, socklen_t len)>;
void SetTcpPeerAuthorizer(TcpPeerAuthorizer authorizer);
bool IsTcpPeerAllowed(const sockaddr_storage& peer, socklen_t len);
