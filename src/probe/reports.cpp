/*
 * Turns QV2 replies into the text qvprobe prints. Each Report function first checks the reply's
 * size and, where the record has one, its marker or format version. It then reads fields at the
 * offsets given by status_layout, audit_layout and version_layout, or from the decoded PTP
 * snapshot and table. Normal output goes to the context's out stream and complaints go to err. The
 * functions return rc::kOk, a result code rebuilt from a peer status, or a fixed non-zero code
 * when the reply does not fit. Shared helpers format durations, rates, deltas, times, PTP
 * identities and wire addresses.
 */
#include "probe/reports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/timeutil.h"
#include "ptp/ptp_names.h"
#include "ptp/servo.h"
#include "ptp/status_layout.h"
#include "servers/status_layout.h"
#include "timecheck/leap_second.h"
#include "timecheck/timesource.h"

namespace sl = status_layout;
namespace al = audit_layout;
namespace vl = version_layout;

// Maps a role number to its label. Any value outside 1 to 9 prints as "Unknown".
const char* RoleName(uint32_t role) {
  switch (role) {
    case 1: return "Master Server";
    case 2: return "Slave Server";
    case 3: return "Indp. Server";
    case 4: return "Full Client";
    case 5: return "Thin Client";
    case 6: return "Ultra Thin";
    case 7: return "Windows Time Agent";
    case 8: return "NTP Node";
    case 9: return "PTP Node";
  }
  return "Unknown";
}

// |v| without overflow at INT64_MIN.
static uint64_t Magnitude(int64_t v) { return v < 0 ? 0 - uint64_t(v) : uint64_t(v); }

// Suffix for a count. It is empty only for exactly 1, so 0 gives "0 seconds".
static const char* Plural(uint64_t n) { return n == 1 ? "" : "s"; }

