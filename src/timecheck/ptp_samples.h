// What the time check needs from the PTP engine: the port state, whether the engine runs, and
// the samples its servo queued since the last check. The engine installs its implementation;
// until then the idle source answers (engine stopped, port not a slave, no samples).
#pragma once
#include <cstdint>
#include <string>

#include "timecheck/collect.h"

constexpr uint8_t kPtpPortStateSlave = 9;

class PtpSampleSource {
 public:
  virtual ~PtpSampleSource() = default;
  virtual bool EngineRunning() = 0;
  virtual uint8_t PortState() = 0;
  // Moves every queued sample into `samples` (protocol 17 records) and returns how many were
  // added; *ready tells whether the servo is syntonized. Takes the engine's lock only inside.
  virtual uint32_t PTPSamples(SampleList& samples, bool* ready) = 0;
  // Reference and authentication texts of the PTP summary line.
  virtual std::string ReferenceText() = 0;
  virtual std::string AuthenticationText() = 0;
};

PtpSampleSource& ThePtpSampleSource();
// Installs the engine's source (not owned; must outlive its use); null restores the idle one.
void InstallPtpSampleSource(PtpSampleSource* source);

inline bool PtpPortIsSlave() { return ThePtpSampleSource().PortState() == kPtpPortStateSlave; }
inline bool PtpEngineRunning() { return ThePtpSampleSource().EngineRunning(); }
