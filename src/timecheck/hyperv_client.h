// The Hyper-V time source: a guest sees its host's time through a PTP clock device whose
// name contains "hyperv". Each PTP_SYS_OFFSET reading (system, device, system) is one sample.
#pragma once
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "timecheck/collect.h"
#include "timecheck/timesource.h"

// The kernel answers at most this many readings per request.
constexpr unsigned kHyperVMaxReadings = 25;

// The first of /sys/class/ptp/ptp0 … ptp14 whose clock_name contains "hyperv" (any case),
// below the file-system root; -1 when there is none.
int FindHyperVDevice();

// One sample from one reading: delta = device − midpoint, latency = after − before.
TimeSample HyperVSample(const TimesourceEntry& entry, const PtpSysOffsetTriple& reading);

ResultCode TakeSamplesHyperV(TimeCheckContext& ctx, const TimesourceEntry& entry,
                             SampleList& samples);
