// qvprobe -csv and -txt: a drift history file (drift.qv, driftptp.qv) as CSV or as a
// synchronisation report on standard output. Records are read by the shared decoder
// (logging/drift_record.h); drift.qvex beside the file names the IPv6 sources.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/result.h"

struct DriftReportContext {
  FILE* out = stdout;
  FILE* err = stderr;
  std::string driftFolder;  // log:driftPath as found on disk, ending in '/'; empty: none
  bool noHeaders = false;   // -noheaders: CSV without its header line
  // Header of the text report.
  std::string nodeName;     // host name qualified by the domain
  uint32_t role = 4;
  int64_t nowSeconds = 0;   // report date (seconds since 1970)
  bool productBlock = true; // false when qvprobe's own header already named the product
};

// Finds the file (as named, else under the drift folder when the name is bare) and checks
// its size. *path gets the name that was found. 0; 2 for an empty or mis-sized file; the
// errno of the failed lookup.
ResultCode DriftFileCheck(const DriftReportContext& c, const std::string& name, std::string* path);

ResultCode DriftToCsv(const DriftReportContext& c, const std::string& name);
ResultCode DriftReport(const DriftReportContext& c, const std::string& name);

// The conversions over bytes already read (the drift file and its drift.qvex, which may be
// empty); fileName is the name used in messages. The size checks are the caller's.
ResultCode DriftCsvFromBytes(const DriftReportContext& c, const std::string& fileName,
                             const uint8_t* data, size_t size, const uint8_t* qvex,
                             size_t qvexSize);
ResultCode DriftReportFromBytes(const DriftReportContext& c, const std::string& fileName,
                                const uint8_t* data, size_t size, const uint8_t* qvex,
                                size_t qvexSize);

// "drift.qvex" in the folder of path.
std::string DriftQvexBeside(const std::string& path);
