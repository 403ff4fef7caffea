// Fuzzes the DHCP reply parser with the input as the received datagram: every option length
// must stay inside the datagram, and every address taken must be usable.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/dhcp_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the option asked for; the rest is the datagram, in an exact-size
  // buffer so that any read past its end is caught.
  const uint8_t option = data[0] & 1 ? 42 : 4;
  const size_t n = size - 1;
  std::vector<uint8_t> datagram(data + 1, data + size);
  datagram.shrink_to_fit();
  uint32_t xid = 0;
  if (n >= 8) memcpy(&xid, datagram.data() + 4, 4);
  std::vector<uint32_t> addresses;
  const DhcpReply r = ParseDhcpReply(n ? datagram.data() : nullptr, n, xid, option, &addresses);
  if (r != DhcpReply::kMatch && !addresses.empty()) abort();
  // Each address is 4 bytes of the options area.
  if (n >= kDhcpOptionsOffset && addresses.size() * 4 > n - kDhcpOptionsOffset) abort();
  for (uint32_t a : addresses) {
    if (a == htonl(INADDR_ANY) || a == htonl(INADDR_BROADCAST)) abort();
  }
  return 0;
}
