/*
 * Runs one request-reply exchange over a client socket. Open resolves the host, keeps the first
 * IPv4 or IPv6 address and sets up the socket: an optional fixed UDP source port, a receive
 * timeout, kernel timestamps toward non-loopback peers, and packet info. Exchange sends the
 * request, waits for one reply and records the send and receive times. A UDP socket is connected
 * inside Open, while a TCP socket connects on its first Exchange and stays connected until Close.
 * Open closes any earlier socket, so one object can be reopened.
 */
#include "net/client_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/clock.h"
#include "config/parms.h"
#include "net/sockets.h"
#include "net/timestamping.h"

// Clears every flag, so a later Exchange returns EBADF until Open succeeds again.
void ClientSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  connected_ = false;
  txStamps_ = false;
}

ResultCode ClientSocket::Open(const std::string& host, uint16_t port, bool useTCP,
                              int timeoutSeconds) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = useTCP ? SOCK_STREAM : SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  int g = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // Resolver errors are returned unchanged; EAI_SYSTEM is replaced by errno, or by ENXIO when
  // errno is 0.
  if (g != 0) return g == EAI_SYSTEM ? (errno ? errno : ENXIO) : g;
  bool found = false;
  // Only the first IPv4 or IPv6 result is kept; later addresses are never tried.
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      dest_ = sockaddr_storage{};
      memcpy(&dest_, a->ai_addr, a->ai_addrlen);
      found = true;
      break;
    }
  }
  freeaddrinfo(res);
  if (!found) return ENXIO;
  // The port is set after resolution because getaddrinfo was given no service.
  SetAddressPort(dest_, port);

  // Resolution runs before Close, so a failed lookup leaves an earlier open socket in place.
  Close();
  tcp_ = useTCP;
  int family = dest_.ss_family;
  fd_ = socket(family, (useTCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
               useTCP ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd_ < 0) return errno;
  auto fail = [&]() {
    // Uses the errno of the failed setsockopt, or EIO when errno is 0.
    ResultCode e = errno ? errno : EIO;
    Close();
    return e;
  };
  if (!useTCP && parms.sourcePortUDP != 0) {
    ResultCode last = 0;
    bool bound = false;
    // Tries sourcePortUDP and up to four following ports, never above 65535: 65534 tries only
    // 65534 and 65535. The errno of the last bind is returned.
    for (unsigned p = parms.sourcePortUDP; p <= unsigned(parms.sourcePortUDP) + 4 && p <= 65535; ++p) {
      sockaddr_storage local{};
      local.ss_family = sa_family_t(family);
      SetAddressPort(local, uint16_t(p));
      if (bind(fd_, reinterpret_cast<sockaddr*>(&local), AddressLength(local)) == 0) {
        bound = true;
        break;
      }
      last = errno;
    }
    if (!bound) {
      Close();
      return last;
    }
  }
  // Bounds each receive in Exchange, where expiry turns into ETIMEDOUT; a timeout of 0 means the
  // receive waits without limit.
  struct timeval tv {timeoutSeconds, 0};
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail();
  if (useTCP) {
    int one = 1;
    // One SYN retransmission keeps a connect to an unreachable host short.
    if (setsockopt(fd_, IPPROTO_TCP, TCP_SYNCNT, &one, sizeof one) != 0) return fail();
    if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail();
  }
  // Reset on every Open; loopback peers get no timestamping at all.
  timestampingMode = 0;
  if (!IsLoopbackPeer(dest_)) {
    std::string adapter;
    {
      // Alerts open their sockets on their own thread while a reload may change the name.
      std::lock_guard<std::recursive_mutex> pl(parms.mutex);
      adapter = parms.adapterName;
    }
    timestampingMode = EnableHardwareTS(fd_, adapter);
    // Send stamps from the kernel too, so both ends of the exchange are measured alike: a
    // clock read after the send call can come later than a quick peer's reply.
    txStamps_ = EnableTxSoftwareTS(fd_, timestampingMode);
  }
  int one = 1;
  // Packet info lets the receive report the interface a reply arrived on, which ends up in
  // replyIfIndex.
  if (family == AF_INET) {
    if (setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return fail();
  } else {
    if (setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) return fail();
  }
  // A UDP socket takes its one reply from the destination's address and port only: anyone else
  // who reaches the local port (a fixed one with sourcePortUDP) could otherwise answer for it.
  if (!useTCP &&
      connect(fd_, reinterpret_cast<const sockaddr*>(&dest_), AddressLength(dest_)) != 0)
    return fail();
  return 0;
}

ResultCode ClientSocket::Exchange(const uint8_t* request, size_t requestLength, uint8_t* reply,
                                  size_t replyCapacity, size_t replyMinimum) {
  // Results are cleared first, so a failed exchange leaves zero times and length 0.
  if (fd_ < 0) return EBADF;
  replyLength = 0;
  sendTimeNs = receiveTimeNs = 0;
  sendTimeFromKernel = receiveTimeFromKernel = receiveTimeHardware = false;
  replyIfIndex = -1;
  if (tcp_ && !connected_) {
    int r;
    do {
      r = connect(fd_, reinterpret_cast<const sockaddr*>(&dest_), AddressLength(dest_));
    } while (r != 0 && errno == EINTR);
    // connected_ stays false on failure, so the next Exchange tries to connect again.
    if (r != 0) return errno;
    connected_ = true;
  }
  // Reads and discards a stale stamp so that the one read after the reply belongs to this send.
  if (txStamps_) ReadTxTimestamp(fd_);  // drop stamps of earlier sends
  if (tcp_) {
    size_t off = 0;
    while (off < requestLength) {
      ssize_t n = send(fd_, request + off, requestLength - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      // The time is read after the first chunk is accepted; an empty request takes it after the
      // loop.
      if (off == 0) sendTimeNs = NowNs();
      off += size_t(n);
    }
    if (requestLength == 0) sendTimeNs = NowNs();
  } else {
    struct iovec iov {const_cast<uint8_t*>(request), requestLength};
    struct msghdr msg {};
    msg.msg_name = &dest_;
    msg.msg_namelen = AddressLength(dest_);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
      n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The time is read before the error check, but a failed send returns right after it.
    sendTimeNs = NowNs();
    if (n < 0) return errno;
  }
  // With no reply buffer, the exchange is send-only.
  if (!reply) return 0;

  RecvInfo info;
  info.rxTimeNs = 0;  // no stamp: read the clock after the receive, not before the wait
  ssize_t n;
  do {
    n = RecvMsgTS(fd_, reply, replyCapacity, 0, &info);
  } while (n < 0 && errno == EINTR);
  // A receive timeout appears as EAGAIN or EWOULDBLOCK and is reported as ETIMEDOUT.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
  // Zero bytes on TCP means the peer closed the connection.
  if (n == 0 && tcp_) return ECONNRESET;
  receiveTimeNs = info.rxTimeNs;
  receiveTimeFromKernel = info.rxKernel;
  receiveTimeHardware = info.rxHardware;
  replyFrom = info.from;
  replyIfIndex = info.ifIndex;
  size_t got = size_t(n);
  if (tcp_) {
    // Keeps reading until replyMinimum bytes have arrived, capped by capacity: with a minimum of
    // 48 and 20 bytes first, the next recv fills from offset 20. The receive time stays the one
    // from the first segment.
    while (got < replyMinimum && got < replyCapacity) {
      ssize_t m = recv(fd_, reply + got, replyCapacity - got, 0);
      if (m < 0 && errno == EINTR) continue;
      if (m == 0) return ECONNRESET;
      if (m < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
      got += size_t(m);
    }
  }
  if (txStamps_) {
    // The send stamp is queued by the time the reply is back.
    int64_t tx = ReadTxTimestamp(fd_);
    // The kernel stamp replaces the clock read only when one was found.
    if (tx != 0) {
      sendTimeNs = tx;
      sendTimeFromKernel = true;
    }
  }
  // replyLength is set only on success.
  replyLength = got;
  return 0;
}
