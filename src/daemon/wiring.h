// Where the daemon core meets the subsystems it starts, reloads and stops. Each call is a
// thin forwarder; pieces that this build does not have yet say so here and nowhere else.
#pragma once
#include <cstdint>
#include <string>

#include "common/result.h"

namespace wiring {
// Installs the hooks and protocol handlers of every subsystem (before the configuration loads).
void InstallHooks();

// Real-time alert thread.
void StartAlerts();
void StopAlerts();

// Network adapters and timestamping.
void EnumerateAdapters();
// Detects the timestamping options of the configured adapter; *kind gets "Hardware",
// "Software" or "None".
ResultCode DetectTimestamping(std::string* kind);
void ClearTimestamping();

// Key ring identity (serial number text).
void KeyRingSetIdentifier(uint32_t serial);

// Time-check status and PTP data sets.
void ResetTimeStatus();
void InitPtpDataSets();

// Clock object: initialise and set the starting frequency (ppb, as the state file keeps it).
void InitClock(double frequencyPpb);
void SetClockFrequency(double frequencyPpb);

// Drift history files.
void OpenDriftFiles();
void FlushDriftFiles();
void CloseDriftFiles();
void EmptyDriftEx();
void MoveDriftFiles(const std::string& oldFolder);

// Protocol threads and listeners.
ResultCode StartThreads();
// atStartup: ports in use are retried for about ten seconds (a predecessor still closing);
// on a reload one attempt is made.
void StartListeners(bool atStartup);
void CloseAllListeners();
void CloseNtpListener();
void CloseIpv6Listeners();
void ClosePtpListeners();
void StopListenersAndThreads();
void RefreshMulticast();
// Joins multicast groups that failed earlier (the adapter was not up yet).
void RetryMulticastJoins();
void ApplyMulticastSettings();

// Time checks and leap seconds.
ResultCode DoTimeCheck();
bool LeapInProgress();
void LeapScheduleStep();
void LeapDisable();
bool ClockInTraining();

// Statistics records.
void WriteLoopStats(uint32_t nextInterval);
void WritePeerStats();

// PTP engine.
bool PtpRunning();
void PtpStart();
void PtpUpdate();
void PtpStop();

// Manager status bits and QV2 status data.
void ManagerStatusChanged();
void QV2IdentityChanged();
}  // namespace wiring
