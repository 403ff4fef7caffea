/*
 * Turns a drift history file into CSV lines or into a text synchronisation report. Both entry
 * points first find and size-check the file with DriftFileCheck, read it whole with ReadWhole,
 * then load drift.qvex from the same folder as an optional companion. Those qvex bytes are handed
 * with each record to DriftSourceText to name its source. The byte-level conversions write to the
 * context's out stream and send messages to its err stream. Both return 9 when decoding stops
 * before the data ends, after printing what came before.
 */
#include "probe/drift_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/timeutil.h"
#include "daemon/version.h"
#include "logging/drift_record.h"
#include "probe/reports.h"
#include "timecheck/timecheck_reason.h"

namespace {

// Result codes of this file: 2 when the size or file type rules out a drift file, 9 when the
// records cannot all be decoded.
constexpr ResultCode kNotDriftFile = 2;
constexpr ResultCode kCorruptedFile = 9;

// Formats a count of seconds since 1970 as date and time text. The clamp keeps seconds × 10^9
// inside int64: 9e9 s gives 9e18 ns, below the 9.22e18 limit.
std::string LocalStamp(int64_t seconds) {
  // Nonsense times must not overflow the nanosecond conversion.
  seconds = std::clamp<int64_t>(seconds, 0, 9000000000LL);
  return FormatTimeFields(TimeFieldsFromNs(seconds * 1000000000, true));
}

// Start-up, power-resume and first-PTP-timestamp records mark a new run. The "since last start-up"
// section begins after the last of them, and the discipline classes leave them out.
bool IsStartupRecord(const DriftRecord& r) {
  return r.reason == kReasonStartup || r.reason == kReasonPowerResume ||
         r.reason == kReasonPTPFirstTimestamp;
}

// Reads a whole file; messages as the reports give them. 0 or an errno.
ResultCode ReadWhole(const DriftReportContext& c, const std::string& path, bool optional,
                     std::vector<uint8_t>* out) {
  // Starts empty so a failed open or stat leaves no stale bytes in the caller's buffer.
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ResultCode e = errno;
    // An optional file such as the .qvex fails silently; the caller gets the errno either way.
    if (!optional) std::fprintf(c.err, "Could not open %s for read.\n", path.c_str());
    return e;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ResultCode e = errno;
    ::close(fd);
    return e;
  }
  // The size is taken once from fstat and the read loop stops at it, so a file that grows
  // meanwhile is read only up to this size.
  const uint64_t size = uint64_t(st.st_size);
  // resize throws bad_alloc or length_error for a size beyond memory or beyond the vector's limit;
  // both become ENOMEM.
  try {
    out->resize(size);
  } catch (const std::bad_alloc&) {
    if (!optional) std::fprintf(c.err, "Could not allocate %u bytes to read file.\n", unsigned(size));
    ::close(fd);
    return ENOMEM;
  } catch (const std::length_error&) {
    if (!optional) std::fprintf(c.err, "Could not allocate %u bytes to read file.\n", unsigned(size));
    ::close(fd);
    return ENOMEM;
  }
  uint64_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out->data() + got, size - got);
    // EINTR retries the read; any other error or end of file leaves the loop with got short of
    // size.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += uint64_t(n);
  }
  ::close(fd);
  // A file that shrank while read keeps only what arrived; a reader of records relies on
  // whole records, which the size checks gave for the size seen first.
  if (got < size) {
    if (!optional)
      std::fprintf(c.err, "Could not read %llu bytes from %s\n", (unsigned long long)size,
                   path.c_str());
    // Trims to whole units: records for a drift file, address entries for an optional .qvex. For
    // example, two and a half records read keep two records.
    out->resize(got - got % (optional ? kDriftAddressSize : kDriftRecordSize));
    // An optional file keeps its trimmed bytes and reports success. A drift file returns EIO, but
    // its trimmed bytes stay in *out for the caller.
    if (!optional) return EIO;
  }
  return 0;
}

// Holds the drift.qvex bytes; data() gives null for an empty buffer, so a missing file is passed
// on as null with size 0.
struct Qvex {
  std::vector<uint8_t> bytes;
  const uint8_t* data() const { return bytes.empty() ? nullptr : bytes.data(); }
};

