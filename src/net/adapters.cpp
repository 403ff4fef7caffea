/*
 * Builds the adapter list from getifaddrs, with one record per interface name sorted
 * case-insensitively and each address inserted by family. Hardware address, index and timestamping
 * capabilities are asked once, when a record is first made. MapAdapter chooses the IPv4 and IPv6
 * addresses to bind: first from the configured adapter, then from the other non-loopback adapters
 * in name order. MapConfiguredAdapter stores that choice in the globals under adapterListMutex.
 * WriteAdapterFile enumerates a private list and writes fixed 160-byte little-endian records to a
 * temporary file that is then renamed into place.
 */
#include "net/adapters.h"

#include "net/sim_phc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/tmp_folder.h"
#include "common/paths.h"
#include "config/parms.h"

AdapterList adapterList;
std::mutex adapterListMutex;
AdapterAddress boundIPv4Address, boundIPv6Address;
std::string boundIPv4Text, boundIPv6Text;
std::string loopbackInterfaceName;

namespace {

// Family value written for IPv6 in adapters.bin (the manager's own numbering).
constexpr uint16_t kFileFamilyIPv6 = 23;
// Result of writing the file when the machine reports no adapter at all.
constexpr ResultCode kNoAdapters = 92;

// A zero-initialised AdapterAddress has family 0 and counts as empty; the file's IPv6 value 23
// also counts as filled.
bool SlotFilled(const AdapterAddress& a) {
  uint16_t f = a.Family();
  return f == AF_INET || f == AF_INET6 || f == kFileFamilyIPv6;
}

// True only when the first two address bytes are FE 80.
bool IsLinkLocal6(const AdapterAddress& a) {
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a.bytes);
  return sin6->sin6_addr.s6_addr[0] == 0xFE && sin6->sin6_addr.s6_addr[1] == 0x80;
}

AdapterRecord* FindMutable(AdapterList& list, const char* name) {
  for (auto& r : list)
    if (strcasecmp(r.name.c_str(), name) == 0) return &r;
  return nullptr;
}

// Index, hardware address and timestamping capabilities, asked once per new record.
void QueryInterface(AdapterRecord& rec, int family) {
  // When the socket cannot be made, the record keeps its defaults: index -1, a zero MAC and
  // phc_index -1.
  int fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return;
  struct ifreq ifr {};
  // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
  strncpy(ifr.ifr_name, rec.name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) memcpy(rec.macAddress, ifr.ifr_hwaddr.sa_data, 6);
  // Each ioctl writes its answer into the union, so the union is cleared before the next request.
  memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
  if (ioctl(fd, SIOCGIFINDEX, &ifr) == 0) rec.interfaceIndex = ifr.ifr_ifindex;
  struct ethtool_ts_info info {};
  info.cmd = ETHTOOL_GET_TS_INFO;
  memset(&ifr.ifr_ifru, 0, sizeof ifr.ifr_ifru);
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  static_assert(sizeof info == sizeof(TimestampingInfo));
  // The kernel fills the 44-byte ethtool record; the static_assert above guarantees it fits
  // TimestampingInfo byte for byte.
  if (ioctl(fd, SIOCETHTOOL, &ifr) == 0) {
    memcpy(static_cast<void*>(&rec.timestampingInfo), &info, sizeof info);
  } else {
    // Without ethtool support, the capabilities are cleared and the clock index is set to -1.
    rec.timestampingInfo = TimestampingInfo{};
    rec.timestampingInfo.phc_index = -1;
  }
  ApplySimPhcCapabilities(rec);
  close(fd);
}

// Writes little-endian whatever the host byte order, so the file layout does not depend on the
// machine.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

}  // namespace

// Linear scan; returns the first name that matches ignoring case, or null.
const AdapterRecord* FindAdapter(const AdapterList& list, const std::string& name) {
  for (const auto& r : list)
    if (strcasecmp(r.name.c_str(), name.c_str()) == 0) return &r;
  return nullptr;
}

void AddAdapterAddress(AdapterRecord& rec, const AdapterAddress& addr, const std::string& text) {
  // After the last address whose family is <= the new one's: AF_INET, AF_INET6, AF_PACKET.
  size_t pos = 0;
  for (size_t i = 0; i < rec.addresses.size(); ++i)
    if (rec.addresses[i].Family() <= addr.Family()) pos = i + 1;
  rec.addresses.insert(rec.addresses.begin() + long(pos), addr);
  rec.addressTexts.insert(rec.addressTexts.begin() + long(pos), text);
}

