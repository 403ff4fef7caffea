/*
 * Prints qvprobe's adapter report: first the PTP hardware clocks found under the sysfs ptp class
 * and their device nodes, then each enumerated adapter with its addresses, interface flags and the
 * timestamping capabilities its driver reports. ShowAdapters refuses to run without root, prints
 * the clocks before enumerating, and stops with the enumeration's code if that fails.
 */
#include "probe/adapters_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"
#include "net/timestamping.h"

namespace {
// The kernel's dynamic-clock id of an open clock device.
clockid_t ClockIdOfDescriptor(int fd) { return clockid_t((~unsigned(fd) << 3) | 3); }
}  // namespace

void PrintPhcs(FILE* out) {
  bool anyReadable = false;
  // Devices ptp0 through ptp24 are each checked on their own, so a gap does not stop the scan; the
  // printed PHC number is the device number plus one.
  for (int n = 0; n <= 24; ++n) {
    const std::string namePath = paths::SysClassPtp() + "ptp" + std::to_string(n) + "/clock_name";
    if (FILE* f = std::fopen(namePath.c_str(), "re")) {
      char name[64] = "";
      if (!std::fgets(name, sizeof name, f)) name[0] = 0;
      std::fclose(f);
      for (char* p = name; *p; ++p)
        if (*p == '\n') *p = 0;
      std::fprintf(out, "\nPHC %u: %s: %s\n", unsigned(n + 1), namePath.c_str(), name[0] ? name : "empty");
    }
    const std::string device = paths::DevPtp(n);
    // The node is opened non-blocking and without following a link; a node that cannot be opened
    // prints no line at all.
    const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    timespec ts{};
    // Reads the device's own clock; nothing is ever set on it.
    if (clock_gettime(ClockIdOfDescriptor(fd), &ts) == 0) {
      std::fprintf(out, "       %s readable\n", device.c_str());
      anyReadable = true;
    } else {
      std::fprintf(out, "       %s not readable: Error %s\n", device.c_str(), ResultText(errno));
    }
    close(fd);
  }
  if (!anyReadable) std::fprintf(out, "No readable PHCs discovered.\n");
  std::fprintf(out, "\n");
}

void PrintAdapter(const AdapterRecord& rec, FILE* out) {
  const uint8_t* m = rec.macAddress;
  std::fprintf(out,
               "\n%s\n    Interface: %u\n    Mac:       %02x:%02x:%02x:%02x:%02x:%02x\n"
               "    Flags:     0x%08x\n",
               rec.name.c_str(), unsigned(rec.interfaceIndex), m[0], m[1], m[2], m[3], m[4], m[5],
               rec.flags);
  for (const auto& [family, label] : {std::pair{AF_INET, "IPv4"}, std::pair{AF_INET6, "IPv6"}}) {
    bool any = false;
    // Addresses and their texts are parallel vectors, so the loop stops at the shorter one.
    for (size_t i = 0; i < rec.addresses.size() && i < rec.addressTexts.size(); ++i) {
      if (rec.addresses[i].Family() != family) continue;
      std::fprintf(out, "    %s:      %s\n", label, rec.addressTexts[i].c_str());
      any = true;
    }
    if (!any) std::fprintf(out, "    %s:      N/A\n", label);
  }
  auto yes = [&](unsigned flag) { return (rec.flags & flag) ? "Yes" : "No"; };
  std::fprintf(out, "    Loopback:  %s\n", yes(IFF_LOOPBACK));
  std::fprintf(out, "    Multicast: %s\n", yes(IFF_MULTICAST));
  std::fprintf(out, "    Admin Up:  %s\n", yes(IFF_UP));
  std::fprintf(out, "    Running:   %s\n", yes(IFF_RUNNING));
  const TimestampingInfo& ts = rec.timestampingInfo;
  std::fprintf(out, "    EthTool:   PHC %d, rx_filters %d, so_timestamping %d, tx_types %d\n",
               int(ts.phc_index), int(ts.rx_filters), int(ts.so_timestamping), int(ts.tx_types));
  const auto names = TimestampingCapabilityNames(ts);
  // Capability names are indented 15 spaces under the EthTool line, and "None" is printed when the
  // adapter reports none.
  if (names.empty()) std::fprintf(out, "%15s%s\n", "", "None");
  for (const char* n : names) std::fprintf(out, "%15s%s\n", "", n);
}

ResultCode ShowAdapters(bool root, const std::string& hostName, FILE* out, FILE* err) {
  if (!root) {
    std::fprintf(err, "This test requires root or sudo\n");
    return 13;
  }
  std::fprintf(out, "Network Adapters on %s\n", hostName.c_str());
  PrintPhcs(out);
  AdapterList list;
  // Enumerates into a local list rather than the shared adapter list, so adapterListMutex is not
  // taken.
  const ResultCode r = EnumerateAdapters(list);
  if (r != rc::kOk) {
    std::fprintf(err, "Could not enumerate adapters.\n");
    return r;
  }
  if (list.empty()) std::fprintf(out, "Adapter list empty.\n");
  for (const AdapterRecord& rec : list) PrintAdapter(rec, out);
  return rc::kOk;
}
