#include "daemon/wiring.h"

#include "common/clock.h"
#include "common/sim_clock.h"
#include "config/parms.h"
#include "daemon/signal_thread.h"
#include "logging/log.h"
#include "net/counters.h"
#include "net/listeners.h"
#include "security/key_ring.h"
#include "security/ntp_authenticator.h"
#include "servers/ntp_server.h"
#include "servers/manager_auth.h"
#include "servers/qv2_server.h"
#include "servers/status_record.h"
#include "config/state_file.h"
#include "daemon/sysinfo.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/system_clock.h"
#include "timecheck/timecheck.h"
#include "timecheck/timesource.h"

// Pieces that later work fills in are marked "not in this build"; they never report success
// for work they did not do.
namespace wiring {
namespace {
void PublishSystemInfo() {
  NtpSystemInfo info;
  info.hostName = systemInfo.hostName;
  info.domainName = systemInfo.domainName;
  info.systemDescription = systemInfo.osText;
  NtpPublishSystemInfo(info);
}

void PublishQV2Identity() {
  StatusIdentity id;
  id.serial = state.serialNumber;
  id.installDate = state.installDate;
  id.hostName = systemInfo.hostName;
  id.domainName = systemInfo.domainName;
  id.systemDescription = systemInfo.osText;
  id.installKind = parms.installKind;
  QV2SetIdentity(id);
}
}  // namespace

void InstallHooks() {
  TimecheckInstallHooks();
  InstallClockCorrection();
  SecurityInstallHooks();
  InstallSecureNtpAuthenticator();
  NtpServerInstall();
  QV2ServerInstall();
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
  PublishQV2Identity();
  InitStatusRecord();
  InitAuditRecord();
  UpdateManagerPassword();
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
  return ::DoTimeCheck();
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

void ManagerStatusChanged() { UpdateManagerPassword(); }
void QV2IdentityChanged() { PublishQV2Identity(); }
}  // namespace wiring
