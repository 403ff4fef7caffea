/*
 * Runs bounded sends and receives on a connected socket. The constructor switches the descriptor
 * to non-blocking, and each call then loops on send, recv or sendfile. Whenever the socket would
 * block, the call waits in Wait, which polls only until the overall deadline or the idle limit
 * since the last byte moved, whichever comes first. Each byte moved refreshes that idle limit and
 * is added to the service's total and TCP counters. The destructor restores blocking mode, so the
 * object must be destroyed before its descriptor is closed.
 */
#include "net/tcp_transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/clock.h"
#include "net/counters.h"

TcpTransfer::TcpTransfer(int fd, int64_t deadlineMonoNs, int64_t idleNs)
    : fd_(fd), deadline_(deadlineMonoNs), idle_(idleNs), lastProgress_(MonotonicNs()) {
  // If reading the flags fails, savedFlags_ stays negative, and neither the constructor nor the
  // destructor changes the mode; calls then run on whatever mode the socket already had.
  savedFlags_ = fcntl(fd_, F_GETFL);
  if (savedFlags_ >= 0) fcntl(fd_, F_SETFL, savedFlags_ | O_NONBLOCK);
}

TcpTransfer::~TcpTransfer() {
  if (savedFlags_ >= 0) fcntl(fd_, F_SETFL, savedFlags_ & ~O_NONBLOCK);
}

// Example: 1 MiB is 8 whole 128 KiB blocks, so the deadline is now plus 28 seconds; a partial
// block adds nothing, because the division truncates.
int64_t TcpTransfer::DeadlineFor(uint64_t bytes) {
  return MonotonicNs() + 20 * 1000000000LL + int64_t(bytes / (128 * 1024)) * 1000000000LL;
}

ResultCode TcpTransfer::Wait(short events) {
  for (;;) {
    // With an idle limit, a peer that moved its last byte at time T fails at T + idle, even when
    // the overall deadline is later.
    const int64_t end = idle_ > 0 ? std::min(deadline_, lastProgress_ + idle_) : deadline_;
    const int64_t left = end - MonotonicNs();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd_, events, 0};
    // Adding one millisecond rounds up, so poll does not come back just short of the end and spin
    // with a zero time-out.
    int n = poll(&p, 1, int(left / 1000000 + 1));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ECONNRESET;
    if (n == 0) continue;  // the loop's deadline test ends it
    if (p.revents & (POLLERR | POLLNVAL)) return ECONNRESET;
    return 0;  // readable/writable or hung up: the call that follows tells which
  }
}

ResultCode TcpTransfer::Send(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    ssize_t n = send(fd_, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ResultCode r = Wait(POLLOUT); r != 0) return r;
      continue;
    }
    // A send that returns 0 for a non-zero length counts as a dropped connection, like any other
    // error.
    if (n <= 0) return ECONNRESET;
    sent_ += uint64_t(n);
    lastProgress_ = MonotonicNs();
    serviceCounters.totalBytesSent += uint64_t(n);
    serviceCounters.tcpBytesSent += uint64_t(n);
    p += n;
    length -= size_t(n);
  }
  return 0;
}

ResultCode TcpTransfer::Recv(void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    ssize_t n = recv(fd_, p, length, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ResultCode r = Wait(POLLIN); r != 0) return r;
      continue;
    }
    if (n == 0) return ETIMEDOUT;  // closed before the announced length arrived
    if (n < 0) return ECONNRESET;
    lastProgress_ = MonotonicNs();
    serviceCounters.totalBytesReceived += uint64_t(n);
    serviceCounters.tcpBytesReceived += uint64_t(n);
    p += n;
    length -= size_t(n);
  }
  return 0;
}

ResultCode TcpTransfer::SendFile(int fileFd) {
  off_t end = lseek(fileFd, 0, SEEK_END);
  if (end < 0) return errno;
  off_t offset = 0;
  while (offset < end) {
    ssize_t n = sendfile(fd_, fileFd, &offset, size_t(end - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ResultCode r = Wait(POLLOUT); r != 0) return r;
      continue;
    }
    if (n < 0 && errno == EINVAL) {
      // Not a socket sendfile can write to (a test's pipe or socket pair): plain reads.
      uint8_t buf[65536];
      ssize_t got = pread(fileFd, buf, size_t(std::min<off_t>(end - offset, off_t(sizeof buf))), offset);
      // A pread that returns 0 before the end measured at the start means the file got shorter in
      // the meantime; that is reported as EIO.
      if (got <= 0) return got < 0 ? errno : EIO;
      if (ResultCode r = Send(buf, size_t(got)); r != 0) return r;
      offset += got;
      continue;
    }
    // EPIPE (the peer closed) is reported as ECONNRESET, the same as Send's failures; a zero
    // return before the measured end is EIO.
    if (n <= 0) return n < 0 ? (errno == EPIPE ? ECONNRESET : errno) : EIO;
    sent_ += uint64_t(n);
    lastProgress_ = MonotonicNs();
    serviceCounters.totalBytesSent += uint64_t(n);
    serviceCounters.tcpBytesSent += uint64_t(n);
  }
  return 0;
}
