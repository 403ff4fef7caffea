// ConfLoad: qvsyncd.conf into parms, with the conversions and consistency rules of the keys.
#include "config/conf_load.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/paths.h"
#include "logging/log.h"

// The process-wide settings that ConfLoad fills; ConfLoadInto can fill any other Parms instead.
Parms parms;

ConfLoadHooks& TheConfLoadHooks() {
  // A function-local static exists from its first use, so hooks installed during other static
  // initialisation are not lost.
  static ConfLoadHooks hooks;
  return hooks;
}

namespace {

constexpr const char* kDefaultFolder = "/var/log/quorvan/";

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Used until the timesource parser installs its hook: a line counts unless it says disabled.
bool TimesourceLooksActive(const std::string& line) {
  if (line.empty()) return false;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) end = line.size();
    // The word must match whole and without regard to case: "Disabled" switches the line off,
    // "disabledX" does not, because the token length must be 8.
    if (strncasecmp(line.c_str() + start, "disabled", 8) == 0 && end - start == 8) return false;
    pos = end;
  }
  return true;
}

// When readsDelayTransport is false, ptp:delayTransport is not read and the transport is fixed at
// 1. "e2" comes before "ent", so "E2E" and "Enterprise" both resolve. A profile no prefix matches
// keeps E2E and still reads the transport.
struct ProfileRule {
  const char* prefix;
  uint8_t code;
  bool readsDelayTransport;
};
// Tried in this order; the first matching prefix decides.
constexpr ProfileRule kProfileRules[] = {
    {"e2", kProfileE2E, true},          {"p", kProfileP2P, true},
    {"ent", kProfileEnterprise, false}, {"t", kProfileTelecom2008, false},
    {"d", kProfileDisabled, true},      {"a", kProfileAny, true},
};

void ApplyProfile(Parms& p, const ConfValues& v) {
  std::string profile = v.GetString("ptp:profile", "E2E");
  p.ptpProfile = kProfileE2E;
  bool readTransport = true;
  for (const ProfileRule& r : kProfileRules) {
    if (StartsWithNoCase(profile, r.prefix)) {
      p.ptpProfile = r.code;
      readTransport = r.readsDelayTransport;
      break;
    }
  }
  if (!readTransport) {
    p.ptpDelayTransport = 1;
    return;
  }
  std::string transport = v.GetString("ptp:delayTransport", "Multicast");
  char c = transport.empty() ? '\0' : char(std::tolower(static_cast<unsigned char>(transport[0])));
  // Only the first letter counts: 'm' gives 3, 'a' gives 0, and anything else gives 1, including
  // an empty value.
  p.ptpDelayTransport = c == 'm' ? 3 : c == 'a' ? 0 : 1;
}

void ApplyUtcOffsetOverride(Parms& p, const ConfValues& v) {
  p.utcOffsetOverrideSet = false;
  p.utcOffsetOverride = 0;
  std::string text = v.GetString("ptp:utcOffsetOverride", "");
  // An empty value, or one starting with A or a, leaves the override unset at 0.
  if (text.empty() || text[0] == 'A' || text[0] == 'a') return;
  errno = 0;
  // strtoul accepts a leading minus and wraps it; read back as signed that is the negative
  // number. An overflowing value would wrap to -1, so a range error means no override.
  long n = static_cast<long>(std::strtoul(text.c_str(), nullptr, 10));
  if (errno == ERANGE) return;
  if (n < -65536 || n > 65535) return;
  p.utcOffsetOverrideSet = true;
  // Only the low 16 bits are kept, read as signed. For "-5": strtoul wraps it, the cast back gives
  // -5, the mask gives 0xFFFB, and that is stored as -5.
  p.utcOffsetOverride = static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF));
}

void ApplyAlertConsistency(Parms& p) {
  // Asking for both auto-add and auto-drop cancels both.
  if (p.rtaAutoAdd && p.rtaAutoDrop) p.rtaAutoAdd = p.rtaAutoDrop = false;
  if (p.rtaTarget1.empty()) {
    // A lone second target moves into the first slot; sending to both needs two targets, which
    // lines below enforce.
    if (!p.rtaTarget2.empty()) std::swap(p.rtaTarget1, p.rtaTarget2);
    p.rtaSendToBoth = false;
  }
  if (p.rtaTarget2.empty()) p.rtaSendToBoth = false;
  // With no target at all, alerts are switched off whatever realTimeAlert:enabled said.
  if (p.rtaTarget1.empty() && p.rtaTarget2.empty()) p.rtaEnabled = false;
}

