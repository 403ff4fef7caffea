/*
 * Sends single QV2 request datagrams over UDP and collects the reply. RequestIds draws request
 * identifiers and a tag from a generator seeded once per run. QueryClient resolves the target on
 * the first SendQuery, keeps that address for later calls and opens a new socket for each request.
 * A reply is accepted only from the exact address and port the request went to, within one
 * time-out window and without resending. SenderText turns the source address of the reply into
 * printable text.
 */
#include "probe/query.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "servers/qv2_protocol.h"
#include "servers/status_layout.h"

// The seed is XORed with a constant before use. The first Random() draw, cut to 32 bits, becomes
// the starting counter, so the first Next() value is random rather than small.
RequestIds::RequestIds(uint64_t seed) : state_(seed ^ 0x9E3779B97F4A7C15ull) {
  counter_ = uint32_t(Random());
}

uint64_t RequestIds::Random() {
  // splitmix64: good enough to keep identifiers unpredictable between runs.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Adds a random step of 1 to 1000 to the counter, wrapping at 2^32. The loop draws again if the
// sum lands on 0 or on the last value returned.
uint32_t RequestIds::Next() {
  do {
    counter_ += uint32_t(1 + Random() % 1000);
  } while (counter_ == 0 || counter_ == previous_);
  previous_ = counter_;
  return counter_;
}

// Each call draws a fresh random value, not tied to the counter, and draws again until it is
// non-zero.
uint32_t RequestIds::Tag() {
  uint32_t t;
  do t = uint32_t(Random());
  while (t == 0);
  return t;
}

QueryClient::QueryClient(std::string target, int family, uint64_t seed, FILE* err, int timeoutMs,
                         uint16_t port)
    : target_(std::move(target)), family_(family), err_(err), timeoutMs_(timeoutMs), port_(port),
      ids_(seed), tag_(ids_.Tag()) {}

// First tries the target as a numeric address of any family. Only if that fails is the name looked
// up, limited to IPv6 when family_ is AF_INET6 and to IPv4 for any other value. A failed lookup
// returns getaddrinfo's own error code.
ResultCode QueryClient::Resolve() {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int r = getaddrinfo(target_.c_str(), nullptr, &hints, &res);
  if (r != 0) {
    hints = addrinfo{};
    hints.ai_family = family_ == AF_INET6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    r = getaddrinfo(target_.c_str(), nullptr, &hints, &res);
  }
  if (r != 0) {
    std::fprintf(err_, "Failed to resolve \"%s\" to an IP address.\n", target_.c_str());
    return r;
  }
  // Takes the first IPv4 or IPv6 entry in the list. If there is none, the list is still freed and
  // EAI_FAMILY is returned with resolved_ left false, so the next SendQuery tries again.
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      std::memcpy(&address_, a->ai_addr, a->ai_addrlen);
      addressLength_ = a->ai_addrlen;
      resolved_ = true;
      break;
    }
  }
  freeaddrinfo(res);
  if (!resolved_) {
    std::fprintf(err_, "Failed to resolve \"%s\" to an IP address.\n", target_.c_str());
    return EAI_FAMILY;
  }
  // getaddrinfo was given no service, so the port is set here, in network byte order.
  if (address_.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(address_).sin_port = htons(port_);
  else reinterpret_cast<sockaddr_in6&>(address_).sin6_port = htons(port_);
  return rc::kOk;
}

// Compares family, port and address. For IPv6 only the port and the 16 address bytes count, so
// scope id and flow label are ignored. An IPv4 source never matches an IPv6 target, or the
// reverse.
static bool SameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

// *replySize is read as the capacity and then zeroed at once, so every failure path reports zero
// bytes received.
ResultCode QueryClient::SendQuery(uint8_t command, const void* payload, size_t payloadLength,
                                  uint8_t* reply, size_t* replySize, sockaddr_storage* sender) {
  const size_t capacity = replySize ? *replySize : 0;
  if (replySize) *replySize = 0;
  if (!resolved_) {
    ResultCode r = Resolve();
    if (r != rc::kOk) return r;
  }
  // A payload longer than the request limit less the header is cut short, not refused.
  if (payloadLength > kQV2MaxRequest - kQV2HeaderSize) payloadLength = kQV2MaxRequest - kQV2HeaderSize;
  std::vector<uint8_t> datagram(kQV2HeaderSize + payloadLength, 0);
  // Each call takes a new request id, keeps it in lastId_ and writes it little-endian at the start
  // of the header.
  lastId_ = ids_.Next();
  PutLE32(datagram.data(), lastId_);
  datagram[kQV2Command] = command;
  if (payloadLength) std::memcpy(datagram.data() + kQV2HeaderSize, payload, payloadLength);

  // Each request opens its own socket, which is closed on every return path below.
  int fd = socket(address_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    std::fprintf(err_, "Failed to create socket.\n");
    return e;
  }
  // The buffer sizes are requested without checking the result. The receive time-out must be set,
  // or the call fails with its errno.
  int size = 131072;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  timeval tv{timeoutMs_ / 1000, (timeoutMs_ % 1000) * 1000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    int e = errno;
    std::fprintf(err_, "Could not set socket timeout.\n");
    close(fd);
    return e;
  }
  if (sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
             reinterpret_cast<sockaddr*>(&address_), addressLength_) < 0) {
    int e = errno;
    std::fprintf(err_, "Failed to send %u bytes to %s.\n", unsigned(datagram.size()), target_.c_str());
    close(fd);
    return e;
  }
  ResultCode result = rc::kOk;
  // With no reply buffer or a zero capacity, the datagram is only sent and the result is rc::kOk.
  if (reply && capacity) {
    // Only the target may answer: anything else that reaches the port is read and ignored
    // until the time-out (no retries).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    int lastErr = 0;
    bool got = false;
    for (;;) {
      // The wait is recomputed from one fixed deadline each time, so ignored datagrams and
      // interrupts never stretch the total wait past timeoutMs_.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int pr = poll(&p, 1, int(left));
      if (pr < 0 && errno == EINTR) continue;
      // poll returning 0 means the deadline passed (lastErr stays 0). A poll error other than
      // EINTR keeps its errno.
      if (pr <= 0) { lastErr = pr < 0 ? errno : 0; break; }
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      // With MSG_TRUNC, recvfrom returns the datagram's full length even when it was larger than
      // the buffer, so the size is clamped below: a 300-byte reply into a 64-byte buffer reports
      // 64.
      ssize_t n = recvfrom(fd, reply, capacity, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        // An ICMP error for our datagram: nobody listens; wait out the time-out like a lost reply.
        if (errno == EAGAIN || errno == ECONNREFUSED || errno == EINTR) continue;
        lastErr = errno;
        break;
      }
      if (!SameEndpoint(from, address_)) continue;
      *replySize = size_t(n) > capacity ? capacity : size_t(n);
      if (sender) *sender = from;
      got = true;
      break;
    }
    // A plain time-out, or EAGAIN as the last error, becomes ETIMEDOUT. Any other error is
    // returned unchanged.
    if (!got) {
      std::fprintf(err_, "No reply from %s.\n", target_.c_str());
      result = (lastErr == 0 || lastErr == EAGAIN) ? ETIMEDOUT : lastErr;
    }
  }
  close(fd);
  return result;
}

// An IPv4-mapped IPv6 address prints as dotted IPv4 from its last four bytes. Any family other
// than IPv4 or IPv6 gives an empty string.
std::string SenderText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    else inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}
