/*
 * Implements the socket helpers: address accessors that branch on ss_family, send and receive
 * loops that retry on EINTR and add TCP byte counts to the shared serviceCounters, a sendfile
 * loop, multicast joins over one or all suitable adapters, and DSCP marking. Only AF_INET and
 * AF_INET6 are handled; other families yield port 0, empty text, false or EPFNOSUPPORT. The join
 * reads the adapter list under adapterListMutex, so a caller already holding that mutex would
 * block forever.
 */
#include "net/sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logging/log.h"
#include "net/adapters.h"
#include "net/counters.h"

// The TCP helpers below add every chunk they move to these totals.
ServiceCounters serviceCounters;

socklen_t AddressLength(const sockaddr_storage& addr) {
  // Any family other than IPv6, including an unset one, is given the IPv4 length.
  return addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t AddressPort(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return 0;
}

void SetAddressPort(sockaddr_storage& addr, uint16_t port) {
  if (addr.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(addr).sin_port = htons(port);
  if (addr.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(port);
}

std::string AddressText(const sockaddr_storage& addr) {
  // Starts empty so an unknown family or a failed inet_ntop returns ""; 64 bytes exceeds
  // INET6_ADDRSTRLEN (46).
  char text[64] = "";
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
  return text;
}

bool IsLoopbackPeer(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (addr.ss_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
  return false;
}

bool IsLocalAddress(const sockaddr_storage& addr) {
  sockaddr_storage probe = addr;
  if (addr.ss_family == AF_INET) {
    if ((ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127) return true;
  } else if (addr.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    // Also accepts ::ffff:127.x.y.z; byte 12 is the first IPv4 octet of a mapped address.
    if (IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127)) return true;
  } else {
    return false;
  }
  // Only an address of one of our interfaces can be bound (no IP_FREEBIND here).
  SetAddressPort(probe, 0);
  int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool local = bind(fd, reinterpret_cast<const sockaddr*>(&probe), AddressLength(probe)) == 0;
  close(fd);
  return local;
}

ResultCode SendDatagram(int fd, const sockaddr_storage& destination, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  // With length 0 the body still runs once, so an empty datagram is sent.
  do {
    ssize_t n = sendto(fd, p, left, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                       AddressLength(destination));
    if (n < 0) {
      // Inside do-while, continue jumps to the condition; left is unchanged and still positive, so
      // the send is retried.
      if (errno == EINTR) continue;
      return errno;
    }
    // A datagram goes whole or not at all; the loop only guards against a short count.
    if (size_t(n) >= left) break;
    p += n;
    left -= size_t(n);
  } while (left > 0);
  return 0;
}

ResultCode SendBytesTCP(int fd, const void* data, size_t length, const std::string& peerText) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  ResultCode code = 0;
  while (left > 0) {
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n == 0 ? 0 : errno;
      // A zero return, a lost pipe, a send time-out and an aborted connection are all reported as
      // ECONNRESET; for example EPIPE after the peer closed becomes ECONNRESET.
      if (code == 0 || code == EPIPE || code == EAGAIN || code == ECONNABORTED) code = ECONNRESET;
      break;
    }
    // Counted per chunk, so a send that fails midway still counts the bytes that already left.
    serviceCounters.totalBytesSent += uint64_t(n);
    serviceCounters.tcpBytesSent += uint64_t(n);
    p += n;
    left -= size_t(n);
  }
  if (code != 0 && !peerText.empty())
    QVLOG_TAG(1, code, "SendBytesTCP", "TCP send to %s failed", peerText.c_str());
  return code;
}

ResultCode RecvBytesTCP(int fd, void* buffer, size_t length, const std::string& peerText) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t left = length;
  ResultCode code = 0;
  while (left > 0) {
    ssize_t n = recv(fd, p, left, 0);
    if (n < 0 && errno == EINTR) continue;
    // Peer close (0) and a receive time-out both give ETIMEDOUT, and any other error gives
    // ECONNRESET, so the original errno is not passed on.
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
      code = ETIMEDOUT;
      break;
    }
    if (n < 0) {
      code = ECONNRESET;
      break;
    }
    serviceCounters.totalBytesReceived += uint64_t(n);
    serviceCounters.tcpBytesReceived += uint64_t(n);
    p += n;
    left -= size_t(n);
  }
  if (code != 0 && !peerText.empty())
    QVLOG_TAG(1, code, "RecvBytesTCP", "TCP recv from %s failed", peerText.c_str());
  return code;
}

