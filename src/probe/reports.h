// qvprobe's reports: each takes the reply bytes exactly as they arrived, checks their size
// before reading a field, prints to out (errors to err) and returns the run's result code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/result.h"

struct ReportContext {
  FILE* out = stdout;
  FILE* err = stderr;
  std::string target;      // as the user gave it ("localhost" by default)
  std::string hostName;    // this machine, for the NetBIOS/DNS line
  std::string domainName;
  bool noExpired = false;
};

const char* RoleName(uint32_t role);
// "%llu year%s", "%llu day%s", ... joined by ", " (plural "s" dropped at 1).
std::string DurationText(uint64_t seconds);

ResultCode ReportAck(const ReportContext& c, const uint8_t* reply, size_t size, bool sync);
ResultCode ReportReset(const ReportContext& c, const uint8_t* reply, size_t size, bool timings);
ResultCode ReportVersion(const ReportContext& c, const uint8_t* reply, size_t size);
ResultCode ReportStats(const ReportContext& c, const uint8_t* reply, size_t size);
ResultCode ReportAudit(const ReportContext& c, const uint8_t* reply, size_t size);
// withTraffic: the ptpStats command's traffic table. *running tells whether PTP runs.
ResultCode ReportPtpStats(const ReportContext& c, const uint8_t* reply, size_t size,
                          bool withTraffic, bool* running);
ResultCode ReportPtpMasters(const ReportContext& c, const uint8_t* reply, size_t size);
