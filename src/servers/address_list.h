// IPv4/IPv6 addresses and CIDR ranges: the qv2Security:allow list (and PTP address lists).
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct AddressRange {
  uint16_t family = 0;      // AF_INET or AF_INET6
  uint8_t address[16] = {}; // network order; IPv4 uses the first 4 bytes
  int prefixLength = 0;     // 1-32 or 1-128
  uint8_t maskBytes[16] = {};
  int maskByteCount = 0;
};

// Parses "address[/prefix]" or "address[\prefix]"; false for anything else.
bool ParseAddressRange(const std::string& text, AddressRange* out);
bool RangeMatches(const AddressRange& range, const sockaddr_storage& peer);

class AddressList {
 public:
  // Replaces the list; returns the number of bad entries, each logged at level 2.
  int Load(const std::vector<std::string>& entries);
  bool Matches(const sockaddr_storage& peer);
  size_t Size();

 private:
  std::mutex mutex_;
  std::vector<AddressRange> ranges_;
};

// The daemon's qv2Security:allow list.
AddressList& TheAllowList();
int LoadAllowList(const std::vector<std::string>& entries);
// True for loopback peers (127.0.0.1, ::1) and for peers on the allow list.
bool IsAllowed(const sockaddr_storage& peer);