Qvex LoadQvex(const DriftReportContext& c, const std::string& path) {
  Qvex q;
  // A missing or unreadable .qvex is not an error and leaves an empty table. Trimming to whole
  // entries keeps only complete addresses.
  if (ReadWhole(c, DriftQvexBeside(path), true, &q.bytes) != 0) q.bytes.clear();
  q.bytes.resize(q.bytes.size() - q.bytes.size() % kDriftAddressSize);
  return q;
}

void PrintCorrupted(const DriftReportContext& c, const std::string& name) {
  std::fprintf(c.err, "The file \"%s\" is corrupted or an unknown version.\n", name.c_str());
}

const char* Plural(unsigned n) { return n == 1 ? "" : "s"; }
const char* WasWere(unsigned n) { return n == 1 ? " was" : "s were"; }
// Percent of a zero whole is 0 rather than a division by zero.
double Percent(unsigned part, unsigned whole) { return whole ? 100.0 * part / whole : 0.0; }
// Digits gives the width of the count columns, so 250 records give 3 and every count line aligns.
int Digits(unsigned n) { return int(std::to_string(n).size()); }

// One statistics line of the start-up section: value in seconds, then in ms or µs.
void PrintDeltaLine(FILE* o, const char* label, double seconds, int decimals, bool signedForm,
                    bool micro) {
  // signedForm forces a leading sign. micro switches the bracket from milliseconds to
  // microseconds; for example, 0.0000012 s shows as "1.200 µs".
  if (signedForm)
    std::fprintf(o, "%s%+0.*f seconds", label, decimals, seconds);
  else
    std::fprintf(o, "%s%0.*f seconds", label, decimals, seconds);
  if (micro)
    std::fprintf(o, " (%*.*f µs)\n", 12, 3, seconds * 1e6);
  else
    std::fprintf(o, " (%*.*f ms)\n", 12, 6, seconds * 1e3);
}

// The fifth column is headed Delay for records carrying a path delay and PhaseAdjust otherwise,
// matching what each row prints there.
void PrintTableHeader(FILE* o, bool delay) {
  std::fprintf(o, "%24s  %15s  %3s  %5s  %11s  %13s  Seconds delta from Time Source\n",
               "Check Time", "Time Source", "Set", "Strat", delay ? "Delay" : "PhaseAdjust",
               "Check Reason");
  std::fprintf(o, "%24s  %15s  %3s  %5s  %11s  %13s  %s\n", std::string(24, '-').c_str(),
               std::string(15, '-').c_str(), std::string(3, '-').c_str(),
               std::string(5, '-').c_str(), std::string(11, '-').c_str(),
               std::string(13, '-').c_str(), std::string(30, '-').c_str());
}

}  // namespace

// Keeps everything up to and including the last slash. So "logs/drift.qv" gives "logs/drift.qvex",
// and a bare "drift.qv" gives "drift.qvex" in the current folder.
std::string DriftQvexBeside(const std::string& path) {
  size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "drift.qvex";
}

ResultCode DriftFileCheck(const DriftReportContext& c, const std::string& name, std::string* path) {
  struct stat st {};
  std::string found = name;
  // The name as given is tried first. Only a bare name (not empty, not starting with '.' or '/')
  // is retried under the drift folder, and only when a drift folder is set.
  if (::stat(found.c_str(), &st) != 0) {
    ResultCode e = errno;
    if (name.empty() || name[0] == '.' || name[0] == '/' || c.driftFolder.empty()) {
      std::fprintf(c.err, "Could not find \"%s\"\n", name.c_str());
      return e;
    }
    found = c.driftFolder;
    // Adds the slash when the configured folder lacks one.
    if (found.back() != '/') found += '/';
    found += name;
    if (::stat(found.c_str(), &st) != 0) {
      e = errno;
      std::fprintf(c.err, "Could not find \"%s\"\n", found.c_str());
      return e;
    }
  }
  // A folder or a device is no drift file either; its size says nothing useful.
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(c.err, "File \"%s\" size is inconsistent with a drift file.\n", found.c_str());
    return kNotDriftFile;
  }
  if (st.st_size == 0) {
    std::fprintf(c.err, "File \"%s\" is zero length. Nothing to convert.\n", found.c_str());
    return kNotDriftFile;
  }
  if (st.st_size % kDriftRecordSize != 0) {
    std::fprintf(c.err, "File \"%s\" size is inconsistent with a drift file.\n", found.c_str());
    return kNotDriftFile;
  }
  *path = found;
  return 0;
}

