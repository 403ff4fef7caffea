// DHCP time-server discovery: asks the network's DHCP servers (DHCPINFORM) for the servers of
// one option (42 NTP servers, 4 time servers).
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "common/result.h"

// Clears `addresses`, then fills one IPv4 socket address per usable server address of the
// option in the first matching reply; `server` receives the replying DHCP server's address.
ResultCode QueryDHCP(uint8_t optionCode, std::vector<sockaddr_storage>* addresses,
                     sockaddr_storage* server);
