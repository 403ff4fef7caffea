/*
 * Judges one set of samples. It resets each status, takes a leap vote and runs the enabled
 * prefilters (maximum latency, popcorn high-low, stratum, top third by latency and by delta). It
 * then rejects statistical outliers and averages the conforming samples into ctx.summary. On the
 * final pass it also rebuilds the shared server list and logs a table or per-server lines.
 * Statuses are integers, and SampleStatusText indexes them from 0 to 11.
 */
#include "timecheck/summarize.h"

#include <netinet/in.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "config/parms.h"
#include "logging/log.h"
#include "timecheck/timesource.h"

namespace {

const char* const kTag = "SummarizeSamples";

const char* const kTableRule =
    "+==================================+==========================+=========================="
    "+========================================+";
const char* const kTableHeader[] = {
    kTableRule,
    "|    Server name or IP address     |  Server's Time Offset    |  Time Query's Latency    "
    "| Statistical rule for rejecting this    |",
    "|      (* means sample used)       |  --------------------    |  --------------------    "
    "| particular sample (if applicable)      |",
    "|                                  |   Sigma       Actual     |   Sigma       Actual     "
    "|                                        |",
    "+----------------------------------+-----------+--------------+-----------+--------------"
    "+----------------------------------------+",
};

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

bool IsConforming(const TimeSample& s) { return s.status == kSampleUsed; }

uint32_t CountConforming(const SampleList& samples) {
  uint32_t n = 0;
  for (const TimeSample& s : samples) n += IsConforming(s) ? 1 : 0;
  return n;
}

// Address bytes that identify a source: 4 for IPv4, 16 for IPv6, none otherwise.
std::string AddressKey(const sockaddr_storage& a) {
  // The "4" and "6" prefixes keep IPv4 and IPv6 keys apart. The port is not part of the key, and
  // every non-IP address gives the same empty key.
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    return std::string("4") +
           std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    return std::string("6") +
           std::string(reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr);
  }
  return std::string();
}

// Marks the first n + 1 samples of the largest-first order of `key` (one sample per distinct
// value, the later sample taking the place of an equal earlier one).
void PrefilterTopThird(SampleList& samples, int32_t status,
                       const std::function<int64_t(const TimeSample&)>& key) {
  const uint32_t conforming = CountConforming(samples);
  // Runs only with at least 5 conforming samples.
  if (conforming <= 4) return;
  // The descending comparator iterates from the largest key. Samples with equal keys collapse to
  // one entry, so fewer than n + 1 may be marked.
  std::map<int64_t, size_t, std::greater<int64_t>> order;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (IsConforming(samples[i])) order[key(samples[i])] = i;
  }
  // For 6 conforming samples, ceil(1.99998) gives 2, so the 3 largest are marked; for 9, n is 3
  // and 4 are marked.
  const size_t n = static_cast<size_t>(std::ceil(conforming * 0.33333));
  size_t marked = 0;
  for (const auto& entry : order) {
    if (marked == n + 1) break;
    samples[entry.second].status = status;
    ++marked;
  }
}

// Runs under the list's mutex. Samples go into one record per protocol and address key: the counts
// accumulate and every other field takes the last sample's value. The recent list then gets one
// entry per run of consecutive samples with the same name and protocol.
void RebuildServerList(const SampleList& samples) {
  ServerList& list = TheServerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.servers.clear();
  for (const TimeSample& s : samples) {
    const std::string key = AddressKey(s.address);
    ServerRecord* record = nullptr;
    for (ServerRecord& r : list.servers) {
      // Matching ignores the server name, so two names resolving to one address share a record.
      if (r.protocol == s.protocol && AddressKey(r.address) == key) {
        record = &r;
        break;
      }
    }
    if (record == nullptr) {
      list.servers.emplace_back();
      record = &list.servers.back();
      record->protocol = s.protocol;
      record->address = s.address;
      record->serverName = s.serverName;
    }
    record->samples++;
    if (IsConforming(s)) record->used++;
    record->lastDelta = s.delta;
    record->lastLatency = s.latency;
    record->lastStatus = s.status;
    record->version = s.version;
    record->stratum = s.stratum;
    record->leap = s.leap;
    record->mode = s.mode;
    record->poll = s.poll;
    record->precision = s.precision;
    record->refId = s.refId;
    record->rootDelay = s.rootDelay;
    record->rootDispersion = s.rootDispersion;
    record->localTransmit = s.localTransmit;
    record->localReceive = s.localReceive;
    record->serverReceive = s.serverReceive;
    record->serverTransmit = s.serverTransmit;
    record->serverReference = s.serverReference;
  }

  std::vector<RecentSource> recent;
  const TimeSample* previous = nullptr;
  for (const TimeSample& s : samples) {
    if (previous != nullptr && previous->serverName == s.serverName &&
        previous->protocol == s.protocol) {
      continue;
    }
    previous = &s;
    RecentSource r;
    r.protocol = s.protocol;
    // Integer division truncates toward zero: −250 ns gives −2.
    r.delta100ns = s.delta / 100;
    r.address = s.address;
    r.stratum = s.stratum;
    r.serverName = s.serverName;
    recent.push_back(r);
  }
  if (recent.size() > kMaxRecentSources) {
    // Keeps the newest kMaxRecentSources entries, the ones at the end.
    recent.erase(recent.begin(), recent.end() - kMaxRecentSources);
  }
  list.recent = std::move(recent);
}

