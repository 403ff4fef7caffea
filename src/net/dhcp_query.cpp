/*
 * Broadcasts one DHCPINFORM per running, non-loopback IPv4 interface asking for a single option,
 * then waits until one shared deadline for the first reply that matches. BuildDhcpInform lays out
 * the header and options in a fixed buffer, and SendOnInterface pins each send to its own
 * interface. ParseDhcpReply checks a received datagram and walks its options, bounded by the
 * received length. QueryDHCP ties these together on one socket bound to the client port. Every
 * request carries the same xid, so an answer arriving on any interface is accepted, and the first
 * match ends the wait.
 */
#include "net/dhcp_query.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "logging/log.h"

namespace {

constexpr const char* kTag = "QueryDHCP";
constexpr uint8_t kMagicCookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr uint16_t kServerPort = 67;
constexpr uint16_t kClientPort = 68;

// Field offsets of the BOOTP header.
constexpr size_t kOp = 0, kHtype = 1, kHlen = 2, kHops = 3, kXid = 4, kSecs = 8, kFlags = 10,
                 kCiaddr = 12, kYiaddr = 16, kChaddr = 28, kCookie = 236;

constexpr uint8_t kOptPad = 0, kOptEnd = 255, kOptMessageType = 53, kOptClientId = 61,
                  kOptParameterList = 55;
constexpr uint8_t kBootRequest = 1, kBootReply = 2, kDhcpInform = 8;

// Prefers kernel randomness; when getrandom fails or returns short, it mixes the monotonic clock
// with the process id so that two processes started together still differ.
uint32_t NewXid() {
  uint32_t xid = 0;
  if (getrandom(&xid, sizeof xid, GRND_NONBLOCK) != ssize_t(sizeof xid)) {
    xid = uint32_t(MonotonicNs() ^ (uint64_t(getpid()) << 16));
  }
  return xid;
}

// A failure that left errno at zero still maps to kNoDhcpResponse, so a failed call never yields
// code zero.
ResultCode Errno(int e) { return e != 0 ? ResultCode(e) : rc::kNoDhcpResponse; }

// Sends by the interface itself: a broadcast to 255.255.255.255 that leaves the choice to the
// routing table fails without a default route and may pick the wrong interface.
bool SendOnInterface(int fd, unsigned ifIndex, uint32_t source, const uint8_t* data, size_t n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kServerPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  iovec iov{const_cast<uint8_t*>(data), n};
  // The one IP_PKTINFO block chooses the outgoing interface (ipi_ifindex) and source address
  // (ipi_spec_dst) per send, without binding the socket to a device.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = int(ifIndex);
  info.ipi_spec_dst.s_addr = source;
  memcpy(CMSG_DATA(c), &info, sizeof info);
  // A short send counts as failure; only the whole datagram accepted is success.
  return sendmsg(fd, &msg, 0) == ssize_t(n);
}

}  // namespace

void BuildDhcpInform(uint8_t optionCode, uint32_t xid, const DhcpInterface& itf, uint8_t* out) {
  // Zeroing the whole buffer leaves every field not set below at zero; only the first
  // kDhcpRequestLength bytes are sent.
  memset(out, 0, kDhcpBufferLength);
  out[kOp] = kBootRequest;
  out[kHtype] = 1;  // Ethernet
  // Without a known MAC the hardware length is 0 and chaddr stays zeroed.
  out[kHlen] = itf.macKnown ? 6 : 0;
  out[kHops] = 3;
  memcpy(out + kXid, &xid, 4);  // echoed back as sent; no byte order to agree on
  out[kSecs] = 255;             // 16-bit little-endian as the field has always been stored
  out[kSecs + 1] = 0;
  out[kFlags] = 0x80;  // broadcast
  memcpy(out + kCiaddr, &itf.address, 4);
  memcpy(out + kYiaddr, &itf.address, 4);
  if (itf.macKnown) memcpy(out + kChaddr, itf.mac, 6);
  memcpy(out + kCookie, kMagicCookie, 4);
  // Options: message type (3 bytes), client id (2 + 8), parameter list (3) and two end bytes, so
  // 240 + 16 = 256 bytes are written; the rest of the 258 sent stays zero.
  uint8_t* o = out + kDhcpOptionsOffset;
  *o++ = kOptMessageType;
  *o++ = 1;
  *o++ = kDhcpInform;
  *o++ = kOptClientId;
  *o++ = 8;
  memcpy(o, "QVSyncd", 8);  // with its NUL
  o += 8;
  *o++ = kOptParameterList;
  *o++ = 1;
  *o++ = optionCode;
  *o++ = kOptEnd;
  *o++ = kOptEnd;
}

