/*
 * Tests the drift report tool, which turns a drift file of fixed-size records into CSV or a text
 * summary. File encodes Rec rows with EncodeDriftRecord, and Qvex builds the companion table of
 * 16-byte IPv6 addresses that a record's source can point to by its position. The fixture sets the
 * time zone to UTC and makes a temporary folder. Run calls any report function with a fixed node
 * name and a "now" one day after kT0, capturing its output, errors and status in memory. The tests
 * cover the exact CSV text, corrupt records, finding files, the qvex lookup, summary sections with
 * hand-worked values, small and unordered inputs, table headers and a full-size file.
 */
#include "probe/drift_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "logging/drift_record.h"
#include "timecheck/timecheck_reason.h"

namespace {

constexpr uint32_t kT0 = 1700000000;  // Tue Nov 14 2023 22:13:20 UTC

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// Field order matches the brace rows in the tests. The defaults give a scheduled check with source
// 0, which prints as "Averaged Time", stratum 2, and no path delay.
struct Rec {
  int64_t deltaNs;
  uint32_t time;
  uint8_t reason = kReasonScheduled;
  uint32_t source = 0;
  bool set = false;
  double ppb = 0;
  uint8_t stratum = 2;
  int64_t delayNs = 0;
};

// Records are joined with no header, so a well-formed file's size is a multiple of
// kDriftRecordSize.
std::vector<uint8_t> File(const std::vector<Rec>& recs) {
  std::vector<uint8_t> bytes;
  for (const Rec& r : recs) {
    DriftRecordInput in;
    in.deltaNs = r.deltaNs;
    in.timeSeconds = r.time;
    in.reason = r.reason;
    in.source = r.source;
    in.set = r.set;
    in.frequencyPpb = r.ppb;
    in.stratum = r.stratum;
    in.pathDelayNs = r.delayNs;
    uint8_t b[kDriftRecordSize];
    EncodeDriftRecord(in, b);
    bytes.insert(bytes.end(), b, b + kDriftRecordSize);
  }
  return bytes;
}

// Entry i (counting from 1) ends in the byte i, so source index 1 prints as "2001:db8::1"; an
// index past the last entry prints "Unknown".
std::vector<uint8_t> Qvex(int entries) {
  std::vector<uint8_t> q;
  for (int i = 1; i <= entries; ++i) {
    uint8_t a[16] = {0x20, 0x01, 0x0d, 0xb8};
    a[15] = uint8_t(i);
    q.insert(q.end(), a, a + 16);
  }
  return q;
}

// A division by zero shows as "nan", "-nan" or "inf" in printf's output.
bool HasNonNumber(const std::string& text) {
  for (const char* word : {"nan ", "nan%", "nan)", "inf ", "inf%", "inf)"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// Holds what a report function wrote to each stream and the status it returned.
struct Output {
  std::string out, err;
  ResultCode code = 0;
};

class DriftReportTest : public ::testing::Test {
 protected:
  // TZ=UTC followed by tzset fixes local-time formatting. mkdtemp rewrites the XXXXXX in tmpl in
  // place, so tmpl then holds the new folder's path.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/drift_report_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Both streams are memory streams and are read only after fclose. nowSeconds is kT0 plus one
  // day, which is why the report date in ReportSections falls one day after the records.
  // driftFolder_ is empty unless a test sets it.
  template <typename F>
  Output Run(F f, bool noHeaders = false) {
    char *ob = nullptr, *eb = nullptr;
    size_t os = 0, es = 0;
    DriftReportContext c;
    c.out = open_memstream(&ob, &os);
    c.err = open_memstream(&eb, &es);
    c.noHeaders = noHeaders;
    c.nodeName = "vm.example.net";
    c.nowSeconds = kT0 + 86400;
    c.driftFolder = driftFolder_;
    Output o;
    o.code = f(c);
    std::fclose(c.out);
    std::fclose(c.err);
    o.out.assign(ob, os);
    o.err.assign(eb, es);
    std::free(ob);
    std::free(eb);
    return o;
  }
  // Csv and Txt pass bytes straight to the converters and skip file lookup; "drift.qv" is only the
  // name used in messages and in the report source line.
  Output Csv(const std::vector<uint8_t>& file, const std::vector<uint8_t>& qvex, bool noHeaders) {
    return Run(
        [&](const DriftReportContext& c) {
          return DriftCsvFromBytes(c, "drift.qv", file.data(), file.size(), qvex.data(),
                                   qvex.size());
        },
        noHeaders);
  }
  Output Txt(const std::vector<uint8_t>& file, const std::vector<uint8_t>& qvex = {}) {
    return Run([&](const DriftReportContext& c) {
      return DriftReportFromBytes(c, "drift.qv", file.data(), file.size(), qvex.data(),
                                  qvex.size());
    });
  }
  // The ofstream is a temporary, so it is closed and flushed at the end of the statement, before
  // the returned path is used.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                std::streamsize(bytes.size()));
    return path;
  }

  std::string dir_;
  std::string driftFolder_;
};

// The CSV text, exactly, for the record kinds and source kinds a drift file can hold.
TEST_F(DriftReportTest, CsvText) {
  // The Delay column is added to the header only when some record carries a path delay; records
  // without one then print ",0".
  const std::string head = "DateTime,TimeSource,SourceStratum,CheckReason,Delta\n";
  const std::string headDelay = "DateTime,TimeSource,SourceStratum,CheckReason,Delta,Delay\n";
  struct Case {
    const char* name;
    std::vector<Rec> recs;
    int qvexEntries;
    bool noHeaders;
    std::string expected;
  } cases[] = {
      {"type 52 from IPv4, set, startup",
       {{-1500, kT0, kReasonStartup, Ip(10, 0, 0, 1), true}}, 0, false,
       head + "\"2023-11-14 22:13:20\",\"10.0.0.1\",2,Startup,-0.000001500\n"},
      {"type 51 in 100 ns and in ms, averaged and unknown sources",
       {{3000000000LL, kT0, kReasonScheduled, 0, false, 0, 3},
        {-300000000000LL, kT0 + 64, kReasonRequested, 0xFFFFFFFF, false, 0, 0}},
       0, false,
       head + "\"2023-11-14 22:13:20\",\"Averaged Time\",3,Scheduled,3.0000000\n"
              "\"2023-11-14 22:14:24\",\"Unknown\",0,Requested,-300.000\n"},
      {"IPv6 index within and beyond drift.qvex",
       {{100, kT0, kReasonScheduled, 1}, {200, kT0 + 1, kReasonScheduled, 2}}, 1, false,
       head + "\"2023-11-14 22:13:20\",\"2001:db8::1\",2,Scheduled,0.000000100\n"
              "\"2023-11-14 22:13:21\",\"Unknown\",2,Scheduled,0.000000200\n"},
      {"stratum uses all eight bits", {{0, kT0, kReasonScheduled, Ip(192, 0, 2, 9), false, 0, 200}},
       0, false, head + "\"2023-11-14 22:13:20\",\"192.0.2.9\",200,Scheduled,0.000000000\n"},
      {"path delay column, ,0 for a record without",
       {{-250, kT0, kReasonPTP, Ip(10, 0, 0, 2), false, 0, 1, 5000},
        {40, kT0 + 1, kReasonSyntonizing, Ip(10, 0, 0, 2), false, 12.4, 1}},
       0, false,
       headDelay + "\"2023-11-14 22:13:20\",\"10.0.0.2\",1,PTP,-0.000000250,0.000005000\n"
                   "\"2023-11-14 22:13:21\",\"10.0.0.2\",1,Syntonizing,0.000000040,0\n"},
      {"-noheaders drops only the header", {{1, kT0}}, 0, true,
       "\"2023-11-14 22:13:20\",\"Averaged Time\",2,Scheduled,0.000000001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must succeed and write nothing to the error stream.
    Output o = Csv(File(c.recs), Qvex(c.qvexEntries), c.noHeaders);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, c.expected);
    EXPECT_EQ(o.err, "");
  }
}

// A record of an unknown type or with time 0 ends the data: what came before is kept, then the
// message and 9. The record after the bad one is not shown.
TEST_F(DriftReportTest, BadRecordEndsTheData) {
  for (int bad : {0, 1}) {  // 0: unknown type, 1: time 0
    SCOPED_TRACE(bad);
    std::vector<uint8_t> f = File({{10, kT0}, {20, kT0 + 1}, {30, kT0 + 2}});
    // Byte 20 falls in the second record, as the kept output holds only the first one; the same
    // holds for the four bytes at 28.
    if (bad == 0)
      f[20] = 50;
    else
      std::memset(&f[28], 0, 4);
    // With headers off, the CSV output is exactly the first record's line before the status 9.
    Output csv = Csv(f, {}, true);
    EXPECT_EQ(csv.code, 9);
    EXPECT_EQ(csv.out, "\"2023-11-14 22:13:20\",\"Averaged Time\",2,Scheduled,0.000000010\n");
    EXPECT_EQ(csv.err, "The file \"drift.qv\" is corrupted or an unknown version.\n");
    Output txt = Txt(f);
    EXPECT_EQ(txt.code, 9);
    // The text report still prints its summary of the one good record before failing.
    EXPECT_NE(txt.out.find("        Data points: 1\n"), std::string::npos);
    EXPECT_EQ(txt.err, "The file \"drift.qv\" is corrupted or an unknown version.\n");
  }
  // A first record that is bad leaves nothing to report.
  std::vector<uint8_t> f = File({{10, kT0}});
  // Corrupting the first record's byte 0 leaves no good record, so the text report prints nothing.
  f[0] = 0x7F;
  Output txt = Txt(f);
  EXPECT_EQ(txt.code, 9);
  EXPECT_EQ(txt.out, "");
}

// Finding and checking the file: the bare name falls back to the drift folder, names with a
// folder do not; empty and mis-sized files are refused with 2.
TEST_F(DriftReportTest, FileCheck) {
  // The folder ends in a slash, and the expected found paths are the folder and the bare name
  // joined with no separator in between.
  driftFolder_ = dir_ + "/drift/";
  ASSERT_EQ(mkdir(driftFolder_.c_str(), 0755), 0);
  Write("drift/drift.qv", File({{10, kT0}, {20, kT0 + 1}}));
  Write("drift/empty.qv", {});
  Write("drift/torn.qv", std::vector<uint8_t>(30, 0x34));
  const std::string cwd = dir_ + "/cwd";
  ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working folder is switched to an empty folder, so a bare name can only be found through
  // the drift-folder fallback.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  struct Case {
    std::string name;
    ResultCode code;
    std::string err;
    std::string found;
  } cases[] = {
      {"drift.qv", 0, "", driftFolder_ + "drift.qv"},
      {"./drift.qv", ENOENT, "Could not find \"./drift.qv\"\n", ""},
      {"missing.qv", ENOENT, "Could not find \"" + driftFolder_ + "missing.qv\"\n", ""},
      {"empty.qv", 2, "File \"" + driftFolder_ + "empty.qv\" is zero length. Nothing to convert.\n", ""},
      {"torn.qv", 2, "File \"" + driftFolder_ + "torn.qv\" size is inconsistent with a drift file.\n", ""},
      {dir_ + "/drift/drift.qv", 0, "", dir_ + "/drift/drift.qv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string found;
    Output o = Run([&](const DriftReportContext& ctx) { return DriftFileCheck(ctx, c.name, &found); });
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(found, c.found);
    // The commands stop at the same point with the same status.
    Output csv = Run([&](const DriftReportContext& ctx) { return DriftToCsv(ctx, c.name); });
    EXPECT_EQ(csv.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 3);
    }
  }
  // Without a drift folder a bare name is looked for only where it is.
  driftFolder_.clear();
  Output o = Run([&](const DriftReportContext& ctx) { return DriftReport(ctx, "drift.qv"); });
  EXPECT_EQ(o.code, ENOENT);
  EXPECT_EQ(o.err, "Could not find \"drift.qv\"\n");
  ASSERT_EQ(chdir(old), 0);
}

// drift.qvex is read from the folder of the drift file, not from the current folder.
TEST_F(DriftReportTest, QvexBesideTheFile) {
  // The qvex path keeps the drift file's folder and replaces its name, whatever that name is.
  EXPECT_EQ(DriftQvexBeside("/a/b/driftptp.qv"), "/a/b/drift.qvex");
  EXPECT_EQ(DriftQvexBeside("drift.qv"), "drift.qvex");
  // Source 2 resolves to the second qvex entry. The drift file is given by its full path while the
  // working folder is elsewhere, so the table must have been read beside the file.
  std::string path = Write("drift.qv", File({{5, kT0, kReasonScheduled, 2}}));
  Write("drift.qvex", Qvex(2));
  Output o = Run([&](const DriftReportContext& c) { return DriftToCsv(c, path); }, true);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "\"2023-11-14 22:13:20\",\"2001:db8::2\",2,Scheduled,0.000000005\n");
}

// The summary sections of the text report, with values worked out by hand.
TEST_F(DriftReportTest, ReportSections) {
  // Only the first record is a startup. Checks are the other three, and Timespan is 192 s, or 64 s
  // per interval. Among the checks, the largest negative is -400 ns, the largest positive is 2 ms,
  // the median of -400, 300 and 2000000 is 300, and the average is 1999900/3, or 666633 ns.
  // Correction and sign percentages are taken over all four records: three are set, of which -2000
  // is negative. Discipline buckets count the three checks: 2 under 100 µs and 1 in 1-9 ms.
  std::vector<uint8_t> f = File({
      {-2000, kT0, kReasonStartup, Ip(10, 0, 0, 1), true, 3},
      {-400, kT0 + 64, kReasonScheduled, Ip(10, 0, 0, 1), false, -7},
      {300, kT0 + 128, kReasonScheduled, Ip(10, 0, 0, 1), true, 1},
      {2000000, kT0 + 192, kReasonRequested, Ip(10, 0, 0, 1), true},
  });
  Output o = Txt(f);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  const char* expected[] = {
      "    Report Timezone: UTC (UTC +0000)\n",
      "        Report Date: Wed Nov 15 2023 22:13:20\n",
      "      Report Source: drift.qv\n",
      "   Node Common Name: vm.example.net\n",
      "        Data points: 4\n",
      "       Data history: 3 minutes, 12 seconds\n",
      "    Earliest record: Tue Nov 14 2023 22:13:20\n",
      "      Latest record: Tue Nov 14 2023 22:16:32\n",
      "   Average interval: 1 minute, 4 seconds between data points\n",
      "     Data precision: 1 nanosecond\n",
      "      Checks: 3\n",
      "    Timespan: 3 minutes, 12 seconds\r\n",
      " Largest Neg:-0.000000400 seconds (   -0.000400 ms)\n",
      " Largest Pos:+0.002000000 seconds (    2.000000 ms)\n",
      "      Median: 0.000000300 seconds (    0.000300 ms)\n",
      "     Average:+0.000666633 seconds (    0.666633 ms)\n",
      "    75.00% - 3 checks caused clock corrections\n",
      "    25.00% - 1 check did not cause clock correction\n",
      "    25.00% - 1 correction was negative\n",
      "    50.00% - 2 corrections were positive\n",
      "    75.00% - 3 deltas were less than 1 ms\n",
      "\nClock Discipline (3 non-startup/resume deltas summarized):\n\n",
      "    66.67% - Under 100 µs (2 data points)\n",
      "    33.33% - 1-9 ms       (1 data point)\n",
      "    50.00% - 2 Scheduled\n",
      "    25.00% - 1 Requested\n",
      "    25.00% - 1 Startup\n",
      "Tue Nov 14 2023 22:13:20         10.0.0.1   Y       2          +3p        Startup  -0.000002000\n",
      "Tue Nov 14 2023 22:14:24         10.0.0.1   N       2          -7p      Scheduled  -0.000000400\n",
      "Tue Nov 14 2023 22:16:32         10.0.0.1   Y       2          +0p      Requested  +0.002000000\n",
  };
  for (const char* line : expected) EXPECT_NE(o.out.find(line), std::string::npos) << line;
  // The report ends with a newline followed by the 17-character end marker and no final newline.
  EXPECT_EQ(o.out.substr(o.out.size() - 18), "\n--End of Report--");
}

// Single records and files of start-up records only: nothing divides by zero and the
// sections say there is nothing to summarise.
TEST_F(DriftReportTest, ReportDegenerateSets) {
  // A single startup record gives zero history, zero interval and zero checks, no largest values
  // and no StdDev line, and none of this may print a division by zero.
  Output one = Txt(File({{500, kT0, kReasonStartup}}));
  EXPECT_EQ(one.code, 0);
  for (const char* line : {"        Data points: 1\n", "       Data history: 0 seconds\n",
                           "   Average interval: 0 seconds between data points\n",
                           "      Checks: 0\n", " Largest Neg: None\n Largest Pos: None\n",
                           "   Unable to display: all recorded deltas were marked as startup/resumes\n"})
    EXPECT_NE(one.out.find(line), std::string::npos) << line;
  EXPECT_FALSE(HasNonNumber(one.out));
  EXPECT_EQ(one.out.find("StdDev"), std::string::npos);

  // Startup, power resume and PTP first timestamp are all left out of the discipline summary, so
  // it has nothing to show.
  Output startups = Txt(File({{1, kT0, kReasonStartup}, {2, kT0 + 9, kReasonPowerResume},
                              {3, kT0 + 20, kReasonPTPFirstTimestamp}}));
  EXPECT_NE(startups.out.find("(0 non-startup/resume deltas summarized)"), std::string::npos);
  EXPECT_NE(startups.out.find("Unable to display"), std::string::npos);
  EXPECT_FALSE(HasNonNumber(startups.out));

  // One regular record: its own median and a zero deviation; only a positive delta.
  Output single = Txt(File({{-3000000000LL, kT0, kReasonScheduled}}));
  EXPECT_NE(single.out.find(" Largest Neg:-3.0000000 seconds"), std::string::npos);
  EXPECT_NE(single.out.find(" Largest Pos: None\n"), std::string::npos);
  EXPECT_NE(single.out.find("      StdDev: 0.0000000 seconds"), std::string::npos);
  EXPECT_NE(single.out.find("     Data precision: 0.1 µs (1/10th microsecond)\n"), std::string::npos);
  EXPECT_NE(single.out.find("   100.00% - 1000-4999 ms (1 data point)\n"), std::string::npos);
}

// Records out of time order (a clock stepped back): the period runs from the earliest to the
// latest time, never a negative or wrapped span.
TEST_F(DriftReportTest, OutOfOrderRecords) {
  // Times +600, 0 and +300 give a span of max minus min, 600 s (10 minutes), and an interval of
  // 600/2 = 300 s (5 minutes).
  Output o = Txt(File({{1, kT0 + 600}, {2, kT0}, {3, kT0 + 300}}));
  EXPECT_NE(o.out.find("       Data history: 10 minutes\n"), std::string::npos);
  EXPECT_NE(o.out.find("    Earliest record: Tue Nov 14 2023 22:13:20\n"), std::string::npos);
  EXPECT_NE(o.out.find("      Latest record: Tue Nov 14 2023 22:23:20\n"), std::string::npos);
  EXPECT_NE(o.out.find("   Average interval: 5 minutes between data points\n"), std::string::npos);
}

// The table header is shown again when the records switch between phase adjustment and path
// delay.
TEST_F(DriftReportTest, TableHeaderFollowsTheRecordKind) {
  // Only records 2 and 3 carry a delay, so the headers run phase, delay, phase: two PhaseAdjust
  // headers and one Delay header.
  Output o = Txt(File({{1, kT0, kReasonPTP, 0, false, 5}, {2, kT0 + 1, kReasonPTP, 0, false, 0, 1, 800},
                       {3, kT0 + 2, kReasonPTP, 0, false, 0, 1, 900}, {4, kT0 + 3, kReasonPTP}}));
  size_t phase = 0, delay = 0;
  for (size_t at = 0; (at = o.out.find("PhaseAdjust", at)) != std::string::npos; ++at) ++phase;
  for (size_t at = 0; (at = o.out.find("        Delay   Check Reason", at)) != std::string::npos; ++at)
    ++delay;
  EXPECT_EQ(phase, 2u);
  EXPECT_EQ(delay, 1u);
  // A delay row prints the delay, then the reason, then the delta.
  EXPECT_NE(o.out.find("  0.000000800            PTP  +0.000000002\n"), std::string::npos);
}

// A full file (65535 records, the size the daemon trims at) converts completely.
TEST_F(DriftReportTest, FullFile) {
  std::vector<Rec> recs;
  // The deltas are 0, 1, -2, 3, -4, and so on. That gives 32767 negative values, a single 0 and
  // 32767 positive values, so the median is 0. Times are 64 s apart.
  for (uint32_t i = 0; i < 65535; ++i)
    recs.push_back({int64_t(i % 2 ? 1 : -1) * int64_t(i), kT0 + i * 64, kReasonScheduled, Ip(10, 0, 0, 1)});
  std::string path = Write("drift.qv", File(recs));
  Output csv = Run([&](const DriftReportContext& c) { return DriftToCsv(c, path); });
  EXPECT_EQ(csv.code, 0);
  // One header line plus 65535 record lines.
  EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 65536);
  Output txt = Run([&](const DriftReportContext& c) { return DriftReport(c, path); });
  EXPECT_EQ(txt.code, 0);
  EXPECT_NE(txt.out.find("        Data points: 65535\n"), std::string::npos);
  EXPECT_NE(txt.out.find("      Median: 0.000000000 seconds"), std::string::npos);
}

}  // namespace
