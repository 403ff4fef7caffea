// The duplicate-packet filter of a protocol thread: the sender and the first bytes of the last
// eight accepted datagrams, newest first. Multicast and retransmitting peers make the same
// request arrive more than once; answering it once is enough. Two senders are never each
// other's duplicates, however alike their datagrams (minimal SNTP requests are all zeros but
// the first byte).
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
  // A copy the network made arrives within milliseconds of the original; a datagram seen
  // again after this long is a new one that happens to match (a NetSync Monitor client starts
  // every session with the same first request).
  static constexpr int64_t kMaxAgeNs = 1000000000;
  // True when a stored entry has the same sender (address and port) and the same first
  // min(length, PrefixLength()) bytes and was stored at most kMaxAgeNs before `nowMono`
  // (monotonic ns; 0 leaves ages out); otherwise stores this one as the newest entry (the
  // oldest of nine is dropped).
  bool CheckAndAdd(const sockaddr_storage& sender, const uint8_t* data, size_t length,
                   int64_t nowMono = 0);
  // The same for a sender that is not known; data must hold PrefixLength() bytes.
  bool CheckAndAdd(const uint8_t* data);
  size_t PrefixLength() const { return prefix_; }
  size_t Count() const { return count_; }
  void Clear() { count_ = 0; }

 private:
  struct Entry {
    uint8_t sender[20];  // family, port and address bytes (IPv4: 4, IPv6: 16)
    size_t length;       // compared bytes
    int64_t stored;      // monotonic ns
    uint8_t bytes[kMaxPrefix];
  };
  size_t prefix_;
  size_t count_ = 0;
  Entry entries_[kEntries] = {};
};

// Whether a datagram is subject to the filter: never for loopback senders, nor for NTP control
// (mode 6) requests that arrived by unicast.
bool DuplicateCheckApplies(ProtocolKind proto, const sockaddr_storage& sender, uint8_t cast,
                           const uint8_t* data, size_t length);
