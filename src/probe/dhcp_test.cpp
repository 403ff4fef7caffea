/*
 * Runs two DHCP queries, for option 42 and then option 4, and prints each answering server with
 * the addresses it listed. The run needs an effective user ID of 0 and returns the first failed
 * query's code.
 */
#include "probe/dhcp_test.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "net/dhcp_query.h"
#include "net/sockets.h"

namespace {

// Prints the query heading, asks DHCP for the option and lists the result. On failure the query's
// code is printed as text and returned, and no address lines are printed.
ResultCode AskFor(uint8_t option, const char* kind) {
  std::printf("\nQuerying DHCP for option %03u, %s servers\n", unsigned(option), kind);
  std::vector<sockaddr_storage> addresses;
  sockaddr_storage server{};
  const ResultCode code = QueryDHCP(option, &addresses, &server);
  if (code != rc::kOk) {
    std::printf("Query failed: %s\n", ResultText(code));
    return code;
  }
  std::printf("  Response from %s --> %u IP%s\n", AddressText(server).c_str(),
              unsigned(addresses.size()), addresses.size() == 1 ? "" : "s");
  for (const sockaddr_storage& a : addresses) {
    std::printf("    %s timesource: %s\n", kind, AddressText(a).c_str());
  }
  return rc::kOk;
}

}  // namespace

ResultCode DhcpTest() {
  std::printf("DHCP Test\n");
  if (geteuid() != 0) {
    std::printf("This test requires root or sudo\n");
    return 13;
  }
  const ResultCode ntp = AskFor(42, "NTP");
  const ResultCode qv2 = AskFor(4, "QV2");
  // A failed first query must not end in success because the second one answered.
  return ntp != rc::kOk ? ntp : qv2;
}
