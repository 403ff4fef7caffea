// The proportional-integral controller of the PTP servo: a two-sample frequency estimate, an
// optional step, then tracking with gains that depend on the Sync interval and on how the
// receive stamps are taken. Pure arithmetic: the caller applies its output to the clock.
#pragma once
#include <cstdint>

// Gain scales by how good the stamps are: network-card stamps, a virtual machine's clock, or
// kernel software stamps.
enum class PtpGainSet : uint8_t { kHardware, kVirtualMachine, kSoftware };
const char* GainSetName(PtpGainSet set);

struct PiServo {
  // Largest offset (ns) the integral term takes in while tracking.
  static constexpr double kIntegralBoundNs = 5000;
  // Smallest move (ns) between two samples of the frequency estimate read as a jump, beyond
  // what the largest frequency explains.
  static constexpr double kJumpNoiseFloorNs = 10000000;
  int64_t offset[2] = {0, 0};  // ns, the two samples of the frequency estimate
  int64_t local[2] = {0, 0};   // ns, their local times
  int32_t sampleCount = 0;
  uint8_t sampleLimit = 32;
  uint8_t phase = 0;  // 0 first sample, 1 estimating, 2 tracking
  uint8_t state = 0;  // PtpServoState
  uint8_t firstUpdate = 1;
  int8_t syncLogInterval = int8_t(-1);  // 255 on the wire: unset
  bool intervalSet = false;
  double drift = 0;       // ppb
  double lastOutput = 0;  // ppb
  double maxFrequency = 5000000;
  double kp = 0, ki = 0;
  double kiScale = 0.001, kiExponent = 0.4, kiNormMax = 0.3;
  double kpScale = 0.1, kpExponent = -0.3, kpNormMax = 0.7;

  // Step thresholds in seconds (0: never); copied from the configuration before each sample.
  double stepFirst = 0.5;
  double stepSubsequent = 0.01;

  // Scales of a gain set (the gains follow at the next SetInterval).
  void UseGainSet(PtpGainSet set);
  // Gains and estimate-phase sample limit for a Sync logInterval n (n >= 0 expected; negative
  // intervals run the servo once a second through the averaging, so the caller passes 0).
  void SetInterval(int8_t n);
  // Back to the first sample with the given frequency estimate (ppb).
  void Restart(double driftPpb);
  // One sample: offset x (ns, local minus master), local time t (ns) and weight w. Returns the
  // frequency correction in ppb; `state` tells what the caller must do.
  double Sample(int64_t x, int64_t t, double w);
};

namespace ptpservo {
// The gain set chosen at the servo's last reset.
PtpGainSet GainSet();
}  // namespace ptpservo
