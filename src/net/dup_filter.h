// The duplicate-packet filter of a protocol thread: the first bytes of the last eight accepted
// datagrams, newest first. Multicast and retransmitting peers make the same request arrive more
// than once; answering it once is enough.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/protocol_kind.h"

class DuplicateHistory {
 public:
  static constexpr size_t kEntries = 8;
  static constexpr size_t kMaxPrefix = 48;
  // Compares the first min(minimumLength, 48) bytes.
  explicit DuplicateHistory(size_t minimumLength);
  // True when the prefix of data equals a stored one; otherwise stores it as the newest entry
  // (the oldest of nine is dropped). data must hold at least PrefixLength() bytes.
  bool CheckAndAdd(const uint8_t* data);
  size_t PrefixLength() const { return prefix_; }
  size_t Count() const { return count_; }
  void Clear() { count_ = 0; }

 private:
  size_t prefix_;
  size_t count_ = 0;
  uint8_t entries_[kEntries][kMaxPrefix] = {};
};

// Whether a datagram is subject to the filter: never for loopback senders, nor for NTP control
// (mode 6) requests that arrived by unicast.
bool DuplicateCheckApplies(ProtocolKind proto, const sockaddr_storage& sender, uint8_t cast,
                           const uint8_t* data, size_t length);
