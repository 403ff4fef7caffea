/*
 * Keeps three 256-slot tables indexed by ProtocolKind: general datagram handlers behind a mutex,
 * and fast-path handlers and message namers in atomics that are read without a lock. Dispatch
 * copies the handler's shared_ptr under the lock and calls it outside, so a slow handler never
 * holds the mutex.
 */
#include "net/protocol.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace {
std::mutex g_handlersMutex;
std::array<std::shared_ptr<DatagramHandler>, 256> g_handlers;
std::array<std::atomic<MessageNamer>, 256> g_namers{};
std::array<std::atomic<const InPlaceHandler*>, 256> g_inPlace{};
}  // namespace

void SetInPlaceHandler(ProtocolKind proto, const InPlaceHandler* handler) {
  // A handler without an answer function is stored as null, so a reader never gets a fast path it
  // cannot call; the release store pairs with the acquire load below.
  g_inPlace[proto].store(handler && handler->answer ? handler : nullptr, std::memory_order_release);
}

const InPlaceHandler* InPlaceHandlerFor(ProtocolKind proto) {
  return g_inPlace[proto].load(std::memory_order_acquire);
}

void SetDatagramHandler(ProtocolKind proto, DatagramHandler handler) {
  std::lock_guard<std::mutex> lk(g_handlersMutex);
  g_handlers[proto] = handler ? std::make_shared<DatagramHandler>(std::move(handler)) : nullptr;
}

bool DispatchDatagram(const Datagram& d, std::vector<DatagramReply>& out) {
  std::shared_ptr<DatagramHandler> h;
  {
    std::lock_guard<std::mutex> lk(g_handlersMutex);
    // The copy keeps the function alive even if it is replaced or removed during the call.
    h = g_handlers[d.proto];
  }
  if (!h) return false;
  (*h)(d, out);
  return true;
}

void SetMessageNamer(ProtocolKind proto, MessageNamer namer) { g_namers[proto].store(namer); }

const char* MessageName(ProtocolKind proto, uint8_t code) {
  MessageNamer n = g_namers[proto].load();
  const char* name = n ? n(code) : nullptr;
  return name ? name : "Unknown";
}
