// Sample summarising: marks non-conforming samples by fixed prefilters and statistical rules,
// falls back to the closest sample, writes the summary clock correction acts on, and on the
// final pass logs the sample table and rebuilds the per-server list.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "timecheck/collect.h"

// Sample status codes.
enum SampleStatus : int32_t {
  kSampleUsed = 0,
  kSampleHighLow = 1,
  kSampleStderrUpper = 2,
  kSampleStderrLower = 3,
  kSampleOneSigma = 4,
  kSampleRttSigma = 5,
  kSampleHistory = 6,
  kSampleMaxLatency = 7,
  kSamplePtpPrefilter = 8,
  kSampleLatencyPrefilter = 9,
  kSampleDeltaPrefilter = 10,
  kSampleStratumPrefilter = 11,
};
// The 38-column text of the sample table (blank for a used sample) and the server-line suffix.
std::string SampleStatusText(int32_t status);
const char* SampleStatusSuffix(int32_t status);

void SummarizeSamples(TimeCheckContext& ctx, SampleList& samples, bool final);

// The per-server list: one record per source (protocol plus address) of the last final pass,
// and the most recent sources. Read by the NTP server, status replies and statistics files.
struct ServerRecord {
  uint8_t protocol = 0;
  sockaddr_storage address{};
  std::string serverName;
  uint32_t samples = 0;  // samples of this source in the check
  uint32_t used = 0;     // of them conforming
  int64_t lastDelta = 0, lastLatency = 0;
  int32_t lastStatus = 0;
  uint8_t version = 0, stratum = 0, leap = 0, mode = 0;
  int8_t poll = 0, precision = 0;
  uint32_t refId = 0, rootDelay = 0, rootDispersion = 0;
  uint64_t localTransmit = 0, localReceive = 0, serverReceive = 0, serverTransmit = 0,
           serverReference = 0;
};
struct RecentSource {
  uint8_t protocol = 0;
  int64_t delta100ns = 0;
  sockaddr_storage address{};
  uint8_t stratum = 0;
  std::string serverName;
};
constexpr size_t kMaxRecentSources = 8;
struct ServerList {
  std::mutex mutex;  // guards both lists
  std::vector<ServerRecord> servers;
  std::vector<RecentSource> recent;
};
ServerList& TheServerList();