DhcpReply ParseDhcpReply(const uint8_t* data, size_t length, uint32_t xid, uint8_t optionCode,
                         std::vector<uint32_t>* addresses) {
  addresses->clear();
  // Reaching the options offset (240) also guarantees that the xid, cookie and op reads below stay
  // in bounds.
  if (data == nullptr || length < kDhcpOptionsOffset) return DhcpReply::kTooShort;
  // Checks run in this order, so the first mismatch decides the result; `addresses` is already
  // empty for every non-match.
  if (memcmp(data + kXid, &xid, 4) != 0) return DhcpReply::kOtherXid;
  if (memcmp(data + kCookie, kMagicCookie, 4) != 0) return DhcpReply::kBadCookie;
  if (data[kOp] != kBootReply) return DhcpReply::kNotReply;
  size_t at = kDhcpOptionsOffset;
  while (at < length) {
    const uint8_t code = data[at];
    if (code == kOptEnd) break;
    if (code == kOptPad) {
      ++at;
      continue;
    }
    // A code byte in the last position, with no room for its length, ends the walk.
    if (at + 2 > length) break;  // no room for the length byte
    const size_t len = data[at + 1];
    const size_t body = at + 2;
    // Comparing against length - body avoids overflowing body + len; e.g. length 250, an option at
    // 244 with len 8: body 246, 8 > 4, so the walk ends.
    if (len > length - body) break;  // runs past what arrived
    // The body is read in 4-byte steps and any remainder is ignored: len 10 yields two addresses.
    // A repeated option code adds its addresses as well.
    if (code == optionCode && len >= 4) {
      for (size_t i = 0; i + 4 <= len; i += 4) {
        uint32_t a;
        memcpy(&a, data + body + i, 4);
        if (a == htonl(INADDR_ANY) || a == htonl(INADDR_BROADCAST)) continue;
        addresses->push_back(a);
      }
    }
    at = body + len;
  }
  // kMatch even when the option is absent or cut short, so `addresses` may be empty.
  return DhcpReply::kMatch;
}

ResultCode QueryDHCP(uint8_t optionCode, std::vector<sockaddr_storage>* addresses,
                     sockaddr_storage* server) {
  if (addresses != nullptr) addresses->clear();
  if (server != nullptr) *server = sockaddr_storage{};
  // The deadline is taken before the socket is set up, so the sends also count against
  // kDhcpDeadlineMs.
  const int64_t deadline = MonotonicNs() + int64_t(kDhcpDeadlineMs) * 1000000;

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    WriteLog(kLogDebug, true, e, kTag, __LINE__, "Could not create DHCP socket: %s", strerror(e));
    return Errno(e);
  }
  // Closes the socket on every return path.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    const int e = errno;
    WriteLog(kLogDebug, true, e, kTag, __LINE__, "Could not enable broadcast on DHCP socket: %s",
             strerror(e));
    return Errno(e);
  }
  // Failures of these two options are ignored; only the bind below decides.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const int e = errno;
    WriteLog(kLogDebug, true, e, kTag, __LINE__, "Could not bind DHCP socket: %s", strerror(e));
    return Errno(e);
  }

  const uint32_t xid = NewXid();
  ifaddrs* list = nullptr;
  // If getifaddrs fails, nothing is sent, yet the wait still runs to the deadline and ends with
  // kNoDhcpResponse.
  if (getifaddrs(&list) != 0) {
    const int e = errno;
    WriteLog(kLogDebug, true, e, kTag, __LINE__, "getifaddrs failed: %s", strerror(e));
  } else {
    uint8_t request[kDhcpBufferLength];
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      if ((i->ifa_flags & IFF_RUNNING) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      const unsigned index = if_nametoindex(i->ifa_name);
      if (index == 0) continue;
      DhcpInterface itf;
      itf.address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
      ifreq req{};
      strncpy(req.ifr_name, i->ifa_name, IFNAMSIZ - 1);
      // A MAC is used only for Ethernet hardware; other interfaces send hardware length 0.
      if (ioctl(fd, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
        itf.macKnown = true;
        memcpy(itf.mac, req.ifr_hwaddr.sa_data, 6);
      }
      BuildDhcpInform(optionCode, xid, itf, request);
      // A failed send is logged and the other interfaces are still tried.
      if (!SendOnInterface(fd, index, itf.address, request, kDhcpRequestLength)) {
        const int e = errno;
        WriteLog(kLogDebug, true, e, kTag, __LINE__, "DHCPINFORM on %s not sent: %s", i->ifa_name,
                 strerror(e));
      }
    }
    freeifaddrs(list);
  }

  uint8_t buffer[kDhcpBufferLength];
  std::vector<uint32_t> found;
  for (;;) {
    const int64_t left = deadline - MonotonicNs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The remaining time is rounded up to whole milliseconds, so poll never gets 0 while time is
    // left: 1.2 ms left gives 2 ms.
    const int ready = poll(&p, 1, int((left + 999999) / 1000000));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      WriteLog(kLogDebug, true, e, kTag, __LINE__, "No reply from DCHP: %s", strerror(e));
      return Errno(e);
    }
    if (ready == 0) continue;  // the loop head decides whether time is up
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps a datagram that vanished after poll from blocking past the deadline;
    // EAGAIN loops back.
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int e = errno;
      WriteLog(kLogDebug, true, e, kTag, __LINE__, "No reply from DCHP: %s", strerror(e));
      return Errno(e);
    }
    // Any other datagram (short, other xid, bad cookie, not a reply) is skipped and the wait goes
    // on.
    if (ParseDhcpReply(buffer, size_t(n), xid, optionCode, &found) != DhcpReply::kMatch) continue;
    // The UDP source of the matching datagram, address and port.
    if (server != nullptr) *server = from;
    if (addresses != nullptr) {
      for (uint32_t a : found) {
        sockaddr_storage s{};
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = a;
        addresses->push_back(s);
      }
    }
    return rc::kOk;
  }
  // Reached only when the deadline passes with no matching reply.
  WriteLog(kLogDebug, true, rc::kNoDhcpResponse, kTag, __LINE__, "No reply from DCHP: %s",
           ResultText(rc::kNoDhcpResponse));
  return rc::kNoDhcpResponse;
}