// Repairs owner and mode of a file the daemon owns, when it exists.
void RepairFile(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so the owner and mode checked and changed are those of the file a link
  // points at. A missing file is left alone.
  if (stat(path.c_str(), &st) != 0) return;
  if (st.st_uid != 0 || st.st_gid != 0) {
    if (chown(path.c_str(), 0, 0) != 0)
      QVLOG_TAG(kLogWarning, errno, "ConfLoad", "Could not set owner of %s", path.c_str());
  }
  // The comparison takes all permission bits including setuid, setgid and sticky, so any extra bit
  // also triggers a chmod.
  if ((st.st_mode & 07777) != mode) {
    if (chmod(path.c_str(), mode) != 0)
      QVLOG_TAG(kLogWarning, errno, "ConfLoad", "Could not set mode of %s", path.c_str());
  }
}

// Reads every key; `daemonSide` adds what only the daemon does (allow list, log folder, key
// ring and permissions), so that qvprobe can read the settings without side effects.
void LoadInto(Parms& p, const std::string& confPath, bool daemonSide) {
  // The lock is held for the whole load so other users of p.mutex see old or new settings, never a
  // mix. Because the mutex is recursive, code on this thread that locks it again during the load
  // does not deadlock.
  std::lock_guard<std::recursive_mutex> lock(p.mutex);

  ConfLists pending;
  ConfValues v;
  // A file that cannot be opened is only logged; the load goes on and each key below falls back to
  // the default its getter is given.
  ResultCode res = ConfParseFile(confPath, &pending, &v);
  if (res != rc::kOk)
    QVLOG_TAG(kLogError, res, "ConfLoad", "Could not open %s", confPath.c_str());

  const ConfLoadHooks& hooks = TheConfLoadHooks();
  p.hasActiveTimesource = false;
  // The search stops at the first active line; with no timesource lines at all,
  // hasActiveTimesource stays false.
  for (const std::string& line : pending.timesources) {
    bool active = hooks.timesourceIsActive ? hooks.timesourceIsActive(line)
                                           : TimesourceLooksActive(line);
    if (active) {
      p.hasActiveTimesource = true;
      break;
    }
  }

  // swap puts the new lists in place; the previous lists end up in pending and are freed when it
  // goes out of scope.
  p.timesources.swap(pending.timesources);
  p.telecomMasters.swap(pending.telecomMasters);
  p.multicastMasters.swap(pending.multicastMasters);
  p.allowEntries.swap(pending.allowEntries);
  // Without an installed hook, no allow entries are checked and the error count is 0.
  if (daemonSide)
    p.qv2SecurityErrors = hooks.applyAllowList ? hooks.applyAllowList(p.allowEntries) : 0;

  p.setAffinity = v.GetBool("misc:SetAffinity", true);
  // get_nprocs gives the number of processors currently online.
  ComputeCpuSets(p, p.setAffinity, get_nprocs());

  const std::string* level = v.Find("log:logLevel");
  p.logLevel = ParseLogLevel(level);
  p.logRetention = v.GetInt("log:logRetention", 0, 365, 3);
  p.echoToSyslog = v.GetFlag("log:echoToSyslog");
  // The folders are built in locals and copied under folderMutex in one step, so code that holds
  // folderMutex never sees a half-updated path. The sizes match, so each memcpy copies the whole
  // buffer including its terminator.
  char logPath[sizeof p.logPath] = "", driftPath[sizeof p.driftPath] = "";
  v.GetFolder("log:logPath", kDefaultFolder, logPath, sizeof logPath);
  v.GetFolder("log:driftPath", kDefaultFolder, driftPath, sizeof driftPath);
  NormalizeFolder(logPath, sizeof logPath, kDefaultFolder);
  NormalizeFolder(driftPath, sizeof driftPath, kDefaultFolder);
  {
    std::lock_guard<std::mutex> folders(p.folderMutex);
    memcpy(p.logPath, logPath, sizeof logPath);
    memcpy(p.driftPath, driftPath, sizeof driftPath);
  }
  // The log folder is made owned by root:root; MakeFolderPath also clears the others-write bit of
  // the 0775 asked for.
  if (daemonSide) MakeFolderPath(paths::Under(p.logPath), 0775, 0, 0);

  p.ptpDomainNumber = v.GetInt("ptp:domainNumber", 0, 239, 0);
  p.ptpPortNumber = v.GetU16("ptp:portNumber", 1, 512, 1);
  p.ptpSdoId = v.GetU16("ptp:SdoId", 0, 4095, 4095);
  p.ptpDynamicDomain = v.GetBool("ptp:dynamicDomain", true);
  p.ptpEnabled = v.GetBool("ptp:enabled", true);
  p.ptpPortDSEnabled = v.GetBool("ptp:portDSEnabled", true);
  p.ptpCrossCheckMs = v.GetInt("ptp:crossCheckMs", 0, 50000, 25);
  p.ptpDuplicateCheck = v.GetBool("ptp:duplicateCheck", true);
  p.ptpNetSyncMonitor = v.GetBool("ptp:netSyncMonitor", true);
  p.ptpDriftRecordsMPD = v.GetFlag("ptp:driftRecordsMPD");
  ApplyProfile(p, v);
  ApplyUtcOffsetOverride(p, v);
  p.ptpTelecomLeaseSecs = v.GetInt("ptp:telecomLeaseSecs", 30, 1000, 300);
  p.ptpTelecomAnnounce = v.GetInt("ptp:telecomAnnounce", -3, 3, 1);
  p.ptpTelecomSync = v.GetInt("ptp:telecomSync", -3, 3, 1);
  p.ptpTelecomDelay = v.GetInt("ptp:telecomDelay", 0, 3, 1);
  p.ptpMeanPathDelayCap = v.GetU64("ptp:meanPathDelayCap", 1500);

  p.ptpSecurityEnabled = v.GetFlag("ptpSecurity:enabled");
  p.ptpPreferSignedAnnounces = v.GetFlag("ptpSecurity:preferSignedAnnounces");
  p.ptpSignOutgoingDelay = v.GetFlag("ptpSecurity:signOutgoingDelay");
  // requiredSignatures is a bit mask: 1 for announces, 2 for syncs, 4 for delay responses.
  // Requiring announces and delay responses gives 5.
  p.requiredSignatures = (v.GetFlag("ptpSecurity:requireSignedAnnounces") ? 1u : 0u) |
                         (v.GetFlag("ptpSecurity:requireSignedSyncs") ? 2u : 0u) |
                         (v.GetFlag("ptpSecurity:requireSignedDelayResp") ? 4u : 0u);

  p.igmpRefresh = v.GetInt("network:igmpRefresh", 0, 86400, 0);
  p.ntpServerEnabled = v.GetFlag("network:ntpServerEnabled");
  p.ntpqEnabled = v.GetFlag("network:ntpqEnabled");
  p.multicastTTL = v.GetInt("network:multicastTTL", 1, 31, 8);
  p.multicastLoopback = v.GetFlag("network:multicastLoopback");
  p.enableIPv6 = v.GetFlag("network:enableIPv6");
  p.port319dscp = v.GetInt("network:port319dscp", 0, 224, 128);
  p.port320dscp = v.GetInt("network:port320dscp", 0, 224, 96);
  p.useTimestamping = v.GetBool("network:useTimestamping", true);
  p.adapterName = v.GetString("network:adapterName", "");
  p.sourcePortUDP = v.GetU16("network:sourcePortUDP", 0, 65535, 0);

  p.managerReadOnly = v.GetFlag("qv2Security:managerReadOnly");
  p.managerUpgrade = v.GetFlag("qv2Security:managerUpgrade");
  p.managerRestart = v.GetFlag("qv2Security:managerRestart");

  p.rtaEnabled = v.GetFlag("realTimeAlert:enabled");
  p.rtaSendToBoth = v.GetFlag("realTimeAlert:sendToBoth");
  p.rtaTarget1 = v.GetString("realTimeAlert:Target1", "");
  p.rtaTarget2 = v.GetString("realTimeAlert:Target2", "");
  p.rtaAuditGroup = v.GetInt("realTimeAlert:auditGroup", 0, 9, 0);
  p.rtaAutoAdd = v.GetFlag("realTimeAlert:autoAdd");
  p.rtaAutoDrop = v.GetFlag("realTimeAlert:autoDrop");
  p.rtaUseTCP = v.GetFlag("realTimeAlert:useTCP");
  ApplyAlertConsistency(p);

  p.checkInterval = v.GetInt("loop:checkInterval", 5, 86400, 120);
  p.errorInterval = v.GetInt("loop:errorInterval", 15, 86400, 60);
  p.checkAll = v.GetBool("loop:checkAll", true);
  p.loopStatsEnabled = v.GetFlag("loop:loopStatsEnabled");
  p.peerStatsEnabled = v.GetFlag("loop:peerStatsEnabled");
  p.ptpStatsEnabled = v.GetFlag("loop:ptpStatsEnabled");

  p.filterPopcorn = v.GetBool("filter:Popcorn", true);
  p.filterStratum = v.GetFlag("filter:Stratum");
  p.filterDelay = v.GetFlag("filter:Delay");
  p.filterDelta = v.GetFlag("filter:Delta");
  p.filterMaxDelayMs = v.GetInt("filter:maxDelayMs", 0, 100000, 0);

  p.stepAfterReboot = v.GetBool("clock:stepAfterReboot", true);
  p.fastSlewEnabled = v.GetBool("clock:fastSlewEnabled", true);
  p.stepFirstCorrection = v.GetDouble("clock:stepFirstCorrection", 0.0000001, 86400, 0.5);
  p.stepSubsequentCorrections =
      v.GetDouble("clock:stepSubsequentCorrections", 0.0000001, 86400, 0.01);
  p.stepOnCommandedSync = v.GetDouble("clock:stepOnCommandedSync", 0.0000001, 86400, 0.001);
  p.testModeEnabled = v.GetFlag("clock:testModeEnabled");
  p.changeMonitorEnabled = v.GetBool("clock:changeMonitorEnabled", true);
  p.kernelLeapSeconds = v.GetBool("misc:KernelLeapSeconds", true);
  p.updateURL = v.GetString("misc:updateURL", "");
  if (!p.updateURL.empty() && !StartsWithNoCase(p.updateURL, "http://") &&
      !StartsWithNoCase(p.updateURL, "https://"))
    p.updateURL.clear();

  // The hook and the repairs run only in the daemon and only with an effective uid of root.
  if (daemonSide && geteuid() == 0) {
    if (hooks.afterLoadAsRoot) hooks.afterLoadAsRoot();
    RepairFile(paths::KeysFile(), 0660);
    RepairFile(paths::ConfFile(), 0664);
  }
}

}  // namespace

