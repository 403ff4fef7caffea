#include "daemon/wiring.h"

#include "common/clock.h"
#include "common/sim_clock.h"
#include "config/parms.h"
#include "daemon/signal_thread.h"
#include "logging/log.h"
#include "net/counters.h"
#include "net/listeners.h"
#include "security/key_ring.h"
#include "servers/ntp_server.h"
#include "daemon/sysinfo.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/summarize.h"
#include "timecheck/system_clock.h"
#include "timecheck/timecheck.h"
#include "timecheck/timesource.h"
#include "common/timeutil.h"
#include "config/state_file.h"

#include <arpa/inet.h>
#include <cstring>

// Pieces that later work fills in are marked "not in this build"; they never report success
// for work they did not do.
namespace wiring {
namespace {
uint32_t RefIdOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
  if (a.ss_family == AF_INET6) {
    // IPv6 references are shown as 0xF0 followed by three bytes of the address.
    const uint8_t* b = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr.s6_addr;
    return 0xF0000000u | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
  }
  return 0;
}

// After a successful check the NTP server advertises the new synchronisation state and the
// sources of the check as its associations.
void PublishServerState() {
  NtpSyncState sync;
  {
    std::lock_guard<std::mutex> lk(correctionResults.mutex);
    sync.referenceTimestamp = correctionResults.referenceTimestamp;
    sync.stratum = correctionResults.stratum;
    sync.rootDelay = correctionResults.rootDelay;
    sync.rootDispersion = correctionResults.rootDispersion;
    sync.lastOffsetNs = correctionResults.lastDeltaNs;
    sync.lastDelayNs = correctionResults.lastLatencyNs;
    sync.lastSyncSeconds = correctionResults.correctionTime;
    sync.referenceProtocol = static_cast<ProtocolKind>(correctionResults.protocol);
  }
  uint8_t pending = leapState.pendingLeap.load();
  sync.leap = pending == 1 ? 1 : pending == 2 ? 2 : 0;
  std::vector<NtpAssociation> table;
  {
    ServerList& list = TheServerList();
    std::lock_guard<std::mutex> lk(list.mutex);
    for (const ServerRecord& r : list.servers) {
      NtpAssociation a;
      a.referenceTimestamp = r.serverReference;
      a.originateTimestamp = r.localTransmit;
      a.receiveTimestamp = r.serverReceive;
      a.offsetNs = r.lastDelta;
      a.delayNs = r.lastLatency;
      a.source = r.address;
      a.protocol = static_cast<ProtocolKind>(r.protocol);
      a.stratum = r.stratum;
      a.leap = r.leap;
      a.mode = r.mode;
      a.precision = r.precision;
      a.reach = r.samples > 0 ? 0x01 : 0;
      a.referenceId = r.refId;
      // configured, reachable; selected sources are the system peer, the others rejected
      a.peerStatus = uint16_t(0x9000 | (r.used > 0 ? 0x0600 : 0) | 0x0014);
      table.push_back(a);
    }
    if (!list.servers.empty()) {
      const TimeCheckSummary& s = TheTimeCheckContext().summary;
      sync.referenceId = RefIdOf(s.sourceAddress.ss_family ? s.sourceAddress : list.servers.front().address);
    }
  }
  NtpPublishAssociations(std::move(table));
  NtpPublishSyncState(sync);
}

void PublishSystemInfo() {
  NtpSystemInfo info;
  info.hostName = systemInfo.hostName;
  info.domainName = systemInfo.domainName;
  info.systemDescription = systemInfo.osText;
  NtpPublishSystemInfo(info);
}
}  // namespace

void InstallHooks() {
  TimecheckInstallHooks();
  InstallClockCorrection();
  SecurityInstallHooks();
  NtpServerInstall();
  // Lines echoed to a manager's log monitor count as TCP traffic in the service statistics.
  LogSetEchoSentHook([](uint64_t n) {
    serviceCounters.totalBytesSent += n;
    serviceCounters.tcpBytesSent += n;
  });
  // The simulated clock publishes its true offset once a second for tests and the demo.
  TheSignalThreadHooks().everySecond = [] {
    if (auto* sim = dynamic_cast<SimClock*>(&TheClock())) sim->WriteStatus();
  };
}

void StartAlerts() {}
void StopAlerts() {}

void EnumerateAdapters() { ::DiscoverAdapters(); }
ResultCode DetectTimestamping(std::string* kind) {
  ResultCode r = ::DetectTimestamping();
  *kind = ::TimestampingSummary();
  return r;
}
void ClearTimestamping() { ::ClearTimestampingCapabilities(); }

void KeyRingSetIdentifier(uint32_t serial) { TheKeyRing().SetIdentifier(serial); }

void ResetTimeStatus() {
  ResetCorrectionState();
  ResetLeapState();
  PublishSystemInfo();
}
void InitPtpDataSets() {}

void InitClock(double frequencyPpb) {
  systemClock.Init(parms.testModeEnabled);
  SetClockFrequency(frequencyPpb);
}
void SetClockFrequency(double frequencyPpb) {
  if (!parms.testModeEnabled) systemClock.SetFrequency(frequencyPpb);
}

void OpenDriftFiles() {}
void FlushDriftFiles() {}
void CloseDriftFiles() {}
void EmptyDriftEx() {}
void MoveDriftFiles(const std::string&) {}

ResultCode StartThreads() { return ::StartThreads(); }
void StartListeners() { ::StartListeners(); }
void CloseAllListeners() { ::StopAllListeners(); }
void CloseNtpListener() { ::StopNtpListeners(); }
void CloseIpv6Listeners() { ::StopIPv6Listeners(); }
void ClosePtpListeners() { ::StopPtpListeners(); }
void StopListenersAndThreads() {
  ::StopAllListeners();
  ::StopThreads();
}
void RefreshMulticast() { ::RefreshMulticast(); }
void ApplyMulticastSettings() { ::ApplyMulticastSettings(); }

ResultCode DoTimeCheck() {
  ResultCode r = ::DoTimeCheck();
  if (r == 0) PublishServerState();
  return r;
}
bool LeapInProgress() { return ::LeapInProgress(); }
void LeapScheduleStep() { HandleLeapSecondSchedule(); }
void LeapDisable() { DisableKernelLeapSeconds(); }
bool ClockInTraining() { return TheTimeCheckState().training.load(); }

void WriteLoopStats(uint32_t) {}
void WritePeerStats() {}

bool PtpRunning() { return false; }
void PtpStart() {}
void PtpUpdate() {}
void PtpStop() {}

void ManagerStatusChanged() {}
void QV2IdentityChanged() {}
}  // namespace wiring
