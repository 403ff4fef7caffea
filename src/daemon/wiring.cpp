#include "daemon/wiring.h"

#include "common/clock.h"
#include "common/sim_clock.h"
#include "config/parms.h"
#include "daemon/signal_thread.h"
#include "logging/log.h"
#include "net/counters.h"
#include "net/listeners.h"
#include "ptp/ptp_engine.h"
#include "ptp/servo.h"
#include "security/key_ring.h"
#include "security/ntp_authenticator.h"
#include "servers/ntp_server.h"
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
  ptpservo::SetVirtualMachine(systemInfo.virtualMachine);
}
}  // namespace

void InstallHooks() {
  TimecheckInstallHooks();
  InstallClockCorrection();
  // A step made by the clock correction for a PTP summary resets the servo.
  ptpservo::InstallCorrectionHooks();
  SecurityInstallHooks();
  InstallSecureNtpAuthenticator();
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
void InitPtpDataSets() {
  static bool installed = false;
  if (!installed) {
    PtpInstallEngine();
    TheSignalThreadHooks().ptpSecondTick = [] { PtpEngineTick(); };
    TheSignalThreadHooks().dropPtpSamples = [] { ptpservo::EmptySampleQueue(); };
    installed = true;
  }
  PtpEngineInit();
}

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

bool PtpRunning() { return PtpIsRunning(); }
void PtpStart() { PTPStartup(); }
void PtpUpdate() { PTPUpdate(); }
void PtpStop() { PTPShutdown(parms.shutdownRequested.IsSet() || parms.signalThreadStop.IsSet()); }

void ManagerStatusChanged() {}
void QV2IdentityChanged() {}
}  // namespace wiring
