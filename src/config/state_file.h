// The persistent state file qvsyncd.dat: identity, learned frequencies and small items that
// survive restarts.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/timeutil.h"

struct PersistentState {
  uint64_t clockIdentity = 0;
  double clockFrequencyPTP = 0;
  double clockFrequencyNTP = 0;
  uint64_t meanPathDelay = 5000;
  uint32_t lastLeapSecond = 0;
  uint32_t installDate = 0;
  uint32_t serialNumber = 0;
  int32_t utcOffset = 0;
  uint64_t currentRevision = 0;
  TimeFields lastLogRollDate;  // only year, month, day are used
  int64_t lastSaveMono = 0;
};
extern PersistentState state;

enum StateItem { kItemSerialNumber = 1, kItemLastLogRollDate = 2, kItemClockIdentity = 3,
                 kItemLastLeapSecond = 5, kItemCurrentRevision = 6 };

// The last log roll-over date is written by the logger (under its lock) and read by the state
// saver (under its own): both go through these, which hold a lock of their own only while copying.
TimeFields LogRollDate();
void SetLogRollDate(const TimeFields& date);

ResultCode PermsLoad(bool startup);
ResultCode PermsSave();
ResultCode PermsSaveSpecial(int item, bool toConsole);
int PrepareClone();
int ResetClockIdentity();

// Text form of a clock identity ("AllClocks", "AllManagers", "AllQuorvan" or
// "%02x%02x%02x-%02x%02x-%02x%02x%02x" from the least significant byte up) and of a port
// identity (identity text plus "" for port 0, ".AllPorts" for 65535, else ".%hu").
std::string ClockIdentityText(uint64_t identity);
std::string PortIdentityText(uint64_t identity, uint16_t port);
// "%04X-%04X" of the serial number.
std::string SerialText(uint32_t serial);

// Random identifiers as the maintenance commands draw them.
uint32_t Random32();
// A serial number that is neither 0 nor `differentFrom`.
uint32_t NewSerialNumber(uint32_t differentFrom);
uint64_t Random64();
uint64_t NewClockIdentity(uint64_t differentFrom);
