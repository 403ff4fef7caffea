/*
 * Finds the user ID owning a local UDP or TCP socket whose ends match a peer and local address. It
 * sends one sock_diag netlink query and reads idiag_uid from the first matching reply message. The
 * two public functions differ only in the protocol they pass. Any unsupported family, socket
 * failure, timeout, error reply or absent match returns false, and *uid is written only when true
 * is returned.
 */
#include "servers/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace {
bool SocketOwner(int protocol, const sockaddr_storage& peer, const sockaddr_storage& local, uint32_t* uid) {
  // Only IPv4 and IPv6 addresses can be queried.
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = uint8_t(peer.ss_family);
  msg.req.sdiag_protocol = uint8_t(protocol);
  // All socket states are accepted. The NOCOOKIE values make the kernel match on addresses and
  // ports alone.
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // UDP: the kernel finds the socket that would receive a datagram sent from src to dst, so
  // src is our end and dst the peer's socket. TCP: the lookup is by the socket's own ends,
  // src its local end (the peer address) and dst its remote end (ours); the swap below.
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    msg.req.id.idiag_dport = p.sin_port;
    std::memcpy(msg.req.id.idiag_dst, &p.sin_addr, 4);
    msg.req.id.idiag_sport = l.sin_port;
    in_addr src = l.sin_addr;
    // A local address of another family, or the wildcard, is replaced by loopback, so the lookup
    // then targets loopback.
    if (local.ss_family != AF_INET || src.s_addr == 0) src.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(msg.req.id.idiag_src, &src, 4);
  } else {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    msg.req.id.idiag_dport = p.sin6_port;
    std::memcpy(msg.req.id.idiag_dst, &p.sin6_addr, 16);
    msg.req.id.idiag_sport = l.sin6_port;
    in6_addr src = l.sin6_addr;
    if (local.ss_family != AF_INET6 || IN6_IS_ADDR_UNSPECIFIED(&src)) src = in6addr_loopback;
    std::memcpy(msg.req.id.idiag_src, &src, 16);
  }
  if (protocol == IPPROTO_TCP) {
    std::swap(msg.req.id.idiag_sport, msg.req.id.idiag_dport);
    // Swapping all four 32-bit words covers both IPv4 (first word) and IPv6 addresses.
    for (int i = 0; i < 4; ++i) std::swap(msg.req.id.idiag_src[i], msg.req.id.idiag_dst[i]);
  }
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // With a 200 ms receive timeout, recv returns -1 instead of blocking, and the loop below then
  // never runs.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, size_t(n));
         h = NLMSG_NEXT(h, n)) {
      // An NLMSG_ERROR reply, such as one sent when no socket matches, ends the search with false.
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) break;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      // A message too short to hold an inet_diag_msg is rejected before any field is read.
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      *uid = m->idiag_uid;
      found = true;
      break;
    }
  }
  // The netlink socket is closed on every path once it has been opened.
  close(fd);
  return found;
}
}  // namespace

bool LocalUdpSocketOwner(const sockaddr_storage& peer, const sockaddr_storage& local, uint32_t* uid) {
  return SocketOwner(IPPROTO_UDP, peer, local, uid);
}

bool LocalTcpSocketOwner(const sockaddr_storage& peer, const sockaddr_storage& local, uint32_t* uid) {
  return SocketOwner(IPPROTO_TCP, peer, local, uid);
}
