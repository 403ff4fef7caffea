// qvsyncd.dat: load, full save, single-item save, clone preparation and identity reset.
#include "config/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/tmp_folder.h"
#include "common/clock.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/conf_template.h"
#include "config/conf_values.h"
#include "config/running_daemon.h"
#include "logging/log.h"

PersistentState state;

namespace {

// Both saves share the temporary file name.
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

// A leaf lock: nothing else is taken while it is held.
std::mutex& RollDateMutex() {
  static std::mutex m;
  return m;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}

void SetRootOwnership(const std::string& path) {
  if (geteuid() != 0) return;
  // A file we just wrote stays usable even if owner or mode cannot be set.
  if (chown(path.c_str(), 0, 0) != 0) {}
  if (chmod(path.c_str(), 0664) != 0) {}
}

enum class WriteStage { kDone, kOpen, kWrite, kRename };
struct WriteOutcome {
  WriteStage stage = WriteStage::kDone;
  ResultCode code = 0;
};

// Writes `content` to the temporary file, forces it to disk and moves it over `target`, so a
// crash or a full disk leaves either the old or the complete new file.
WriteOutcome ReplaceFile(const std::string& tmp, const std::string& target,
                         const std::string& content) {
  WriteOutcome out;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) {
    out.stage = WriteStage::kOpen;
    out.code = errno;
    return out;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.stage = WriteStage::kWrite;
      out.code = n < 0 ? errno : EIO;
      break;
    }
    done += size_t(n);
  }
  if (out.stage == WriteStage::kDone && fsync(fd) != 0) {
    out.stage = WriteStage::kWrite;
    out.code = errno;
  }
  if (close(fd) != 0 && out.stage == WriteStage::kDone) {
    out.stage = WriteStage::kWrite;
    out.code = errno;
  }
  if (out.stage != WriteStage::kDone) {
    unlink(tmp.c_str());
    return out;
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    out.stage = WriteStage::kRename;
    out.code = errno;
    unlink(tmp.c_str());
  }
  return out;
}

bool RollDateComplete(const TimeFields& d) { return d.year != 0 && d.month != 0 && d.day != 0; }

TimeFields ParseRollDate(const std::string* text) {
  TimeFields d;
  if (text == nullptr || text->size() != 10) return d;
  unsigned short y = 0, m = 0, day = 0;
  if (std::sscanf(text->c_str(), "%hu-%hu-%hu", &y, &m, &day) != 3) return d;
  if (y < 2020 || y > 2105 || m < 1 || m > 12 || day < 1 || day > 31) return d;
  d.year = y;
  d.month = m;
  d.day = day;
  return d;
}

uint32_t ReadU32(const ConfValues& v, const char* name) {
  const std::string* text = v.Find(name);
  return text == nullptr ? 0 : uint32_t(std::strtoul(text->c_str(), nullptr, 0));
}

std::string InstallDateText(uint32_t seconds) {
  return FormatTimeFields(TimeFieldsFromNs(int64_t(seconds) * 1000000000LL, true));
}

std::string FullStateText() {
  std::string s;
  s += Printf("%s=0x%llx (%s)\n", "clockIdentity", (unsigned long long)state.clockIdentity,
              ClockIdentityText(state.clockIdentity).c_str());
  // The PTP servo and the time checks update these on their own threads.
  s += Printf("%s=%0.4f\n", "clockFrequencyPTP", std::atomic_ref<double>(state.clockFrequencyPTP).load());
  s += Printf("%s=%0.4f\n", "clockFrequencyNTP", std::atomic_ref<double>(state.clockFrequencyNTP).load());
  s += Printf("%s=0x%llx\n", "meanPathDelay",
              (unsigned long long)std::atomic_ref<uint64_t>(state.meanPathDelay).load());
  s += Printf("%s=0x%08x\n", "lastLeapSecond", state.lastLeapSecond);
  s += Printf("%s=0x%08x (%s)\n", "installDate", state.installDate,
              InstallDateText(state.installDate).c_str());
  s += Printf("%s=0x%08x (%s)\n", "serialNumber", state.serialNumber,
              SerialText(state.serialNumber).c_str());
  s += Printf("%s=%d\n", "utcOffset", std::atomic_ref<int32_t>(state.utcOffset).load());
  s += Printf("%s=%llu\n", "currentRevision", (unsigned long long)state.currentRevision);
  if (const TimeFields roll = LogRollDate(); RollDateComplete(roll))
    s += Printf("%s=%04u-%02u-%02u\n", "lastLogRollDate", roll.year, roll.month, roll.day);
  s += "\n";
  return s;
}

}  // namespace