// Splits seconds into years of 365 days, days, hours, minutes and seconds, leaving out the zero
// parts. Example: 90061 gives "1 day, 1 hour, 1 minute, 1 second"; 0 gives "0 seconds".
std::string DurationText(uint64_t seconds) {
  static const struct { uint64_t size; const char* unit; } kUnits[] = {
      {365ull * 86400, "year"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  std::string text;
  for (const auto& u : kUnits) {
    uint64_t n = seconds / u.size;
    seconds %= u.size;
    if (n == 0) continue;
    char part[48];
    std::snprintf(part, sizeof part, "%llu %s%s", static_cast<unsigned long long>(n), u.unit, Plural(n));
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text.empty() ? "0 seconds" : text;
}

static std::string TimeText(uint64_t unixSeconds) {
  // A peer's nonsense must not overflow the conversion (year 2262 is the limit of ns).
  if (unixSeconds > 9000000000ull) unixSeconds = 9000000000ull;
  // The clamp keeps the product inside int64_t: 9,000,000,000 seconds times 1e9 is 9e18, just
  // under the limit.
  return FormatTimeFields(TimeFieldsFromNs(int64_t(unixSeconds) * 1000000000, true));
}

// The result code behind a peer status, for the exit status of a refused request.
static ResultCode CodeOfStatus(uint32_t status) {
  // Finds the candidate whose peer status equals the given status. A status that matches none of
  // them maps to 52.
  static const ResultCode kCandidates[] = {rc::kManagerWriteDenied, rc::kNotSupported,
                                           rc::kAuthWrongKeyType,  rc::kAuthRequired,
                                           rc::kInvalidPassword,   rc::kPasswordRequired};
  for (ResultCode c : kCandidates)
    if (PeerStatusCode(c) == status) return c;
  return 52;
}

// Accepts a reply whose leading text is "ACK" in any letter case. At most 31 bytes are copied into
// a zeroed 32-byte buffer, so the text is always terminated and anything after an embedded zero is
// ignored.
ResultCode ReportAck(const ReportContext& c, const uint8_t* reply, size_t size, bool sync) {
  char text[32] = {};
  if (size) std::memcpy(text, reply, size < 31 ? size : 31);
  if (strcasecmp(text, "ACK") == 0) {
    std::fprintf(c.out, sync ? "Sync request queued on %s\n" : "No-op executed successfully on %s\n",
                 c.target.c_str());
    return rc::kOk;
  }
  // Before an unexpected reply is printed, control characters and DEL become '?'. The non-zero
  // test leaves the trailing terminators alone.
  for (char& ch : text)
    if (ch && (ch < 0x20 || ch == 0x7F)) ch = '?';
  std::fprintf(c.err, "Unexpected response \"%s\"\n", text);
  return 52;
}

ResultCode ReportReset(const ReportContext& c, const uint8_t* reply, size_t size, bool timings) {
  // A 4-byte reply is a status: only 0 means the reset happened.
  bool ok = false;
  if (size == 4) {
    uint32_t status = GetLE32(reply);
    if (status != 0) {
      std::fprintf(c.err, "%s refused the request; status 0x%08X\n", c.target.c_str(), status);
      return CodeOfStatus(status);
    }
    ok = true;
  } else if (!timings && size >= sl::kShortSize) {
    // Without a 4-byte status, a stats reset still counts as done when at least a short stats
    // record came back. A timings reset accepts only the status form; a 4-byte non-zero status
    // such as 5 is reported and turned into a code by CodeOfStatus.
    ok = true;
  }
  if (!ok) {
    std::fprintf(c.err, "Unexpected response of %u bytes\n", unsigned(size));
    return 52;
  }
  std::fprintf(c.out, timings ? "Clock timings reset on %s\n" : "Stats reset on %s\n", c.target.c_str());
  return rc::kOk;
}

// Requires exactly the version record's size and non-empty version and host-name texts, each read
// from a 16-byte field.
ResultCode ReportVersion(const ReportContext& c, const uint8_t* reply, size_t size) {
  if (size != vl::kSize) {
    std::fprintf(c.err, "Was expecting %u bytes; got %u bytes.\n", unsigned(vl::kSize), unsigned(size));
    return 52;
  }
  std::string version = GetText(reply + vl::kVersionText, 16);
  std::string name = GetText(reply + vl::kHostName, 16);
  if (version.empty() || name.empty()) {
    std::fprintf(c.err, "Returned structure is correct size, but empty.\n");
    return 52;
  }
  // The role line always prints RoleName(4); it does not come from the reply.
  std::fprintf(c.out, "QV Role:       %s\n", RoleName(4));
  std::fprintf(c.out, "QV Version:    %s\n", version.c_str());
  std::fprintf(c.out, "NetBIOS Name:  %s\n", name.c_str());
  std::fprintf(c.out, "Windows:       %s\n", GetLE32(reply + vl::kWindowsFlag) ? "Yes" : "No");
  std::fprintf(c.out, "Install Date:  %s\n", TimeText(GetLE32(reply + vl::kInstallDate)).c_str());
  return rc::kOk;
}

// Adds an average per second, or per minute when below one per second. It is empty when either
// input is 0. Example: 120 over 60 s gives ", 2.00 per second"; 30 over 60 s gives ", 30.00 per
// minute".
static std::string Rate(uint64_t count, uint64_t seconds) {
  if (count == 0 || seconds == 0) return "";
  double perSecond = double(count) / double(seconds);
  char text[64];
  if (perSecond >= 1) std::snprintf(text, sizeof text, ", %0.02f per second", perSecond);
  else std::snprintf(text, sizeof text, ", %0.02f per minute", perSecond * 60);
  return text;
}

static std::string DeltaText(int64_t value, bool nanoseconds) {
  char text[64];
  const uint64_t mag = Magnitude(value);
  if (nanoseconds) {
    if (mag < 1000) std::snprintf(text, sizeof text, "%+lld nanoseconds", static_cast<long long>(value));
    else if (mag < 1000000) std::snprintf(text, sizeof text, "%+.3f microseconds", double(value) / 1e3);
    else if (mag < 1000000000) std::snprintf(text, sizeof text, "%+.3f milliseconds", double(value) / 1e6);
    else std::snprintf(text, sizeof text, "%+.9f seconds", double(value) / 1e9);
  } else {
    if (mag < 1000) std::snprintf(text, sizeof text, "%+.1f microseconds", double(value) / 10);
    else if (mag < 1000000) std::snprintf(text, sizeof text, "%+.1f milliseconds", double(value) / 1e4);
    else std::snprintf(text, sizeof text, "%+.7f seconds", double(value) / 1e7);
  }
  return text;
}

// Any reply of at least the short record size is accepted; fields of the longer layouts are read
// only when the size allows them.
ResultCode ReportStats(const ReportContext& c, const uint8_t* r, size_t size) {
  if (size < sl::kShortSize) {
    std::fprintf(c.err, "Received %u bytes; was expecting either %u or %u\n", unsigned(size),
                 unsigned(sl::kShortSize), unsigned(sl::kExtendedSize));
    return rc::kNotSupported;
  }
  const uint32_t role = GetLE32(r + sl::kRole), serial = GetLE32(r + sl::kSerial);
  // Role and serial must both be non-zero before anything in the record is printed; otherwise the
  // result is 61.
  if (role == 0 || serial == 0) {
    std::fprintf(c.err, "Returned structure invalid. This usually indicates a connectivity problem.\n");
    return 61;
  }
  FILE* o = c.out;
  const std::string version = GetText(r + sl::kVersionText, 16);
  std::fprintf(o, "Quorvan Component:      %s, %s\n", RoleName(role), version.c_str());
  // When the target is "localhost" or the local host name, compared without case, the local host
  // and domain are shown in place of the typed target.
  std::string name = c.target;
  if (!c.hostName.empty() &&
      (strcasecmp(name.c_str(), "localhost") == 0 || strcasecmp(name.c_str(), c.hostName.c_str()) == 0))
    name = c.domainName.empty() ? c.hostName : c.hostName + "." + c.domainName;
  std::fprintf(o, "NetBIOS/DNS Name:           %s\n", name.c_str());
  const std::string zone = GetText(r + sl::kTimeZoneName, 32);
  const int8_t tzHours = int8_t(r[sl::kTzHours]);
  const uint8_t tzMinutes = r[sl::kTzMinutes];
  // The offset prints only when non-zero. %+03d gives a sign and two digits: hours -5 and minutes
  // 30 print (UTC-05:30).
  if (tzHours == 0 && tzMinutes == 0) std::fprintf(o, "Machine Time Zone:          %s\n", zone.c_str());
  else std::fprintf(o, "Machine Time Zone:          %s (UTC%+03d:%02u)\n", zone.c_str(), tzHours, tzMinutes);
  const uint32_t startup = GetLE32(r + sl::kStartupTime), now = GetLE32(r + sl::kCurrentTime);
  const uint32_t reset = GetLE32(r + sl::kResetTime), lastCheck = GetLE32(r + sl::kLastCheckTime);
  std::fprintf(o, "Startup Time:               %s\n", startup ? TimeText(startup).c_str() : "Unknown");
  std::fprintf(o, "Current Time:               %s\n", now ? TimeText(now).c_str() : "Unknown");
  std::fprintf(o, "Stats Last Reset:           %s\n", reset ? TimeText(reset).c_str() : "Never");
  std::fprintf(o, "Time Last Checked:          %s\n", lastCheck ? TimeText(lastCheck).c_str() : "Unknown");
  std::fprintf(o, "\n");
  const uint8_t flags = r[sl::kFlags];
  // The sync-in-progress line appears only when the version text is greater than "4.1" byte by
  // byte, as "4.2" is and "4.1" or "4.0" is not.
  if (std::strcmp(version.c_str(), "4.1") > 0)
    std::fprintf(o, "Sync in Progress            %s\n", (flags & sl::kFlagCheckInProgress) ? "Yes" : "No");
  const uint32_t interval = GetLE32(r + sl::kCheckInterval);
  // The window size line is printed for roles 1 to 6 only.
  if (role >= 1 && role <= 6) std::fprintf(o, "Window Size:                %s\n", DurationText(interval).c_str());
  if (flags & sl::kFlagTraining) {
    std::fprintf(o, "Next Check Due at:          %s\n", "TRAINING IN PROGRESS");
    std::fprintf(o, "Time Until Next Check:      %s\n", "TRAINING IN PROGRESS");
  } else {
    // due is summed in 64 bits, so a large interval cannot wrap. Example: last check 1000,
    // interval 600 and current time 1300 give due 1600 and "5 minutes". With no last check, or a
    // current time at or past due, both lines show Pending.
    const uint64_t due = uint64_t(lastCheck) + interval;
    if (lastCheck == 0 || due <= now) {
      std::fprintf(o, "Next Check Due at:          %s\n", "Pending");
      std::fprintf(o, "Time Until Next Check:      %s\n", "Pending");
    } else {
      std::fprintf(o, "Next Check Due at:          %s\n", TimeText(due).c_str());
      std::fprintf(o, "Time Until Next Check:      %s\n", DurationText(due - now).c_str());
    }
  }
  const int64_t deltaMs = int64_t(GetLE64(r + sl::kLastDeltaMs));
  std::string delta;
  // The extended offset is used only when the record is long enough and its marker reads 21; the
  // high-resolution byte then picks nanosecond or 100 ns units. Otherwise the millisecond delta is
  // split: -61500 becomes "-1 minute, 1 second, 500 milliseconds".
  if (size >= sl::kExtendedSize && GetLE32(r + sl::kExtMarker) == 21) {
    delta = DeltaText(int64_t(GetLE64(r + sl::kExtOffsetNs)), r[sl::kExtHighResValid] == 1);
  } else {
    const uint64_t mag = Magnitude(deltaMs);
    delta = std::string(deltaMs < 0 ? "-" : "+");
    if (mag >= 1000) delta += DurationText(mag / 1000) + ", ";
    char ms[32];
    std::snprintf(ms, sizeof ms, "%llu millisecond%s", static_cast<unsigned long long>(mag % 1000),
                  Plural(mag % 1000));
    delta += ms;
  }
  std::fprintf(o, "Last Delta:                 %s\n", delta.c_str());
  const std::string source = GetText(r + sl::kLastSource, sl::kLastSourceSize);
  std::fprintf(o, "Last Time Set From:         %s", source.c_str());
  // Averaged time and the no-source-since-startup text carry no protocol, so their line ends
  // without one.
  if (source == "Averaged Time" || source == sl::kNoneSinceStartup) std::fprintf(o, "\n");
  else std::fprintf(o, ", using %s\n", ProtocolDisplayName(r[sl::kLastProtocol], true));
  const uint64_t checks = GetLE64(r + sl::kChecks), errors = GetLE64(r + sl::kFailedChecks),
                 corrections = GetLE64(r + sl::kCorrections);
  std::fprintf(o, "Time Corrections:           %llu check%s, %llu error%s, %llu correction%s\n",
               static_cast<unsigned long long>(checks), Plural(checks),
               static_cast<unsigned long long>(errors), Plural(errors),
               static_cast<unsigned long long>(corrections), Plural(corrections));
  // running is 1 when the current time is not after startup, so the stability division below never
  // divides by zero.
  uint64_t running = now > startup ? uint64_t(now - startup) : 1;
  if (running == 0) running = 1;
  const int64_t drift = int64_t(GetLE64(r + sl::kCumulativeDriftMs));
  std::fprintf(o, "Running Time:               %s\n", DurationText(running).c_str());
  std::fprintf(o, "Cumulative Drift:           %lld ms\n", static_cast<long long>(drift));
  // Stability is the absolute cumulative drift divided by the running time, shown only after a
  // full day: 8640 ms over 86400 s gives 0.10000 ms per second.
  if (running < 86400) {
    std::fprintf(o, "Clock Stability:            %s\n", "N/A until running for at least one day");
  } else {
    char text[48];
    std::snprintf(text, sizeof text, "%0.05f ms per second", double(Magnitude(drift)) / double(running));
    std::fprintf(o, "Clock Stability:            %s\n", text);
  }
  // The leap value is the flag bits above kLeapShift. A value of 0 means not provided; any other
  // value n is passed to PendingLeapText as n-1.
  const int leap = flags >> sl::kLeapShift;
  std::fprintf(o, "Leap Second Status:         %s\n",
               leap == 0 ? "Not provided" : PendingLeapText(leap - 1, true));
  std::fprintf(o, "\n");

  // Detailed counters only when the reply carries them.
  const bool detailed = (flags & sl::kFlagDetailedCounters) && size >= sl::kRecordSize &&
                        GetLE32(r + sl::kSize) != 0;
  // sinceReset is 0 when stats were never reset or the reset time is not before now, and that
  // leaves every Rate below empty.
  const uint64_t sinceReset = reset && now > reset ? uint64_t(now - reset) : 0;
  const uint32_t udpRequests = detailed ? GetLE32(r + sl::kUdpRequests) : 0;
  // Roles 1 to 3 with detailed counters get the service table. The UDP line uses the received
  // request count and always shows 0 errors; every other listed service prints Disabled.
  if (role >= 1 && role <= 3 && detailed) {
    std::fprintf(o, "\n");
    std::fprintf(o, "%-28s", "QV2-UDP:   ");
    std::fprintf(o, "Running  %u hit%s%s, 0 errors\n", udpRequests, Plural(udpRequests),
                 Rate(udpRequests, sinceReset).c_str());
    for (const char* label : {"QV2-TCP:   ", "NTP:       ", "QV1:       ", "TIME-UDP:  ", "TIME-TCP:  ",
                              "QV2-HTTP:  ", "Daytime-UDP:", "Daytime-TCP:"})
      std::fprintf(o, "%-28sDisabled\n", label);
  }
  // The byte totals print for every reply. The UDP and TCP splits and the packet counters print
  // only when detailed.
  const uint64_t totalIn = GetLE64(r + sl::kTotalBytesIn), totalOut = GetLE64(r + sl::kTotalBytesOut);
  if (detailed) {
    const uint64_t v = GetLE64(r + sl::kUdpBytesIn), t = GetLE64(r + sl::kTcpBytesIn);
    std::fprintf(o, "UDP Bytes In:               %llu%s\n", static_cast<unsigned long long>(v), Rate(v, sinceReset).c_str());
    std::fprintf(o, "TCP Bytes In:               %llu%s\n", static_cast<unsigned long long>(t), Rate(t, sinceReset).c_str());
  }
  std::fprintf(o, "Total Bytes In:             %llu%s\n", static_cast<unsigned long long>(totalIn),
               Rate(totalIn, sinceReset).c_str());
  if (detailed) {
    const uint64_t v = GetLE64(r + sl::kUdpBytesOut), t = GetLE64(r + sl::kTcpBytesOut);
    std::fprintf(o, "UDP Bytes Out:              %llu%s\n", static_cast<unsigned long long>(v), Rate(v, sinceReset).c_str());
    std::fprintf(o, "TCP Bytes Out:              %llu%s\n", static_cast<unsigned long long>(t), Rate(t, sinceReset).c_str());
  }
  std::fprintf(o, "Total Bytes Out:            %llu%s\n", static_cast<unsigned long long>(totalOut),
               Rate(totalOut, sinceReset).c_str());
  if (detailed) {
    const uint32_t dups = GetLE32(r + sl::kDuplicates), conns = GetLE32(r + sl::kTcpConnections),
                   tcpErr = GetLE32(r + sl::kTcpErrors), ready = GetLE32(r + sl::kReadyEvents);
    std::fprintf(o, "UDP packets received:       %u%s\n", udpRequests, Rate(udpRequests, sinceReset).c_str());
    std::fprintf(o, "UDP duplicate packets:      %u\n", dups);
    std::fprintf(o, "TCP connections:            %llu%s, %u timeout%s\n", static_cast<unsigned long long>(conns),
                 Rate(conns, sinceReset).c_str(), tcpErr, Plural(tcpErr));
    std::fprintf(o, "IOCP dequeues:              %u%s\n", ready, Rate(ready, sinceReset).c_str());
    std::fprintf(o, "IP changes:                 %llu\n", 0ull);
  }
  return rc::kOk;
}

// Fills *tf from the reply's 64-bit time after converting it with FiletimeToNs.
static void FiletimeFields(uint64_t ft, bool local, TimeFields* tf) {
  *tf = TimeFieldsFromNs(FiletimeToNs(ft), local);
}

// Requires the exact audit record size and format version. The version byte is read only when the
// reply reaches that offset; otherwise the complaint shows it as 00.
ResultCode ReportAudit(const ReportContext& c, const uint8_t* r, size_t size) {
  const uint8_t version = size > al::kFormatVersion ? r[al::kFormatVersion] : 0;
  if (size != al::kSize || version != al::kVersion) {
    std::fprintf(c.err, "Was expecting %u bytes, version %02x; got %u bytes, version %02x.\n",
                 unsigned(al::kSize), al::kVersion, unsigned(size), version);
    return 52;
  }
  FILE* o = c.out;
  std::fprintf(o, "%s/%s\n", GetText(r + al::kDomainName, 64).c_str(), GetText(r + al::kHostName, 16).c_str());
  std::fprintf(o, "    Version:       %s\n", GetText(r + al::kVersionText, 32).c_str());
  std::fprintf(o, "    Components:    %s\n", "qvsyncd");
  // The platform numbers print only when at least one of them is non-zero.
  if (r[al::kPlatform1] || r[al::kPlatform2])
    std::fprintf(o, "    Platform:      Linux (%u.%u)\n", r[al::kPlatform1], r[al::kPlatform2]);
  else
    std::fprintf(o, "    Platform:      %s\n", "Unknown");
  std::fprintf(o, "    QV Role:       %s\n", RoleName(4));
  std::fprintf(o, "    Checks:        %u\n", GetLE32(r + al::kChecks));
  std::fprintf(o, "    Corrections:   %u\n", GetLE32(r + al::kCorrections));
  std::fprintf(o, "    Errors:        %u\n", GetLE32(r + al::kFailedChecks));
  const uint32_t now = GetLE32(r + al::kCurrentTime), lastSet = GetLE32(r + al::kLastCheckTime);
  std::fprintf(o, "    Install date:  %s\n", TimeText(GetLE32(r + al::kInstallDate)).c_str());
  std::fprintf(o, "    Last start:    %s\n", TimeText(GetLE32(r + al::kStartupTime)).c_str());
  std::fprintf(o, "    Last set:      %s\n", lastSet ? TimeText(lastSet).c_str() : "Never");
  // ago stays 0 when the time was never set or when the current time is before the last set, so no
  // negative age is printed.
  const int ago = lastSet && now >= lastSet ? int(now - lastSet) : 0;
  std::fprintf(o, "    How long ago:  %d second%s\n", ago, ago == 1 ? "" : "s");
  std::fprintf(o, "    Last set from: %s\n", GetText(r + al::kLastSource, 64).c_str());
  const uint8_t lastProtocol = r[al::kLastProtocol];
  std::fprintf(o, "    Last protocol: %s\n",
               lastProtocol == status_layout::kProtocolNoneYet ? "None" : ProtocolDisplayName(lastProtocol, true));
  // The last delta is a signed 32-bit count of 100 ns units: -12345678 prints -1.2345678 seconds.
  std::fprintf(o, "    Last delta:    %+1.7f seconds\n", double(int32_t(GetLE32(r + al::kOffset100ns))) / 1e7);
  unsigned index = 0;
  // Only source entries whose family byte is 4 or 6 are listed. They are numbered from 1 in the
  // order they are kept, so skipped entries leave no gaps.
  for (size_t i = 0; i < al::kSourceCount; ++i) {
    const uint8_t* e = r + al::kSources + i * al::kSourceEntrySize;
    const uint8_t family = e[al::kSrcFamily];
    if (family != 4 && family != 6) continue;
    char addr[INET6_ADDRSTRLEN] = "";
    inet_ntop(family == 4 ? AF_INET : AF_INET6, e + al::kSrcAddress, addr, sizeof addr);
    char stratum[24] = "";
    if (e[al::kSrcStratum]) std::snprintf(stratum, sizeof stratum, " stratum %u", e[al::kSrcStratum]);
    std::fprintf(o, "      Source %u:    %s, %s%s, delta %+11.7f secs\n", ++index, addr,
                 ProtocolDisplayName(e[al::kSrcProtocol], true), stratum,
                 double(int64_t(GetLE64(e + al::kSrcDeltaNs))) / 1e9);
  }
  std::fprintf(o, "    Unix time:     %u\n", now);
  TimeFields utc;
  FiletimeFields(GetLE64(r + al::kReplyTime), false, &utc);
  std::fprintf(o, "    UTC:           %04d-%02d-%02d %02d:%02d:%02d.%03d\n", utc.year, utc.month, utc.day,
               utc.hour, utc.minute, utc.second, utc.milliseconds);
  // Local time is built from the reply's local seconds plus the millisecond part of the UTC reply
  // time. A value of zero prints Not provided.
  const uint32_t local = GetLE32(r + al::kLocalTime);
  if (local) {
    TimeFields lt = TimeFieldsFromNs(int64_t(local) * 1000000000 + utc.milliseconds * 1000000ll, false);
    std::fprintf(o, "    Local time:    %04d-%02d-%02d %02d:%02d:%02d.%03d\n", lt.year, lt.month, lt.day,
                 lt.hour, lt.minute, lt.second, lt.milliseconds);
  } else {
    std::fprintf(o, "    Local time:    Not provided\n");
  }
  const std::string zone = GetText(r + al::kTimeZoneName, 32);
  const int8_t h = int8_t(r[al::kTzHours]);
  const uint8_t m = r[al::kTzMinutes];
  if (h || m) std::fprintf(o, "    Timezone:      %s (UTC%+03d:%02u)\n", zone.c_str(), h, m);
  else std::fprintf(o, "    Timezone:      %s\n", zone.c_str());
  // Three flag bits are matched against the four listed patterns. Every other combination,
  // including 0, prints None pending.
  const uint8_t leapBits = r[al::kFlags592] & 0x38;
  const char* leap = leapBits == 0x18 ? "Clock not set" : leapBits == 0x08 ? "Insertion pending"
                     : leapBits == 0x10 ? "Deletion pending" : leapBits == 0x20 ? "Pending (unknown kind)"
                                                                : "None pending";
  std::fprintf(o, "    Leap second:   %s\n", leap);
  std::fprintf(o, "    PTP state:     %s\n", PtpPortStateName(r[al::kPtpPortState]));
  std::fprintf(o, "    Eff. stratum:  %u\n", r[al::kStratum]);
  return rc::kOk;
}

// --- PTP ---
static std::string IdentityText(const uint8_t id[8], uint16_t port) {
  // Prints the 8-byte identity as hex digits in 6-4-6 groups, then the port after a dot: bytes 00
  // 11 22 33 44 55 66 77 with port 1 give 001122-3344-556677.1.
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x-%02x%02x-%02x%02x%02x.%hu", id[0], id[1], id[2], id[3],
                id[4], id[5], id[6], id[7], port);
  return text;
}

// The family is a little-endian 16-bit value at the start of the 28-byte address. IPv4 bytes start
// at offset 4 and IPv6 bytes at offset 8; any other family prints "no address".
static std::string WireAddressText(const uint8_t a[28]) {
  const uint16_t family = GetLE16(a);
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET) inet_ntop(AF_INET, a + 4, text, sizeof text);
  else if (family == 23) inet_ntop(AF_INET6, a + 8, text, sizeof text);  // IPv6 travels as 23
  else return "no address";
  return text;
}

static const char* kPtpKindNames[kPtpMessageKinds] = {
    "Sync", "Followup", "Announce", "Signaling", "Management",
    "DelayReq", "DelayResp", "PDelayReq", "PDelayResp", "PDelayFollowup"};

// Whole seconds between two nanosecond stamps, right-aligned in eight characters. A stamp of 0
// means never and prints "-".
static std::string AgoText(uint64_t lastNs, int64_t nowNs) {
  if (lastNs == 0) return "-";
  char text[24];
  const int64_t ago = int64_t((uint64_t(nowNs) - lastNs) / 1000000000ull);  // wraps, never traps
  std::snprintf(text, sizeof text, "%8d", int(ago));
  return text;
}

// A 0-byte reply counts as a time-out, and a 4-byte reply is a status that is returned as the
// result code. Anything else must decode as a PTP status block. *running is false on every early
// return.
ResultCode ReportPtpStats(const ReportContext& c, const uint8_t* r, size_t size, bool withTraffic,
                          bool* running) {
  if (running) *running = false;
  if (size == 0) return ETIMEDOUT;
  if (size == 4) return ResultCode(GetLE32(r));
  PtpStatusSnapshot s;
  ResultCode code = DecodePtpStatusBlock(r, size, &s);
  if (code != rc::kOk) return code;
  FILE* o = c.out;
  std::fprintf(o, "Enabled:            %s\n", s.enabled ? "Yes" : "No");
  std::fprintf(o, "Running:            %s\n", s.running ? "Yes" : "No");
  const char* servo = "";
  // The servo state is added only for a slave port whose servo data is valid, and a locked servo
  // reads "locked".
  if (s.portState == kPortSlave && s.servoValid)
    servo = s.servoState == kServoLocked ? "locked" : ServoStateName(s.servoState);
  std::fprintf(o, "Current State:      %s %s\n", PtpPortStateName(s.portState), servo);
  if (running) *running = s.enabled && s.running;
  if (s.enabled && s.running) {
    std::fprintf(o, "Port Identity:      %s\n", IdentityText(s.clockIdentity, s.portNumber).c_str());
    std::fprintf(o, "Default Domain:     %u\n", s.defaultDomain);
    std::fprintf(o, "Dynamic Domain:     %sabled\n", s.dynamicDomain == 1 ? "En" : "Dis");
    std::fprintf(o, "Current Domain:     %u\n", s.domainNumber);
  }
  // Master details print for port states 8 and 9. Any other state shows None, and, when known, the
  // time and reason the master was lost.
  if (s.portState == 8 || s.portState == 9) {
    std::fprintf(o, "Current Master:     %s (%s)\n", IdentityText(s.parentIdentity, s.parentPort).c_str(),
                 WireAddressText(s.parentAddress).c_str());
    std::fprintf(o, "Sync Timeout:       %us\n", s.syncTimeout);
    std::fprintf(o, "Announce Timeout:   %us\n", s.announceTimeout);
    std::fprintf(o, "DelayReq Frequency: %us\n", s.delayReqInterval);
    std::fprintf(o, "PTP Profile:        %s\n", PtpProfileShortName(s.profile));
    static const char* kSmoothing[] = {"No", "Yes", "Delta", "MPD"};
    // The smoothing value indexes the name table only when it is below 4; larger values print No.
    std::fprintf(o, "Smoothing Enabled:  %s\n", s.smoothing < 4 ? kSmoothing[s.smoothing] : "No");
    std::fprintf(o, "PortDataSet Reply:  %s\n", PtpPortDSStatusName(s.portDsStatus));
    // units100ns picks the scaling of the delay and offset fields: divided by 1e7 and 10 for 100
    // ns units, or by 1e9 and 1e3 otherwise.
    if (s.units100ns) {
      std::fprintf(o, "Current Delay:       %1.7f seconds (%5.1f \xC2\xB5s)\n", double(s.meanPathDelayNs) / 1e7,
                   double(s.meanPathDelayNs) / 10);
      std::fprintf(o, "Current Delta:      %+1.7f seconds (%+5.1f \xC2\xB5s)\n", double(s.offsetFromMasterNs) / 1e7,
                   double(s.offsetFromMasterNs) / 10);
    } else {
      std::fprintf(o, "Current Delay:       %1.9f seconds (%9.3f \xC2\xB5s)\n", double(s.meanPathDelayNs) / 1e9,
                   double(s.meanPathDelayNs) / 1e3);
      std::fprintf(o, "Current Delta:      %+1.9f seconds (%+9.3f \xC2\xB5s)\n", double(s.offsetFromMasterNs) / 1e9,
                   double(s.offsetFromMasterNs) / 1e3);
    }
    if (withTraffic) {
      std::fprintf(o, "\nStatistics: 'LastActv' = number of seconds ago for the last activity\n\n"
                      "                BytesIn   PktsIn    LastActv     BytesOut  PktsOut   LastActv\n"
                      "                --------- --------- ---------    --------- --------- ---------\n");
      // One row per message kind in kPtpKindNames order, then a totals row.
      for (int i = 0; i < kPtpMessageKinds; ++i) {
        const PtpMessageCount& m = s.counts[i];
        std::fprintf(o, "%-15s %9lld %9d %9s    %9lld %9d %9s\n", kPtpKindNames[i],
                     static_cast<long long>(m.bytesIn), int(m.packetsIn), AgoText(m.lastInNs, s.nowNs).c_str(),
                     static_cast<long long>(m.bytesOut), int(m.packetsOut), AgoText(m.lastOutNs, s.nowNs).c_str());
      }
      std::fprintf(o, "\n%-15s %9lld %9d %9s    %9lld %9d %9s\n", "TOTALS", static_cast<long long>(s.totalBytesIn),
                   int(s.totalPacketsIn), AgoText(s.lastInNs, s.nowNs).c_str(),
                   static_cast<long long>(s.totalBytesOut), int(s.totalPacketsOut),
                   AgoText(s.lastOutNs, s.nowNs).c_str());
    }
  } else {
    std::fprintf(o, "Current Master:     None\n");
    if (s.lostMasterTime) {
      // The lost-master time is taken as Unix seconds and printed in UTC.
      time_t t = time_t(s.lostMasterTime);
      tm u{};
      gmtime_r(&t, &u);
      std::fprintf(o, "Lost Master:         %04d-%02d-%02d %02d:%02d:%02d\n", u.tm_year + 1900, u.tm_mon + 1,
                   u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
      std::fprintf(o, "Lost Master Reason: %s\n", PtpLostMasterReasonText(s.lostMasterReason));
    }
  }
  return rc::kOk;
}


// Uses the same 0-byte and 4-byte rules as ReportPtpStats. The table object is static, so every
// call decodes into the same instance.
ResultCode ReportPtpMasters(const ReportContext& c, const uint8_t* r, size_t size) {
  if (size == 0) return ETIMEDOUT;
  if (size == 4) return ResultCode(GetLE32(r));
  static PtpObservedTable t;
  ResultCode code = DecodePtpObservedTable(r, size, &t);
  if (code != rc::kOk) return code;
  FILE* o = c.out;
  std::fprintf(o, "\nPTP Masters seen by %s:", c.target.c_str());
  // Visible masters are counted first so that each block can be numbered "i of N". With noExpired,
  // a node whose status is 27 and that is not current is hidden, both here and in the loop below.
  unsigned shown = 0;
  for (uint32_t i = 0; i < t.count; ++i)
    if (!(c.noExpired && t.nodes[i].status == 27 && !t.nodes[i].current)) ++shown;
  if (shown == 0) {
    // When nothing is visible, the header ends in None, with a note about hidden entries only if
    // the table had any.
    std::fprintf(o, " None%s\n", c.noExpired && t.count ? " (expired masters hidden)" : "");
    return rc::kOk;
  }
  std::fprintf(o, "\n");
  unsigned index = 0;
  static const char* kAuthNames[] = {"Announce Auth:   ", "Sync Auth:       ", "Follow-Up Auth:  ",
                                     "E2E Delay Auth:  ", "P2P Delay Auth:  ", "PFollow-Up Auth: "};
  for (uint32_t i = 0; i < t.count; ++i) {
    const PtpObservedNode& n = t.nodes[i];
    if (c.noExpired && n.status == 27 && !n.current) continue;
    std::fprintf(o, "%u of %u: %s (%s)\n  Master Status:    ", ++index, shown,
                 IdentityText(n.identity, n.port).c_str(), WireAddressText(n.address).c_str());
    // Status 1 prints Current Master, 2 Former Master, 3 Calibrating, and any other value
    // Potential Master.
    if (n.status == 1 || n.status == 2) std::fprintf(o, "%s Master\n", n.status == 1 ? "Current" : "Former");
    else if (n.status == 3) std::fprintf(o, "Calibrating\n");
    else std::fprintf(o, "Potential Master\n");
    std::fprintf(o, "  Received by:      %s %s on interface %u\n", n.adapter, "", n.ifIndex);
    std::fprintf(o, "  PTP version:      %u.%u\n", n.versionMajor, n.versionMinor);
    std::fprintf(o, "  SdoId:            0x%03X\n", n.sdoId);
    if (!n.authPresent) {
      std::fprintf(o, "  Authentication:   None\n");
    } else {
      for (int k = 0; k < 6; ++k)
        std::fprintf(o, "  %s%s, SPP %u, KeyId %u\n", kAuthNames[k], PtpAuthResultText(n.auth[k].status),
                     n.auth[k].spp, n.auth[k].keyId);
    }
    std::fprintf(o, "  Domain:           %u\n  Clock class:      0x%02x (%s)\n  Clock accuracy:   0x%02x (%s)\n"
                    "  Clock source:     0x%02x (%s)\n  OfsScaledLogVar:  0x%04x\n  Time traceable:   %s\n"
                    "  Freq traceable:   %s\n  Priority:         %u/%u\n  Steps removed:    %u\n  Time scale:       ",
                 n.domain, n.clockClass, PtpClockClassName(n.clockClass), n.clockAccuracy,
                 PtpClockAccuracyName(n.clockAccuracy), n.timeSource, PtpTimeSourceName(n.timeSource),
                 n.offsetScaledLogVariance, n.timeTraceable ? "Yes" : "No", n.freqTraceable ? "Yes" : "No",
                 n.priority1, n.priority2, n.stepsRemoved);
    std::fprintf(o, "%s\n", n.ptpTimescale ? "PTP" : "ARBitrary");
    char utc[48];
    // The UTC offset is printed as an unsigned 16-bit value, and the validity flag chooses between
    // valid and invalid.
    std::snprintf(utc, sizeof utc, "%u seconds (%svalid)", unsigned(uint16_t(n.utcOffset)), n.utcOffsetValid ? "" : "in");
    // The grandmaster is formatted with port 0 and its trailing ".0" cut off, so only the 8-byte
    // identity remains. It is marked self when it equals the node's own identity.
    const bool self = std::memcmp(n.grandmaster, n.identity, 8) == 0;
    std::string gm = IdentityText(n.grandmaster, 0);
    gm = gm.substr(0, gm.size() - 2) + (self ? " (self)" : " (other)");
    // A time since last announce is shown only when the table's current time is not before the
    // last announce; otherwise the line shows "-".
    std::fprintf(o, "  UTC Offset:       %s\n  GrandMaster:      %s\n  Leap status:      %s\n  Announce freq:    2^%d (%s)\n"
                    "  First announce:   %s\n  Last announce:    %s\n  Time since last:  %s\n  Last seq number:  %u\n"
                    "  Total announces:  %u\n",
                 utc, gm.c_str(), PtpLeapName(n.leap), n.announceInterval, PtpSyncIntervalName(n.announceInterval),
                 n.firstAnnounce ? TimeText(n.firstAnnounce).c_str() : "Never",
                 n.lastAnnounce ? TimeText(n.lastAnnounce).c_str() : "Never",
                 n.lastAnnounce && t.nowSeconds >= int64_t(n.lastAnnounce)
                     ? DurationText(uint64_t(t.nowSeconds) - n.lastAnnounce).c_str() : "-",
                 n.lastAnnounceSeq, n.totalAnnounces);
    std::string stamp;
    // Sync timestamps need table version kPtpObservedVersion or later. After that check, a node
    // with no sync yet prints Waiting, and an invalid timestamp flag prints its own text.
    if (t.version < kPtpObservedVersion) stamp = "Not available";
    else if (n.lastSyncTime == 0) stamp = "Waiting";
    else if (!n.syncTimestampValid) stamp = "Invalid Sync timestamp";
    else stamp = FormatTimeFields(TimeFieldsFromNs(int64_t(n.syncTimestampNs), false));
    char followUps[64] = "";
    // The follow-up line appears only for two-step masters and shows the missing count when it is
    // non-zero.
    if (n.twoStep) {
      if (n.followUpsMissing) std::snprintf(followUps, sizeof followUps, "  Sync follow-ups:  %u (%u missing)\n", n.followUps, n.followUpsMissing);
      else std::snprintf(followUps, sizeof followUps, "  Sync follow-ups:  %u (none missing)\n", n.followUps);
    }
    std::fprintf(o, "  Sync type:        %s\n  Sync frequency:   2^%d (%s)\n  Sync timestamp:   %s\n  Time since last:  %s\n"
                    "  Sync packets:     %u\n%s  Last seq number:  %u\n",
                 n.twoStep ? "Two-step" : "One-step", n.syncInterval, PtpSyncIntervalName(n.syncInterval),
                 stamp.c_str(),
                 n.lastSyncTime && t.nowSeconds >= int64_t(n.lastSyncTime)
                     ? DurationText(uint64_t(t.nowSeconds) - n.lastSyncTime).c_str() : "-",
                 n.syncPackets, followUps, n.lastSyncSeq);
  }
  return rc::kOk;
}
