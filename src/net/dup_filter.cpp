/*
 * Keeps the sender and leading bytes of recent datagrams in a newest-first array of kEntries. It
 * reports a repeat when the same sender and the same prefix come again within kMaxAgeNs.
 * DuplicateCheckApplies decides beforehand whether a datagram goes through the filter at all.
 */
#include "net/dup_filter.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "net/protocol.h"
#include "net/sockets.h"

namespace {
// Sender key: family, port (network order) and the address; zero for an unknown sender.
void SenderKey(const sockaddr_storage& s, uint8_t out[20]) {
  // Unknown families leave the key all zero, so all such senders share one key.
  memset(out, 0, 20);
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    out[0] = 4;
    memcpy(out + 2, &a.sin_port, 2);
    memcpy(out + 4, &a.sin_addr, 4);
  } else if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    out[0] = 6;
    memcpy(out + 2, &a.sin6_port, 2);
    memcpy(out + 4, &a.sin6_addr, 16);
  }
}
}  // namespace

DuplicateHistory::DuplicateHistory(size_t minimumLength)
    : prefix_(std::min(minimumLength, kMaxPrefix)) {}

bool DuplicateHistory::CheckAndAdd(const sockaddr_storage& sender, const uint8_t* data,
                                   size_t length, int64_t nowMono) {
  Entry e{};
  SenderKey(sender, e.sender);
  // Short datagrams store only their own length, and lengths must match, so a prefix of another
  // datagram never matches it.
  e.length = std::min(length, prefix_);
  e.stored = nowMono;
  memcpy(e.bytes, data, e.length);
  for (size_t i = 0; i < count_; ++i) {
    const Entry& old = entries_[i];
    // Expired entries are skipped, not removed; newer entries push them out.
    if (nowMono != 0 && nowMono - old.stored > kMaxAgeNs) continue;
    if (old.length == e.length && memcmp(old.sender, e.sender, sizeof e.sender) == 0 &&
        memcmp(old.bytes, e.bytes, e.length) == 0)
      return true;
  }
  // Shifts entries down one place; when full, keep is 7 and the oldest entry is overwritten.
  size_t keep = std::min(count_, kEntries - 1);
  std::copy_backward(entries_, entries_ + keep, entries_ + keep + 1);
  entries_[0] = e;
  count_ = std::min(count_ + 1, kEntries);
  return false;
}

bool DuplicateHistory::CheckAndAdd(const uint8_t* data) {
  return CheckAndAdd(sockaddr_storage{}, data, prefix_);
}

bool DuplicateCheckApplies(ProtocolKind proto, const sockaddr_storage& sender, uint8_t cast,
                           const uint8_t* data, size_t length) {
  if (IsLoopbackPeer(sender)) return false;
  // The NTP mode is the low three bits of the first byte.
  if (proto == kProtoNTP && cast == kCastUnicast && length >= 1 && (data[0] & 7) == 6) return false;
  return true;
}
