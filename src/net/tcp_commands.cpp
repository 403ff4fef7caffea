/*
 * Keeps the per-command TCP handlers and the single peer authorizer in a mutex-guarded registry.
 * Lookups copy the shared_ptr under the lock and call outside it, so a replacement during a call
 * does not destroy the running function. Loopback peers are admitted without the authorizer; with
 * no authorizer installed every other peer is refused.
 */
#include "net/tcp_commands.h"

#include <array>
#include <memory>
#include <mutex>

#include "net/sockets.h"

namespace {
std::mutex gMutex;
std::array<std::shared_ptr<TcpCommandHandler>, 256> gHandlers;
std::shared_ptr<TcpPeerAuthorizer> gAuthorizer;
}  // namespace

bool IsTcpCommandAccepted(uint8_t command) {
  // Only these five commands pass, whether or not a handler is installed for them.
  return command == kTcpCmdAcknowledge || command == kTcpCmdGetFile ||
         command == kTcpCmdPutFile || command == kTcpCmdLogMonitor ||
         command == kTcpCmdHistoryData;
}

void SetTcpCommandHandler(uint8_t command, TcpCommandHandler handler) {
  std::lock_guard<std::mutex> lk(gMutex);
  gHandlers[command] = handler ? std::make_shared<TcpCommandHandler>(std::move(handler)) : nullptr;
}

bool DispatchTcpCommand(uint8_t command, const TcpRequest& request, TcpCommandResult* result) {
  std::shared_ptr<TcpCommandHandler> h;
  {
    std::lock_guard<std::mutex> lk(gMutex);
    h = gHandlers[command];
  }
  if (!h) return false;
  *result = (*h)(request);
  return true;
}

void SetTcpPeerAuthorizer(TcpPeerAuthorizer authorizer) {
  std::lock_guard<std::mutex> lk(gMutex);
  gAuthorizer = authorizer ? std::make_shared<TcpPeerAuthorizer>(std::move(authorizer)) : nullptr;
}

bool IsTcpPeerAllowed(const sockaddr_storage& peer, socklen_t len) {
  if (IsLoopbackPeer(peer)) return true;
  std::shared_ptr<TcpPeerAuthorizer> a;
  {
    std::lock_guard<std::mutex> lk(gMutex);
    a = gAuthorizer;
  }
  return a && (*a)(peer, len);
}