void ConfLoadInto(Parms& into, const std::string& confPath) { LoadInto(into, confPath, false); }

void ConfLoad() { LoadInto(parms, paths::ConfFile(), true); }

int ParseLogLevel(const std::string* text) {
  if (text == nullptr || text->empty()) return kLogInfo;
  const char* s = text->c_str();
  // A negative number counts as a number, so that -1 reads as None rather than as a word; a
  // leading '+' is not a digit, so "+5" is text and reads as Info like any unknown word.
  bool numeric = std::isdigit(static_cast<unsigned char>(s[0])) ||
                 (s[0] == '-' && std::isdigit(static_cast<unsigned char>(s[1])));
  if (numeric) {
    // Base 0 lets "0x" read as hex and a leading 0 as octal; values above kLogSpew are clamped to
    // it and negative values map to kLogNone, so "-1" gives None.
    long n = std::strtol(s, nullptr, 0);
    if (n < 0) return kLogNone;
    if (n > kLogSpew) return kLogSpew;
    return int(n);
  }
  // Only the first letter decides: "W" and "Warning" both give kLogWarning, while "Info" and any
  // unknown word fall through to kLogInfo.
  switch (std::toupper(static_cast<unsigned char>(s[0]))) {
    case 'N': return kLogNone;
    case 'E': return kLogError;
    case 'W': return kLogWarning;
    case 'T': return kLogTrace;
    case 'D': return kLogDebug;
    case 'S': return kLogSpew;
    default: return kLogInfo;
  }
}

