// Listening sockets, the four protocol threads and their receive loops.
#include "net/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/adapters.h"
#include "net/counters.h"
#include "net/dup_filter.h"
#include "net/listener_testing.h"
#include "net/protocol.h"
#include "net/sockets.h"
#include "net/tcp_commands.h"
#include "net/tcp_transfer.h"
#include "net/timestamping.h"

namespace {

// ---- fixed descriptions ----

uint16_t DefaultPort(ProtocolKind kind) {
  static const uint16_t kPorts[19] = {9909, 123, 0, 0, 0, 0, 0, 9909, 0, 0,
                                      0,    0,   0, 0, 0, 0, 0, 319,  320};
  return kind <= 18 ? kPorts[kind] : 0;
}

const char* KindDisplayName(ProtocolKind kind) {
  switch (kind) {
    case kProtoQV2UDP: return "QV2-UDP";
    case kProtoNTP: return "NTP";
    case kProtoQV2TCP: return "QV2-TCP";
    case kProtoPTPEvent:
    case kProtoPTPGeneral: return "PTP";
    case kProtoHyperV: return "HyperV";
    default: return "Unknown";
  }
}

const char* FamilyName(int family) { return family == AF_INET6 ? "IPv6" : "IPv4"; }

struct ListenerSpec {
  uint32_t multicastTTL;
  uint16_t family;
  ProtocolKind kind;
  uint8_t multicastLoop;
  uint8_t localhostOnly;
  const char* group1;
  const char* group2;
};

ListenerSpec gSpecs[12] = {
    {0, AF_INET, kProtoQV2UDP, 0, 0, "239.192.99.9", nullptr},
    {0, AF_INET, kProtoQV2UDP, 0, 1, nullptr, nullptr},
    {0, AF_INET, kProtoQV2TCP, 0, 0, nullptr, nullptr},
    {0, AF_INET, kProtoNTP, 0, 0, "224.0.1.1", nullptr},
    {0, AF_INET6, kProtoQV2UDP, 0, 0, "FF05::9909", nullptr},
    {0, AF_INET6, kProtoQV2UDP, 0, 1, nullptr, nullptr},
    {0, AF_INET6, kProtoQV2TCP, 0, 0, nullptr, nullptr},
    {0, AF_INET6, kProtoNTP, 0, 0, "FF05::101", nullptr},
    {4, AF_INET, kProtoPTPEvent, 0, 0, "224.0.1.129", "224.0.0.107"},
    {4, AF_INET, kProtoPTPGeneral, 0, 0, "224.0.1.129", "224.0.0.107"},
    {4, AF_INET6, kProtoPTPEvent, 0, 0, "FF05::181", "FF02::6B"},
    {4, AF_INET6, kProtoPTPGeneral, 0, 0, "FF05::181", "FF02::6B"},
};

// ---- records ----

struct Listener {
  int id = -1;
  int family = AF_INET;
  uint16_t port = 0;  // host order
  sockaddr_storage local{};
  int fd = -1;
  ResultCode lastError = 0;
  const char* failureText = nullptr;
  std::string adapterName;
  std::string group1, group2;
  int ifIndex = 0;
  bool localhostOnly = false;
  bool multicastLoop = false;
  ProtocolKind kind = kProtoAny;
  uint32_t multicastTTL = 0;
  bool isTCP = false;
  bool isIPv6 = false;
  int timestampingMode = 0;
  bool joined = false;          // at least one group joined
  bool groupJoined[2] = {false, false};  // group1, group2
  bool txStamps = false;  // the kernel stamps sends (asked for on the first timed send)
};

constexpr int kMaxSlots = 6;
constexpr size_t kUdpBuffer = 1024;
constexpr size_t kTcpBuffer = 512;
constexpr int64_t kRequestDeadlineNs = 5000000000LL;  // header and body of one TCP request
constexpr int64_t kRequestIdleNs = 2000000000LL;      // the receive time-out
constexpr size_t kMaxQv2Request = 512;
constexpr int kSocketBuffer = 131072;
// Receive queue of a UDP listener (the kernel doubles the value asked for: 512 KiB). The
// default of about 200 KiB holds only a couple of hundred small datagrams, a pause of 2-3 ms
// at 70 000 requests per second, and a busy machine that keeps the thread off the CPU that long
// drops requests. A much larger queue (4 MiB) absorbs any pause but under overload holds a
// standing queue: measured at 1.5 times the saturation rate on a 2-core machine, the median
// reply time was 2.5 ms with the default, 3.5 ms with 512 KiB, 12 ms with 1 MiB, 30 ms with
// 2 MiB and 20-70 ms with 4 MiB. 512 KiB rides out pauses of several milliseconds and keeps
// an overloaded server's answers within a few milliseconds.
constexpr int kUdpReceiveBuffer = 256 << 10;
// Datagrams one wake-up takes from a ready socket (one recvmmsg) before the thread polls
// again: the ppoll per datagram is saved under load, while the other sockets of the thread
// still get their turn.
constexpr int kMaxDatagramsPerWake = 64;
// Room for an in-place reply (the longest signed NTP answer is 116 bytes).
constexpr size_t kInPlaceReplyCapacity = 128;
constexpr size_t kReceiveControl = 256;  // stamps and packet info of one datagram
// Replies waiting for one sendmmsg.
constexpr int kOutbox = 2 * kMaxDatagramsPerWake;

// The receive and send areas of a UDP protocol thread, made once (on the thread's first
// batch) and reused: the serving path allocates nothing. Left uninitialised, so an idle
// daemon's memory holds none of it.
struct BatchArea {
  uint8_t in[kMaxDatagramsPerWake][kUdpBuffer];
  alignas(cmsghdr) uint8_t control[kMaxDatagramsPerWake][kReceiveControl];
  sockaddr_storage from[kMaxDatagramsPerWake];
  iovec inIov[kMaxDatagramsPerWake];
  mmsghdr inMsg[kMaxDatagramsPerWake];
  uint8_t out[kMaxDatagramsPerWake][kInPlaceReplyCapacity];
  // The outbox: destinations are copied here, data points at `out` or at a general reply.
  sockaddr_storage to[kOutbox];
  iovec outIov[kOutbox];
  mmsghdr outMsg[kOutbox];
  int outCount;
  // Replies of the general handlers in this batch (kept until the batch is sent).
  std::vector<DatagramReply> general;
};

enum ThreadIndex { kQv2Thread = 0, kTcpThread = 1, kNtpThread = 2, kPtpThread = 3 };

struct ProtocolThread {
  ProtocolThread(const char* n, const char* tn, int s, size_t m, bool tcp)
      : name(n), threadName(tn), slots(s), minimumLength(m), isTCP(tcp), dups(m),
        buffer(tcp ? kTcpBuffer : kUdpBuffer) {}
  const char* name;
  const char* threadName;
  int slots;
  size_t minimumLength;
  bool isTCP;
  DuplicateHistory dups;
  std::vector<uint8_t> buffer;
  // Held while one ready socket is served and while the listener table changes. Recursive:
  // the PTP handler sends through SendFromListener while its datagram is being served.
  std::recursive_mutex mutex;
  pollfd fds[kMaxSlots] = {};
  std::unique_ptr<Listener> listeners[kMaxSlots];
  std::atomic<bool> running{false};
  // Counts the thread's trips back to its poll set-up: a socket taken out of the table is
  // still held by a ppoll in progress, so it is closed (and its port freed) only after the
  // thread came back once.
  std::atomic<uint64_t> pollRounds{0};
  std::unique_ptr<BatchArea> batch;  // UDP threads, from the first datagram on
};

thread_local const ProtocolThread* tServing = nullptr;  // the protocol thread running here

ProtocolThread gThreads[4] = {
    {"QV2", "QV2 Handler", 6, 8, false},
    {"TCP", "TCP Handler", 4, 8, true},
    {"NTP", "NTP Handler", 4, 48, false},
    {"PTP", "PTP Handler", 6, 34, false},
};

// A stamped send handed to the PTP Handler thread (see SendFromListener).
struct StampedSend {
  const sockaddr_storage* destination;
  int ifIndex;
  const uint8_t* data;
  size_t length;
  int64_t* sendTimeNs;
  ResultCode result = 0;
  bool taken = false;
  bool done = false;
};
char gLastStampedSender[16] = "";  // thread name, for the tests (under gStampedMutex)
std::mutex gStampedMutex;
std::condition_variable gStampedChanged;
StampedSend* gStamped = nullptr;  // waiting for the PTP Handler thread

std::once_flag gInitOnce;
std::atomic<int> gRunningThreads{0};
std::atomic<int> gNextListenerId{1};
std::atomic<int> gBindRetryDelayMs{1000};

void InitThreadRecords() {
  std::call_once(gInitOnce, [] {
    for (auto& t : gThreads) {
      for (auto& p : t.fds) p = pollfd{-1, 0, 0};
      t.fds[0] = pollfd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), POLLIN, 0};
      t.fds[1] = pollfd{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), POLLIN, 0};
    }
  });
}