ResultCode DriftCsvFromBytes(const DriftReportContext& c, const std::string& fileName,
                             const uint8_t* data, size_t size, const uint8_t* qvex,
                             size_t qvexSize) {
  FILE* o = c.out;
  bool delayColumn = false;
  // The first pass decides the Delay column for the whole file. It appears when any
  // nanosecond-delay record has a path delay, so every row has the same column count.
  for (size_t at = 0; at + kDriftRecordSize <= size; at += kDriftRecordSize) {
    DriftRecord r;
    DecodeDriftRecord(data + at, &r);
    if (r.type == kDriftTypeNsDelay && r.hasPathDelay) {
      delayColumn = true;
      break;
    }
  }
  if (!c.noHeaders)
    std::fprintf(o, "DateTime,TimeSource,SourceStratum,CheckReason,Delta%s\n",
                 delayColumn ? ",Delay" : "");
  // This pass stops at the first record that does not decode. at then still lies inside the data,
  // which triggers the corrupted message after the rows already printed.
  size_t at = 0;
  for (; at + kDriftRecordSize <= size; at += kDriftRecordSize) {
    DriftRecord r;
    if (!DecodeDriftRecord(data + at, &r)) break;
    // Record times are whole seconds, scaled to nanoseconds for the shared time splitter.
    TimeFields tf = TimeFieldsFromNs(int64_t(r.timeSeconds) * 1000000000, false);
    std::fprintf(o, "\"%04d-%02d-%02d %02d:%02d:%02d\",", tf.year, tf.month, tf.day, tf.hour,
                 tf.minute, tf.second);
    std::fprintf(o, "\"%s\",%u,%s,", DriftSourceText(r, qvex, qvexSize).c_str(),
                 r.stratumValid ? unsigned(r.stratum) : 0u, ReasonName(r.reason, true));
    std::fprintf(o, "%.*f", r.DeltaDecimals(), r.DeltaSeconds());
    if (delayColumn) {
      // Rows without a path delay, or with a zero value24, print 0 so the column stays filled.
      if (r.hasPathDelay && r.value24 != 0)
        std::fprintf(o, ",%.9f", r.PathDelaySeconds());
      else
        std::fprintf(o, ",0");
    }
    std::fputc('\n', o);
  }
  std::fflush(o);
  if (at + kDriftRecordSize <= size) {
    PrintCorrupted(c, fileName);
    return kCorruptedFile;
  }
  return 0;
}

ResultCode DriftToCsv(const DriftReportContext& c, const std::string& name) {
  std::string path;
  ResultCode r = DriftFileCheck(c, name, &path);
  if (r != 0) return r;
  std::vector<uint8_t> bytes;
  r = ReadWhole(c, path, false, &bytes);
  // A read error that still left whole records (a file that shrank) converts them. The read error
  // is then returned instead of the conversion's own result.
  if (r != 0 && bytes.empty()) return r;
  Qvex q = LoadQvex(c, path);
  ResultCode out = DriftCsvFromBytes(c, path, bytes.data(), bytes.size(), q.data(), q.bytes.size());
  return r != 0 ? r : out;
}

