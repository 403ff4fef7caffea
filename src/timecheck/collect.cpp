/*
 * Gathers time samples for one time check into a TimeCheckContext and summarises them.
 * CollectSamples first tries PTP while the port is a slave, and may return on the PTP samples
 * alone. Otherwise, or when forced, it expands the configured timesource lines, turning a server
 * named dhcp into one candidate per returned address. It then runs the per-protocol sampler for
 * each candidate and summarises everything collected. Samplers, the DHCP query and the
 * step-after-reboot test can be replaced through the setters; each hook is copied under
 * g_hooksMutex and called only after the lock is released.
 */
#include "timecheck/collect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/log.h"
#include "net/dhcp_query.h"
#include "net/sockets.h"
#include "timecheck/ntp_client.h"
#include "timecheck/ntp_packet.h"
#include "timecheck/ptp_samples.h"
#include "timecheck/source_reach.h"
#include "timecheck/summarize.h"
#include "timecheck/timecheck.h"

namespace {

const char* const kTag = "CollectSamples";

// Guards the three replaceable hooks below. Each hook is copied under this lock and called
// unlocked, so a hook may call a setter itself without deadlocking.
std::mutex g_hooksMutex;
std::map<uint8_t, Sampler> g_samplers;
DhcpQueryFn g_dhcpQuery;
std::function<bool()> g_stepAfterReboot;

// Samplers of protocols whose clients are not part of this engine yet.
ResultCode NotYetSupported(TimeCheckContext&, const TimesourceEntry&, SampleList&) {
  return rc::kNotSupported;
}

// A registered, non-empty sampler takes precedence. Otherwise NTP falls back to TakeSamplesNTP,
// and every other protocol falls back to NotYetSupported.
Sampler SamplerFor(uint8_t protocol) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  auto it = g_samplers.find(protocol);
  if (it != g_samplers.end() && it->second) return it->second;
  if (protocol == kProtoNTP) {
    return [](TimeCheckContext& ctx, const TimesourceEntry& e, SampleList& s) {
      return TakeSamplesNTP(ctx, e, s);
    };
  }
  return NotYetSupported;
}

// Uses the installed DHCP hook when one is set and QueryDHCP otherwise; the arguments pass through
// unchanged.
ResultCode RunDhcpQuery(uint8_t option, std::vector<sockaddr_storage>* addresses,
                        sockaddr_storage* server) {
  DhcpQueryFn fn;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    fn = g_dhcpQuery;
  }
  if (fn) return fn(option, addresses, server);
  return QueryDHCP(option, addresses, server);
}

// True only when no check has succeeded yet, step-after-reboot is enabled, the check was requested
// or is the start-up check, and the system has been up for less than 120 seconds.
bool StepAfterRebootCase() {
  std::function<bool()> fn;
  {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    fn = g_stepAfterReboot;
  }
  if (fn) return fn();
  // Clock correction steps once after a reboot, at the first successful check; before that
  // check the PTP alignment line would announce a correction that the step replaces.
  const uint8_t reason = parms.checkReason.load();
  return TheTimeCheckState().checksSucceeded.load() == 0 && parms.stepAfterReboot &&
         (reason == kReasonRequested || reason == kReasonStartup) &&
         BoottimeNs() < 120LL * 1000000000LL;
}

bool ShutdownRequested() { return parms.shutdownRequested.IsSet(); }

// Clears the collected samples and the summary. The explicit stores keep protocol, leap and
// stratum at 0, whatever defaults TimeCheckSummary has.
void ResetSummary(TimeCheckContext& ctx) {
  ctx.samples.clear();
  ctx.summary = TimeCheckSummary{};
  ctx.summary.protocol = 0;
  ctx.summary.leap = 0;
  ctx.summary.stratum = 0;
  ctx.summary.sourceName.clear();
}

}  // namespace

TimeCheckContext& TheTimeCheckContext() {
  static TimeCheckContext ctx;
  return ctx;
}

