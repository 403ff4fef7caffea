// The PTP servo: sample conditioning (spike guard, frequency ratio, one-second averaging, 65-tap
// smoothing), the PI controller, the clock actions and the sample queue the time checks drain.
// The engine hands in one complete measurement per Sync while the port is Slave; everything the
// servo needs to know about the parent travels in that measurement, so the servo never reads the
// engine's data sets.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "timecheck/collect.h"

enum PtpServoState : uint8_t {
  kServoSyntonizing = 0,
  kServoStepRequired = 1,
  kServoLocked = 2,
  kServoStable = 3,  // display only
};
// "Syntonizing", "Step Required", "Locked", "Stable"; anything else "Not Tracking".
const char* ServoStateName(uint8_t state);

// One complete Sync measurement (all times in ns on the clock object's time line).
//   offset     A = t2 - t1 - meanPathDelay - corrections   (local minus master)
//   masterTime B = t1 + meanPathDelay + corrections         (master's time at arrival)
//   localTime  R = t2 - meanPathDelay / 2                   (servo time base, ratio denominator)
// A step sets the clock to B + (now - t2).
struct PtpMeasurement {
  int64_t t2 = 0;
  int64_t localTime = 0;
  int64_t offset = 0;
  int64_t masterTime = 0;
  int64_t meanPathDelay = 0;
  int8_t syncLogInterval = 0;  // the parent's Sync interval as stored by the engine (negative kept)
  uint16_t stepsRemoved = 0;   // currentDS.stepsRemoved
  uint8_t leap = 0;            // 0 none, 1 leap61, 2 leap59, 3 both (parent's Announce flags)
  uint8_t clockAccuracy = 0xFE;  // grandmaster clockAccuracy
  sockaddr_storage parentAddress{};
  uint8_t parentClockIdentity[8]{};
  uint16_t parentPortNumber = 0;
  std::string parentText;  // "<portIdentity text>" as the engine logs its parent
};

// Precision exponent for a grandmaster clockAccuracy.
int8_t PrecisionFromClockAccuracy(uint8_t clockAccuracy);

namespace ptpservo {
// Whole-filter reset (start-up, PTPResetTimings): coefficients, history, rings, mean-path-delay
// seed, then the servo reset.
void ResetFilter();
// Servo-only reset (after the clock correction stepped or reset the clock for PTP).
void ResetServo();
// The parent's Sync interval changed (gains are recomputed for max(n, 0)).
void SetSyncInterval(int8_t logInterval);
// One measurement while the port is Slave. Runs on the PTP listener thread; allocates nothing
// except sample-queue growth.
void SampleAdd(const PtpMeasurement& m);
// Empties the sample queue (port-state changes, lost master, servo step, foreign clock change).
void EmptySampleQueue();
// Moves every queued record into `samples` (protocol 17 TimeSamples); *ready = servo not
// Syntonizing. Returns how many were moved.
uint32_t PTPSamples(SampleList& samples, bool* ready);

// Status accessors (atomic reads).
uint8_t State();
int64_t FilteredOffset();
int64_t PublishedOffset();  // D of the last sample (offsetFromMaster)
size_t QueueSize();

// Added beside the calls above:
// The clock correction stepped the clock for a PTP summary (servo reset; the rate memory of the
// filter is forgotten).
void ClockStepped();
// Plugs ResetFilter and ClockStepped into the clock correction's PTP hooks.
void InstallCorrectionHooks();
// The machine is a virtual machine (systemd-detect-virt --vm): the servo's next reset uses the
// virtual-machine gains unless hardware stamps are in use.
void SetVirtualMachine(bool vm);
int64_t MeanPathDelay();    // of the last sample
int32_t StatusOffsetMs();   // D in whole milliseconds, for the daemon's status record
uint64_t ServoSteps();      // steps made by the servo (service statistics)
double Frequency();         // ppb applied by the last sample (-output)
}  // namespace ptpservo
