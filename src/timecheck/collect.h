// Sample collection: the first half of a time check. Fills the time-check context with
// samples from the PTP engine and the configured timesources and summarises them.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/protocol_kind.h"
#include "common/result.h"
#include "timecheck/timesource.h"

// One measurement of a source against the local clock.
struct TimeSample {
  std::string serverName;
  sockaddr_storage address{};  // the source's socket address (with scope for IPv6)
  int32_t status = 0;          // 0 conforming, else why it was rejected
  uint8_t protocol = kProtoNTP;
  uint8_t authType = 0;
  uint8_t authState = 0;  // 0 none, 1 broadcast/multicast auth, 2 signed and verified, 3 Windows
  int32_t keyType = 0;
  uint32_t keyId = 0;     // the entry's key (shown with the authentication text)
  int64_t delta = 0;      // ns, source minus local clock: positive means the local clock is behind
  int64_t latency = 0;    // ns, round-trip delay
  uint8_t version = 0, stratum = 0, leap = 0, mode = 0;
  int8_t precision = 0, poll = 0;
  uint32_t refId = 0;  // octet 0 in the most significant byte
  uint32_t rootDelay = 0, rootDispersion = 0;
  uint64_t localTransmit = 0, localReceive = 0;  // T1, T4 as NTP timestamps
  uint64_t serverReceive = 0, serverTransmit = 0, serverReference = 0;
  uint32_t serialNumber = 0;  // QV2 sources only
  // Further fields of a QV2 time reply, kept as received.
  uint8_t qv2ServerAddress[28] = {};
  uint8_t qv2Byte76 = 0;
  uint32_t qv2Value77 = 0;
  uint8_t takenByClient = 1;
};

using SampleList = std::vector<TimeSample>;

struct TimeCheckSummary {
  uint32_t count = 0;
  uint32_t conforming = 0;
  uint32_t rejected = 0;
  double meanDelta = 0;  // ns
  double variance = 0;   // ns²
  double sigma = 0;      // ns
  int64_t delta = 0;     // aggregate delta, ns
  int64_t latency = 0;   // aggregate latency, ns
  std::string sourceName;
  uint8_t protocol = 0;  // 255 when the conforming samples mix protocols
  uint8_t leap = 0;      // 0 none, 1 insert, 2 delete, 3 alarm, 4 no vote
  uint8_t stratum = 0;
  sockaddr_storage sourceAddress{};  // family 0 when averaged over several addresses
};

// One object, reused by every check; only the main thread touches it.
struct TimeCheckContext {
  TimeCheckSummary summary;
  SampleList samples;
  CandidateList candidates;
};
TimeCheckContext& TheTimeCheckContext();

// Fills ctx from the PTP engine and the timesources. 0 when the summary holds a conforming
// sample; 30009, 30005, 30004, or 30002 when a shutdown was requested meanwhile.
ResultCode CollectSamples(TimeCheckContext& ctx, bool force);

// A per-protocol sampler: appends one sample per success; 10000 on a shutdown request.
using Sampler =
    std::function<ResultCode(TimeCheckContext& ctx, const TimesourceEntry& entry, SampleList&)>;
// Installs the sampler of a protocol (0 and 7 QV2, 1 NTP, 20 Hyper-V); an empty function
// restores the built-in one (NTP over the network; the others report 50000 until written).
void SetSampler(uint8_t protocol, Sampler sampler);

// DHCP discovery as collection uses it: option code in, server addresses and the answering
// DHCP server out. Defaults to QueryDHCP; tests install a scripted answer.
using DhcpQueryFn = std::function<ResultCode(uint8_t optionCode,
                                             std::vector<sockaddr_storage>* addresses,
                                             sockaddr_storage* server)>;
void SetDhcpQuery(DhcpQueryFn fn);

// Whether the step-after-reboot case holds for this check (tests replace the answer). By
// default: no check has succeeded yet, clock:stepAfterReboot is on, the reason is Requested or
// Startup and the system has been up for less than 120 seconds.
void SetStepAfterRebootQuery(std::function<bool()> fn);

// The per-sample log line of every sampler (Trace, tag SaySuccessfulSample).
void SaySuccessfulSample(const TimeSample& sample, const TimesourceEntry& entry);
// Display texts of sample log lines.
const char* LeapText(uint8_t leap);
std::string AuthText(const TimeSample& sample);
// Numeric address text (and port) to a socket address; false when not numeric.
bool AddressFromText(const std::string& text, uint16_t port, sockaddr_storage* out);