std::string TableName(const TimeSample& s) {
  std::string name = s.serverName;
  // Names longer than 31 characters become 28 characters plus "...", exactly filling the 31-column
  // field.
  if (name.size() > 31) name = name.substr(0, 28) + "...";
  return name;
}

void LogTable(const SampleList& samples, uint32_t total, double sigma, double stderrNs,
              double bounds, double meanDelta, double sigmaL, double meanLatencyMs) {
  WriteLog(kLogTrace, true, 0, kTag, __LINE__,
           "%u samples: time stddev=%1.2f, stderr=%1.2f, bounds=+-%1.2f; mean=%+1.7f; latency "
           "stddev=%1.2f, mean=%1.2f",
           total, sigma, stderrNs, bounds, meanDelta / 1e9, sigmaL, meanLatencyMs);
  for (const char* line : kTableHeader) WriteLog(kLogTrace, false, 0, kTag, __LINE__, "%s", line);
  for (const TimeSample& s : samples) {
    char row[256];
    // A space flag next to + changes nothing; written without it to keep the build quiet.
    snprintf(row, sizeof row, "|   %-31s|% 11.2f %+13.9f |% 11.2f %13.9f | ",
             TableName(s).c_str(), double(s.delta) - meanDelta, double(s.delta) / 1e9,
             double(s.latency) / 1e6 - meanLatencyMs, double(s.latency) / 1e9);
    // Index 2 is the blank after "| ", so used rows start "| *".
    if (IsConforming(s)) row[2] = '*';
    std::string line = row + SampleStatusText(s.status) + " |";
    WriteLog(kLogTrace, false, 0, kTag, __LINE__, "%s", line.c_str());
  }
  WriteLog(kLogTrace, false, 0, kTag, __LINE__, "%s", kTableRule);
}

void LogServerLines(const SampleList& samples) {
  for (const TimeSample& s : samples) {
    WriteLog(kLogTrace, true, 0, kTag, __LINE__,
             "Server: %s; delta %+1.9f%s, latency %+1.9f, protocol %s", s.serverName.c_str(),
             double(s.delta) / 1e9, SampleStatusSuffix(s.status), double(s.latency) / 1e9,
             ProtocolDisplayName(s.protocol));
  }
}

}  // namespace

ServerList& TheServerList() {
  static ServerList list;
  return list;
}

// Out-of-range statuses give an empty text; every text is padded or cut to 38 characters to fill
// the last table column.
std::string SampleStatusText(int32_t status) {
  static const char* const kTexts[] = {
      "",
      "discarded by high-low validity check",
      "time sigma exceeds stderr upper bound",
      "time sigma exceeds stderr lower bound",
      "time sigma exceeds 1 stddev from mean",
      "RTT sigma exceeds RTT population sigma",
      "delta exceeds max per server's history",
      "latency exceeds max per user setting",
      "discarded by PTP prefilter",
      "discarded by latency prefilter",
      "discarded by delta prefilter",
      "discarded by stratum prefilter",
  };
  std::string text = status >= 0 && status <= 11 ? kTexts[status] : "";
  text.resize(38, ' ');
  return text;
}

// The stderr, one-sigma and RTT rejections get no suffix.
const char* SampleStatusSuffix(int32_t status) {
  switch (status) {
    case kSampleHighLow: return " (discarded by high-low)";
    case kSampleHistory: return " (discarded by history)";
    case kSampleMaxLatency: return " (discarded by excess latency)";
    case kSamplePtpPrefilter: return " (discarded by PTP prefilter)";
    case kSampleLatencyPrefilter: return " (discarded by latency prefilter)";
    case kSampleDeltaPrefilter: return " (discarded by delta prefilter)";
    case kSampleStratumPrefilter: return " (discarded by stratum prefilter)";
    default: return "";
  }
}

