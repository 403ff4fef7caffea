/*
 * Finds the Hyper-V PTP device by scanning the sysfs clock names, reads system/device/system time
 * triples from it with one PTP_SYS_OFFSET request, and turns each triple into a TimeSample as if a
 * local NTP server at stratum 4 had answered. Every failure, whether no device, open error or
 * ioctl error, is logged at Debug and returned as kNoHyperVDevice.
 */
#include "timecheck/hyperv_client.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/paths.h"
#include "logging/log.h"
#include "timecheck/ntp_packet.h"

namespace {
const char* const kTag = "TakeSamplesHyperV";
constexpr int kDevicesSearched = 15;

// Tries a case-insensitive match at every position of the text, so "Hyper-V" does not match but
// "hyperv_ptp" or "HYPERV" anywhere in the name does.
bool ContainsHyperV(const char* text) {
  for (const char* p = text; *p; ++p)
    if (strncasecmp(p, "hyperv", 6) == 0) return true;
  return false;
}
}  // namespace

int FindHyperVDevice() {
  for (int n = 0; n < kDevicesSearched; ++n) {
    // Indexes with no clock_name file are skipped, so a gap such as ptp0 missing and ptp1 present
    // does not stop the scan.
    const std::string path = paths::SysClassPtp() + "ptp" + std::to_string(n) + "/clock_name";
    FILE* f = fopen(path.c_str(), "re");
    if (!f) continue;
    char line[64] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (got && ContainsHyperV(line)) return n;
  }
  return -1;
}

TimeSample HyperVSample(const TimesourceEntry& entry, const PtpSysOffsetTriple& reading) {
  TimeSample s;
  s.serverName = entry.serverName;
  s.protocol = entry.protocol;
  s.authType = entry.authType;
  s.keyId = entry.keyId;
  AddressFromText(entry.address, entry.port, &s.address);
  // The midpoint is computed from the difference, which cannot overflow the way before + after
  // could. Example: before 1000, after 1600, device 1350 gives mid 1300, delta 50 and latency 600.
  const int64_t mid = reading.before + (reading.after - reading.before) / 2;
  s.delta = reading.device - mid;
  s.latency = reading.after - reading.before;
  s.version = 3;
  s.mode = 4;
  s.stratum = 4;
  s.leap = 0;
  s.precision = -24;
  s.refId = 0x7F000001u;  // 127.0.0.1
  const uint64_t stamp = NtpFromNs(mid);
  s.localTransmit = s.localReceive = s.serverReceive = s.serverTransmit = stamp;
  s.takenByClient = 0;
  return s;
}

ResultCode TakeSamplesHyperV(TimeCheckContext&, const TimesourceEntry& entry,
                             SampleList& samples) {
  const int n = FindHyperVDevice();
  if (n < 0) {
    WriteLog(kLogDebug, true, rc::kNoHyperVDevice, kTag, __LINE__,
             "No Hyper-V pseudo-device found");
    return rc::kNoHyperVDevice;
  }
  const std::string path = paths::DevPtp(n);
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    WriteLog(kLogDebug, true, rc::kNoHyperVDevice, kTag, __LINE__, "Could not open %s; %s",
             path.c_str(), strerror(e));
    return rc::kNoHyperVDevice;
  }
  // Asks for at most kHyperVMaxReadings triples, however many samples the entry wants.
  const unsigned wanted = entry.samples < kHyperVMaxReadings ? entry.samples : kHyperVMaxReadings;
  std::vector<PtpSysOffsetTriple> readings;
  const int e = TheClock().PtpSysOffset(fd, wanted, &readings);
  // The descriptor is closed before the result is checked, so every path after a successful open
  // releases it.
  close(fd);
  if (e != 0) {
    WriteLog(kLogDebug, true, rc::kNoHyperVDevice, kTag, __LINE__,
             "PTP_SYS_OFFSET failed with %s; %s", path.c_str(), strerror(e));
    return rc::kNoHyperVDevice;
  }
  for (const PtpSysOffsetTriple& r : readings) {
    samples.push_back(HyperVSample(entry, r));
    SaySuccessfulSample(samples.back(), entry);  // writes only at Trace and above
  }
  return rc::kOk;
}