// Replaces the sampler for one protocol; storing an empty Sampler returns that protocol to the
// built-in choice in SamplerFor.
void SetSampler(uint8_t protocol, Sampler sampler) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_samplers[protocol] = std::move(sampler);
}

void SetDhcpQuery(DhcpQueryFn fn) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_dhcpQuery = std::move(fn);
}

void SetStepAfterRebootQuery(std::function<bool()> fn) {
  std::lock_guard<std::mutex> lock(g_hooksMutex);
  g_stepAfterReboot = std::move(fn);
}

// Leap indicator 1 is shown as a 61-second minute and 2 as a 59-second minute; any value above 3
// reads Unknown.
const char* LeapText(uint8_t leap) {
  switch (leap) {
    case 0: return "None";
    case 1: return "61";
    case 2: return "59";
    case 3: return "Alarm";
    default: return "Unknown";
  }
}

// Auth state 2 names the key type, or shows Auth N/A when the type is 0; states 3 and 1 have fixed
// text. The key id is appended when both authType and authState are non-zero: state 3 with key 7
// gives Windows auth key 7.
std::string AuthText(const TimeSample& s) {
  std::string text;
  switch (s.authState) {
    case 2: text = s.keyType == 0 ? "Auth N/A" : TheNtpAuthenticator().KeyTypeName(s.keyType); break;
    case 3: text = "Windows auth"; break;
    case 1: text = "Bcast/mcast auth"; break;
    default: text = "Auth N/A"; break;
  }
  if (s.authType != 0 && s.authState != 0) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, " key %u", s.keyId);
    text += buffer;
  }
  return text;
}

// Accepts only numeric IPv4 or IPv6 text (AI_NUMERICHOST, so no name lookup) and sets the port in
// network byte order. Returns false, with out left zeroed, when parsing fails or the result is
// another family.
bool AddressFromText(const std::string& text, uint16_t port, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0) return false;
  bool ok = false;
  if (result != nullptr && result->ai_addrlen <= sizeof *out &&
      (result->ai_family == AF_INET || result->ai_family == AF_INET6)) {
    memcpy(out, result->ai_addr, result->ai_addrlen);
    if (out->ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(out)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(out)->sin6_port = htons(port);
    }
    ok = true;
  }
  freeaddrinfo(result);
  return ok;
}

// Does nothing below trace level. QV2 lines add the serial when it is non-zero, and add stratum
// and reference unless the stratum is 4; NTP lines append the version to the name and always show
// stratum and reference.
void SaySuccessfulSample(const TimeSample& s, const TimesourceEntry& entry) {
  if (!LogLevelEnabled(kLogTrace)) return;
  char protocolText[64];
  char suffix[96] = "";
  const char* name = ProtocolDisplayName(s.protocol);
  if (s.protocol == kProtoQV2UDP || s.protocol == kProtoQV2TCP) {
    if (s.serialNumber != 0) {
      snprintf(protocolText, sizeof protocolText, "%s, serial %s", name,
               SerialText(s.serialNumber).c_str());
    } else {
      snprintf(protocolText, sizeof protocolText, "%s", name);
    }
    std::string ref = s.stratum != 4 ? RefIdText(s.stratum, s.refId) : std::string();
    if (!ref.empty()) {
      snprintf(suffix, sizeof suffix, ", stratum %u, ref %s", unsigned(s.stratum), ref.c_str());
    } else if (s.stratum != 4) {
      snprintf(suffix, sizeof suffix, ", stratum %u", unsigned(s.stratum));
    }
  } else if (s.protocol == kProtoNTP) {
    snprintf(protocolText, sizeof protocolText, "%sv%u", name, unsigned(s.version));
    snprintf(suffix, sizeof suffix, ", stratum %u, ref %s", unsigned(s.stratum),
             RefIdText(s.stratum, s.refId).c_str());
  } else {
    snprintf(protocolText, sizeof protocolText, "%s", name);
  }
  // Delta and latency are in nanoseconds and are printed as seconds, so 1,500,000 prints as
  // +0.001500000 and 0.001500.
  WriteLog(kLogTrace, true, 0, "SaySuccessfulSample", __LINE__,
           "Time sample from %s (%s) using %s (%s); delta %+1.9f seconds, latency %1.6f, leap "
           "%s%s",
           s.serverName.c_str(), entry.address.c_str(), protocolText, AuthText(s).c_str(),
           double(s.delta) / 1e9, double(s.latency) / 1e9, LeapText(s.leap), suffix);
}