void SummarizeSamples(TimeCheckContext& ctx, SampleList& samples, bool final) {
  TimeCheckSummary& sum = ctx.summary;
  // Every pass judges all samples afresh, so samples kept from an earlier pass are not
  // filtered twice.
  for (TimeSample& s : samples) s.status = kSampleUsed;
  sum.rejected = 0;
  sum.delta = 0;
  sum.latency = 0;
  sum.meanDelta = 0;
  sum.variance = 0;
  sum.sigma = 0;
  sum.protocol = kProtoAny;
  sum.sourceName = "None";
  // 4 means no leap indication and stays when no sample votes.
  sum.leap = 4;
  sum.stratum = 0;
  sum.sourceAddress = sockaddr_storage{};
  sum.count = static_cast<uint32_t>(samples.size());
  sum.conforming = sum.count;

  // Leap vote; an alarm (or a source without a leap indication) does not vote.
  bool voted = false;
  for (const TimeSample& s : samples) {
    // Leaps 0, 0, 1 give 3 (alarm), one disagreement being enough; leaps 4, 4 leave 4.
    if (s.leap >= 3) continue;
    if (!voted) {
      sum.leap = s.leap;
      voted = true;
    } else if (s.leap != sum.leap) {
      sum.leap = 3;
    }
  }

  if (parms.filterMaxDelayMs != 0) {
    // The setting is in milliseconds and the latencies in nanoseconds.
    const int64_t limit = int64_t(parms.filterMaxDelayMs) * 1000000;
    for (TimeSample& s : samples) {
      if (IsConforming(s) && s.latency > limit) s.status = kSampleMaxLatency;
    }
  }

  // Needs 3 conforming samples at the start, then rejects the largest |delta| up to twice. For
  // deltas of 5, −9 and 2 ms, −9 goes first, then 5, leaving only 2.
  if (parms.filterPopcorn && CountConforming(samples) >= 3) {
    for (int round = 0; round < 2; ++round) {
      size_t worst = samples.size();
      int64_t worstMagnitude = -1;
      for (size_t i = 0; i < samples.size(); ++i) {
        if (!IsConforming(samples[i])) continue;
        int64_t m = Abs64(samples[i].delta);
        if (m > worstMagnitude) {
          worstMagnitude = m;
          worst = i;
        }
      }
      // A largest magnitude of 0 means every remaining delta is 0, and nothing is rejected.
      if (worst == samples.size() || worstMagnitude == 0) break;
      samples[worst].status = kSampleHighLow;
    }
  }

  if (parms.filterStratum && CountConforming(samples) >= 5) {
    uint8_t lowest = 0;
    for (const TimeSample& s : samples) {
      // Stratum 0 is ignored when finding the lowest, and those samples are never rejected by this
      // filter.
      if (IsConforming(s) && s.stratum != 0 && (lowest == 0 || s.stratum < lowest)) {
        lowest = s.stratum;
      }
    }
    for (TimeSample& s : samples) {
      if (IsConforming(s) && lowest != 0 && s.stratum > lowest) {
        s.status = kSampleStratumPrefilter;
      }
    }
  }

  // The latency prefilter counts only what the earlier filters left conforming, and the delta
  // prefilter in turn counts only what the latency prefilter left.
  if (parms.filterDelay) {
    PrefilterTopThird(samples, kSampleLatencyPrefilter,
                      [](const TimeSample& s) { return s.latency; });
  }
  if (parms.filterDelta) {
    PrefilterTopThird(samples, kSampleDeltaPrefilter, [](const TimeSample& s) { return s.delta; });
  }

  // Statistics over what still conforms.
  const uint32_t n = CountConforming(samples);
  double meanDelta = 0, meanLatencyMs = 0, variance = 0, sigma = 0, stderrNs = 0, bounds = 0,
         sigmaL = 0;
  if (n > 0) {
    for (const TimeSample& s : samples) {
      if (!IsConforming(s)) continue;
      meanDelta += double(s.delta);
      meanLatencyMs += double(s.latency) / 1e6;
    }
    meanDelta /= n;
    meanLatencyMs /= n;
  }
  // With two samples, the one with the larger |delta| is rejected (the first on a tie); variance
  // and sigma stay 0.
  if (n == 2) {
    size_t first = samples.size(), second = samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
      if (!IsConforming(samples[i])) continue;
      (first == samples.size() ? first : second) = i;
    }
    if (Abs64(samples[second].delta) > Abs64(samples[first].delta)) {
      samples[second].status = kSampleHighLow;
    } else {
      samples[first].status = kSampleHighLow;
    }
  } else if (n > 2) {
    // The sample variance divides by n − 1 below 32 samples and by n from 32 up.
    const double divisor = n < 32 ? double(n - 1) : double(n);
    double sumSq = 0, sumSqL = 0;
    for (const TimeSample& s : samples) {
      if (!IsConforming(s)) continue;
      double d = double(s.delta) - meanDelta;
      double l = double(s.latency) / 1e6 - meanLatencyMs;
      sumSq += d * d;
      sumSqL += l * l;
    }
    variance = sumSq / divisor;
    sigma = std::sqrt(variance);
    stderrNs = sigma / std::sqrt(double(n));
    // The bounds are 1.96 standard errors around the mean.
    bounds = 1.96 * stderrNs;
    sigmaL = std::sqrt(sumSqL / divisor);
    for (TimeSample& s : samples) {
      if (!IsConforming(s)) continue;
      const double dev = std::fabs(double(s.delta) - meanDelta);
      const double x = std::fabs(double(s.latency) / 1e6 - meanLatencyMs);
      // The checks run in order, against a mean taken before any of these rejections. Outside the
      // bounds with |delta| above 0.1 ms, the sign of delta itself (not of its deviation) picks
      // upper or lower. Otherwise beyond one sigma is rejected, and then a latency deviation above
      // both sigmaL and the mean latency.
      if (dev > bounds && Abs64(s.delta) > 100000) {
        s.status = s.delta < 0 ? kSampleStderrLower : kSampleStderrUpper;
      } else if (dev > sigma) {
        s.status = kSampleOneSigma;
      } else if (x > sigmaL && x > meanLatencyMs) {
        s.status = kSampleRttSigma;
      }
    }
    // If every sample was rejected, the smallest |delta| is restored. Magnitudes are capped at
    // 4294967295 ns, so all samples beyond that tie, and the earliest tied sample wins.
    if (CountConforming(samples) == 0) {
      constexpr int64_t kCap = 4294967295LL;
      size_t best = 0;
      int64_t bestMagnitude = std::min(Abs64(samples[0].delta), kCap);
      for (size_t i = 1; i < samples.size(); ++i) {
        int64_t m = std::min(Abs64(samples[i].delta), kCap);
        if (m < bestMagnitude) {
          bestMagnitude = m;
          best = i;
        }
      }
      samples[best].status = kSampleUsed;
      if (LogLevelEnabled(kLogTrace)) {
        WriteLog(kLogTrace, true, 0, kTag, __LINE__,
                 "All samples are non-conformant; using smallest delta");
      }
    }
  }
  // These statistics describe the samples before the rejection above.
  sum.meanDelta = meanDelta;
  sum.variance = variance;
  sum.sigma = sigma;

  // Summary over the conforming samples.
  sum.conforming = CountConforming(samples);
  sum.rejected = sum.count - sum.conforming;
  if (sum.conforming > 0) {
    bool first = true;
    std::string firstKey;
    int64_t deltaSum = 0, latencySum = 0;
    for (const TimeSample& s : samples) {
      if (!IsConforming(s)) continue;
      // The first conforming sample names the source; a later conforming sample that differs turns
      // the protocol into kProtoAny, the name into "Averaged Time" and the address into empty.
      if (first) {
        sum.sourceName = s.serverName;
        sum.protocol = s.protocol;
        sum.sourceAddress = s.address;
        firstKey = AddressKey(s.address);
        first = false;
      } else {
        if (s.protocol != sum.protocol) sum.protocol = kProtoAny;
        if (s.serverName != sum.sourceName) sum.sourceName = "Averaged Time";
        if (AddressKey(s.address) != firstKey) sum.sourceAddress = sockaddr_storage{};
      }
      // Sums of up to 32-ish samples of clock offsets cannot overflow 64 bits in practice,
      // but a hostile source can send any time: saturate instead of wrapping.
      if (__builtin_add_overflow(deltaSum, s.delta, &deltaSum)) {
        // Saturation keeps the sign of the overflowing addition.
        deltaSum = s.delta < 0 ? INT64_MIN : INT64_MAX;
      }
      if (__builtin_add_overflow(latencySum, s.latency, &latencySum)) latencySum = INT64_MAX;
      // The summary stratum is the highest nonzero stratum among conforming samples of these four
      // protocols; other protocols leave it 0.
      const bool counts = s.protocol == kProtoQV2UDP || s.protocol == kProtoNTP ||
                          s.protocol == kProtoQV2TCP || s.protocol == kProtoPTPEvent;
      if (counts && s.stratum != 0 && s.stratum > sum.stratum) sum.stratum = s.stratum;
    }
    // Integer division truncates toward zero.
    sum.delta = deltaSum / int64_t(sum.conforming);
    sum.latency = latencySum / int64_t(sum.conforming);
  }

  // Earlier passes only compute the summary; the server list and the log are left untouched.
  if (!final) return;
  RebuildServerList(samples);
  if (!LogLevelEnabled(kLogTrace)) return;
  // The table appears only when statistics were computed; n is the count from before the
  // statistical rejection.
  if (n > 2) {
    LogTable(samples, sum.count, sigma, stderrNs, bounds, meanDelta, sigmaL, meanLatencyMs);
  } else {
    LogServerLines(samples);
  }
}
