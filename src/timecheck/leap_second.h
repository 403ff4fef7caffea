// Leap seconds: sources announce them through their leap indicator; the daemon schedules the
// event from the time-check summary, arms the kernel flag in the last 13 hours before it and
// keeps away from the clock while the kernel inserts or deletes the second.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

struct LeapState {
  std::atomic<uint8_t> pendingLeap{0};  // 0 none, 1 insertion, 2 deletion
  std::atomic<int64_t> leapTime{0};     // Unix seconds of 23:59:59 UTC of the leap day; 0 none
  std::atomic<bool> leapArmed{false};   // the kernel flag is set for the pending leap
};
extern LeapState leapState;

// "None", "61", "59", "Alarm", else "Unknown".
const char* LeapIndicatorText(int leapIndicator);
// Texts of a pending state; 3 reads "Clock not set on server" when clockNotSetForm.
const char* PendingLeapText(int pending, bool clockNotSetForm = false);
// "insertion", "deletion", else "conflict".
const char* LeapTypeWord(int type);

// From the summary's leap indicator (0 none, 1 insert, 2 delete, 3 alarm, 4 no vote):
// schedules, keeps or cancels the pending leap. Called by clock correction unless test mode.
void ScheduleLeapSecond(int leapIndicator, const std::string& sourceName);
// After a successful time check while misc:KernelLeapSeconds is on: arms or clears the kernel
// flag and records a completed leap.
void HandleLeapSecondSchedule();
// The kernel is inserting the leap second right now (TIME_OOP); the main loop waits.
bool LeapInProgress();
// A reload switched misc:KernelLeapSeconds off: clears the kernel flag and the pending leap.
void DisableKernelLeapSeconds();
// Start-up: no leap pending.
void ResetLeapState();

// Called after every change of the pending leap so that the servers advertise it; the server
// modules install it (none by default).
void SetLeapRefreshHook(void (*hook)());
