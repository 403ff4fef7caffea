#include "net/dhcp_query.h"

// The DHCPINFORM exchange is not written yet: every query reports that no DHCP server
// answered, which sample collection logs and skips.
ResultCode QueryDHCP(uint8_t, std::vector<sockaddr_storage>* addresses, sockaddr_storage* server) {
  if (addresses != nullptr) addresses->clear();
  if (server != nullptr) *server = sockaddr_storage{};
  return rc::kNoDhcpResponse;
}