ResultCode DriftReportFromBytes(const DriftReportContext& c, const std::string& fileName,
                                const uint8_t* data, size_t size, const uint8_t* qvex,
                                size_t qvexSize) {
  // The report is built only from the records that decoded. The status says whether decoding
  // stopped early, and anyNanoseconds sets the precision line.
  DriftDecoded d = DecodeDriftFile(data, size);
  if (d.records.empty()) {
    // Nothing valid to summarise: an empty input or a first record that ends the data.
    if (size == 0 || size % kDriftRecordSize != 0) {
      std::fprintf(c.err, "File \"%s\" size is inconsistent with a drift file.\n", fileName.c_str());
      return kNotDriftFile;
    }
    PrintCorrupted(c, fileName);
    return kCorruptedFile;
  }
  FILE* o = c.out;
  const std::vector<DriftRecord>& recs = d.records;
  const unsigned n = unsigned(recs.size());

  // Header.
  if (c.productBlock)
    std::fprintf(o, "Quorvan Check %s\n%s\nDistributed by Veltrane Technology Inc\n\n",
                 kVersionString, kMakerLine);
  std::fprintf(o,
               "------------------------------\nSYNCHRONIZATION SUMMARY REPORT\n"
               "------------------------------\n\nReport Time and Data Source:\n\n");
  {
    time_t now = time_t(c.nowSeconds);
    struct tm lt {};
    localtime_r(&now, &lt);
    // tm_gmtoff is seconds east of UTC, split into signed hours and minutes. For example, -12600
    // gives -3 and 30, printed as "UTC -0330".
    long off = lt.tm_gmtoff;
    long mag = off < 0 ? -off : off;
    int hours = int(mag / 3600) * (off < 0 ? -1 : 1);
    unsigned minutes = unsigned(mag % 3600 / 60);
    std::fprintf(o, "    Report Timezone: %s (UTC %+03d%02u)\n", lt.tm_zone ? lt.tm_zone : "",
                 hours, minutes);
    std::fprintf(o, "        Report Date: %s\n", LocalStamp(c.nowSeconds).c_str());
    std::fprintf(o, "      Report Source: %s\n", fileName.c_str());
    std::fprintf(o, "   Quorvan Role: %s\n", RoleName(c.role));
    std::fprintf(o, "   Node Common Name: %s\n", c.nodeName.c_str());
  }

  // Data period. Records need not be in time order (a clock stepped back writes older
  // times after newer ones): the period runs from the earliest to the latest time.
  uint32_t earliest = recs[0].timeSeconds, latest = recs[0].timeSeconds;
  for (const DriftRecord& r : recs) {
    earliest = std::min(earliest, r.timeSeconds);
    latest = std::max(latest, r.timeSeconds);
  }
  // latest is never below earliest here, so the unsigned difference cannot wrap.
  const uint64_t span = uint64_t(latest - earliest);
  std::fprintf(o, "\nReport Data Period:\n");
  std::fprintf(o, "        Data points: %ld\n", long(n));
  std::fprintf(o, "       Data history: %s\n", FormatDuration(span).c_str());
  std::fprintf(o, "    Earliest record: %s\n", LocalStamp(earliest).c_str());
  std::fprintf(o, "      Latest record: %s\n", LocalStamp(latest).c_str());
  // One record has no interval: shown as 0 seconds rather than divided by zero.
  const uint64_t interval = n > 1 ? (span + (n - 1) / 2) / (n - 1) : 0;
  std::fprintf(o, "   Average interval: %s between data points\n", FormatDuration(interval).c_str());
  std::fprintf(o, "     Data precision: %s\n",
               d.anyNanoseconds ? "1 nanosecond" : "0.1 µs (1/10th microsecond)");

  // Since the last start-up or resume.
  size_t first = 0;
  // first ends just after the last start-up or resume record. It is 0 when there is none, so every
  // record counts.
  for (size_t i = 0; i < recs.size(); ++i)
    if (IsStartupRecord(recs[i])) first = i + 1;
  std::vector<double> since;
  bool sinceNs = false;
  for (size_t i = first; i < recs.size(); ++i) {
    since.push_back(recs[i].DeltaSeconds());
    sinceNs = sinceNs || recs[i].DeltaDecimals() == 9;
  }
  // The timespan runs from the last start-up record's time, or from the first record when there is
  // none. A start-up record at the very end gives a zero span.
  uint32_t spanFrom = first > 0 ? recs[first - 1].timeSeconds
                                : (since.empty() ? recs.back().timeSeconds : recs[0].timeSeconds);
  uint32_t spanTo = recs.back().timeSeconds;
  std::fprintf(o, "\nSince Last Startup/Resume:\n");
  std::fprintf(o, "      Checks: %u\n", unsigned(since.size()));
  std::fprintf(o, "    Timespan: %s\r\n",
               FormatDuration(spanTo >= spanFrom ? spanTo - spanFrom : 0).c_str());
  if (since.empty()) {
    std::fprintf(o, " Largest Neg: None\n Largest Pos: None\n");
  } else {
    // Uses seven decimals unless some record in this stretch carries nanoseconds.
    const int dec = sinceNs ? 9 : 7;
    double minv = *std::min_element(since.begin(), since.end());
    double maxv = *std::max_element(since.begin(), since.end());
    double sum = 0;
    for (double v : since) sum += v;
    const double mean = sum / double(since.size());
    double var = 0;
    for (double v : since) var += (v - mean) * (v - mean);
    // Population standard deviation: divided by the count, not by count − 1.
    const double stddev = std::sqrt(var / double(since.size()));
    std::vector<double> sorted = since;
    std::sort(sorted.begin(), sorted.end());
    const size_t m = sorted.size();
    // Median of the sorted copy; for deltas of -2, 1, 3 and 8 ms it is (1 + 3) / 2 = 2 ms.
    const double median = m % 2 ? sorted[m / 2] : (sorted[m / 2 - 1] + sorted[m / 2]) / 2;
    // Units follow the largest magnitude, so when every delta is under 1 ms all five lines switch
    // to µs.
    const bool micro = std::max(std::fabs(minv), std::fabs(maxv)) < 1e-3;
    // Only a negative minimum is shown; a minimum of 0 or above prints None, and likewise for the
    // maximum below.
    if (minv < 0)
      PrintDeltaLine(o, " Largest Neg:", minv, dec, true, micro);
    else
      std::fprintf(o, " Largest Neg: None\n");
    if (maxv > 0)
      PrintDeltaLine(o, " Largest Pos:", maxv, dec, true, micro);
    else
      std::fprintf(o, " Largest Pos: None\n");
    PrintDeltaLine(o, "      StdDev: ", stddev, dec, false, micro);
    PrintDeltaLine(o, "      Median: ", median, dec, false, micro);
    PrintDeltaLine(o, "     Average:", mean, dec, true, micro);
  }

  // Clock corrections.
  unsigned setCount = 0, negative = 0, positive = 0, under1ms = 0;
  for (const DriftRecord& r : recs) {
    const double v = r.DeltaSeconds();
    // Negative and positive counts cover only records that set the clock. The under-1 ms count
    // covers every record, set or not.
    if (r.set) {
      ++setCount;
      if (v < 0) ++negative;
      if (v > 0) ++positive;
    }
    if (std::fabs(v) < 1e-3) ++under1ms;
  }
  const unsigned notSet = n - setCount;
  const int w = Digits(n);
  std::fprintf(o, "\nClock Corrections (milliseconds):\n");
  std::fprintf(o, "  % #7.2f%% - %*d check%s caused clock correction%s\n", Percent(setCount, n), w,
               int(setCount), Plural(setCount), Plural(setCount));
  std::fprintf(o, "  % #7.2f%% - %*d check%s did not cause clock correction%s\n", Percent(notSet, n),
               w, int(notSet), Plural(notSet), Plural(notSet));
  std::fprintf(o, "  % #7.2f%% - %*d correction%s negative\n", Percent(negative, n), w,
               int(negative), WasWere(negative));
  std::fprintf(o, "  % #7.2f%% - %*d correction%s positive\n", Percent(positive, n), w,
               int(positive), WasWere(positive));
  std::fprintf(o, "  % #7.2f%% - %*d delta%s less than 1 ms\n", Percent(under1ms, n), w,
               int(under1ms), WasWere(under1ms));

  // Discipline classes over the deltas that are not start-up or resume records.
  static const double kBounds[] = {100e-6, 500e-6, 1e-3, 10e-3, 50e-3, 100e-3, 250e-3, 500e-3, 1.0, 5.0};
  static const char* const kLabels[] = {"Under 100 µs", "100-499 µs  ", "500-999 µs  ",
                                        "1-9 ms      ", "10-49 ms    ", "50-99 ms    ",
                                        "100-249 ms  ", "250-499 ms  ", "500-999 ms  ",
                                        "1000-4999 ms", "5 seconds+  "};
  unsigned classes[11] = {};
  unsigned regular = 0;
  for (const DriftRecord& r : recs) {
    if (IsStartupRecord(r)) continue;
    ++regular;
    const double a = std::fabs(r.DeltaSeconds());
    // The class is the number of bounds the magnitude reaches. 0.0007 s passes 100 µs and 500 µs
    // and stops at 1 ms, landing in class 2 (500-999 µs). Five seconds or more reaches all ten
    // bounds, giving class 10.
    size_t k = 0;
    while (k < 10 && a >= kBounds[k]) ++k;
    ++classes[k];
  }
  std::fprintf(o, "\nClock Discipline (%u non-startup/resume deltas summarized):\n\n", regular);
  // When every record is a start-up or resume, all classes are empty, so a note stands in for the
  // table.
  if (regular == 0) {
    std::fprintf(o, "   Unable to display: all recorded deltas were marked as startup/resumes\n");
  } else {
    for (size_t k = 0; k < 11; ++k)
      std::fprintf(o, "  % #7.2f%% - %s (%u data point%s)\n", Percent(classes[k], regular),
                   kLabels[k], classes[k], Plural(classes[k]));
  }

  // Reasons, in code order.
  unsigned reasons[256] = {};
  // One counter per code 0-255, indexed by each record's reason; walking the indexes lists the
  // reasons in code order.
  for (const DriftRecord& r : recs) ++reasons[r.reason];
  std::fprintf(o, "\nReason for each Check:\n");
  for (int k = 0; k < 256; ++k)
    if (reasons[k])
      std::fprintf(o, "  % #7.2f%% - %*d %s\n", Percent(reasons[k], n), w, int(reasons[k]),
                   ReasonName(uint8_t(k), false));

  // Every record.
  std::fprintf(o, "\n----------------------------------\nINDIVIDUAL SYNCHRONIZATION RECORDS\n"
                  "----------------------------------\n");
  bool headerDelay = false, headerShown = false;
  for (const DriftRecord& r : recs) {
    // A heading is printed before the first row, and again whenever records switch between path
    // delay and frequency, so the fifth column's heading matches its rows.
    if (!headerShown || headerDelay != r.hasPathDelay) {
      if (headerShown) std::fputc('\n', o);
      PrintTableHeader(o, r.hasPathDelay);
      headerShown = true;
      headerDelay = r.hasPathDelay;
    }
    char adjust[32];
    // Path delay is shown in seconds; otherwise the frequency adjustment is shown in ppb with a
    // "p" suffix, such as "+12p".
    if (r.hasPathDelay)
      std::snprintf(adjust, sizeof adjust, "%.9f", r.PathDelaySeconds());
    else
      std::snprintf(adjust, sizeof adjust, "%+dp", r.FrequencyPpb());
    const double v = r.DeltaSeconds();
    // The sign is printed apart from the magnitude, so zero gets a blank: 0 appears as "
    // 0.0000000".
    std::fprintf(o, "%24s  %15s  %3s  %5u  %11s  %13s  %s%1.*f\n", LocalStamp(r.timeSeconds).c_str(),
                 DriftSourceText(r, qvex, qvexSize).c_str(), r.set ? " Y " : " N ",
                 r.stratumValid ? unsigned(r.stratum) : 0u, adjust, ReasonName(r.reason, false),
                 v > 0 ? "+" : (v < 0 ? "-" : " "), r.DeltaDecimals() == 9 ? 9 : 7, std::fabs(v));
  }
  std::fprintf(o, "\n--End of Report--");
  std::fflush(o);
  // A decode that stopped early still prints the full report for the records before it, then names
  // the file as corrupted and returns 9.
  if (d.status == DriftFileStatus::kCorrupted) {
    PrintCorrupted(c, fileName);
    return kCorruptedFile;
  }
  return 0;
}

ResultCode DriftReport(const DriftReportContext& c, const std::string& name) {
  std::string path;
  ResultCode r = DriftFileCheck(c, name, &path);
  if (r != 0) return r;
  std::vector<uint8_t> bytes;
  r = ReadWhole(c, path, false, &bytes);
  // Unlike the CSV path, any read error ends the report before any output.
  if (r != 0) return r;
  if (bytes.empty() || bytes.size() % kDriftRecordSize != 0) {
    // Changed between the check and the read.
    std::fprintf(c.err, "File \"%s\" size is inconsistent with a drift file.\n", path.c_str());
    return kNotDriftFile;
  }
  Qvex q = LoadQvex(c, path);
  return DriftReportFromBytes(c, path, bytes.data(), bytes.size(), q.data(), q.bytes.size());
}
