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
#include <fstream>

#include "common/paths.h"
#include "common/result.h"

SystemInfo systemInfo;

namespace {
std::string Trim(std::string s) {
  const char* blanks = " \t\"'=";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\"'\r\n");
  return s.substr(b, e - b + 1);
}

void ReadProcessor() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (strncasecmp(line.c_str(), "model name", 10) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) systemInfo.processor = Trim(line.substr(colon + 1));
      break;
    }
  }
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (systemInfo.processor.empty() && __get_cpuid(0, &a, &b, &c, &d)) {
    char vendor[13];
    std::memcpy(vendor, &b, 4);
    std::memcpy(vendor + 4, &d, 4);
    std::memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    systemInfo.processor = vendor;
  }
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 31))) systemInfo.processor += " Virtual";
  unsigned maxExt = __get_cpuid_max(0x80000000, nullptr);
  systemInfo.invariantTsc = false;
  if (maxExt > 0x80000006 && __get_cpuid(0x80000007, &a, &b, &c, &d)) systemInfo.invariantTsc = (d & (1u << 8)) != 0;
}

void ReadOs() {
  utsname u{};
  std::string release;
  std::string sysname = "Linux";
  if (uname(&u) == 0) {
    release = u.release;
    sysname = u.sysname;
    systemInfo.kernelMajor = unsigned(std::strtoul(u.release, nullptr, 10)) & 0xff;
    const char* dot = std::strchr(u.release, '.');
    systemInfo.kernelMinor = dot ? unsigned(std::strtoul(dot + 1, nullptr, 10)) & 0xff : 0;
  }
  std::ifstream in("/etc/os-release");
  std::string line, pretty;
  int seen = 0;
  while (seen < 3 && std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = Trim(line.substr(eq));
    if (key == "PRETTY_NAME") { pretty = value; ++seen; }
    else if (key == "VERSION_ID") { systemInfo.osVersion = std::strtod(value.c_str(), nullptr); ++seen; }
    else if (key == "ID_LIKE") { systemInfo.osLike = value.substr(0, 16); ++seen; }
  }
  systemInfo.osText = pretty.empty() ? sysname : pretty;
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
  if (hostent* he = gethostbyname(host)) {
    std::string official = he->h_name ? he->h_name : "";
    if (official.size() > h.size() + 1 && official.compare(0, h.size(), h) == 0 && official[h.size()] == '.')
      systemInfo.domainName = official.substr(h.size() + 1).substr(0, 63);
  }
}

void DetectVirtualisation() {
  if (geteuid() != 0) return;
  std::string tmp = paths::TmpDir() + "virt.tmp";
  RunShellCommand("systemd-detect-virt >" + tmp + " 2>/dev/null");
  std::ifstream in(tmp);
  std::string answer;
  std::getline(in, answer);
  unlink(tmp.c_str());
  answer = Trim(answer);
  if (answer.empty() || answer == "none") return;
  systemInfo.virtualised = true;
  if (answer == "vmware") answer = "VMware";
  else answer[0] = char(std::toupper(static_cast<unsigned char>(answer[0])));
  systemInfo.processor += " " + answer;

  // A container shares its host's kernel clock; only a virtual machine runs on a guest clock
  // (and the PTP servo picks gentler gains for it).
  RunShellCommand("systemd-detect-virt --vm >" + tmp + " 2>/dev/null");
  std::ifstream vm(tmp);
  std::string vmAnswer;
  std::getline(vm, vmAnswer);
  unlink(tmp.c_str());
  vmAnswer = Trim(vmAnswer);
  systemInfo.virtualMachine = !vmAnswer.empty() && vmAnswer != "none";
}
}  // namespace

void GatherSystemInfo() {
  systemInfo = SystemInfo{};
  ReadProcessor();
  systemInfo.processorCount = get_nprocs();
  ReadNames();
  ReadOs();
  DetectVirtualisation();
}
