/*
 * Parses IPv4 and IPv6 addresses with an optional prefix into AddressRange values, tests peer
 * socket addresses against them, and keeps a mutex-guarded list of such ranges. Each range's mask
 * bytes are computed once at parse time, and the IPv6 path of RangeMatches uses them. Load parses
 * every entry before taking the lock and then swaps the new vector in, so a concurrent Matches
 * sees either the whole old list or the whole new one. IsAllowed accepts loopback peers first and
 * only then consults the single process-wide list returned by TheAllowList.
 */
#include "servers/address_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "logging/log.h"
#include "net/sockets.h"

bool ParseAddressRange(const std::string& text, AddressRange* out) {
  std::string addr = text;
  int prefix = -1;
  // Either '/' or '\' starts the prefix; the text after the first one must be one to three decimal
  // digits.
  size_t cut = text.find_first_of("/\\");
  if (cut != std::string::npos) {
    std::string digits = text.substr(cut + 1);
    addr = text.substr(0, cut);
    if (digits.empty() || digits.size() > 3) return false;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    // A zero prefix is refused, so no entry can match every address; "/033" is read as 33 and kept
    // only if the address turns out to be IPv6.
    if (prefix < 1 || prefix > 128) return false;
  }
  AddressRange r;
  if (inet_pton(AF_INET, addr.c_str(), r.address) == 1) {
    if (prefix > 32) return false;
    r.family = AF_INET;
    r.prefixLength = prefix < 0 ? 32 : prefix;
  } else if (inet_pton(AF_INET6, addr.c_str(), r.address) == 1) {
    r.family = AF_INET6;
    r.prefixLength = prefix < 0 ? 128 : prefix;
  } else {
    return false;
  }
  // Example: prefix 20 gives 3 mask bytes, 0xFF, 0xFF and 0xF0, because the third byte keeps 20 -
  // 16 = 4 high bits.
  r.maskByteCount = (r.prefixLength + 7) / 8;
  for (int i = 0; i < r.maskByteCount; ++i) {
    int bits = r.prefixLength - 8 * i;
    r.maskBytes[i] = bits >= 8 ? 0xFF : uint8_t(0xFF << (8 - bits));
  }
  *out = r;
  return true;
}

bool RangeMatches(const AddressRange& range, const sockaddr_storage& peer) {
  if (peer.ss_family != range.family) return false;
  if (range.family == AF_INET) {
    uint32_t p = ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
    uint32_t b;
    std::memcpy(&b, range.address, 4);
    b = ntohl(b);
    // Shifting a 32-bit value by 32 is undefined, so /32 is handled separately; /24 gives
    // ~0x000000FF = 0xFFFFFF00, compared in host order after ntohl.
    uint32_t mask = range.prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> range.prefixLength);
    return (p & mask) == (b & mask);
  }
  // Only the first maskByteCount bytes are compared, and bits beyond the prefix in the last byte
  // are masked off by the XOR test.
  const uint8_t* p = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr.s6_addr;
  for (int i = 0; i < range.maskByteCount; ++i)
    if ((p[i] ^ range.address[i]) & range.maskBytes[i]) return false;
  return true;
}

int AddressList::Load(const std::vector<std::string>& entries) {
  std::vector<AddressRange> parsed;
  int errors = 0;
  for (const std::string& e : entries) {
    AddressRange r;
    if (ParseAddressRange(e, &r)) {
      parsed.push_back(r);
    } else {
      ++errors;
      QVLOG_TAG(kLogWarning, 0, "Load", "%s is not a valid IP or CIDR mask", e.c_str());
    }
  }
  // Parsing happens before locking, so a long list does not block Matches; when every entry is bad
  // the list is still replaced, by an empty one.
  std::lock_guard<std::mutex> lock(mutex_);
  ranges_.swap(parsed);
  return errors;
}

bool AddressList::Matches(const sockaddr_storage& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AddressRange& r : ranges_)
    if (RangeMatches(r, peer)) return true;
  return false;
}

size_t AddressList::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ranges_.size();
}

AddressList& TheAllowList() {
  static AddressList list;
  return list;
}

int LoadAllowList(const std::vector<std::string>& entries) { return TheAllowList().Load(entries); }

bool IsAllowed(const sockaddr_storage& peer) {
  // Loopback peers pass even when the list is empty or has never been loaded.
  return IsLoopbackPeer(peer) || TheAllowList().Matches(peer);
}
