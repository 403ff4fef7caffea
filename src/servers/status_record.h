// The service status record (QV2 Stats) and the audit record (AuditDataRequest). Nothing is
// kept as packed bytes: each reply gathers the owners' fields (service counters, time-check
// state, last correction, this module's identity and time-zone fields) into StatusInputs and
// encodes them at the offsets of servers/status_layout.h.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct AuditSource {
  uint8_t protocol = 0, stratum = 0;
  uint8_t family = 0;  // 4, 6; 0 = unused entry
  uint8_t address[16] = {};
  int64_t deltaNs = 0;
};

struct StatusInputs {
  uint32_t role = 4;
  uint32_t currentTime = 0, resetTime = 0, lastCheckTime = 0, startupTime = 0;
  uint32_t checkInterval = 0;
  int64_t lastDeltaMs = 0, cumulativeDriftMs = 0;
  std::string tzName, versionText;
  bool checkInProgress = false, training = false;
  uint8_t leapStatus = 4;  // 1 + leap indicator, 4 not synchronised
  uint32_t serial = 0, duplicates = 0;
  int8_t tzHours = 0;
  uint8_t tzMinutes = 0;
  std::string lastSource;
  uint8_t lastProtocol = 250;
  uint64_t totalIn = 0, totalOut = 0, corrections = 0, checks = 0, failedChecks = 0;
  uint64_t udpIn = 0, udpOut = 0, tcpIn = 0, tcpOut = 0;
  uint32_t udpRequests = 0, tcpConnections = 0, tcpErrors = 0, readyEvents = 0;
  int64_t offsetNs = 0, pathDelayNs = 0;
  // Audit record only.
  uint32_t installDate = 0, localTime = 0;
  int daylight = 0;  // 1 daylight time, 2 standard time, 0 unknown
  bool managerUpgrade = false, readOnly = false, passwordSet = false, synced = false;
  uint8_t pendingLeap = 0, stratum = 16, installKind = 0, platform1 = 0, platform2 = 0;
  uint8_t ptpPortState = 0;
  uint32_t ptpValue = 0;
  std::string hostName, domainName;
  AuditSource sources[8];
};

// Writes the 547-byte record (extended: the 568-byte copy) into out.
void EncodeStatusRecord(const StatusInputs& in, bool extended, uint8_t* out);
// Writes the 624-byte audit record for a request's packet number and times.
void EncodeAuditRecord(const StatusInputs& in, uint32_t packetNumber, uint64_t requestFiletime,
                       uint64_t replyFiletime, uint8_t* out);

// Identity the daemon hands over at start-up and on reloads.
struct StatusIdentity {
  uint32_t serial = 0, installDate = 0;
  std::string hostName, domainName, systemDescription;
  uint8_t installKind = 0, platform1 = 0, platform2 = 0;
};
void SetStatusIdentity(const StatusIdentity& id);
StatusIdentity GetStatusIdentity();

// Start-up: start time, reset time, time zone, counters.
void InitStatusRecord();
void InitAuditRecord();
// Clears the counters (reporting starts from the current values of their owners), the
// duplicate count and the cumulative drift, and sets the reset time. The size field stays.
void ResetCounters();
// tzset and the zone name and offset; 1 daylight, 2 standard, 0 unknown.
int RefreshTimeZone();
// Leap status as the Stats reply carries it (bits 5-7 of the flags byte).
uint8_t RefreshLeapStatus();
// Everything a Stats or audit reply needs, read from the owners now.
StatusInputs GatherStatusInputs(int64_t nowNs);
// The audit record's refresh: GatherStatusInputs plus the per-source lines.
StatusInputs RefreshAuditRecord(int64_t nowNs);

// Zone fields computed for a time (tests).
void ZoneOf(int64_t unixSeconds, std::string* name, int8_t* hours, uint8_t* minutes, int* daylight);
