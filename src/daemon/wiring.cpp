#include "daemon/wiring.h"

#include "config/parms.h"
#include "logging/log.h"

// Pieces that later work fills in are marked "not in this build"; they never report success
// for work they did not do.
namespace wiring {
void InstallHooks() {}

void StartAlerts() {}
void StopAlerts() {}

void EnumerateAdapters() {}
ResultCode DetectTimestamping(std::string* kind) {
  *kind = "None";
  return rc::kNotSupported;
}
void ClearTimestamping() {}

void KeyRingSetIdentifier(uint32_t) {}

void ResetTimeStatus() {}
void InitPtpDataSets() {}

void InitClock(double) {}
void SetClockFrequency(double) {}

void OpenDriftFiles() {}
void FlushDriftFiles() {}
void CloseDriftFiles() {}
void EmptyDriftEx() {}
void MoveDriftFiles(const std::string&) {}

ResultCode StartThreads() { return rc::kNotSupported; }
void StartListeners() {}
void CloseAllListeners() {}
void CloseNtpListener() {}
void CloseIpv6Listeners() {}
void ClosePtpListeners() {}
void StopListenersAndThreads() {}
void RefreshMulticast() {}
void ApplyMulticastSettings() {}

ResultCode DoTimeCheck() {
  QVLOG(kLogWarning, rc::kNotSupported, "Time checks are not available in this build");
  parms.nextCheckInterval.store(uint32_t(parms.checkInterval));
  return rc::kNotSupported;
}
bool LeapInProgress() { return false; }
void LeapScheduleStep() {}
void LeapDisable() {}
bool ClockInTraining() { return false; }

void WriteLoopStats(uint32_t) {}
void WritePeerStats() {}

bool PtpRunning() { return false; }
void PtpStart() {}
void PtpUpdate() {}
void PtpStop() {}

void ManagerStatusChanged() {}
void QV2IdentityChanged() {}
}  // namespace wiring