ResultCode SendFileTCP(int fileFd, int fd) {
  // The size is read once here; lseek leaves the file position at the end, but sendfile with an
  // offset pointer reads from offset and advances only that variable.
  off_t end = lseek(fileFd, 0, SEEK_END);
  if (end < 0) {
    int e = errno;
    QVLOG_TAG(4, e, "SendFileTCP", "sendfile failed with error %u: %s", unsigned(e), strerror(e));
    return e;
  }
  off_t offset = 0;
  while (offset < end) {
    // sendfile advances offset itself, which is why the loop never adds n to it.
    ssize_t n = sendfile(fd, fileFd, &offset, size_t(end - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrank under us ends the transfer short: report it rather than spin.
      int e = n < 0 ? errno : EIO;
      QVLOG_TAG(4, e, "SendFileTCP", "sendfile failed with error %u: %s", unsigned(e), strerror(e));
      return e;
    }
    serviceCounters.totalBytesSent += uint64_t(n);
    serviceCounters.tcpBytesSent += uint64_t(n);
  }
  return 0;
}

ResultCode JoinMulticastGroup(int fd, int family, int ifIndex, const std::string& group, bool refresh) {
  if (family != AF_INET && family != AF_INET6) return EPFNOSUPPORT;
  std::vector<int> interfaces;
  // A given ifIndex is used as is, without checking that adapter's flags.
  if (ifIndex != 0) {
    interfaces.push_back(ifIndex);
  } else {
    std::lock_guard<std::mutex> lk(adapterListMutex);
    for (const AdapterRecord& rec : adapterList) {
      if (!(rec.flags & IFF_UP) || !(rec.flags & IFF_MULTICAST) || (rec.flags & IFF_LOOPBACK))
        continue;
      bool hasFamily = false;
      // An adapter qualifies once any one of its addresses is of the requested family.
      for (const auto& a : rec.addresses) hasFamily = hasFamily || a.Family() == family;
      if (hasFamily && rec.interfaceIndex > 0) interfaces.push_back(rec.interfaceIndex);
    }
  }
  int added = 0;
  if (family == AF_INET) {
    struct ip_mreqn mreq {};
    // A group text that does not parse fails before any join is tried.
    if (inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1) return rc::kMulticastJoinFailed;
    for (int idx : interfaces) {
      mreq.imr_ifindex = idx;
      // The drop's result is ignored, since there may be no membership yet to drop.
      if (refresh) setsockopt(fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq);
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) ++added;
    }
  } else {
    struct ipv6_mreq mreq {};
    if (inet_pton(AF_INET6, group.c_str(), &mreq.ipv6mr_multiaddr) != 1) return rc::kMulticastJoinFailed;
    for (int idx : interfaces) {
      mreq.ipv6mr_interface = unsigned(idx);
      if (refresh) setsockopt(fd, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &mreq, sizeof mreq);
      if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) ++added;
    }
  }
  // Succeeds when at least one interface joined, e.g. one success out of three adapters returns 0;
  // an empty interface list fails.
  return added > 0 ? 0 : rc::kMulticastJoinFailed;
}

int DscpCodePoint(int configured) {
  if (configured <= 0) return 0;
  if (configured <= 63) return configured;
  // Examples: 128 >> 2 = 32 (CS4), 96 gives 24, 224 gives 56; 0 and negative values give 0.
  return (configured >> 2) & 0x3F;
}

ResultCode SetDscp(int fd, int codePoint) {
  int tos = 0;
  socklen_t len = sizeof tos;
  if (getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len) != 0) return errno;
  // Replaces the upper six bits and keeps the two ECN bits: code point 32 with ECN 01 gives 0x81.
  tos = (tos & 0x03) | ((codePoint & 0x3F) << 2);
  if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return errno;
  return 0;
}
