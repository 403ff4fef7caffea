// The machine's network adapters, built from getifaddrs: addresses, index, flags, hardware
// address and timestamping capabilities. Listeners bind and join multicast groups by it, the
// timestamping probe reads it, and the manager's file-get command writes it as adapters.bin.
#pragma once
#include <net/if.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

// The kernel's timestamping-capability record (ETHTOOL_GET_TS_INFO), eleven 32-bit words.
struct TimestampingInfo {
  uint32_t cmd = 0;
  uint32_t so_timestamping = 0;
  int32_t phc_index = -1;
  uint32_t tx_types = 0;
  uint32_t tx_reserved[3] = {0, 0, 0};
  uint32_t rx_filters = 0;
  uint32_t rx_reserved[3] = {0, 0, 0};
};
static_assert(sizeof(TimestampingInfo) == 44);

// A 28-byte socket-address buffer (large enough for an IPv6 address).
struct AdapterAddress {
  uint8_t bytes[28] = {};
  uint16_t Family() const { return uint16_t(bytes[0] | (bytes[1] << 8)); }
};

struct AdapterRecord {
  std::string name;
  std::vector<AdapterAddress> addresses;  // ordered by family, arrival order within a family
  std::vector<std::string> addressTexts;  // parallel to addresses; empty for AF_PACKET
  int32_t interfaceIndex = -1;
  uint32_t flags = 0;
  uint8_t macAddress[6] = {};
  TimestampingInfo timestampingInfo;
};

using AdapterList = std::vector<AdapterRecord>;  // ordered by name, case-insensitive

// The daemon's list and the lock that guards it and the mapped addresses below.
extern AdapterList adapterList;
extern std::mutex adapterListMutex;

// Mapped addresses of network:adapterName (family 0 when none was found), guarded by
// adapterListMutex.
extern AdapterAddress boundIPv4Address, boundIPv6Address;
extern std::string boundIPv4Text, boundIPv6Text;
extern std::string loopbackInterfaceName;

// Builds a fresh list and exchanges it with `target` as a whole. 0 or the errno of getifaddrs
// (target unchanged). Hold no lock on target: for adapterList the swap takes
// adapterListMutex itself.
ResultCode EnumerateAdapters(AdapterList& target);
// Fills the mapped addresses from adapterList and network:adapterName.
void MapConfiguredAdapter();
// Enumerates into a private list and writes one 160-byte record per adapter. 0, the errno of
// the open or of the enumeration, or 92 when there is no adapter.
ResultCode WriteAdapterFile(const std::string& path);
// The default location of the file: adapters.bin in the temporary folder.
std::string AdapterFilePath();

// Lookup by name, case-insensitive; caller holds adapterListMutex when list is adapterList.
const AdapterRecord* FindAdapter(const AdapterList& list, const std::string& name);
// Inserts an address into a record keeping the family order (used by enumeration; exposed for
// tests).
void AddAdapterAddress(AdapterRecord& rec, const AdapterAddress& addr, const std::string& text);
// Maps an adapter name onto a list (the work of MapConfiguredAdapter without globals).
struct MappedAddresses {
  AdapterAddress ipv4, ipv6;
  std::string ipv4Text, ipv6Text;
  std::string loopbackName;
};
MappedAddresses MapAdapter(const AdapterList& list, const std::string& adapterName);
// One adapters.bin record.
void BuildAdapterFileRecord(const AdapterRecord& rec, uint8_t out[160]);
// A copy of the loopback interface name (under the lock), "lo" when discovery found none.
std::string LoopbackName();
