// Adapter discovery: address order, mapping of the configured adapter, adapters.bin.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "config/parms.h"
#include "net/adapters.h"
#include "net/net_env.h"

namespace {

// Fills only the bytes a test needs. For "packet" it sets just the first two bytes, the family, to
// AF_PACKET in host order. Otherwise it copies the first 28 bytes of the socket address that
// nettest::Addr builds with port 0; 28 is the size of sockaddr_in6, so this covers an IPv4 or an
// IPv6 address alike.
AdapterAddress MakeAddress(const char* text) {
  AdapterAddress a;
  if (strcmp(text, "packet") == 0) {
    uint16_t f = AF_PACKET;
    memcpy(a.bytes, &f, 2);
    return a;
  }
  sockaddr_storage s = nettest::Addr(text, 0);
  memcpy(a.bytes, &s, 28);
  return a;
}

// Every address goes through AddAdapterAddress, so the record is built the way enumeration builds
// it. AF_PACKET entries get an empty text, which is why Texts below prints them by family instead.
AdapterRecord Record(const char* name, uint32_t flags, std::vector<const char*> addrs) {
  AdapterRecord r;
  r.name = name;
  r.flags = flags;
  for (const char* a : addrs)
    AddAdapterAddress(r, MakeAddress(a), strcmp(a, "packet") == 0 ? "" : a);
  return r;
}

// Reads addresses and addressTexts with the same index, so it relies on the two vectors staying
// the same length.
std::vector<std::string> Texts(const AdapterRecord& r) {
  std::vector<std::string> out;
  for (size_t i = 0; i < r.addresses.size(); ++i)
    out.push_back(r.addresses[i].Family() == AF_PACKET ? "packet" : r.addressTexts[i]);
  return out;
}

TEST(Adapters, AddressesStayOrderedByFamilyWhateverTheArrivalOrder) {
  // IPv4 comes before IPv6, which comes before AF_PACKET: the ascending order of the family
  // numbers on Linux (2, 10, 17). The two IPv4 addresses keep their relative order in every
  // arrival list.
  const std::vector<std::string> expected = {"10.0.0.1", "10.0.0.2", "2001:db8::1", "packet"};
  std::vector<std::vector<const char*>> arrivals = {
      {"packet", "2001:db8::1", "10.0.0.1", "10.0.0.2"},
      {"10.0.0.1", "packet", "10.0.0.2", "2001:db8::1"},
      {"2001:db8::1", "10.0.0.1", "packet", "10.0.0.2"},
  };
  for (const auto& order : arrivals) {
    AdapterRecord r = Record("eth0", 0, order);
    EXPECT_EQ(Texts(r), expected);
    // The texts form a parallel vector. If an insert put an address and its text at different
    // positions, this check or the order check above would fail.
    ASSERT_EQ(r.addresses.size(), r.addressTexts.size());
  }
}

TEST(Adapters, MapsTheConfiguredAdapter) {
  const uint32_t up = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
  AdapterList list = {
      Record("eth0", up, {"192.0.2.10", "fe80::1", "2001:db8::5"}),
      Record("eth1", up, {"198.51.100.1", "fe80::2"}),
      Record("eth2", up, {"fe80::3", "2001:db8::9"}),
      Record("eth3", up, {"203.0.113.3"}),
      Record("lo", up | IFF_LOOPBACK, {"127.0.0.1", "::1"}),
  };
  struct Case {
    const char* adapter;
    const char* ipv4;
    const char* ipv6;
  } cases[] = {
      {"ETH0", "192.0.2.10", "2001:db8::5"},   // found without regard to case; fe80 replaced
      {"eth1", "198.51.100.1", "fe80::2"},     // only link-local: kept
      {"eth2", "192.0.2.10", "2001:db8::9"},   // IPv4 from eth0; fe80::3 replaced
      {"eth3", "203.0.113.3", "fe80::1"},      // IPv6 from the first other adapter in name order
      {"", "192.0.2.10", "fe80::1"},           // no adapter: first of each family, no fe80 rule
      {"nosuch", "192.0.2.10", "fe80::1"},
  };
  for (const auto& c : cases) {
    // MapAdapter depends only on the list and the name, so each case starts from the same five
    // records.
    MappedAddresses m = MapAdapter(list, c.adapter);
    EXPECT_EQ(m.ipv4Text, c.ipv4) << c.adapter;
    EXPECT_EQ(m.ipv6Text, c.ipv6) << c.adapter;
    // The loopback name comes from the adapter flagged IFF_LOOPBACK. It is the same whatever
    // adapter, if any, is configured.
    EXPECT_EQ(m.loopbackName, "lo");
  }
}

// A record is 160 bytes of little-endian fields: length, flags, four timestamping values, an IPv4
// socket address at 24, the interface index at 52, an IPv6 socket address at 56, zeros up to 127
// and the name at 128.
TEST(Adapters, FileRecordLayout) {
  // A 40-character name checks that the name field is cut to 31 characters plus the terminating
  // zero.
  AdapterRecord r = Record("an-adapter-name-of-forty-characters-wxyz", 0x1043,
                           {"192.0.2.10", "2001:db8::5", "packet"});
  ASSERT_EQ(r.name.size(), 40u);
  r.interfaceIndex = 7;
  r.timestampingInfo.phc_index = -1;
  r.timestampingInfo.rx_filters = 0x11;
  r.timestampingInfo.so_timestamping = 0x5f;
  r.timestampingInfo.tx_types = 3;
  uint8_t rec[160];
  BuildAdapterFileRecord(r, rec);
  // Assembles the value byte by byte, so the check holds on any host byte order.
  auto u32 = [&](size_t off) {
    return uint32_t(rec[off]) | uint32_t(rec[off + 1]) << 8 | uint32_t(rec[off + 2]) << 16 |
           uint32_t(rec[off + 3]) << 24;
  };
  EXPECT_EQ(u32(0), 160u);
  EXPECT_EQ(u32(4), 0x1043u);
  EXPECT_EQ(int32_t(u32(8)), -1);
  EXPECT_EQ(u32(12), 0x11u);
  EXPECT_EQ(u32(16), 0x5fu);
  EXPECT_EQ(u32(20), 3u);
  EXPECT_EQ(rec[24] | rec[25] << 8, AF_INET);
  in_addr v4;
  // The IPv4 address sits 4 bytes into its socket address, at 24 + 4 = 28, as in sockaddr_in.
  memcpy(&v4, rec + 28, 4);
  EXPECT_STREQ(inet_ntoa(v4), "192.0.2.10");
  EXPECT_EQ(int32_t(u32(52)), 7);
  // The IPv6 slot holds the family value 23, not the host's AF_INET6. Its address starts 8 bytes
  // in, as in sockaddr_in6.
  EXPECT_EQ(rec[56] | rec[57] << 8, 23);
  char v6[64];
  inet_ntop(AF_INET6, rec + 56 + 8, v6, sizeof v6);
  EXPECT_STREQ(v6, "2001:db8::5");
  // The 28-byte IPv6 slot ends at 84, and everything from there up to the name must be zero.
  for (size_t i = 84; i < 128; ++i) EXPECT_EQ(rec[i], 0) << i;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 128)), r.name.substr(0, 31));
  for (size_t i = 128 + 31; i < 160; ++i) EXPECT_EQ(rec[i], 0) << i;

  // The buffer still holds the previous record, so these zeros show that empty address slots are
  // written, not left as they were.
  AdapterRecord none = Record("x", 0, {"packet"});
  BuildAdapterFileRecord(none, rec);
  for (size_t i = 24; i < 52; ++i) EXPECT_EQ(rec[i], 0) << i;
  for (size_t i = 56; i < 84; ++i) EXPECT_EQ(rec[i], 0) << i;
}

