// Timesource lines: the keyword language of the `timesource` configuration key, the parsed
// entry, its text form for log lines and the candidate list of one time check.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/protocol_kind.h"
#include "common/result.h"

struct TimesourceEntry {
  std::string serverName;  // as written; "dhcp"; or the address text of a DHCP answer
  std::string address;     // numeric address text; "255.255.255.255" for a dhcp line
  std::string comment;
  std::string errorText;   // empty when usable, else the first error found
  bool disabled = false;
  bool valid = false;
  bool familyGiven = false;  // the line named IPv4 or IPv6 itself (shown in the text form)
  int32_t family = 0;        // 0, AF_INET (2) or AF_INET6 (10)
  uint16_t port = 0;
  uint8_t protocol = kProtoAny;
  uint8_t samples = 1;
  uint8_t authType = 0;  // 0 none, 2 symmetric key
  uint32_t keyId = 0;
  int32_t keyType = 0;
  int32_t delayMs = 256;
  ResultCode errorCode = 0;
};

using CandidateList = std::vector<TimesourceEntry>;

// Resets `entry`, parses `text` and returns entry.valid. skipKeyCheck leaves the key ring alone
// (the configuration loader only wants to know whether a line is usable).
bool ParseTimesource(TimesourceEntry& entry, const std::string& text, bool skipKeyCheck);
std::string FormatTimesource(const TimesourceEntry& entry);
// Appends unless an entry with the same protocol, family, disabled flag and server name (case
// matters) is listed already.
void AddSampleControlToList(const TimesourceEntry& entry, CandidateList& list);

uint16_t DefaultPort(uint8_t protocol);
uint8_t ProtocolFromWord(const std::string& word);
// "QV2-UDP", "NTP", "QV2-TCP", "PTP", "HyperV", "Mixed", "any"; "" for anything else.
// mixedForAny shows 255 as "Mixed" (the text form of an entry asks for that).
const char* ProtocolDisplayName(uint8_t protocol, bool mixedForAny = false);

// What the key ring says about a key id. The key ring installs its lookup; until then every
// key counts as absent.
struct TimesourceKeyInfo {
  bool found = false;
  bool trusted = false;
  int32_t type = 0;
};
using TimesourceKeyLookup = std::function<TimesourceKeyInfo(uint32_t keyId)>;
void SetTimesourceKeyLookup(TimesourceKeyLookup lookup);  // empty restores "absent"

// Lets the configuration loader ask whether a timesource line is active, points key checks at
// the key ring and plugs clock correction into the time check.
void TimecheckInstallHooks();
