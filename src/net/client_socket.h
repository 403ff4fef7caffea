// The outgoing socket of the NTP and QV2 clients and the alert sender: one request, one reply,
// with the send and receive times of the exchange on the clock object (kernel stamps where the
// socket has them).
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

class ClientSocket {
 public:
  ClientSocket() = default;
  ~ClientSocket() { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Resolves host (IPv4 or IPv6 text or name), creates the socket and sets it up. 0, a negative
  // resolver error, ENXIO for an unusable address, or the errno of the failed step.
  ResultCode Open(const std::string& host, uint16_t port, bool useTCP, int timeoutSeconds);
  // Sends the request and, when reply is given, receives one reply (TCP: at least
  // replyMinimum bytes). 0 or the code: ETIMEDOUT when no reply came in time, ECONNRESET when
  // a TCP peer closed.
  ResultCode Exchange(const uint8_t* request, size_t requestLength, uint8_t* reply,
                      size_t replyCapacity, size_t replyMinimum);
  void Close();

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  const sockaddr_storage& destination() const { return dest_; }

  // Results of the last exchange.
  size_t replyLength = 0;
  int64_t sendTimeNs = 0;       // kernel send stamp, else the clock read right after the send
  int64_t receiveTimeNs = 0;    // kernel receive stamp, else the clock read after the receive
  bool sendTimeFromKernel = false;
  bool receiveTimeFromKernel = false;
  bool receiveTimeHardware = false;
  sockaddr_storage replyFrom{};
  int replyIfIndex = -1;
  int timestampingMode = 0;

 private:
  int fd_ = -1;
  bool tcp_ = false;
  bool connected_ = false;
  bool txStamps_ = false;
  sockaddr_storage dest_{};
};
