#include "net/dup_filter.h"

#include <algorithm>
#include <cstring>

#include "net/protocol.h"
#include "net/sockets.h"

DuplicateHistory::DuplicateHistory(size_t minimumLength)
    : prefix_(std::min(minimumLength, kMaxPrefix)) {}

bool DuplicateHistory::CheckAndAdd(const uint8_t* data) {
  for (size_t i = 0; i < count_; ++i)
    if (memcmp(entries_[i], data, prefix_) == 0) return true;
  size_t keep = std::min(count_, kEntries - 1);
  memmove(entries_[1], entries_[0], keep * kMaxPrefix);
  memcpy(entries_[0], data, prefix_);
  count_ = std::min(count_ + 1, kEntries);
  return false;
}

bool DuplicateCheckApplies(ProtocolKind proto, const sockaddr_storage& sender, uint8_t cast,
                           const uint8_t* data, size_t length) {
  if (IsLoopbackPeer(sender)) return false;
  if (proto == kProtoNTP && cast == kCastUnicast && length >= 1 && (data[0] & 7) == 6) return false;
  return true;
}