ResultCode EnumerateAdapters(AdapterList& target) {
  struct ifaddrs* ifa = nullptr;
  // On failure the errno is returned before fresh is built, so target is left as it was.
  if (getifaddrs(&ifa) != 0) return errno;
  AdapterList fresh;
  for (struct ifaddrs* e = ifa; e; e = e->ifa_next) {
    // Entries with no name or no address are skipped, as are all families other than packet, IPv4
    // and IPv6.
    if (!e->ifa_name || !e->ifa_name[0] || !e->ifa_addr) continue;
    int family = e->ifa_addr->sa_family;
    if (family != AF_PACKET && family != AF_INET && family != AF_INET6) continue;
    AdapterAddress addr;
    char text[64] = "";
    if (family == AF_PACKET) {
      // A packet entry keeps only its family and has no text.
      uint16_t f = AF_PACKET;
      memcpy(addr.bytes, &f, sizeof f);
    } else if (family == AF_INET) {
      memcpy(addr.bytes, e->ifa_addr, sizeof(sockaddr_in));
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
    } else {
      memcpy(addr.bytes, e->ifa_addr, sizeof(sockaddr_in6));
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(e->ifa_addr)->sin6_addr, text,
                sizeof text);
    }
    // getifaddrs reports an interface once per address, so later entries only add an address to
    // the existing record.
    AdapterRecord* rec = FindMutable(fresh, e->ifa_name);
    if (rec) {
      AddAdapterAddress(*rec, addr, text);
      continue;
    }
    AdapterRecord r;
    r.name = e->ifa_name;
    // Flags and the interface query come from the first entry seen for the name.
    r.flags = e->ifa_flags;
    r.addresses.push_back(addr);
    r.addressTexts.push_back(text);
    // The query socket needs an IP family; AF_PACKET entries are asked over IPv4.
    QueryInterface(r, family == AF_INET6 ? AF_INET6 : AF_INET);
    // Inserted at its case-insensitive sorted position, which keeps the list ordered by name.
    auto it = std::lower_bound(fresh.begin(), fresh.end(), r.name,
                               [](const AdapterRecord& a, const std::string& n) {
                                 return strcasecmp(a.name.c_str(), n.c_str()) < 0;
                               });
    fresh.insert(it, std::move(r));
  }
  freeifaddrs(ifa);
  // Only the daemon's list needs the lock. The swap exchanges the whole vector, and the lock is
  // released before fresh, now holding the old list, is destroyed at return.
  if (&target == &adapterList) {
    std::lock_guard<std::mutex> lk(adapterListMutex);
    target.swap(fresh);
  } else {
    target.swap(fresh);
  }
  return 0;
}

// Without a name, or with a name not in the list, only the fallback pass below runs.
MappedAddresses MapAdapter(const AdapterList& list, const std::string& adapterName) {
  MappedAddresses m;
  if (!adapterName.empty()) {
    if (const AdapterRecord* rec = FindAdapter(list, adapterName)) {
      for (size_t i = 0; i < rec->addresses.size(); ++i) {
        const AdapterAddress& a = rec->addresses[i];
        if (a.Family() == AF_INET && !SlotFilled(m.ipv4)) {
          m.ipv4 = a;
          m.ipv4Text = rec->addressTexts[i];
        } else if (a.Family() == AF_INET6 && (!SlotFilled(m.ipv6) || IsLinkLocal6(m.ipv6))) {
          m.ipv6 = a;
          m.ipv6Text = rec->addressTexts[i];
        }
      }
    }
  }
  // Fallback pass. The first loopback adapter gives the loopback name and never supplies
  // addresses; every other adapter offers only its first IPv4 and first IPv6 address, link-local
  // or not.
  for (const AdapterRecord& rec : list) {
    if (rec.flags & IFF_LOOPBACK) {
      if (m.loopbackName.empty()) m.loopbackName = rec.name;
      continue;
    }
    // The loop continues instead of stopping so that a loopback adapter later in the list can
    // still be named.
    if (SlotFilled(m.ipv4) && SlotFilled(m.ipv6)) continue;
    bool took4 = false, took6 = false;
    for (size_t i = 0; i < rec.addresses.size(); ++i) {
      const AdapterAddress& a = rec.addresses[i];
      if (a.Family() == AF_INET && !took4) {
        took4 = true;
        if (!SlotFilled(m.ipv4)) { m.ipv4 = a; m.ipv4Text = rec.addressTexts[i]; }
      } else if (a.Family() == AF_INET6 && !took6) {
        took6 = true;
        if (!SlotFilled(m.ipv6)) { m.ipv6 = a; m.ipv6Text = rec.addressTexts[i]; }
      }
    }
  }
  return m;
}

