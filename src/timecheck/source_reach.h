// Reach registers of the configured time sources across time checks, as NTPQ shows them: one
// bit per check that asked the source, newest in bit 0, set when the source gave at least one
// sample. A source that failed the last check stays listed with its register.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "timecheck/timesource.h"

struct SourceReach {
  uint8_t protocol = 0;
  std::string serverName;
  std::string addressText;     // numeric address the source was asked at
  sockaddr_storage address{};  // the same as a socket address; AF_UNSPEC when not numeric
  uint8_t reach = 0;
};

// A check is about to ask these sources, in this order: the list becomes theirs. Sources that
// were listed before keep their registers; new ones start at 0.
void ReachBeginCheck(const std::vector<TimesourceEntry>& candidates);
// Shifts the source's register by one check; answered sets the new bit.
void ReachRecord(const TimesourceEntry& entry, bool answered);
// The registers in the order of the last check.
std::vector<SourceReach> ReachSnapshot();
// Forgets every source (tests, restart).
void ReachReset();
