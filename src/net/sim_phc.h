// A simulated PTP hardware clock for machines without one (tests and benchmarks only):
// QUORVAN_SIM_PHC=<adapter>[,offset=<s>][,freq=<ppm>] makes that adapter report hardware
// timestamping, lets SIOCSHWTSTAMP on it succeed, and delivers its receive stamps as raw
// hardware stamps computed from the kernel's software stamp through the simulated PHC, whose
// offset and frequency run against the clock object's time line (zero: the system time scale).
// Unset, nothing changes; production never sets it.
#pragma once
#include <cstdint>
#include <string>

#include "net/adapters.h"

struct SimPhcParams {
  std::string adapter;
  double offsetSeconds = 0;
  double freqPpm = 0;
};
// Parses the variable's text; false with a message on bad text.
bool ParseSimPhc(const std::string& text, SimPhcParams* out, std::string* error);

// Installs a simulated PHC (tests), or removes it with an empty adapter name. The frequency
// runs from the moment of installation.
void InstallSimPhc(const SimPhcParams& params);
// Reads QUORVAN_SIM_PHC once; false with a message when it is set but malformed.
bool InstallSimPhcFromEnvironment(std::string* error);

bool SimPhcActive();
// Whether `name` is the simulated adapter (case-insensitive).
bool IsSimPhcAdapter(const std::string& name);
// Marks a freshly queried adapter record hardware-capable when it is the simulated one.
void ApplySimPhcCapabilities(AdapterRecord& rec);
// The PHC's reading at a time on the clock object's line, and back.
int64_t SimPhcFromSystem(int64_t systemNs);
// For a received datagram: when it arrived on the simulated adapter over a socket that asked
// for raw hardware stamps, *rxNs gets the PHC stamp for the software stamp and true returns.
bool SimPhcReceiveStamp(int fd, int ifIndex, int64_t softwareSystemNs, int64_t* rxNs);