// Each call starts with no candidates, samples or summary, so nothing carries over from the
// previous check.
ResultCode CollectSamples(TimeCheckContext& ctx, bool force) {
  ctx.candidates.clear();
  ResetSummary(ctx);

  // PTP first: while the port is a slave its servo's samples may settle the check alone.
  PtpSampleSource& ptp = ThePtpSampleSource();
  // If the servo is not ready, returns kWaitingForPtpSyntonization unless forced. Without
  // conforming samples, the PTP data is dropped. With conforming samples and no force, returns kOk
  // unless the cross-check rejects the delta. A forced check keeps conforming samples and goes on
  // to the timesources.
  if (ptp.PortState() == kPtpPortStateSlave) {
    bool ready = false;
    uint32_t added = ptp.PTPSamples(ctx.samples, &ready);
    if (added > 0) SummarizeSamples(ctx, ctx.samples, false);
    const bool haveConforming = added > 0 && ctx.summary.conforming > 0;
    if (!ready) {
      if (!force) return rc::kWaitingForPtpSyntonization;
      // When forced but not ready, conforming PTP samples are kept for the final summary and
      // anything else is dropped.
      if (!haveConforming) ResetSummary(ctx);
    } else if (!haveConforming) {
      if (!force) {
        WriteLog(kLogWarning, true, 0, kTag, __LINE__,
                 "PTP is running, but no time samples are available");
      }
      ResetSummary(ctx);
    } else if (!force) {
      // The delta is taken in whole milliseconds, truncated toward zero: -2,500,000,000 ns gives a
      // magnitude of 2500, so with a 1000 ms limit PTP is set aside and the timesources decide.
      const int64_t wholeMs = ctx.summary.delta / 1000000;
      const int64_t magnitudeMs = wholeMs < 0 ? -wholeMs : wholeMs;
      if (parms.hasActiveTimesource && parms.ptpCrossCheckMs != 0 &&
          magnitudeMs >= parms.ptpCrossCheckMs) {
        WriteLog(kLogWarning, true, 0, kTag, __LINE__,
                 "PTP delta of %+0.9f exceeds crossCheck limit of %u millisecond%s; checking "
                 "other sources",
                 double(ctx.summary.delta) / 1e9, unsigned(parms.ptpCrossCheckMs),
                 parms.ptpCrossCheckMs == 1 ? "" : "s");
        ResetSummary(ctx);
      } else {
        const TimeCheckSummary& sum = ctx.summary;
        if (LogLevelEnabled(kLogTrace)) {
          WriteLog(kLogTrace, true, 0, kTag, __LINE__,
                   "Time samples (%u) from %s using %s: aggregate delta %+0.09f seconds, latency "
                   "%1.06f, leap %s, stratum %u, ref %s, Auth %s",
                   sum.count, sum.sourceName.c_str(), ProtocolDisplayName(sum.protocol, true),
                   double(sum.delta) / 1e9, double(sum.latency) / 1e9, LeapText(sum.leap),
                   unsigned(sum.stratum), ptp.ReferenceText().c_str(),
                   ptp.AuthenticationText().c_str());
        }
        // The alignment line is left out in test mode, and also when a step after reboot will
        // replace the correction.
        if (!parms.testModeEnabled && !StepAfterRebootCase()) {
          WriteLog(kLogInfo, true, 0, kTag, __LINE__,
                   "Local clock alignment of %+0.9f seconds to match %s, protocol PTP, stratum "
                   "%u, ref %s",
                   double(sum.delta) / 1e9, sum.sourceName.c_str(), unsigned(sum.stratum),
                   ptp.ReferenceText().c_str());
        }
        return rc::kOk;
      }
    }
    // Forced with conforming PTP samples: they stay and the timesources add theirs.
  }

  // Timesource lines are read only when a source is active, or at trace level so that skipped
  // lines get logged. The list is copied under parms.mutex, so parsing and sampling run without
  // holding it.
  if (parms.hasActiveTimesource || LogLevelEnabled(kLogTrace)) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::recursive_mutex> lock(parms.mutex);
      lines = parms.timesources;
    }
    for (const std::string& line : lines) {
      if (ShutdownRequested()) break;
      TimesourceEntry entry;
      ParseTimesource(entry, line, false);
      if (entry.disabled) {
        if (LogLevelEnabled(kLogTrace)) {
          WriteLog(kLogTrace, true, 0, kTag, __LINE__, "Skipping %s",
                   FormatTimesource(entry).c_str());
        }
        continue;
      }
      if (!entry.valid) {
        WriteLog(kLogWarning, true, entry.errorCode, kTag, __LINE__, "Skipping invalid %s; %s",
                 line.c_str(), entry.errorText.c_str());
        continue;
      }
      // A server named dhcp, in any letter case, asks DHCP for servers: option 42 for NTP entries
      // and option 4 otherwise. A failed query skips only this line; each returned address becomes
      // a copy of the entry with that address and the comment DHCP.
      if (strcasecmp(entry.serverName.c_str(), "dhcp") == 0) {
        const uint8_t option = entry.protocol == kProtoNTP ? 42 : 4;
        std::vector<sockaddr_storage> addresses;
        sockaddr_storage server{};
        ResultCode code = RunDhcpQuery(option, &addresses, &server);
        if (code != 0) {
          if (LogLevelEnabled(kLogTrace)) {
            WriteLog(kLogTrace, true, code, kTag, __LINE__, "DHCP query failed: %s",
                     ResultText(code));
          }
          continue;
        }
        if (LogLevelEnabled(kLogTrace)) {
          WriteLog(kLogTrace, true, 0, kTag, __LINE__, "DHCP server %s returned %u option %03u %s server%s",
                   AddressText(server).c_str(), unsigned(addresses.size()), unsigned(option),
                   entry.protocol == kProtoNTP ? "NTP" : "QV2", addresses.size() == 1 ? "" : "s");
        }
        for (const sockaddr_storage& a : addresses) {
          TimesourceEntry found = entry;
          found.serverName = AddressText(a);
          found.address = found.serverName;
          found.comment = "DHCP";
          AddSampleControlToList(found, ctx.candidates);
        }
        continue;
      }
      AddSampleControlToList(entry, ctx.candidates);
    }
  }

  // With no candidates, no timesource is sampled and the check ends here.
  if (ctx.candidates.empty()) return rc::kNoTimesourcesConfigured;

  // Reach tracking opens the check before sampling, then records for each candidate whether it
  // added at least one sample, regardless of the result code.
  ReachBeginCheck(ctx.candidates);
  for (const TimesourceEntry& entry : ctx.candidates) {
    if (ShutdownRequested()) break;
    const size_t before = ctx.samples.size();
    ResultCode code = SamplerFor(entry.protocol)(ctx, entry, ctx.samples);
    ReachRecord(entry, ctx.samples.size() > before);
    if (code != 0) {
      WriteLog(kLogWarning, true, code, kTag, __LINE__, "%s failed; %s", entry.serverName.c_str(),
               ResultText(code));
      continue;
    }
    // A sampler that succeeds ends the loop unless checkAll is set; a sampler that fails moves on
    // to the next candidate.
    if (!parms.checkAll) break;
  }

  // A shutdown during sampling returns before the samples gathered so far are summarised.
  if (ShutdownRequested()) return rc::kCheckInterrupted;
  // The final summary covers every sample, including PTP samples kept on a forced check; if no
  // sample conforms, the result is kNoTimeSamples.
  SummarizeSamples(ctx, ctx.samples, true);
  return ctx.summary.conforming == 0 ? rc::kNoTimeSamples : rc::kOk;
}
