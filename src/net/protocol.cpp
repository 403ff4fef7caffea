#include "net/protocol.h"

#include <array>
#include <memory>
#include <mutex>

namespace {
std::mutex g_handlersMutex;
std::array<std::shared_ptr<DatagramHandler>, 256> g_handlers;
}  // namespace

void SetDatagramHandler(ProtocolKind proto, DatagramHandler handler) {
  std::lock_guard<std::mutex> lk(g_handlersMutex);
  g_handlers[proto] = handler ? std::make_shared<DatagramHandler>(std::move(handler)) : nullptr;
}

bool DispatchDatagram(const Datagram& d, std::vector<DatagramReply>& out) {
  std::shared_ptr<DatagramHandler> h;
  {
    std::lock_guard<std::mutex> lk(g_handlersMutex);
    h = g_handlers[d.proto];
  }
  if (!h) return false;
  (*h)(d, out);
  return true;
}