void Signal(int fd) {
  uint64_t one = 1;
  ssize_t r;
  do {
    r = write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void Drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

ProtocolThread& ThreadFor(ProtocolKind kind) {
  switch (kind) {
    case kProtoNTP: return gThreads[kNtpThread];
    case kProtoQV2TCP: return gThreads[kTcpThread];
    case kProtoPTPEvent:
    case kProtoPTPGeneral: return gThreads[kPtpThread];
    default: return gThreads[kQv2Thread];
  }
}

// "localhost", the adapter name, or "[ALL]".
std::string WhereText(const Listener& l) {
  if (l.localhostOnly) return "localhost";
  if (!l.adapterName.empty()) return l.adapterName;
  return "[ALL]";
}

const char* ServiceName(ProtocolKind kind) {
  return (kind == kProtoQV2UDP || kind == kProtoQV2TCP) ? "QV2" : KindDisplayName(kind);
}

void CloseSocket(Listener& l) {
  if (l.fd < 0) return;
  if (l.isTCP) shutdown(l.fd, SHUT_RDWR);
  close(l.fd);
  l.fd = -1;
}

// ---- socket set-up ----

// Interface, loopback and TTL of multicast sends, set once a group is joined. Null, or the
// failure text with errno set.
const char* ApplyMulticastOptions(Listener& l) {
  struct ip_mreqn mreq {};
  mreq.imr_ifindex = l.ifIndex;
  if (setsockopt(l.fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0)
    return "Set IP_MULTICAST_IF failed";
  if (l.isIPv6) {
    // The IPv4-level option does not choose the interface of IPv6 sends.
    unsigned idx = unsigned(l.ifIndex);
    if (setsockopt(l.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0)
      return "Set IP_MULTICAST_IF failed";
  }
  int loop = l.multicastLoop ? 1 : 0;
  int r = l.isIPv6 ? setsockopt(l.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop)
                   : setsockopt(l.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  if (r != 0) return "Set IP_MULTICAST_LOOP failed";
  int ttl = int(l.multicastTTL);
  r = l.isIPv6 ? setsockopt(l.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl)
               : setsockopt(l.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  if (r != 0) return "Set IP_MULTICAST_TTL failed";
  return nullptr;
}

int StartListening(Listener& l) {
  auto failWith = [&](const char* text, ResultCode code) {
    l.lastError = code;
    l.failureText = text;
    CloseSocket(l);
    return -1;
  };
  auto fail = [&](const char* text) { return failWith(text, errno ? errno : EIO); };
  int one = 1;

  l.fd = socket(l.family, (l.isTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                l.isTCP ? IPPROTO_TCP : IPPROTO_UDP);
  if (l.fd < 0) return fail("Failed to create socket");
  // Sharing a port: SO_REUSEADDR on a UDP socket lets any local user bind the same port beside
  // it (and take its unicast requests), so UDP listeners use SO_REUSEPORT only, which Linux
  // grants to sockets of the same effective user: the daemon's own sockets may share a port,
  // nobody else's. Own sockets on one port differ by device (bound before the address), so
  // the kernel never spreads one listener's requests over another. TCP keeps SO_REUSEADDR
  // for a quick restart after TIME_WAIT; a listening TCP socket is never shared through it.
  if (l.isTCP && setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail("SO_REUSEADDR failed");
  if (setsockopt(l.fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) != 0) {
    int e = errno;
    QVLOG_TAG(6, e, "StartListening", "Non-fatal error; IP_FREEBIND failed: %s", strerror(e));
  }
  if (l.isTCP) {
    setsockopt(l.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  } else if (setsockopt(l.fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return fail("SO_REUSEPORT failed");
  }
  if (l.isIPv6) {
    // IPv4 has listeners of its own: without this, multicast to the IPv4 groups would also
    // reach the IPv6 socket as mapped addresses and be served twice.
    if (setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return fail("IPV6_V6ONLY failed");
  }
  if (!l.isIPv6 && (l.kind == kProtoPTPEvent || l.kind == kProtoPTPGeneral)) {
    int configured = l.kind == kProtoPTPEvent ? parms.port319dscp : parms.port320dscp;
    if (configured != 0) {
      ResultCode e = SetDscp(l.fd, DscpCodePoint(configured));
      if (e != 0)
        QVLOG_TAG(5, e, "StartListening", "Could not set DSCP on port %u: %s", unsigned(l.port),
                  strerror(e));
    }
  }

  // The adapter's real name: the configured one is matched without regard to case.
  std::string bindName;
  if (l.localhostOnly) {
    bindName = LoopbackName();
    l.ifIndex = int(if_nametoindex(bindName.c_str()));
  } else if (!l.adapterName.empty()) {
    {
      std::lock_guard<std::mutex> lk(adapterListMutex);
      const AdapterRecord* rec = FindAdapter(adapterList, l.adapterName);
      bindName = rec ? rec->name : l.adapterName;
    }
    l.ifIndex = int(if_nametoindex(bindName.c_str()));
  } else {
    l.ifIndex = 0;
  }

  // The device before the address: the kernel then keeps the loopback-only and the
  // adapter-bound sockets of one port apart from the start.
  if (l.localhostOnly) {
    if (setsockopt(l.fd, SOL_SOCKET, SO_BINDTODEVICE, bindName.c_str(),
                   socklen_t(bindName.size() + 1)) != 0)
      return fail("Bind to LO failed");
  } else if (!l.adapterName.empty()) {
    if (setsockopt(l.fd, SOL_SOCKET, SO_BINDTODEVICE, bindName.c_str(),
                   socklen_t(bindName.size() + 1)) != 0)
      return fail("Bind to interface failed");
  }

  sockaddr_storage any{};
  any.ss_family = sa_family_t(l.family);
  SetAddressPort(any, l.port);
  // Other failures are retried at once; a port in use is the caller's to wait for
  // (StartListeners), so that no thread's lock is held while it waits.
  ResultCode bindError = 0;
  bool bound = false;
  for (int attempt = 0; attempt < 10 && !bound; ++attempt) {
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&any), AddressLength(any)) == 0) {
      bound = true;
      break;
    }
    bindError = errno;
    if (bindError == EADDRINUSE) break;
  }
  if (!bound) return failWith("Bind failed", bindError);

  if (l.isTCP) {
    if (setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
      return fail("TCP_NODELAY failed");
  } else {
    if (!l.localhostOnly) {
      if (l.isIPv6) {
        if (setsockopt(l.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0)
          return fail("Set PktInfo failed");
      } else if (setsockopt(l.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        return fail("Set PktInfo failed");
      }
      l.timestampingMode = EnableHardwareTS(l.fd, l.adapterName);
      // A machine without a multicast-capable interface (or route) still serves unicast
      // requests: a failed join is reported and the socket stays open.
      struct Join {
        const std::string& group;
        const char* failure;
      } joins[] = {{l.group1, "Join mcast group1 failed"}, {l.group2, "Join mcast group2 failed"}};
      // A group that cannot be joined now (adapter not up yet) is tried again on every
      // reload and refresh (RetryMulticastJoins).
      for (int g = 0; g < 2; ++g) {
        const Join& j = joins[g];
        if (j.group.empty()) continue;
        ResultCode e = JoinMulticastGroup(l.fd, l.family, l.ifIndex, j.group, false);
        if (e == 0) {
          l.joined = true;
          l.groupJoined[g] = true;
          continue;
        }
        QVLOG_TAG(2, e, "StartListening", "%s %s UDP listener serves unicast only; %s (%s)",
                  KindDisplayName(l.kind), FamilyName(l.family), j.failure, j.group.c_str());
      }
      if (l.joined) {
        if (const char* failure = ApplyMulticastOptions(l)) return fail(failure);
      }
    }
    if (l.localhostOnly) {
      // Kernel stamps come with each datagram of a batch (asking the socket afterwards only
      // gives the last one's).
      setsockopt(l.fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    }
    int size = kUdpReceiveBuffer;
    // Without CAP_NET_ADMIN the forced size is refused; the plain option is capped by rmem_max.
    if (setsockopt(l.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    size = kSocketBuffer;
    setsockopt(l.fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  }

  socklen_t len = sizeof l.local;
  if (getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.local), &len) != 0) l.local = any;
  if (AddressPort(l.local) == 0) SetAddressPort(l.local, l.port);
  if (l.isTCP && listen(l.fd, 25) != 0) return fail("TCP Listen failed");
  int fl = fcntl(l.fd, F_GETFL);
  if (fl < 0 || fcntl(l.fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail("Set non-blocking failed");
  return 0;
}

// adapterName is network:adapterName, read by the caller: the parameter lock is never taken
// under a thread mutex (handlers take it while their thread's mutex is held).
// With reportBusy false a port in use (EADDRINUSE) is returned without a log line: the caller
// tries again.
ResultCode CreateListener(Listener& l, const ListenerSpec& spec, const std::string& adapterName,
                          bool reportBusy) {
  l.id = gNextListenerId++;
  l.family = spec.family;
  l.kind = spec.kind;
  l.port = DefaultPort(spec.kind);
  l.adapterName = adapterName;
  l.group1 = spec.group1 ? spec.group1 : "";
  l.group2 = spec.group2 ? spec.group2 : "";
  l.localhostOnly = spec.localhostOnly != 0;
  l.multicastLoop = spec.multicastLoop != 0;
  l.multicastTTL = spec.multicastTTL;
  l.isTCP = spec.kind == kProtoQV2TCP;
  l.isIPv6 = spec.family == AF_INET6;
  const char* proto = l.isTCP ? "TCP" : "UDP";
  if (StartListening(l) != 0) {
    if (!reportBusy && l.lastError == EADDRINUSE) return EADDRINUSE;
    QVLOG_TAG(1, l.lastError ? l.lastError : EIO, "CreateListener",
              "Could not create %s %s %s listener; %s", KindDisplayName(l.kind),
              FamilyName(l.family), proto, l.failureText ? l.failureText : "General failure");
    return l.lastError ? l.lastError : EIO;
  }
  QVLOG_TAG(3, 0, "CreateListener", "Started %s %s service on %s:%u/%s", ServiceName(l.kind),
            FamilyName(l.family), WhereText(l).c_str(), unsigned(AddressPort(l.local)),
            l.isTCP ? "tcp" : "udp");
  return 0;
}

// The slot the listener of a ListenerSpec would take: -1 when one is open already (nothing to do),
// -2 when the thread has no free slot. Caller holds the thread's mutex.
int SlotFor(const ProtocolThread& t, const ListenerSpec& spec) {
  int freeSlot = -2;
  for (int i = 2; i < t.slots; ++i) {
    const Listener* l = t.listeners[i].get();
    if (!l) {
      if (freeSlot < 0) freeSlot = i;
      continue;
    }
    if (l->kind == spec.kind && l->localhostOnly == (spec.localhostOnly != 0) &&
        l->family == spec.family)
      return -1;
  }
  return freeSlot;
}

// Creates the listener a ListenerSpec describes unless it is open, and puts it into the thread. The socket is
// set up without the thread's mutex (a bind may be retried for seconds while the thread
// serves its other sockets); only the table change is made under it. EADDRINUSE (reported
// only with reportBusy) leaves the caller to try again.
ResultCode AddListener(ProtocolThread& t, const ListenerSpec& spec, const std::string& adapterName,
                       bool reportBusy = true) {
  {
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    int slot = SlotFor(t, spec);
    if (slot == -1) return 0;
    if (slot == -2) return EMFILE;
  }
  auto l = std::make_unique<Listener>();
  ResultCode e = CreateListener(*l, spec, adapterName, reportBusy);
  if (e != 0) return e;
  {
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    int slot = SlotFor(t, spec);
    if (slot >= 0) {
      t.fds[slot] = pollfd{l->fd, short(t.isTCP ? POLLIN : (POLLIN | POLLPRI)), 0};
      t.listeners[slot] = std::move(l);
    }
  }
  if (l) {  // the table changed meanwhile (only the main thread adds, so not expected)
    CloseSocket(*l);
    return 0;
  }
  Signal(t.fds[0].fd);  // serve it now, not after the other listeners are set up
  return 0;
}

void SayStopped(const Listener& l) {
  QVLOG_TAG(3, 0, "SayStopped", "Stopped %s %s service on %s:%u/%s", ServiceName(l.kind),
            FamilyName(l.family), WhereText(l).c_str(), unsigned(AddressPort(l.local)),
            l.isTCP ? "tcp" : "udp");
}

// ---- serving ----

void LogDuplicate(const ProtocolThread& t, ProtocolKind kind, const sockaddr_storage& from,
                  const uint8_t* b, size_t n, int ifIndex) {
  if (!LogLevelEnabled(6)) return;
  std::string sender = AddressText(from).substr(0, 64);
  if (kind == kProtoNTP) {
    // NTP datagrams of any length reach the filter: an empty one has no first byte.
    const uint8_t first = n > 0 ? b[0] : 0;
    QVLOG_TAG(6, 0, "RunProtocol",
              "Duplicate %s packet from %s: version %u, mode %s, len %u, interface %u", t.name,
              sender.c_str(), unsigned((first >> 3) & 7), MessageName(kProtoNTP, first & 7),
              unsigned(n), unsigned(ifIndex));
  } else if (kind == kProtoQV2UDP) {
    uint32_t seq = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                   uint32_t(b[3]) << 24;
    QVLOG_TAG(6, 0, "RunProtocol",
              "Duplicate %s packet from %s: sequence %u, msg %s, len %u, interface %u", t.name,
              sender.c_str(), seq, MessageName(kProtoQV2UDP, b[4]), unsigned(n),
              unsigned(ifIndex));
  } else {
    unsigned seq = unsigned(b[30]) << 8 | b[31];
    QVLOG_TAG(6, 0, "RunProtocol",
              "Duplicate %s packet from %s: sequence %u, msg %s, len %u, interface %u", t.name,
              sender.c_str(), seq, MessageName(kind, b[0] & 0x0F), unsigned(n),
              unsigned(ifIndex));
  }
}

// Sends one reply of a handler at once (the PTP thread: its answers leave in the order and at
// the time they were made).
ResultCode SendReply(const Listener& l, const Datagram& d, const DatagramReply& r) {
  return SendDatagram(l.fd, r.toSender ? d.from : r.to, r.bytes.data(), r.bytes.size());
}

// What one batch adds to the service counters, added once at its end.
struct BatchCounts {
  uint64_t bytesIn = 0, bytesOut = 0;
  uint32_t served = 0;
};

// Sends what the outbox holds with as few sendmmsg calls as the kernel allows. A reply the
// kernel refuses (unreachable, ...) is skipped and logged; the others still leave.
void FlushOutbox(const ProtocolThread& t, const Listener& l, BatchArea& b) {
  int done = 0;
  while (done < b.outCount) {
    int r = sendmmsg(l.fd, b.outMsg + done, unsigned(b.outCount - done), MSG_NOSIGNAL);
    if (r > 0) {
      done += r;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    int e = r < 0 ? errno : EIO;
    if (LogLevelEnabled(6))
      QVLOG_TAG(6, e, "RunProtocol", "Reply to %s on %s thread failed; %s",
                AddressText(b.to[done]).c_str(), t.name, strerror(e));
    ++done;
  }
  b.outCount = 0;
}

void QueueReply(const ProtocolThread& t, const Listener& l, BatchArea& b,
                const sockaddr_storage& to, const uint8_t* data, size_t length) {
  if (b.outCount == kOutbox) FlushOutbox(t, l, b);
  int i = b.outCount++;
  b.to[i] = to;
  b.outIov[i] = iovec{const_cast<uint8_t*>(data), length};
  msghdr& m = b.outMsg[i].msg_hdr;
  m = msghdr{};
  m.msg_name = &b.to[i];
  m.msg_namelen = AddressLength(to);
  m.msg_iov = &b.outIov[i];
  m.msg_iovlen = 1;
}

BatchArea& BatchOf(ProtocolThread& t) {
  if (!t.batch) {
    t.batch.reset(new BatchArea);  // default-initialised: the arrays stay untouched
    BatchArea& b = *t.batch;
    b.outCount = 0;
    for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
      b.inIov[i] = iovec{b.in[i], kUdpBuffer};
      b.inMsg[i].msg_hdr = msghdr{};
      b.inMsg[i].msg_hdr.msg_iov = &b.inIov[i];
      b.inMsg[i].msg_hdr.msg_iovlen = 1;
    }
  }
  return *t.batch;
}

// The checks every datagram passes before a handler sees it. False: dropped (counted and
// logged here).
bool AcceptDatagram(ProtocolThread& t, const Listener& l, const RecvInfo& info,
                    const uint8_t* buf, size_t len) {
  if (info.msgFlags & MSG_TRUNC) {
    // Longer than the buffer: the handler would see a cut-off message as if it were whole.
    ++serviceCounters.truncatedDatagrams;
    if (LogLevelEnabled(6))
      QVLOG_TAG(6, 0, "RunProtocol", "Oversized datagram from %s on %s thread dropped",
                AddressText(info.from).c_str(), t.name);
    return false;
  }
  if (l.kind != kProtoNTP && len < t.minimumLength) {
    if (LogLevelEnabled(6))
      QVLOG_TAG(6, 0, "RunProtocol", "RecvMsgTS returned undersized %lu-byte packet on %s thread",
                static_cast<unsigned long>(len), t.name);
    return false;
  }
  if (DuplicateCheckApplies(l.kind, info.from, info.cast, buf, len) &&
      t.dups.CheckAndAdd(info.from, buf, len, MonotonicNs())) {
    ++serviceCounters.duplicatePackets;
    LogDuplicate(t, l.kind, info.from, buf, len, info.ifIndex);
    return false;
  }
  // No answer to oversized QV2 requests.
  if (l.kind == kProtoQV2UDP && len > kMaxQv2Request) return false;
  return true;
}

// Serves one datagram that passed the checks: the in-place handler when the protocol has one
// (its reply joins the outbox), else the general handler, whose replies join the outbox or,
// on the PTP thread, are sent at once.
void ServeOne(ProtocolThread& t, const Listener& l, BatchArea& b, int slot, const Datagram& d,
              const InPlaceHandler* fast, BatchCounts& counts) {
  bool countUdp = l.kind == kProtoNTP || l.kind == kProtoQV2UDP;
  if (fast) {
    size_t n = fast->answer(d, b.out[slot], kInPlaceReplyCapacity);
    if (n != kInPlaceUseHandler) {
      if (n > 0 && n <= kInPlaceReplyCapacity) QueueReply(t, l, b, d.from, b.out[slot], n);
      if (countUdp) {
        counts.bytesIn += d.len;
        if (n > 0 && n <= kInPlaceReplyCapacity) {
          counts.bytesOut += n;
          ++counts.served;
        }
      }
      return;
    }
  }
  size_t first = b.general.size();
  if (!DispatchDatagram(d, b.general)) {
    ++serviceCounters.unhandledDatagrams;
    if (LogLevelEnabled(6))
      QVLOG_TAG(6, 0, "RunProtocol", "No %s handler; %lu-byte datagram from %s dropped", t.name,
                static_cast<unsigned long>(d.len), AddressText(d.from).c_str());
    return;
  }
  if (countUdp) counts.bytesIn += d.len;
  bool immediate = &t == &gThreads[kPtpThread];
  bool answered = false;
  for (size_t i = first; i < b.general.size(); ++i) {
    const DatagramReply& r = b.general[i];
    if (r.bytes.empty()) continue;
    if (immediate) {
      ResultCode e = SendReply(l, d, r);
      if (e != 0) {
        if (LogLevelEnabled(6))
          QVLOG_TAG(6, e, "RunProtocol", "Reply to %s on %s thread failed; %s",
                    AddressText(r.toSender ? d.from : r.to).c_str(), t.name, strerror(e));
        continue;
      }
    } else {
      QueueReply(t, l, b, r.toSender ? d.from : r.to, r.bytes.data(), r.bytes.size());
    }
    answered = true;
    if (countUdp) counts.bytesOut += r.bytes.size();
  }
  if (immediate) b.general.resize(first);
  if (countUdp && answered) ++counts.served;
}

// Takes up to a batch of datagrams off a ready UDP socket (one recvmmsg, each datagram with
// its own kernel stamp and packet info) and serves them; the replies leave in sendmmsg batches.
// Only the first datagram has the wake-up time as its provisional stamp; later ones arrived
// after it, so without a kernel stamp they are timed right after the receive.
void ServeBatch(ProtocolThread& t, Listener& l, int64_t provisionalNs) {
  BatchArea& b = BatchOf(t);
  for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
    msghdr& m = b.inMsg[i].msg_hdr;
    m.msg_name = &b.from[i];
    m.msg_namelen = sizeof b.from[i];
    m.msg_control = b.control[i];
    m.msg_controllen = kReceiveControl;
    m.msg_flags = 0;
  }
  int n = recvmmsg(l.fd, b.inMsg, kMaxDatagramsPerWake, MSG_DONTWAIT, nullptr);
  if (n <= 0) {
    int e = errno;
    if (n < 0 && e != EAGAIN && e != EWOULDBLOCK && LogLevelEnabled(6))
      QVLOG_TAG(6, 0, "RunProtocol", "RecvMsgTS error on %s thread; %d: %s", t.name, e,
                strerror(e));
    return;
  }
  const InPlaceHandler* fast = InPlaceHandlerFor(l.kind);
  if (fast && fast->begin) fast->begin();
  BatchCounts counts;
  b.outCount = 0;
  for (int i = 0; i < n; ++i) {
    RecvInfo info;
    info.from = b.from[i];
    info.rxTimeNs = i == 0 ? provisionalNs : 0;
    ReadReceiveControl(l.fd, b.inMsg[i].msg_hdr, &info, false);
    const uint8_t* buf = b.in[i];
    size_t len = b.inMsg[i].msg_len;
    if (!AcceptDatagram(t, l, info, buf, len)) continue;
    Datagram d;
    d.data = buf;
    d.len = len;
    d.from = info.from;
    d.fromLen = info.fromLen;
    d.local = info.local;
    if (d.local.ss_family == 0) d.local.ss_family = sa_family_t(l.family);
    SetAddressPort(d.local, l.port);
    d.ifIndex = info.ifIndex;
    d.rxTimeNs = info.rxTimeNs;
    d.rxHardware = info.rxHardware;
    // Loopback-only sockets carry no packet info; what reaches them is unicast.
    d.cast = info.cast != 0 ? CastKind(info.cast) : l.localhostOnly ? kCastUnicast : CastKind(0);
    d.proto = l.kind;
    d.listenerId = l.id;
    ServeOne(t, l, b, i, d, fast, counts);
  }
  if (b.outCount > 0) FlushOutbox(t, l, b);
  b.general.clear();
  if (counts.bytesIn) {
    serviceCounters.totalBytesReceived += counts.bytesIn;
    serviceCounters.udpBytesReceived += counts.bytesIn;
  }
  if (counts.bytesOut) {
    serviceCounters.totalBytesSent += counts.bytesOut;
    serviceCounters.udpBytesSent += counts.bytesOut;
  }
  if (counts.served) serviceCounters.udpRequestsServed += counts.served;
}

bool StartsWithHttp(const uint8_t* b) {
  static const char* kVerbs[] = {"GET /", "POST /", "HEAD /", "PUT /"};
  for (const char* v : kVerbs)
    if (strncasecmp(reinterpret_cast<const char*>(b), v, strlen(v)) == 0) return true;
  return false;
}

void ServeConnection(ProtocolThread& t, Listener& l) {
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  int c = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
  if (c < 0) {
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && LogLevelEnabled(6))
      QVLOG_TAG(6, 0, "RunProtocol", "TCP Accept error %d: %s", e, strerror(e));
    return;
  }
  ++serviceCounters.tcpConnectionsAccepted;
  bool keep = false;
  // Blocking with a 2-second receive time-out: a silent peer holds the thread that long only.
  int fl = fcntl(c, F_GETFL);
  if (fl >= 0) fcntl(c, F_SETFL, fl & ~O_NONBLOCK);
  int size = kSocketBuffer, one = 1;
  setsockopt(c, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(c, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  struct timeval tv {2, 0};
  bool ok = setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  uint8_t* buf = t.buffer.data();
  memset(buf, 0, t.buffer.size());
  std::string peerText = AddressText(peer).substr(0, 64);
  do {
    if (!ok) {
      int e = errno;
      QVLOG_TAG(1, e, "RunProtocol", "TCP recv from %s failed", peerText.c_str());
      ++serviceCounters.tcpReceiveErrors;
      break;
    }
    // The whole request within one deadline, and no pause over the receive time-out: a peer
    // trickling a byte per time-out would otherwise hold the thread for many minutes.
    std::optional<TcpTransfer> request;
    request.emplace(c, MonotonicNs() + kRequestDeadlineNs, kRequestIdleNs);
    auto receive = [&](uint8_t* p, size_t n) {
      ResultCode r = request->Recv(p, n);
      if (r != 0) QVLOG_TAG(1, r, "RecvBytesTCP", "TCP recv from %s failed", peerText.c_str());
      return r;
    };
    if (receive(buf, 8) != 0) {
      ++serviceCounters.tcpReceiveErrors;
      break;
    }
    if (StartsWithHttp(buf)) break;  // a web client knocking: no answer
    uint8_t command = buf[4];
    size_t total = size_t(buf[6]) | size_t(buf[7]) << 8;
    ResultCode e = 0;
    if (!IsTcpCommandAccepted(command))
      e = EBADRQC;
    else if (total > kTcpBuffer)
      e = EMSGSIZE;
    if (e != 0) {
      QVLOG_TAG(1, e, "RunProtocol", "TCP recv from %s failed", peerText.c_str());
      ++serviceCounters.tcpReceiveErrors;
      break;
    }
    if (total > 8 && receive(buf + 8, total - 8) != 0) {
      ++serviceCounters.tcpReceiveErrors;
      break;
    }
    request.reset();  // the handler gets the socket back in blocking mode
    TcpRequest req;
    req.data = buf;
    req.length = total > 8 ? total : 8;
    req.socket = c;
    req.allowed = IsTcpPeerAllowed(peer, peerLen);
    req.peer = peer;
    req.peerLen = peerLen;
    req.peerText = peerText;
    TcpCommandResult res;
    if (!DispatchTcpCommand(command, req, &res)) {
      ++serviceCounters.unhandledTcpCommands;
      if (LogLevelEnabled(6))
        QVLOG_TAG(6, 0, "RunProtocol", "No handler for TCP command %u from %s", unsigned(command),
                  peerText.c_str());
      break;
    }
    serviceCounters.totalBytesSent += res.bytesSent;
    serviceCounters.tcpBytesSent += res.bytesSent;
    keep = res.keepSocket;
  } while (false);
  if (!keep) close(c);
}

// A socket reported an error or hang-up without data: take the error so the next ppoll does
// not report it again at once.
void ClearSocketError(const Listener& l) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(l.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  uint8_t scratch[64];
  alignas(cmsghdr) uint8_t control[256];
  for (int i = 0; i < 16; ++i) {
    iovec iov{scratch, sizeof scratch};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(l.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
}

ResultCode SendNow(const sockaddr_storage& destination, int ifIndex, const uint8_t* data,
                   size_t length, int64_t* sendTimeNs);

// On the PTP Handler thread: the stamped send another thread is waiting for, if any.
void ServeStampedSend() {
  StampedSend* job;
  {
    std::lock_guard<std::mutex> lk(gStampedMutex);
    job = gStamped;
    if (!job) return;
    gStamped = nullptr;
    job->taken = true;
  }
  ResultCode r = SendNow(*job->destination, job->ifIndex, job->data, job->length, job->sendTimeNs);
  std::lock_guard<std::mutex> lk(gStampedMutex);
  job->result = r;
  job->done = true;
  gStampedChanged.notify_all();
}

void RunProtocol(ProtocolThread& t) {
  pollfd snapshot[kMaxSlots];
  int ids[kMaxSlots];
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lk(t.mutex);
      for (int i = 0; i < t.slots; ++i) {
        snapshot[i] = pollfd{t.fds[i].fd, t.fds[i].events, 0};
        ids[i] = t.listeners[i] ? t.listeners[i]->id : -1;
      }
      ++t.pollRounds;
    }
    int ready = ppoll(snapshot, nfds_t(t.slots), nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      QVLOG_TAG(1, e, "RunProtocol", "Fatal ppoll error in %s thread; exiting", t.name);
      QVLOG_TAG(6, 0, "RunProtocol", "%s thread stopping", t.name);
      return;
    }
    if (snapshot[0].revents & POLLIN) {
      Drain(snapshot[0].fd);
      if (&t == &gThreads[kPtpThread]) ServeStampedSend();
      continue;
    }
    if (snapshot[1].revents & POLLIN) {
      Drain(snapshot[1].fd);
      if (LogLevelEnabled(5)) QVLOG_TAG(5, 0, "RunProtocol", "%s thread shutdown requested", t.name);
      QVLOG_TAG(6, 0, "RunProtocol", "%s thread stopping", t.name);
      return;
    }
    int64_t provisional = t.isTCP ? 0 : NowNs();
    for (int i = 2; i < t.slots && ready > 0; ++i) {
      short rev = snapshot[i].revents;
      if (!rev) continue;
      --ready;
      // UDP: one batch (up to kMaxDatagramsPerWake datagrams) under the mutex, so a listener
      // change or a send from another thread waits for one batch at most.
      std::lock_guard<std::recursive_mutex> lk(t.mutex);
      Listener* l = t.listeners[i].get();
      if (!l || l->id != ids[i]) continue;  // the table changed while we waited
      if (rev & POLLIN) {
        ++serviceCounters.readySocketEvents;
        if (t.isTCP)
          ServeConnection(t, *l);
        else
          ServeBatch(t, *l, provisional);
      } else if (rev & (POLLERR | POLLHUP | POLLNVAL | POLLPRI)) {
        ClearSocketError(*l);
      }
    }
  }
}

void* ThreadMain(void* arg) {
  auto* t = static_cast<ProtocolThread*>(arg);
  tServing = t;
  RunProtocol(*t);
  t->running = false;
  --gRunningThreads;
  return nullptr;
}

const ListenerSpec* SpecsEnd() { return gSpecs + 12; }

}  // namespace

void SetBindRetryDelayMsForTests(int ms) { gBindRetryDelayMs = ms; }

std::string LastStampedSendThreadForTests() {
  std::lock_guard<std::mutex> lk(gStampedMutex);
  return gLastStampedSender;
}

// ---- adapters and timestamping ----

ResultCode DiscoverAdapters() {
  ResultCode e = EnumerateAdapters(adapterList);
  if (e != 0) return e;
  MapConfiguredAdapter();
  return 0;
}

ResultCode DetectTimestamping() {
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> pl(parms.mutex);
    name = parms.adapterName;
  }
  return GetTimestamping(name);
}

void ClearTimestampingCapabilities() {
  timestampSettings.hardwareTimestampFlags = 0;
  timestampSettings.softwareTimestampFlags = 0;
}

const char* TimestampingSummary() {
  if (!parms.useTimestamping) return "Disabled by config";
  if (timestampSettings.hardwareTimestampFlags) return "Hardware";
  if (timestampSettings.softwareTimestampFlags || timestampSettings.hasTimestampNS ||
      timestampSettings.hasTimestamp)
    return "Software";
  return "None";
}

bool SystemHasIPv6() {
  if (sysconf(_SC_IPV6) <= 0) return false;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// ---- threads ----

ResultCode StartThreads() {
  InitThreadRecords();
  ResultCode last = 0;
  int started = 0;
  for (auto& t : gThreads) {
    if (t.running) {
      ++started;
      continue;
    }
    if (t.fds[0].fd < 0 || t.fds[1].fd < 0) {
      // Without its event descriptors a thread could never be woken or stopped.
      last = EMFILE;
      QVLOG_TAG(1, last, "StartThreads", "Could not start %s thread", t.threadName);
      continue;
    }
    Drain(t.fds[1].fd);  // a stop request left over from an earlier run
    t.running = true;
    ++gRunningThreads;
    pthread_t handle;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int e = pthread_create(&handle, &attr, ThreadMain, &t);
    pthread_attr_destroy(&attr);
    if (e != 0) {
      t.running = false;
      --gRunningThreads;
      last = e;
      QVLOG_TAG(1, e, "StartThreads", "Could not start %s thread", t.threadName);
      continue;
    }
    ++started;
    pthread_setname_np(handle, t.threadName);
    QVLOG_TAG(5, 0, "StartThreads", "Started %s thread", t.threadName);
    if (&t == &gThreads[kPtpThread]) {
      sched_param sp{};
      sp.sched_priority = sched_get_priority_max(SCHED_FIFO);
      int r = pthread_setschedparam(handle, SCHED_FIFO, &sp);
      if (r == 0)
        QVLOG_TAG(5, 0, "StartThreads", "Set PTP Handler priority to SCHED_FIFO %d",
                  sp.sched_priority);
      else
        QVLOG_TAG(4, r, "StartThreads", "Could not set PTP Handler priority to SCHED_FIFO %d: %s",
                  sp.sched_priority, strerror(r));
    }
  }
  return started > 0 ? 0 : (last ? last : EAGAIN);
}

void StopThreads() {
  InitThreadRecords();
  for (auto& t : gThreads)
    if (t.running) Signal(t.fds[1].fd);
  while (gRunningThreads.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(10));
}

int RunningProtocolThreads() { return gRunningThreads.load(); }

// ---- listeners ----

void StartListeners(bool retryBusyPorts) {
  InitThreadRecords();
  std::string adapter;
  bool ntp, ipv6, ptp, loop;
  int ttl;
  {
    std::lock_guard<std::recursive_mutex> pl(parms.mutex);
    adapter = parms.adapterName;
    ntp = parms.ntpServerEnabled;
    ipv6 = parms.enableIPv6;
    ptp = parms.ptpEnabled;
    loop = parms.multicastLoopback;
    ttl = parms.multicastTTL;
  }
  std::vector<int> wanted;
  wanted.push_back(1);
  if (!adapter.empty()) wanted.push_back(2);
  wanted.push_back(3);
  if (ntp) wanted.push_back(4);
  if (ipv6) {
    wanted.push_back(5);
    if (!adapter.empty()) wanted.push_back(6);
    wanted.push_back(7);
    if (ntp) wanted.push_back(8);
  }
  if (ptp) {
    for (ListenerSpec* s = gSpecs + 8; s != SpecsEnd(); ++s) {
      s->multicastTTL = uint32_t(ttl);
      s->multicastLoop = loop ? 1 : 0;
    }
    wanted.push_back(9);
    wanted.push_back(10);
    if (ipv6) {
      wanted.push_back(11);
      wanted.push_back(12);
    }
  }
  // Ports in use (an earlier instance still closing) are tried again once a second, all in
  // the same round, so start-up waits about ten seconds at most however many are taken. No
  // lock is held while waiting, and listeners already open are served meanwhile.
  const int rounds = retryBusyPorts ? 10 : 1;
  for (int round = 0; round < rounds && !wanted.empty(); ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gBindRetryDelayMs.load()));
    std::vector<int> busy;
    for (int specNumber : wanted) {
      const ListenerSpec& s = gSpecs[specNumber - 1];
      if (AddListener(ThreadFor(s.kind), s, adapter, round == rounds - 1) == EADDRINUSE)
        busy.push_back(specNumber);
    }
    wanted.swap(busy);
  }
  for (auto& t : gThreads) Signal(t.fds[0].fd);
}

void StopListeners(ProtocolKind kind, int family, bool localhostOnly) {
  InitThreadRecords();
  ProtocolThread& t = ThreadFor(kind);
  std::vector<std::unique_ptr<Listener>> stopped;
  uint64_t round = 0;
  {
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    for (int i = 2; i < t.slots; ++i) {
      Listener* l = t.listeners[i].get();
      if (!l || l->kind != kind || l->localhostOnly != localhostOnly) continue;
      if (family != 0 && l->family != family) continue;
      SayStopped(*l);
      stopped.push_back(std::move(t.listeners[i]));
      t.fds[i] = pollfd{-1, 0, 0};
    }
    round = t.pollRounds.load();
  }
  if (stopped.empty()) return;
  Signal(t.fds[0].fd);
  // Closed once the thread has left the ppoll that still holds the sockets: a listener that
  // is opened again right after (a reload) then finds its port free.
  if (t.running && tServing != &t) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (t.running && t.pollRounds.load() == round && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  for (auto& l : stopped) CloseSocket(*l);
}

void StopAllListeners() {
  StopListeners(kProtoQV2UDP, 0, false);
  StopListeners(kProtoQV2UDP, 0, true);
  StopListeners(kProtoNTP, 0, false);
  StopListeners(kProtoQV2TCP, 0, false);
  StopListeners(kProtoPTPEvent, 0, false);
  StopListeners(kProtoPTPGeneral, 0, false);
}

void StopNtpListeners() { StopListeners(kProtoNTP, 0, false); }

void StopPtpListeners() {
  StopListeners(kProtoPTPEvent, 0, false);
  StopListeners(kProtoPTPGeneral, 0, false);
}

void StopIPv6Listeners() {
  StopListeners(kProtoQV2UDP, AF_INET6, false);
  StopListeners(kProtoQV2UDP, AF_INET6, true);
  StopListeners(kProtoQV2TCP, AF_INET6, false);
  StopListeners(kProtoNTP, AF_INET6, false);
  StopListeners(kProtoPTPEvent, AF_INET6, false);
  StopListeners(kProtoPTPGeneral, AF_INET6, false);
}

void RefreshMulticast() {
  InitThreadRecords();
  for (auto& t : gThreads) {
    if (t.isTCP) continue;
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    for (int i = 2; i < t.slots; ++i) {
      Listener* l = t.listeners[i].get();
      if (!l || !l->joined) continue;
      for (int g = 0; g < 2; ++g) {
        const std::string& group = g == 0 ? l->group1 : l->group2;
        if (group.empty() || !l->groupJoined[g]) continue;
        ResultCode e = JoinMulticastGroup(l->fd, l->family, l->ifIndex, group, true);
        if (e != 0)
          QVLOG_TAG(2, e, "RefreshMulticast", "Could not refresh multicast group %s: %s",
                    group.c_str(), ResultText(e));
      }
    }
  }
  RetryMulticastJoins();
}

namespace {
bool JoinPending(const Listener& l) {
  return !l.isTCP && !l.localhostOnly &&
         ((!l.group1.empty() && !l.groupJoined[0]) || (!l.group2.empty() && !l.groupJoined[1]));
}
}  // namespace

int RetryMulticastJoins() {
  InitThreadRecords();
  bool pending = false;
  for (auto& t : gThreads) {
    if (t.isTCP) continue;
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    for (int i = 2; i < t.slots && !pending; ++i)
      pending = t.listeners[i] && JoinPending(*t.listeners[i]);
  }
  if (!pending) return 0;
  // An adapter that came up since the list was made must be in it to be joined on.
  DiscoverAdapters();
  int joined = 0;
  for (auto& t : gThreads) {
    if (t.isTCP) continue;
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    for (int i = 2; i < t.slots; ++i) {
      Listener* l = t.listeners[i].get();
      if (!l || !JoinPending(*l)) continue;
      for (int g = 0; g < 2; ++g) {
        const std::string& group = g == 0 ? l->group1 : l->group2;
        if (group.empty() || l->groupJoined[g]) continue;
        if (JoinMulticastGroup(l->fd, l->family, l->ifIndex, group, false) != 0) continue;
        const bool first = !l->joined;
        l->groupJoined[g] = true;
        l->joined = true;
        ++joined;
        QVLOG_TAG(3, 0, "RetryMulticastJoins", "Joined multicast group %s for %s %s service on %s:%u/udp",
                  group.c_str(), ServiceName(l->kind), FamilyName(l->family), WhereText(*l).c_str(),
                  unsigned(AddressPort(l->local)));
        if (first) {
          if (const char* failure = ApplyMulticastOptions(*l)) {
            int e = errno;
            QVLOG_TAG(2, e, "RetryMulticastJoins", "%s on %s %s UDP listener", failure,
                      KindDisplayName(l->kind), FamilyName(l->family));
          }
        }
      }
    }
  }
  return joined;
}

namespace {
template <typename Apply>
ResultCode ForJoinedPtpListeners(Apply apply) {
  InitThreadRecords();
  ProtocolThread& t = gThreads[kPtpThread];
  std::lock_guard<std::recursive_mutex> lk(t.mutex);
  ResultCode first = 0;
  for (int i = 2; i < t.slots; ++i) {
    Listener* l = t.listeners[i].get();
    if (!l || !l->joined) continue;
    ResultCode e = apply(*l);
    if (e != 0 && first == 0) first = e;
  }
  return first;
}
}  // namespace

ResultCode SetMulticastLoop(bool loop) {
  return ForJoinedPtpListeners([loop](Listener& l) -> ResultCode {
    if (l.multicastLoop == loop) return 0;
    int v = loop ? 1 : 0;
    int r = l.isIPv6 ? setsockopt(l.fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &v, sizeof v)
                     : setsockopt(l.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v);
    if (r != 0) return errno;
    l.multicastLoop = loop;
    return 0;
  });
}

ResultCode SetMulticastTTL(int ttl) {
  return ForJoinedPtpListeners([ttl](Listener& l) -> ResultCode {
    if (l.multicastTTL == uint32_t(ttl)) return 0;
    int r = l.isIPv6 ? setsockopt(l.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl)
                     : setsockopt(l.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (r != 0) return errno;
    l.multicastTTL = uint32_t(ttl);
    return 0;
  });
}

void ApplyMulticastSettings() {
  bool loop;
  int ttl;
  {
    std::lock_guard<std::recursive_mutex> pl(parms.mutex);
    loop = parms.multicastLoopback;
    ttl = parms.multicastTTL;
  }
  if (ResultCode e = SetMulticastLoop(loop))
    QVLOG_TAG(2, e, "ApplyMulticastSettings", "Could not set multicast loopback: %s", strerror(e));
  if (ResultCode e = SetMulticastTTL(ttl))
    QVLOG_TAG(2, e, "ApplyMulticastSettings", "Could not set multicast TTL: %s", strerror(e));
}

namespace {
ResultCode SendNow(const sockaddr_storage& destination, int ifIndex, const uint8_t* data,
                   size_t length, int64_t* sendTimeNs) {
  ProtocolThread& t = gThreads[kPtpThread];
  std::lock_guard<std::recursive_mutex> lk(t.mutex);
  uint16_t port = AddressPort(destination);
  Listener* l = nullptr;
  for (int i = 2; i < t.slots && !l; ++i) {
    Listener* c = t.listeners[i].get();
    if (c && c->family == destination.ss_family && c->port == port) l = c;
  }
  if (!l) return EFAULT;
  bool switched = ifIndex != 0 && ifIndex != l->ifIndex;
  auto setInterface = [&](int idx) {
    if (l->isIPv6) {
      unsigned v = unsigned(idx);
      setsockopt(l->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &v, sizeof v);
    } else {
      struct ip_mreqn m {};
      m.imr_ifindex = idx;
      setsockopt(l->fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    }
  };
  if (switched) setInterface(ifIndex);
  ResultCode result = 0;
  if (sendTimeNs) {
    // The kernel's software transmit stamp is taken as the datagram leaves the stack, closer
    // to the wire than a clock read after sendmsg returns; that read stays the fallback.
    if (!l->txStamps && (l->timestampingMode == kTsSoftware || l->timestampingMode == kTsHardware))
      l->txStamps = EnableTxSoftwareTS(l->fd, l->timestampingMode);
    if (l->txStamps) ReadTxTimestamp(l->fd);  // drop stamps of earlier sends
    {
      std::lock_guard<std::mutex> lk(gStampedMutex);
      pthread_getname_np(pthread_self(), gLastStampedSender, sizeof gLastStampedSender);
    }
    iovec iov{const_cast<uint8_t*>(data), length};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&destination);
    msg.msg_namelen = AddressLength(destination);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
      n = sendmsg(l->fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    *sendTimeNs = NowNs();
    if (n < 0) {
      result = errno;
    } else if (l->txStamps) {
      for (int i = 0; i < 10; ++i) {
        if (int64_t tx = ReadTxTimestamp(l->fd)) {
          *sendTimeNs = tx;
          break;
        }
        pollfd p{l->fd, 0, 0};
        poll(&p, 1, 1);
      }
    }
  } else {
    ssize_t n;
    do {
      n = sendto(l->fd, data, length, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), AddressLength(destination));
    } while (n < 0 && errno == EINTR);
    if (n < 0) result = errno;
  }
  if (switched) setInterface(l->ifIndex);
  return result;
}
}  // namespace

ResultCode SendFromListener(const sockaddr_storage& destination, int ifIndex, const uint8_t* data,
                            size_t length, int64_t* sendTimeNs) {
  InitThreadRecords();
  ProtocolThread& t = gThreads[kPtpThread];
  // A send that wants its transmit stamp runs on the PTP Handler thread. That thread waits in
  // ppoll on the same socket, and the stamp queued on the socket's error queue wakes it from
  // inside the sender's transmit path, after the stamp and before the peer has the datagram:
  // on a two-CPU virtual machine the peer's receive stamp then came 7-50 us after ours instead
  // of 1-2 us, and every measured path delay grew by half of that. The handler itself sends
  // with no one waiting on the socket, as a single-threaded peer does.
  if (!sendTimeNs || tServing == &t || !t.running.load()) {
    return SendNow(destination, ifIndex, data, length, sendTimeNs);
  }
  StampedSend job{&destination, ifIndex, data, length, sendTimeNs};
  std::unique_lock<std::mutex> lk(gStampedMutex);
  // One job at a time; the handler serves it within one round of its loop.
  if (!gStampedChanged.wait_for(lk, std::chrono::milliseconds(500), [] { return gStamped == nullptr; })) {
    lk.unlock();
    return SendNow(destination, ifIndex, data, length, sendTimeNs);
  }
  gStamped = &job;
  Signal(t.fds[0].fd);
  if (!gStampedChanged.wait_for(lk, std::chrono::milliseconds(500), [&] { return job.taken; })) {
    // The handler is stopping or stuck: withdraw the job and send from here.
    gStamped = nullptr;
    gStampedChanged.notify_all();
    lk.unlock();
    return SendNow(destination, ifIndex, data, length, sendTimeNs);
  }
  gStampedChanged.wait(lk, [&] { return job.done; });
  gStampedChanged.notify_all();  // a sender waiting for the slot
  return job.result;
}

std::vector<ListenerInfo> ListListeners() {
  InitThreadRecords();
  std::vector<ListenerInfo> out;
  for (auto& t : gThreads) {
    std::lock_guard<std::recursive_mutex> lk(t.mutex);
    for (int i = 2; i < t.slots; ++i) {
      const Listener* l = t.listeners[i].get();
      if (!l) continue;
      ListenerInfo li;
      li.id = l->id;
      li.kind = l->kind;
      li.family = l->family;
      li.localhostOnly = l->localhostOnly;
      li.isTCP = l->isTCP;
      li.port = AddressPort(l->local);
      li.adapterName = l->adapterName;
      li.ifIndex = l->ifIndex;
      li.timestampingMode = l->timestampingMode;
      li.joined = l->joined;
      li.multicastLoop = l->multicastLoop;
      li.multicastTTL = l->multicastTTL;
      out.push_back(li);
    }
  }
  return out;
}