void ComputeCpuSets(Parms& p, bool setAffinity, int processorCount) {
  // The size of the CpuSet bitset caps how many processors can be given bits.
  constexpr int kMaxCpus = int(CpuSet().size());
  // A count below 1 is treated as 1. processorCount keeps the real count, while only the first
  // kMaxCpus processors can appear in the sets.
  int n = processorCount < 1 ? 1 : processorCount;
  p.processorCount = n;
  int bits = n > kMaxCpus ? kMaxCpus : n;
  auto range = [bits](int from, int to) {  // inclusive, bits beyond the set are dropped
    CpuSet s;
    for (int i = from; i <= to && i < bits; ++i) s.set(size_t(i));
    return s;
  };
  p.cpuGeneral.reset();
  p.cpuPtp.reset();
  p.cpuIo.reset();
  // Without affinity, every set spans all processors that fit; with one processor that is just CPU
  // 0.
  if (!setAffinity || n <= 1) {
    p.affinityEnabled = false;
    p.cpuGeneral = p.cpuPtp = p.cpuIo = range(0, n - 1);
    return;
  }
  p.affinityEnabled = true;
  switch (n) {
    // With two processors, general work and I/O share CPU 0 and PTP gets CPU 1 to itself.
    case 2: p.cpuGeneral = range(0, 0); p.cpuPtp = range(1, 1); p.cpuIo = range(0, 0); break;
    case 3: p.cpuGeneral = range(0, 0); p.cpuPtp = range(1, 1); p.cpuIo = range(2, 2); break;
    case 4: p.cpuGeneral = range(0, 1); p.cpuPtp = range(2, 2); p.cpuIo = range(3, 3); break;
    case 5: p.cpuGeneral = range(0, 1); p.cpuPtp = range(2, 2); p.cpuIo = range(3, 4); break;
    default:
      // From six processors up, PTP and I/O get two each at the top and general work the rest.
      // With 8: general 0–3, PTP 4–5, I/O 6–7; with 6: general 0–1, PTP 2–3, I/O 4–5.
      p.cpuGeneral = range(0, n - 5);
      p.cpuPtp = range(n - 4, n - 3);
      p.cpuIo = range(n - 2, n - 1);
      break;
  }
}