TimeFields LogRollDate() {
  std::lock_guard<std::mutex> lock(RollDateMutex());
  return state.lastLogRollDate;
}

void SetLogRollDate(const TimeFields& date) {
  std::lock_guard<std::mutex> lock(RollDateMutex());
  state.lastLogRollDate = date;
}

ResultCode PermsLoad(bool startup) {
  ConfValues v;
  ResultCode res = ConfParseFile(paths::StateFile(), nullptr, &v);
  if (res != rc::kOk) return res;
  // At start-up a missing item reads as its default and the start-up fills in what is 0. On a
  // reload the running daemon keeps what the file lacks (or holds as 0 where 0 means "none
  // yet"): a file cut down to a few lines must not zero the identity the daemon serves with.
  auto take = [&](const char* name) { return startup || v.Find(name) != nullptr; };
  // A reload runs while other threads save (the PTP listener's TAI-UTC offset, the log's roll
  // date): the items change under the lock those saves read them under.
  std::lock_guard<std::mutex> lock(SaveMutex());
  if (take("clockIdentity")) {
    uint64_t id = v.GetU64("clockIdentity", 0);
    if (startup || id != 0) state.clockIdentity = id;
  }
  if (startup) {
    // The running daemon owns newer values of these; a reload must not revert them.
    state.clockFrequencyPTP = v.GetDouble("clockFrequencyPTP", -150000, 150000, 0);
    state.clockFrequencyNTP = v.GetDouble("clockFrequencyNTP", -150000, 150000, 0);
    state.meanPathDelay = v.GetU64("meanPathDelay", 5000);
    state.utcOffset = v.GetInt("utcOffset", -37, 300, 0);
  }
  if (take("lastLeapSecond")) state.lastLeapSecond = uint32_t(v.GetU64("lastLeapSecond", 0));
  if (uint32_t date = ReadU32(v, "installDate"); startup || date != 0) state.installDate = date;
  if (uint32_t serial = ReadU32(v, "serialNumber"); startup || serial != 0)
    state.serialNumber = serial;
  if (take("currentRevision")) state.currentRevision = v.GetU64("currentRevision", 0);
  TimeFields rolled = ParseRollDate(v.Find("lastLogRollDate"));
  if (startup || RollDateComplete(rolled)) SetLogRollDate(rolled);
  return rc::kOk;
}

ResultCode PermsSave() {
  const std::string tmp = paths::StateTmpFile();
  const std::string target = paths::StateFile();
  WriteOutcome out;
  {
    std::lock_guard<std::mutex> lock(SaveMutex());
    out = ReplaceFile(tmp, target, FullStateText());
    if (out.stage == WriteStage::kDone || out.stage == WriteStage::kRename)
      SetRootOwnership(target);
    if (out.stage != WriteStage::kOpen && out.stage != WriteStage::kWrite)
      state.lastSaveMono = MonotonicNs();
  }
  // Logged outside the save lock: the log's roll-over saves state while holding its own lock.
  switch (out.stage) {
    case WriteStage::kOpen:
      QVLOG_TAG(kLogError, out.code, "PermsSave", "Could not open %s", tmp.c_str());
      break;
    case WriteStage::kWrite:
      QVLOG_TAG(kLogError, out.code, "PermsSave", "Could not write %s", tmp.c_str());
      break;
    case WriteStage::kRename:
      QVLOG_TAG(kLogError, out.code, "PermsSave", "Could update %s", target.c_str());
      break;
    case WriteStage::kDone:
      break;
  }
  return out.code;
}

