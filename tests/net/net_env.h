// Shared set-up of the network tests: the process runs in a private network namespace with lo
// up and a veth pair (qvt0 10.231.9.1/24 + 2001:db8::5, 10.231.9.7; qvt1 without addresses),
// logs go to a temporary root, and helpers read what was logged.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace nettest {

constexpr const char* kVethName = "qvt0";
constexpr const char* kVethPeerName = "qvt1";
constexpr const char* kVethAddress = "10.231.9.1";
constexpr const char* kVethSecondAddress = "10.231.9.7";
constexpr const char* kVethIPv6 = "2001:db8::5";

// The process is in its own network namespace with lo up.
bool PrivateNetReady();
// The veth pair exists and is up with its addresses.
bool VethReady();
const std::string& SkipReason();

// Everything written to qvsyncd.log so far.
std::string LogText();
// Marks the log's current end; LogSince returns what was written after the mark.
size_t LogMark();
std::string LogSince(size_t mark);

// Resets the network settings of parms to the defaults of the configuration file.
void DefaultNetworkParms();

sockaddr_storage Addr(const char* text, uint16_t port);
// A UDP socket bound to addr:0 (or to a device with SO_BINDTODEVICE when device is set).
int UdpSocket(const char* bindAddress, const char* device = nullptr);

}  // namespace nettest

#define REQUIRE_PRIVATE_NET()                                               \
  do {                                                                      \
    if (!nettest::PrivateNetReady()) GTEST_SKIP() << nettest::SkipReason(); \
  } while (0)
#define REQUIRE_VETH()                                                      \
  do {                                                                      \
    if (!nettest::VethReady()) GTEST_SKIP() << nettest::SkipReason();       \
  } while (0)
