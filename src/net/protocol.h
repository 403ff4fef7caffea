// The narrow seam between the protocol threads (socket work) and the protocol handlers
// (bytes and times in, reply bytes out). A handler registered for a protocol is called by its
// thread for every datagram that passed the thread's filters; until one is registered the
// thread counts and drops the datagram.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/protocol_kind.h"

// How a datagram arrived: 1 unicast, 2 broadcast, 3 multicast (0: the socket reported no
// destination address).
enum CastKind : uint8_t { kCastUnicast = 1, kCastBroadcast = 2, kCastMulticast = 3 };

struct Datagram {
  const uint8_t* data = nullptr;
  size_t len = 0;
  sockaddr_storage from{};   // sender
  socklen_t fromLen = 0;
  sockaddr_storage local{};  // destination address the datagram was sent to (packet info)
  int ifIndex = 0;           // receiving interface
  int64_t rxTimeNs = 0;      // receive time on the clock object (best stamp available)
  bool rxHardware = false;   // the stamp came from the network card
  CastKind cast = kCastUnicast;
  ProtocolKind proto = kProtoAny;  // listener protocol (PTP event/general, NTP, QV2-UDP)
  int listenerId = -1;             // the listener that received it
};

// What a handler asks the thread to send back (to the sender unless `to` is set). The DSCP
// marking is the listening socket's, set when it is opened.
struct DatagramReply {
  std::vector<uint8_t> bytes;
  bool toSender = true;
  sockaddr_storage to{};
  socklen_t toLen = 0;
};

using DatagramHandler = std::function<void(const Datagram& in, std::vector<DatagramReply>& out)>;

// Installs (or, with an empty function, removes) the handler of a protocol. Handlers may be
// changed while the threads run.
void SetDatagramHandler(ProtocolKind proto, DatagramHandler handler);
// Calls the handler for d.proto; false when none is installed (the caller counts a drop).
bool DispatchDatagram(const Datagram& d, std::vector<DatagramReply>& out);

// The fast path of a protocol whose answers go to the sender only. The thread takes a batch of
// datagrams off a socket, calls `begin` once (the handler takes the state the batch is answered
// from), then `answer` for every datagram: it writes the reply into `reply` (room for
// `capacity` bytes) and returns its length, 0 for no answer, or kInPlaceUseHandler when this
// datagram needs the general handler (which the thread then calls). The replies of a batch
// leave together. Neither function may block; both run on the protocol thread only.
constexpr size_t kInPlaceUseHandler = ~size_t(0);
struct InPlaceHandler {
  void (*begin)() = nullptr;
  size_t (*answer)(const Datagram& in, uint8_t* reply, size_t capacity) = nullptr;
};
// Installs (or, with a null `answer`, removes) the fast path of a protocol. Read with one
// atomic load per batch; the functions themselves must stay valid for the process's life.
void SetInPlaceHandler(ProtocolKind proto, const InPlaceHandler* handler);
const InPlaceHandler* InPlaceHandlerFor(ProtocolKind proto);

// Name of the message a datagram carries, for log lines (NTP mode, QV2 command, PTP message
// type). Each protocol module registers its table; "Unknown" until then.
using MessageNamer = const char* (*)(uint8_t code);
void SetMessageNamer(ProtocolKind proto, MessageNamer namer);
const char* MessageName(ProtocolKind proto, uint8_t code);