std::string NormalizeFolder(const std::string& value, const char* defaultFolder) {
  constexpr size_t kMaxChars = 255;
  // The text is cut to 255 characters first, and a relative path gets a leading slash.
  std::string s = value.substr(0, kMaxChars);
  if (s.empty() || (s[0] != '/' && s[0] != '\\')) s.insert(s.begin(), '/');
  for (char& ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Control characters, blanks, non-ASCII bytes and the listed shell and quoting characters
    // become '_'; backslashes become slashes.
    if (c <= 32 || c >= 127 || std::strchr("\"'*+:;<>?`", ch) != nullptr)
      ch = '_';
    else if (ch == '\\')
      ch = '/';
  }
  // The passes repeat until neither pair is left. Each erase drops one character of the pair:
  // "a//b" becomes "a/b", and "/var/../x" becomes "/var/./x".
  for (bool changed = true; changed;) {
    changed = false;
    size_t pos;
    while ((pos = s.find("//")) != std::string::npos) s.erase(pos, 1), changed = true;
    while ((pos = s.find("..")) != std::string::npos) s.erase(pos, 1), changed = true;
  }
  // Anything shorter than 3 characters, such as "/" or "/a", is replaced by the default folder, or
  // "/" when none is given.
  if (s.size() < 3) s = defaultFolder != nullptr ? defaultFolder : "/";
  if (s.back() != '/') {
    // Keep room for the closing slash: a folder text without it would glue file names on.
    if (s.size() >= kMaxChars) s.resize(kMaxChars - 1);
    s.push_back('/');
  }
  return s;
}

void NormalizeFolder(char* buffer, size_t size, const char* defaultFolder) {
  if (buffer == nullptr || size == 0) return;
  std::string s = NormalizeFolder(std::string(buffer, strnlen(buffer, size)), defaultFolder);
  // When the result does not fit the buffer it is cut to size - 1 characters, and the last one
  // becomes '/' so the text still ends as a folder. A buffer of size 1 ends up empty.
  if (s.size() > size - 1) {
    s.resize(size - 1);
    if (size >= 2) s.back() = '/';
  }
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
}