ResultCode PermsSaveSpecial(int item, bool toConsole) {
  const std::string tmp = paths::StateTmpFile();
  const std::string target = paths::StateFile();
  ResultCode readCode = 0;
  WriteOutcome out;
  {
    std::lock_guard<std::mutex> lock(SaveMutex());
    ConfValues v;
    readCode = ConfParseFile(target, nullptr, &v);
    if (readCode == rc::kOk) {
      switch (item) {
        case kItemSerialNumber:
          v.map["serialNumber"] =
              Printf("0x%08x (%s)", state.serialNumber, SerialText(state.serialNumber).c_str());
          break;
        case kItemLastLogRollDate:
          if (const TimeFields roll = LogRollDate(); RollDateComplete(roll))
            v.map["lastLogRollDate"] = Printf("%04u-%02u-%02u", roll.year, roll.month, roll.day);
          else
            v.map.erase("lastLogRollDate");
          break;
        case kItemClockIdentity:
          v.map["clockIdentity"] = Printf("0x%llx (%s)", (unsigned long long)state.clockIdentity,
                                          ClockIdentityText(state.clockIdentity).c_str());
          break;
        case kItemLastLeapSecond:
          v.map["lastLeapSecond"] = Printf("0x%08x", state.lastLeapSecond);
          break;
        case kItemCurrentRevision:
          v.map["currentRevision"] =
              Printf("%llu", (unsigned long long)state.currentRevision);
          break;
        default:
          break;
      }
      std::string content;
      for (const auto& [name, value] : v.map) content += name + "=" + value + "\n";
      out = ReplaceFile(tmp, target, content);
      if (out.stage == WriteStage::kDone) SetRootOwnership(target);
    }
  }
  if (readCode != rc::kOk) {
    if (toConsole)
      std::fprintf(stderr, "Could not open %s for read: %s\n", target.c_str(),
                   ResultText(readCode));
    else
      QVLOG_TAG(kLogError, readCode, "PermsSaveSpecial", "Could not open %s for read",
                target.c_str());
    return readCode;
  }
  switch (out.stage) {
    case WriteStage::kOpen:
    case WriteStage::kWrite:
      if (toConsole)
        std::fprintf(stderr, "Could not open %s for write: %s\n", tmp.c_str(),
                     ResultText(out.code));
      else
        QVLOG_TAG(kLogError, out.code, "PermsSaveSpecial", "Could not open %s for write",
                  tmp.c_str());
      break;
    case WriteStage::kRename:
      if (toConsole)
        std::fprintf(stderr, "Could not save %s: %s\n", target.c_str(), ResultText(out.code));
      else
        QVLOG_TAG(kLogError, out.code, "PermsSaveSpecial", "Could not save %s", target.c_str());
      break;
    case WriteStage::kDone:
      break;
  }
  return out.code;
}

int PrepareClone() {
  if (FindRunningDaemon() != 0) {
    std::fprintf(stderr,
                 "Another instance of this program is already runing. You must make sure\n"
                 "the service is stopped before running -prepClone\n\n"
                 "Use sudo systemctl stop qvsyncd.service to stop the service.\n");
    return 16;
  }
  const std::string target = paths::StateFile();
  const std::string tmp = paths::StateTmpFile();
  ResultCode res = PermsLoad(true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Could not open %s; %s\n", target.c_str(), ResultText(res));
    return res;
  }

  // Only what describes the installation survives; identity, serial and learned values are
  // made afresh by each clone.
  std::string content;
  content += Printf("%s=0x%08x (%s)\n", "installDate", state.installDate,
                    InstallDateText(state.installDate).c_str());
  content += Printf("%s=0x%08x\n", "lastLeapSecond", state.lastLeapSecond);
  content += Printf("%s=%llu\n", "currentRevision", (unsigned long long)state.currentRevision);
  content += "\n";
  WriteOutcome out;
  {
    std::lock_guard<std::mutex> lock(SaveMutex());
    out = ReplaceFile(tmp, target, content);
  }
  if (out.stage == WriteStage::kOpen || out.stage == WriteStage::kWrite) {
    std::fprintf(stderr, "Could not open %s; %s\n", tmp.c_str(), ResultText(out.code));
    return out.code;
  }
  if (out.stage == WriteStage::kRename) {
    std::fprintf(stderr, "Could not save %s; error %s\n", target.c_str(), ResultText(out.code));
    return out.code;
  }
  SetRootOwnership(target);

  // The template goes into the working folder below /tmp: only when that folder is ours, and
  // never through a link planted under the template's name.
  const std::string templ = paths::TemplateFile();
  std::string tmpDir;
  ResultCode templRes = EnsureTmpFolder(&tmpDir);
  int templFd = templRes == rc::kOk ? CreateTmpFile(templ, 0600) : -1;
  if (templRes == rc::kOk && templFd < 0) templRes = errno;
  if (FILE* f = templFd >= 0 ? fdopen(templFd, "w") : nullptr) {
    std::fprintf(f, "%s = ; Specify an Ethernet adapter name\n", "network:adapterName");
    if (std::fclose(f) != 0) templRes = errno;
    if (templRes == rc::kOk) templRes = ConfApplyTemplate(templ, TemplateMode::kApply, TemplateOutput::kLog, nullptr);
    unlink(templ.c_str());
  } else if (templRes == rc::kOk) {
    templRes = errno;
    if (templFd >= 0) close(templFd);
  }
  if (templRes != rc::kOk)
    std::fprintf(stderr, "Non-fatal error; could not update conf file: %s\n",
                 ResultText(templRes));

  const std::string backup = paths::VarDir() + "backup/";
  if (DIR* d = opendir(backup.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::error_code ec;
      std::filesystem::remove_all(backup + e->d_name, ec);
    }
    closedir(d);
  }

  std::printf("Your machine is now ready for cloning. Do not restart the\n"
              "service before making your image.\n");
  return 0;
}

