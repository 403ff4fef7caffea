/*
 * Fills the global systemInfo from /proc/cpuinfo, CPUID, uname, the os-release file, the host's
 * canonical DNS name and systemd-detect-virt. GatherSystemInfo resets the record and then calls
 * the readers in a fixed order. DetectVirtualisation comes after ReadProcessor because it appends
 * the hypervisor's name to the processor text.
 */
#include "daemon/sysinfo.h"

#include <cpuid.h>
#include <netdb.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_io.h"
#include "common/paths.h"
#include "common/result.h"
#include "timecheck/qv2_client.h"

SystemInfo systemInfo;

namespace {
std::string Trim(std::string s) {
  // The leading set includes quotes and '=', so a value handed over with its '=' loses it; the
  // trailing set drops quotes and line ends.
  const char* blanks = " \t\"'=";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\"'\r\n");
  return s.substr(b, e - b + 1);
}

void ReadProcessor() {
  // The first processor's lines come first; 64 KiB holds them on any machine.
  std::string cpuinfo;
  ReadSystemText("/proc/cpuinfo", &cpuinfo, 65536);
  ForEachLine(cpuinfo, [](const std::string& line) {
    // Only the first model-name line is used: returning false ends the scan there.
    if (strncasecmp(line.c_str(), "model name", 10) != 0) return true;
    auto colon = line.find(':');
    if (colon != std::string::npos) systemInfo.processor = Trim(line.substr(colon + 1));
    return false;
  });
  unsigned a = 0, b = 0, c = 0, d = 0;
  // With no model name, the vendor text from leaf 0 is built from EBX, EDX and ECX in that order:
  // 12 bytes and a terminator.
  if (systemInfo.processor.empty() && __get_cpuid(0, &a, &b, &c, &d)) {
    char vendor[13];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    systemInfo.processor = vendor;
  }
  // Leaf 1 ECX bit 31 is the hypervisor-present bit.
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 31))) systemInfo.processor += " Virtual";
  unsigned maxExt = __get_cpuid_max(0x80000000, nullptr);
  systemInfo.invariantTsc = false;
  // Leaf 0x80000007 exists only when the highest extended leaf is above 0x80000006; its EDX bit 8
  // is the invariant-TSC flag.
  if (maxExt > 0x80000006 && __get_cpuid(0x80000007, &a, &b, &c, &d)) systemInfo.invariantTsc = (d & (1u << 8)) != 0;
}

void ReadOs() {
  utsname u{};
  std::string release;
  std::string sysname = "Linux";
  if (uname(&u) == 0) {
    release = u.release;
    sysname = u.sysname;
    // A release of 6.8.0-45-generic gives major 6 and minor 8, each kept to its low byte.
    systemInfo.kernelMajor = unsigned(std::strtoul(u.release, nullptr, 10)) & 0xff;
    const char* dot = std::strchr(u.release, '.');
    systemInfo.kernelMinor = dot ? unsigned(std::strtoul(dot + 1, nullptr, 10)) & 0xff : 0;
  }
  std::string osRelease, pretty;
  ReadSystemText(paths::OsRelease(), &osRelease, 65536);
  int seen = 0;
  ForEachLine(osRelease, [&](const std::string& line) {
    auto eq = line.find('=');
    if (eq == std::string::npos) return true;
    // The value keeps its '=' for Trim to strip: PRETTY_NAME="Example OS 1" yields Example OS 1,
    // and VERSION_ID="22.04" becomes 22.04 through strtod.
    std::string key = line.substr(0, eq), value = Trim(line.substr(eq));
    if (key == "PRETTY_NAME") { pretty = value; ++seen; }
    else if (key == "VERSION_ID") { systemInfo.osVersion = std::strtod(value.c_str(), nullptr); ++seen; }
    else if (key == "ID_LIKE") { systemInfo.osLike = value.substr(0, 16); ++seen; }
    // Scanning stops once three wanted keys have been counted.
    return seen < 3;
  });
  systemInfo.osText = pretty.empty() ? (sysname.empty() ? "Linux" : sysname) : pretty;
  if (!release.empty()) systemInfo.osText += " " + release;
}

void ReadNames() {
  tzset();
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  std::string h = host;
  h = h.substr(0, h.find('.')).substr(0, 63);
  systemInfo.hostName = h;
  systemInfo.domainName = "WORKGROUP";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // The canonical name must start with the short name and a dot: alpha with alpha.example.org
  // gives the domain example.org; otherwise WORKGROUP stays.
  if (!h.empty() && getaddrinfo(host, nullptr, &hints, &res) == 0 && res != nullptr) {
    const std::string official = res->ai_canonname ? res->ai_canonname : "";
    if (official.size() > h.size() + 1 && official.compare(0, h.size(), h) == 0 &&
        official[h.size()] == '.')
      systemInfo.domainName = official.substr(h.size() + 1).substr(0, 63);
  }
  if (res != nullptr) freeaddrinfo(res);
}

// The first line a program prints, read through a pipe (no file to clean up or to race on).
std::string FirstLineOf(const std::string& commandLine) {
  std::string line;
  if (FILE* p = popen(commandLine.c_str(), "re")) {
    char buf[128];
    if (fgets(buf, sizeof buf, p) != nullptr) line = buf;
    // The rest of the output is drained so the program is not left blocked on a full pipe when
    // pclose waits for it.
    while (fgets(buf, sizeof buf, p) != nullptr) {
    }
    pclose(p);
  }
  return Trim(line);
}

void DetectVirtualisation() {
  if (geteuid() != 0) return;
  const std::string program = paths::ExternalProgram("/usr/bin/systemd-detect-virt");
  std::string answer = FirstLineOf("'" + program + "' 2>/dev/null");
  if (answer.empty() || answer == "none") return;
  systemInfo.virtualised = true;
  if (answer == "vmware") answer = "VMware";
  else answer[0] = char(std::toupper(static_cast<unsigned char>(answer[0])));
  systemInfo.processor += " " + answer;

  // A container shares its host's kernel clock; only a virtual machine runs on a guest clock
  // (and the PTP servo picks gentler gains for it).
  const std::string vm = FirstLineOf("'" + program + "' --vm 2>/dev/null");
  systemInfo.virtualMachine = !vm.empty() && vm != "none";
}
}  // namespace

void GatherSystemInfo() {
  // Resetting first keeps a repeat call from appending the hypervisor's name to the processor text
  // twice.
  systemInfo = SystemInfo{};
  ReadProcessor();
  systemInfo.processorCount = get_nprocs();
  // Packet numbers of QV2 time requests: the source starts from a random value.
  (void)NextFiletimePacketNumber();
  ReadNames();
  ReadOs();
  DetectVirtualisation();
}
