// Why a time check runs, with the display and short names used in logs and status texts.
#pragma once
#include <cstdint>

enum TimeCheckReason : uint8_t {
  kReasonScheduled = 1,
  kReasonControlPanel = 2,
  kReasonRequested = 3,
  kReasonQV2BCast = 4,
  kReasonNTPBCast = 5,
  kReasonVeracityCheck = 6,
  kReasonTraining = 7,
  kReasonQV2MCast = 8,
  kReasonNTPMCast = 9,
  kReasonTimezoneChange = 10,
  kReasonMasterSignal = 11,
  kReasonSlaveSignal = 12,
  kReasonIndieSignal = 13,
  kReasonAuditSignal = 14,
  kReasonHeartbeat = 15,
  kReasonSyncTrigger = 16,
  kReasonLeapSecond = 17,
  kReasonPTP = 18,
  kReasonPTPMaster = 19,
  kReasonPTPSlave = 20,
  kReasonAudit = 21,
  kReasonPTPSweep = 22,
  kReasonPTPFirstTimestamp = 23,
  kReasonSyntonizing = 24,
  kReasonNewIPAddress = 252,
  kReasonClockChange = 253,
  kReasonPowerResume = 254,
  kReasonStartup = 255,
};

// Display name ("Control Panel") or short name ("ControlPanel"); "Unknown" / "Other" for
// values without a name.
const char* ReasonName(uint8_t reason, bool shortForm);
