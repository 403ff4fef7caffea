/*
 * Turns a time-check reason code into its display or short name by a linear search of a fixed
 * table. Codes without a row, such as 0 or 25 to 251, fall back to "Unknown" or "Other".
 */
#include "timecheck/timecheck_reason.h"

namespace {
struct ReasonNames {
  uint8_t value;
  const char* display;
  const char* shortName;
};
// The rows need no particular order, since ReasonName scans all of them. A reason code without a
// row here shows under the fallback names in logs and status texts.
constexpr ReasonNames kNames[] = {
    {1, "Scheduled", "Scheduled"},          {2, "Control Panel", "ControlPanel"},
    {3, "Requested", "Requested"},          {4, "QV2 BCast", "QV2BCast"},
    {5, "NTP BCast", "NTPBCast"},           {6, "Veracity Check", "VeracityCheck"},
    {7, "Training", "Training"},            {8, "QV2 MCast", "QV2MCast"},
    {9, "NTP MCast", "NTPMCast"},           {10, "Timezone Change", "TimezoneChng"},
    {11, "Master Signal", "MasterSignal"},  {12, "Slave Signal", "SlaveSignal"},
    {13, "Indie Signal", "IndieSignal"},    {14, "Audit Signal", "AuditSignal"},
    {15, "Heartbeat", "Heartbeat"},         {16, "Sync Trigger", "SyncTrigger"},
    {17, "Leap Second", "LeapSecond"},      {18, "PTP", "PTP"},
    {19, "PTP Master", "PTPMaster"},        {20, "PTP Slave", "PTPSlave"},
    {21, "Audit", "Audit"},                 {22, "PTP Sweep", "PTPSweep"},
    {23, "PTP First Timesamp", "PTPFirstTS"}, {24, "Syntonizing", "Syntonizing"},
    {252, "New IP Address", "NewIPAddress"}, {253, "Clock-Change", "ClockChange"},
    {254, "Power Resume", "PowerResume"},   {255, "Startup", "Startup"},
};
}  // namespace

const char* ReasonName(uint8_t reason, bool shortForm) {
  for (const auto& n : kNames)
    if (n.value == reason) return shortForm ? n.shortName : n.display;
  // The fallback depends on the form asked for: "Other" for the short form, "Unknown" for the
  // display form.
  return shortForm ? "Other" : "Unknown";
}