void MapConfiguredAdapter() {
  std::string name;
  {
    // The name is copied under the parameter lock, and that lock is released before
    // adapterListMutex is taken, so the two locks are never held together here.
    std::lock_guard<std::recursive_mutex> pl(parms.mutex);
    name = parms.adapterName;
  }
  std::lock_guard<std::mutex> lk(adapterListMutex);
  MappedAddresses m = MapAdapter(adapterList, name);
  boundIPv4Address = m.ipv4;
  boundIPv6Address = m.ipv6;
  boundIPv4Text = m.ipv4Text;
  boundIPv6Text = m.ipv6Text;
  loopbackInterfaceName = m.loopbackName;
}

std::string LoopbackName() {
  std::lock_guard<std::mutex> lk(adapterListMutex);
  return loopbackInterfaceName.empty() ? std::string("lo") : loopbackInterfaceName;
}

// Layout: size 160 at 0, flags at 4, clock index at 8 (-1 becomes FFFFFFFF), rx_filters at 12,
// so_timestamping at 16, tx_types at 20, IPv4 socket address at 24, interface index at 52, IPv6
// socket address at 56, and the name at 128. Unused bytes stay zero.
void BuildAdapterFileRecord(const AdapterRecord& rec, uint8_t out[160]) {
  memset(out, 0, 160);
  PutU32(out + 0, 160);
  PutU32(out + 4, rec.flags);
  PutU32(out + 8, uint32_t(rec.timestampingInfo.phc_index));
  PutU32(out + 12, rec.timestampingInfo.rx_filters);
  PutU32(out + 16, rec.timestampingInfo.so_timestamping);
  PutU32(out + 20, rec.timestampingInfo.tx_types);
  for (const auto& a : rec.addresses) {
    if (a.Family() == AF_INET) {
      // The family field is written little-endian whatever the host order; the rest of the
      // socket address is copied as stored.
      memcpy(out + 24, a.bytes, 28);
      out[24] = uint8_t(AF_INET); out[25] = 0;
      break;
    }
  }
  PutU32(out + 52, uint32_t(rec.interfaceIndex));
  for (const auto& a : rec.addresses) {
    if (a.Family() == AF_INET6) {
      memcpy(out + 56, a.bytes, 28);
      // The IPv6 family is rewritten as 23 in the file.
      out[56] = uint8_t(kFileFamilyIPv6); out[57] = 0;
      break;
    }
  }
  // At most 31 name bytes go into offsets 128 to 158, so byte 159 stays zero and ends the name.
  size_t n = std::min<size_t>(rec.name.size(), 31);
  memcpy(out + 128, rec.name.data(), n);
}

std::string AdapterFilePath() { return paths::TmpDir() + "adapters.bin"; }

ResultCode WriteAdapterFile(const std::string& path) {
  // Written under a temporary name and renamed, so a reader never sees half a file.
  // The folder is below /tmp: the temporary file is made afresh, never opened through a link.
  std::string tmp = path + ".tmp";
  int fd = CreateTmpFile(tmp, 0664);
  if (fd < 0) return errno;
  // Closes the descriptor and deletes the temporary file, then returns the code; it is used for
  // every failure while the file is still open.
  auto fail = [&](ResultCode code) {
    close(fd);
    unlink(tmp.c_str());
    return code;
  };
  AdapterList list;
  ResultCode rc = EnumerateAdapters(list);
  if (rc != 0) return fail(rc);
  // No adapter at all gives 92 and leaves no file behind.
  if (list.empty()) return fail(kNoAdapters);
  for (const auto& rec : list) {
    uint8_t buf[160];
    BuildAdapterFileRecord(rec, buf);
    size_t off = 0;
    // Loops over partial writes. EINTR retries; a write that returns 0 is reported as EIO.
    while (off < sizeof buf) {
      ssize_t n = write(fd, buf + off, sizeof buf - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      off += size_t(n);
    }
  }
  // The data reaches the disk before the rename makes it visible under the final name.
  if (fsync(fd) != 0) return fail(errno);
  // The descriptor is already closed at this point, so fail, which would close it again, is not
  // used.
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return errno;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved before unlink, which could change it.
    ResultCode e = errno;
    unlink(tmp.c_str());
    return e;
  }
  return 0;
}