void MakeFolderPath(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  // Paths shorter than 3 characters are ignored, so "/" and "" are never touched.
  if (path.size() < 3) return;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // finish captures mode by reference, so it applies the value after S_IWOTH is cleared below.
  auto finish = [&] {
    // Failures to change owner or mode leave a usable folder; nothing more to do about them.
    if (chown(p.c_str(), owner, group) != 0) {}
    if (chmod(p.c_str(), mode) != 0) {}
  };
  // Whatever a caller asks for, a folder of ours is never writable by others.
  mode &= ~mode_t(S_IWOTH);
  struct stat st;
  // The fast path covers a folder that mkdir just made or that already exists; stat follows links,
  // so a link to a folder also counts as existing.
  if (mkdir(p.c_str(), mode) == 0 || (errno == EEXIST && stat(p.c_str(), &st) == 0 &&
                                      S_ISDIR(st.st_mode))) {
    finish();
    return;
  }
  std::string prefix;
  size_t pos = 0;
  // Each prefix is created with 0755 only when stat fails; prefixes of 2 characters or fewer are
  // skipped. The last prefix is the full path, so the target itself is also made with 0755 here
  // before finish sets its real mode and owner.
  while (pos < p.size()) {
    size_t next = p.find('/', pos + 1);
    if (next == std::string::npos) next = p.size();
    prefix = p.substr(0, next);
    // Missing parents get an explicit mode: the daemon runs with a umask that would leave
    // mkdir's mode as it is, and a folder others can write invites symlink games.
    if (prefix.size() > 2 && stat(prefix.c_str(), &st) != 0 && mkdir(prefix.c_str(), 0755) == 0)
      if (chmod(prefix.c_str(), 0755) != 0) {}
    pos = next;
  }
  finish();
}

ResultCode StripComments() {
  const std::string conf = paths::ConfFile();
  // The temporary file sits in the same folder as the configuration, so the rename below stays on
  // one file system.
  const std::string tmp = paths::EtcDir() + "~tmp";
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(conf.c_str(), "r"), &std::fclose);
  if (!in) {
    ResultCode e = errno;
    std::fprintf(stderr, "Could not open %s for read\n", conf.c_str());
    return e;
  }
  // A leftover of a crash goes; the new file is made afresh, never through a link, and gets
  // its owner and mode from us, not from the umask of whoever runs this.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    ResultCode e = errno;
    if (fd >= 0) {
      close(fd);
      unlink(tmp.c_str());
    }
    std::fprintf(stderr, "Could not open %s for write\n", tmp.c_str());
    return e;
  }
  if (geteuid() == 0 && fchown(fd, 0, 0) != 0) {}
  if (fchmod(fd, 0664) != 0) {}
  // Whole lines, however long: a long key line cut into pieces would turn into two lines.
  char* line = nullptr;
  size_t cap = 0;
  bool blankWritten = false;
  while (getline(&line, &cap, in.get()) != -1) {
    // CR and LF are cut off, so a CR LF file is written back with plain LF endings.
    line[std::strcspn(line, "\r\n")] = '\0';
    char c = line[0];
    // Empty lines and section headers ('[') collapse into a single blank line. Lines starting with
    // a blank, tab, quote, slash, semicolon, backslash, ']', '{' or '}' are dropped, and every
    // other line, '#' lines included, is kept as it is.
    if (c == '\0' || c == '[') {
      if (!blankWritten) std::fputc('\n', out);
      blankWritten = true;
    } else if (std::strchr("\t '/;\\]{}", c) != nullptr) {
      continue;
    } else {
      std::fprintf(out, "%s\n", line);
      blankWritten = false;
    }
  }
  std::free(line);
  // Success needs a flush with no stream error and an fsync; when errno says nothing, EIO is
  // reported.
  bool writeOk = std::fflush(out) == 0 && !std::ferror(out) && fsync(fileno(out)) == 0;
  ResultCode e = writeOk ? 0 : (errno != 0 ? errno : EIO);
  if (std::fclose(out) != 0 && writeOk) {
    writeOk = false;
    e = errno;
  }
  if (!writeOk) {
    std::fprintf(stderr, "Could not open %s for write\n", tmp.c_str());
    unlink(tmp.c_str());
    return e;
  }
  // rename swaps the new file in as one step. On failure the temporary file is removed and the old
  // configuration stays as it was.
  if (std::rename(tmp.c_str(), conf.c_str()) != 0) {
    e = errno;
    std::fprintf(stderr, "Could not rename %s to %s\n", tmp.c_str(), conf.c_str());
    unlink(tmp.c_str());
    return e;
  }
  return rc::kOk;
}