TEST(Adapters, EnumeratesTheNamespace) {
  REQUIRE_VETH();
  AdapterList list;
  ASSERT_EQ(EnumerateAdapters(list), 0);
  std::vector<std::string> names;
  for (const auto& r : list) names.push_back(r.name);
  // Enumerating this namespace yields the adapters in name order.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "qvt0", "qvt1"}));
  // The upper-case lookup shows that FindAdapter ignores case, as MapAdapter does.
  const AdapterRecord* v = FindAdapter(list, "QVT0");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->interfaceIndex, int(if_nametoindex("qvt0")));
  EXPECT_TRUE(v->flags & IFF_UP);
  EXPECT_TRUE(v->flags & IFF_MULTICAST);
  uint8_t zero[6] = {};
  EXPECT_NE(memcmp(v->macAddress, zero, 6), 0);
  // Two IPv4 addresses, then the IPv6 ones (ours and the link-local one), then AF_PACKET.
  std::vector<std::string> t = Texts(*v);
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[0], nettest::kVethAddress);
  EXPECT_EQ(t[1], nettest::kVethSecondAddress);
  EXPECT_EQ(t.back(), "packet");
  bool sawOurs = false;
  // Every entry between the two IPv4 entries and the final AF_PACKET entry must be IPv6.
  for (size_t i = 2; i + 1 < t.size(); ++i) {
    EXPECT_EQ(v->addresses[i].Family(), AF_INET6);
    sawOurs = sawOurs || t[i] == nettest::kVethIPv6;
  }
  EXPECT_TRUE(sawOurs);
  // veth answers the capability query (software stamps only), so no hardware clock.
  EXPECT_EQ(v->timestampingInfo.phc_index, -1);

  const AdapterRecord* lo = FindAdapter(list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->flags & IFF_LOOPBACK);

  // The daemon's list and the mapping.
  parms.adapterName = "QVT0";
  ASSERT_EQ(EnumerateAdapters(adapterList), 0);
  MapConfiguredAdapter();
  {
    // The bound texts are read under adapterListMutex.
    std::lock_guard<std::mutex> lk(adapterListMutex);
    EXPECT_EQ(boundIPv4Text, nettest::kVethAddress);
    EXPECT_EQ(boundIPv6Text, nettest::kVethIPv6);
    EXPECT_EQ(loopbackInterfaceName, "lo");
  }
  // Clears the adapter name and maps again, so tests that follow see the mapping with no
  // configured adapter.
  parms.adapterName.clear();
  MapConfiguredAdapter();
}

TEST(Adapters, WritesAdapterFile) {
  REQUIRE_VETH();
  std::string path = AdapterFilePath();
  EXPECT_EQ(path, paths::TmpDir() + "adapters.bin");
  ASSERT_EQ(WriteAdapterFile(path), 0);
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string bytes = ss.str();
  // One 160-byte record for each of the three adapters, in enumeration order.
  ASSERT_EQ(bytes.size(), 3u * 160);
  const char* names[] = {"lo", "qvt0", "qvt1"};
  for (size_t i = 0; i < 3; ++i) EXPECT_STREQ(bytes.data() + i * 160 + 128, names[i]);
  // qvt0 carries an IPv6 address: family 23 in its record.
  EXPECT_EQ(uint8_t(bytes[160 + 56]), 23);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masks off the file-type bits before comparing the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0664u);

  // A failure comes back as the errno value.
  EXPECT_EQ(WriteAdapterFile("/nonexistent-folder/adapters.bin"), ENOENT);
}

}  // namespace
