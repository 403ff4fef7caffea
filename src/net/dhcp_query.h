// DHCP time-server discovery: asks the network's DHCP servers (DHCPINFORM) for the servers of
// one option (42 NTP servers, 4 time servers).
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.h"

constexpr size_t kDhcpBufferLength = 552;   // request buffer and receive buffer
constexpr size_t kDhcpRequestLength = 258;  // what goes on the wire
constexpr size_t kDhcpOptionsOffset = 240;  // first option, after the magic cookie
constexpr int kDhcpDeadlineMs = 1500;       // for the whole query, however many datagrams arrive

// What the request says about the interface it leaves by.
struct DhcpInterface {
  uint32_t address = 0;  // IPv4, network byte order
  bool macKnown = false;
  uint8_t mac[6] = {};
};

// Fills `out` (kDhcpBufferLength bytes) with the DHCPINFORM for one interface; the first
// kDhcpRequestLength bytes are sent.
void BuildDhcpInform(uint8_t optionCode, uint32_t xid, const DhcpInterface& itf, uint8_t* out);

enum class DhcpReply {
  kMatch,       // ours; `addresses` holds the option's usable addresses (perhaps none)
  kTooShort,    // ends before the options
  kNotReply,    // op is not BOOTREPLY
  kOtherXid,    // an answer to someone else
  kBadCookie,
};

// Reads one received datagram of `length` bytes: a pure function of the bytes. Every option
// length is checked against `length`; an option running past the end ends the walk. Addresses
// (network byte order) 0.0.0.0 and 255.255.255.255 are skipped.
DhcpReply ParseDhcpReply(const uint8_t* data, size_t length, uint32_t xid, uint8_t optionCode,
                         std::vector<uint32_t>* addresses);

// Clears `addresses`, then fills one IPv4 socket address per usable server address of the
// option in the first matching reply; `server` receives the replying DHCP server's address.
// No matching reply within kDhcpDeadlineMs: kNoDhcpResponse.
ResultCode QueryDHCP(uint8_t optionCode, std::vector<sockaddr_storage>* addresses,
                     sockaddr_storage* server);