int ResetClockIdentity() {
  const std::string target = paths::StateFile();
  ResultCode res = PermsLoad(true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Failed to load %s: %s\n", target.c_str(), ResultText(res));
    return res;
  }
  // A maintenance command has not loaded the configuration: the port comes from the file.
  ConfValues conf;
  ConfParseFile(paths::ConfFile(), nullptr, &conf);
  const uint16_t port = conf.GetU16("ptp:portNumber", 1, 512, 1);
  std::string oldText = PortIdentityText(state.clockIdentity, port);
  state.clockIdentity = NewClockIdentity(state.clockIdentity);
  std::string newText = PortIdentityText(state.clockIdentity, port);
  res = PermsSaveSpecial(kItemClockIdentity, true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Failed to update %s: %s\n", target.c_str(), ResultText(res));
    return res;
  }
  std::printf("PTP clockIdentity changed successfully.\n  Old: %s\n  New: %s\n", oldText.c_str(),
              newText.c_str());
  std::fflush(stdout);
  ReloadRunningDaemon();
  return res;
}

std::string ClockIdentityText(uint64_t identity) {
  if (identity == 0xFFFFFFFFFFFFFFFFULL) return "AllClocks";
  if (identity == 0xFFFFFFFFFF2C7D4AULL) return "AllManagers";
  if (identity == 0xEFFFFFFFFF2C7D4AULL) return "AllQuorvan";
  unsigned b[8];
  for (int i = 0; i < 8; ++i) b[i] = unsigned(identity >> (8 * i)) & 0xFF;
  return Printf("%02x%02x%02x-%02x%02x-%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                b[7]);
}

std::string PortIdentityText(uint64_t identity, uint16_t port) {
  std::string s = ClockIdentityText(identity);
  if (port == 0) return s;
  if (port == 65535) return s + ".AllPorts";
  return s + Printf(".%hu", port);
}

std::string SerialText(uint32_t serial) {
  return Printf("%04X-%04X", serial >> 16, serial & 0xFFFF);
}

namespace {
// 31 random bits, the width the construction below was made for, from the kernel's source:
// the serial number is the built-in key's secret and must not be guessable from the time.
uint32_t RandomDraw() {
  uint32_t v = 0;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(bytes + got, sizeof v - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < sizeof v) {
    // No kernel source at all (very old kernel): the C library's, seeded once.
    static std::once_flag seeded;
    std::call_once(seeded, [] {
      std::srand(unsigned(uint64_t(NowNs()) / 1000) + unsigned(getpid()));
    });
    return uint32_t(std::rand()) & 0x7FFFFFFFu;
  }
  return v & 0x7FFFFFFFu;
}
}  // namespace

uint32_t Random32() {
  uint32_t r = RandomDraw();
  for (;;) {
    uint32_t value = r;
    unsigned rounds = r % 4 + 1;
    for (unsigned i = 0; i < rounds; ++i) {
      uint32_t a = RandomDraw();
      uint32_t b = RandomDraw();
      uint32_t c = RandomDraw();
      value += (a << 30) | (b << 15) | c;
    }
    if (value != 0) return value;
  }
}

uint32_t NewSerialNumber(uint32_t differentFrom) {
  for (;;) {
    uint32_t serial = Random32();
    if (serial != 0 && serial != differentFrom) return serial;
  }
}

uint64_t Random64() {
  uint64_t high = Random32();
  return (high << 32) | Random32();
}

uint64_t NewClockIdentity(uint64_t differentFrom) {
  for (;;) {
    // The kernel's random source: identities drawn from rand() repeat across installations.
    uint64_t id = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&id);
    size_t got = 0;
    while (got < sizeof id) {
      ssize_t n = getrandom(bytes + got, sizeof id - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += size_t(n);
    }
    if (got < sizeof id) id = Random64();
    uint32_t high = uint32_t(id >> 32), low = uint32_t(id);
    if (high == 0 || low == 0) continue;  // both halves non-zero, as with the old generator
    id &= ~((0xFFULL << 24) | (0xFFULL << 32));
    id |= (0xFFULL << 24) | (0xFEULL << 32);  // the EUI-48-to-EUI-64 filler
    if (id != differentFrom) return id;
  }
}
