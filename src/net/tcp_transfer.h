// A transfer on a connected TCP socket with one deadline for the whole of it: a peer that
// trickles a byte every second, or stops reading, holds the TCP thread until the deadline and
// no longer. Bytes are added to the service counters as they go.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/result.h"

class TcpTransfer {
 public:
  // deadlineMonoNs: MonotonicNs() value after which every call fails with ETIMEDOUT; idleNs
  // (when not 0): a peer that moves no byte for that long fails the call too.
  TcpTransfer(int fd, int64_t deadlineMonoNs, int64_t idleNs = 0);
  ~TcpTransfer();  // puts the socket back into blocking mode
  TcpTransfer(const TcpTransfer&) = delete;
  TcpTransfer& operator=(const TcpTransfer&) = delete;

  // 0, ETIMEDOUT (deadline, or the peer closed before everything arrived), ECONNRESET.
  ResultCode Send(const void* data, size_t length);
  ResultCode Recv(void* buffer, size_t length);
  // The whole of an open file from offset 0 to its end at the time of the call.
  ResultCode SendFile(int fileFd);
  uint64_t BytesSent() const { return sent_; }

  // The deadline of a transfer of `bytes`: 20 seconds plus one per 128 KiB.
  static int64_t DeadlineFor(uint64_t bytes);

 private:
  ResultCode Wait(short events);
  int fd_;
  int64_t deadline_;
  int64_t idle_;
  int64_t lastProgress_;
  int savedFlags_;
  uint64_t sent_ = 0;
};
