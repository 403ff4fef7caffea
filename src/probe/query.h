// SendQuery: one QV2 request datagram to the target and at most one reply from it.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/result.h"

// Request identifiers: never 0 and never the previous one; a counter that starts at a random
// value and advances by random steps.
class RequestIds {
 public:
  explicit RequestIds(uint64_t seed);
  uint32_t Next();
  uint32_t Tag();  // a random non-zero tag (0 would turn Stats into its 355-byte form)

 private:
  uint64_t Random();
  uint64_t state_;
  uint32_t counter_, previous_ = 0;
};

class QueryClient {
 public:
  QueryClient(std::string target, int family, uint64_t seed, FILE* err, int timeoutMs = 2000,
              uint16_t port = 9909);
  // Resolves once per run; builds header + payload (cut to 504 bytes); waits for a reply
  // from the target's address and port only (datagrams from anyone else are ignored) until
  // the time-out. *replySize in: buffer size, out: bytes received.
  ResultCode SendQuery(uint8_t command, const void* payload, size_t payloadLength, uint8_t* reply,
                       size_t* replySize, sockaddr_storage* sender = nullptr);
  uint32_t tag() const { return tag_; }
  const std::string& target() const { return target_; }
  uint32_t lastRequestId() const { return lastId_; }

 private:
  ResultCode Resolve();
  std::string target_;
  int family_;
  FILE* err_;
  int timeoutMs_;
  uint16_t port_;
  bool resolved_ = false;
  sockaddr_storage address_{};
  socklen_t addressLength_ = 0;
  RequestIds ids_;
  uint32_t tag_;
  uint32_t lastId_ = 0;
};

// The sender's numeric address (IPv4-mapped IPv6 printed as IPv4, no port).
std::string SenderText(const sockaddr_storage& addr);
