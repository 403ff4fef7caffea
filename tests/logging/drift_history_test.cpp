/*
 * Tests for the drift history files: what DriftAppend and DriftAppendPtp encode into each 20-byte
 * record, how IPv6 sources are indexed through the 16-byte entries of drift.qvex, the queue
 * between the PTP servo and its writer, trimming, repair of damaged files on open, recovery after
 * deletion or moves, read-out, and the decoding rules. The DriftTest fixture builds a private
 * temporary root and points paths and parms.driftPath at it before opening the three global
 * DriftFile objects, so every test starts from empty files. TearDown closes them before restoring
 * the root and deleting the tree. The DriftDecode tests need no files and work only on byte
 * strings.
 */
#include "logging/drift_history.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "config/parms.h"
#include "logging/drift_record.h"

namespace {

constexpr uint32_t kT0 = 1773057600;  // 2026-03-09 12:00:00 UTC

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}
off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

sockaddr_storage V4(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, text, &a->sin_addr);
  return ss;
}
sockaddr_storage V6(const char* text) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return ss;
}

// Records of n distinct times starting at t, as the daemon writes them.
std::string Records(uint32_t n, uint32_t t) {
  std::string out;
  uint8_t rec[kDriftRecordSize];
  for (uint32_t i = 0; i < n; ++i) {
    DriftRecordInput in;
    in.deltaNs = int64_t(i);
    in.timeSeconds = t + i;
    in.reason = 1;
    EncodeDriftRecord(in, rec);
    out.append(reinterpret_cast<char*>(rec), sizeof rec);
  }
  return out;
}

// Returns only the records; the status is copied out only when asked for, because most callers
// need just the count.
std::vector<DriftRecord> Decode(const std::string& bytes, DriftFileStatus* status = nullptr) {
  DriftDecoded d = DecodeDriftFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (status) *status = d.status;
  return d.records;
}

class DriftTest : public ::testing::Test {
 protected:
  // The root must be set before OpenAll, or the files would be opened under the real log folder
  // rather than the temporary tree.
  void SetUp() override {
    char tmpl[] = "/tmp/qvdrifttest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths::SetRootForTests(root_);
    snprintf(parms.driftPath, sizeof parms.driftPath, "%s", "/var/log/quorvan/");
    folder_ = root_ + "/var/log/quorvan/";
    ASSERT_EQ(system(("mkdir -p " + folder_).c_str()), 0);
    OpenAll();
  }
  void TearDown() override {
    // Closing comes first so that no descriptor stays open on files that are about to be removed.
    for (DriftFile* f : {&driftQv, &driftQvex, &driftPtp}) DriftClose(*f);
    paths::SetRootForTests("");
    ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
  }
  void OpenAll() {
    for (DriftFile* f : {&driftQv, &driftQvex, &driftPtp}) ASSERT_EQ(DriftOpen(*f), 0) << f->name;
  }
  std::string Qv() const { return folder_ + "drift.qv"; }
  std::string Qvex() const { return folder_ + "drift.qvex"; }
  // Reads the file back from disk, not from the writer's memory, so each case checks what actually
  // reached the file.
  DriftRecord Last(const std::string& path) {
    std::vector<DriftRecord> r = Decode(ReadFile(path));
    EXPECT_FALSE(r.empty());
    return r.empty() ? DriftRecord{} : r.back();
  }

  std::string root_, folder_;
};

TEST_F(DriftTest, AppendEncodesDeltaUnitSourceAndFlags) {
  const sockaddr_storage v4 = V4("10.231.1.2"), v6 = V6("fd00::1"), v6b = V6("fd00::2"),
                         mapped = V6("::ffff:10.231.1.3");
  const struct {
    const char* what;
    int64_t delta;
    const sockaddr_storage* source;
    bool set;
    uint8_t type;
    bool unit100ns, ns;
    int32_t raw;
    uint32_t source32;
    off_t qvexSize;  // after the append
  } cases[] = {
      {"3 s: 100 ns units", 3000000000LL, &v4, true, 51, true, false, 30000000, 0x0AE70102, 0},
      {"300 s: milliseconds", 300000000000LL, &v4, true, 51, false, false, 300000, 0x0AE70102, 0},
      {"-300 s", -300000000000LL, &v4, true, 51, false, false, -300000, 0x0AE70102, 0},
      {"edge of ns range", 2147483646LL, &v4, false, 52, false, true, 2147483646, 0x0AE70102, 0},
      {"just beyond ns range", 2147483647LL, &v4, false, 51, true, false, 21474836, 0x0AE70102, 0},
      {"-1500 ns from IPv6", -1500, &v6, false, 52, false, true, -1500, 1, 16},
      {"same IPv6 again", 7, &v6, false, 52, false, true, 7, 1, 16},
      {"another IPv6", 8, &v6b, false, 52, false, true, 8, 2, 32},
      {"IPv4-mapped", 9, &mapped, false, 52, false, true, 9, 0x0AE70103, 32},
      {"averaged", 10, nullptr, false, 52, false, true, 10, 0, 32},
      {"huge: clamped ms", INT64_MAX, nullptr, true, 51, false, false, INT32_MAX, 0, 32},
  };
  // All cases append to the same file, so Last returns the record of the current case and the
  // drift.qvex size accumulates. A 3 s delta becomes 30000000 in 100 ns units, 300 s becomes
  // 300000 ms, and 2147483647 ns no longer fits as nanoseconds, so it is truncated to 21474836
  // units of 100 ns. Nanosecond deltas give type 52 and the other units type 51. Each new IPv6
  // address grows drift.qvex by 16 bytes, a repeated one reuses index 1, and an IPv4-mapped
  // address is stored as plain IPv4.
  for (const auto& c : cases) {
    DriftAppend(driftQv, c.delta, kT0, c.set, 3, c.source, 0, 2, 0);
    DriftRecord r = Last(Qv());
    EXPECT_EQ(r.type, c.type) << c.what;
    EXPECT_EQ(r.unit100ns, c.unit100ns) << c.what;
    EXPECT_EQ(r.nanoseconds, c.ns) << c.what;
    EXPECT_EQ(r.delta, c.raw) << c.what;
    EXPECT_EQ(r.source, c.source32) << c.what;
    // Source values 1 through 0xFFFFFF are read as drift.qvex indices, and any other value as an
    // IPv4 address or a special code.
    EXPECT_EQ(r.sourceIsIndex, c.source32 >= 1 && c.source32 <= 0xFFFFFF) << c.what;
    EXPECT_EQ(r.set, c.set) << c.what;
    EXPECT_EQ(r.reason, 3) << c.what;
    EXPECT_EQ(r.timeSeconds, kT0) << c.what;
    EXPECT_EQ(SizeOf(Qvex()), c.qvexSize) << c.what;
  }
  std::string raw = ReadFile(Qv());
  // Offset 1: bits 3 and 7 always, bit 0 the set flag; offset 6 bit 7 always.
  EXPECT_EQ(uint8_t(raw[1]), 0x89);
  EXPECT_EQ(uint8_t(raw[6]) & 0x80, 0x80);
  // An IPv6 index is stored in network byte order: it reads as 0.0.0.1.
  const size_t v6rec = 5 * kDriftRecordSize;
  EXPECT_EQ(std::string(raw, v6rec + 16, 4), std::string("\0\0\0\1", 4));
  EXPECT_EQ(DriftSourceText(Decode(raw)[5],
                            reinterpret_cast<const uint8_t*>(ReadFile(Qvex()).data()), 32),
            "fd00::1");
  EXPECT_EQ(std::abs(Decode(raw)[0].DeltaSeconds() - 3.0) < 1e-12, true);
}

TEST_F(DriftTest, FrequencyStratumAndPathDelayFields) {
  const struct {
    const char* what;
    double freq;
    uint8_t stratum;
    int64_t pathDelay;
    int32_t value24;
    bool hasDelay;
  } cases[] = {
      {"zero frequency", 0, 1, 0, 0, false},
      {"rounded half away (+)", 12.5, 1, 0, 13, false},
      {"rounded half away (-)", -12.5, 1, 0, -13, false},
      {"largest stored", 8388606, 1, 0, 8388606, false},
      {"8388607 not stored", 8388607, 1, 0, 0, false},
      {"rounds up out of range", 8388606.5, 1, 0, 0, false},
      {"-8388607 stored", -8388607, 1, 0, -8388607, false},
      {"-8388608 not stored", -8388608, 1, 0, 0, false},
      {"far beyond", 1e12, 1, 0, 0, false},
      {"not a number", NAN, 1, 0, 0, false},
      {"stratum 0", 5, 0, 0, 5, false},
      {"stratum 255", 5, 255, 0, 5, false},
      {"stratum 0x41 (bits in both bytes)", 5, 0x41, 0, 5, false},
      {"path delay replaces frequency", 5, 3, 12345, 12345, true},
      {"long path delay clamped", 5, 3, 20000000, 8388607, true},
  };
  // Frequencies are rounded half away from zero and are kept only within -8388607 to 8388606;
  // anything outside, including NaN, is stored as 0. A nonzero path delay takes the 24-bit field
  // instead, turns the type to 53 and is clamped to 8388607.
  for (const auto& c : cases) {
    DriftAppend(driftQv, 1000, kT0, false, 1, nullptr, c.freq, c.stratum, c.pathDelay);
    DriftRecord r = Last(Qv());
    EXPECT_EQ(r.value24, c.value24) << c.what;
    EXPECT_EQ(r.hasPathDelay, c.hasDelay) << c.what;
    EXPECT_EQ(r.type, c.hasDelay ? 53 : 52) << c.what;
    EXPECT_EQ(r.stratum, c.stratum) << c.what;
    EXPECT_TRUE(r.stratumValid) << c.what;
    EXPECT_EQ(r.FrequencyPpb(), c.hasDelay ? 0 : c.value24) << c.what;
  }
  // The stratum lives in bits 10-17 of the little-endian word at offset 4.
  std::string raw = ReadFile(Qv());
  // Record 12 is the stratum 0x41 case, counting from the zero-frequency case at index 0.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data()) + 12 * kDriftRecordSize;
  uint32_t word = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  EXPECT_EQ((word >> 10) & 0xFF, 0x41u);
}

TEST_F(DriftTest, PtpRecordsCarryMeanPathDelayAndStepsRemoved) {
  const sockaddr_storage parent = V4("10.231.2.1");
  const struct {
    bool mpd;
    int64_t meanPathDelay;
    uint16_t stepsRemoved;
    uint8_t type;
    int32_t value24;
    uint8_t stratum;
  } cases[] = {
      {true, 0, 1, 53, 5000, 1},       // a delay of 0 is written as 5000 ns
      {true, 1234, 0x13, 53, 1234, 3}, // stepsRemoved keeps its low 4 bits
      {false, 1234, 2, 52, 42, 2},     // without ptp:driftRecordsMPD: frequency
  };
  // Two of the expected values come from the call itself: 42 is the frequency the call always
  // passes, and the expected strata equal stepsRemoved taken modulo 16.
  for (const auto& c : cases) {
    DriftAppendPtp(-250, kT0, false, 18, &parent, 42.0, c.stepsRemoved, c.mpd, c.meanPathDelay);
    DriftRecord r = Last(folder_ + "driftptp.qv");
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.value24, c.value24);
    EXPECT_EQ(r.stratum, c.stratum);
    EXPECT_EQ(r.delta, -250);
    EXPECT_EQ(r.reason, 18);
  }
  // PTP records go to a file of their own, so the fixture's drift.qv must stay empty.
  EXPECT_EQ(Decode(ReadFile(Qv())).size(), 0u);  // drift.qv untouched
}

// The servo's thread only queues: it returns while the file is busy, and what it queued
// reaches the file in order once the writer gets to it.
TEST_F(DriftTest, PtpWriterKeepsTheServoOffTheDisk) {
  const sockaddr_storage parent = V4("10.231.2.1");
  const std::string path = folder_ + "driftptp.qv";
  DriftPtpWriterStart();
  // The flush waits for the writer, so all 50 queued records are on disk before the file is read.
  for (uint32_t i = 0; i < 50; ++i) DriftAppendPtp(i, kT0 + i, false, 18, &parent, 1, 1, false, 0);
  DriftPtpWriterFlush();
  EXPECT_EQ(Decode(ReadFile(path)).size(), 50u);

  const uint64_t droppedBefore = DriftPtpDropped();
  // This sends 76 more records than the queue holds while the writer cannot take the file mutex.
  // The writer may already hold one record while it waits, which is why either 75 or 76 drops are
  // accepted.
  const uint32_t n = uint32_t(kDriftPtpQueueSize) + 76;
  {
    std::lock_guard<std::mutex> busy(driftPtp.mutex);  // the disk "stalls"
    for (uint32_t i = 0; i < n; ++i) DriftAppendPtp(i, kT0 + 50 + i, false, 18, &parent, 1, 1, false, 0);
  }
  DriftPtpWriterFlush();
  const uint64_t dropped = DriftPtpDropped() - droppedBefore;
  EXPECT_GE(dropped, 75u);
  EXPECT_LE(dropped, 76u);
  std::vector<DriftRecord> r = Decode(ReadFile(path));
  // Every append is either written or counted as dropped, and none is written twice.
  EXPECT_EQ(r.size() + dropped, 50u + n);
  // Dropped records must leave gaps only; whatever survives keeps the order in which it was
  // queued.
  for (size_t i = 1; i < r.size(); ++i) ASSERT_GT(r[i].timeSeconds, r[i - 1].timeSeconds) << i;

  DriftPtpWriterStop();
  // Once the writer is stopped, an append writes to the file directly and the record appears at
  // once, with no flush.
  DriftAppendPtp(1, kT0 + 5000, false, 18, &parent, 1, 1, false, 0);  // no writer: direct
  EXPECT_EQ(Decode(ReadFile(path)).size(), r.size() + 1);
}

TEST_F(DriftTest, FullFileIsTrimmedToNewestRecordsThenAppended) {
  DriftClose(driftQv);
  // 65535 records of 20 bytes give 1310700 bytes, exactly the trim limit.
  const uint32_t n = uint32_t(kDriftTrimAt / kDriftRecordSize);  // 65535
  WriteFile(Qv(), Records(n, 1000));
  ASSERT_EQ(SizeOf(Qv()), 1310700);
  ASSERT_EQ(DriftOpen(driftQv), 0);
  // The append that lands on a full file first cuts it down to the newest 49152 records (983040
  // bytes) and then adds its own record, for 983060 bytes in all.
  DriftAppend(driftQv, 5, 1000 + n, false, 1, nullptr, 0, 0, 0);
  ASSERT_EQ(SizeOf(Qv()), 983060);
  std::vector<DriftRecord> r = Decode(ReadFile(Qv()));
  ASSERT_EQ(r.size(), 49153u);
  // The newest 49152 kept in order, then the new one: times strictly rising, no gap.
  EXPECT_EQ(r.front().timeSeconds, 1000 + n - 49152);
  for (size_t i = 1; i < r.size(); ++i) ASSERT_EQ(r[i].timeSeconds, r[i - 1].timeSeconds + 1) << i;
  // The trim is done through a temporary file that must be gone afterwards. The mode is checked
  // because a rewritten file has to keep the same permissions as a fresh one.
  EXPECT_EQ(SizeOf(Qv() + ".tmp"), -1);
  struct stat st;
  ASSERT_EQ(stat(Qv().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // One below the limit: no trim.
  DriftClose(driftQv);
  // 65534 records plus the new one come to exactly 1310700 bytes: the limit is reached but was not
  // there before the append, so nothing is trimmed.
  WriteFile(Qv(), Records(n - 1, 1000));
  ASSERT_EQ(DriftOpen(driftQv), 0);
  DriftAppend(driftQv, 5, 1000 + n, false, 1, nullptr, 0, 0, 0);
  EXPECT_EQ(SizeOf(Qv()), 1310700);
}

TEST_F(DriftTest, OpenCutsTornTailsAndRemovesTrimLeftovers) {
  for (DriftFile* f : {&driftQv, &driftQvex}) DriftClose(*f);
  // A 7-byte partial record after three whole ones must be cut back to 60 bytes, and a drift.qvex
  // of 21 bytes back to its one whole 16-byte entry. A .tmp file left from an unfinished trim must
  // be deleted on open.
  WriteFile(Qv(), Records(3, 100) + std::string(7, 'x'));
  WriteFile(Qvex(), std::string(16, 'a') + std::string(5, 'b'));
  WriteFile(Qv() + ".tmp", Records(1, 5));
  ASSERT_EQ(DriftOpen(driftQv), 0);
  ASSERT_EQ(DriftOpen(driftQvex), 0);
  EXPECT_EQ(SizeOf(Qv()), 60);
  EXPECT_EQ(SizeOf(Qvex()), 16);
  EXPECT_EQ(SizeOf(Qv() + ".tmp"), -1);
  DriftAppend(driftQv, 1, 200, false, 1, nullptr, 0, 0, 0);
  DriftFileStatus status;
  EXPECT_EQ(Decode(ReadFile(Qv()), &status).size(), 4u);
  // After the repair the new record follows directly on the three whole ones, so the file decodes
  // cleanly.
  EXPECT_EQ(status, DriftFileStatus::kOk);
}

TEST_F(DriftTest, OpenRefusesSymlinkAndSetsMode) {
  DriftClose(driftQv);
  unlink(Qv().c_str());
  WriteFile(folder_ + "elsewhere", "");
  ASSERT_EQ(symlink((folder_ + "elsewhere").c_str(), Qv().c_str()), 0);
  // Opening through a symlink fails with ELOOP and leaves the file closed; the next append must do
  // nothing rather than write to the link's target.
  EXPECT_EQ(DriftOpen(driftQv), ELOOP);
  DriftAppend(driftQv, 1, 200, false, 1, nullptr, 0, 0, 0);  // closed: skipped
  EXPECT_EQ(SizeOf(folder_ + "elsewhere"), 0);
  unlink(Qv().c_str());
  // Even with a umask that would remove group and other access, the new file must end up with mode
  // 0664.
  mode_t old = umask(0077);
  EXPECT_EQ(DriftOpen(driftQv), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(Qv().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
}

TEST_F(DriftTest, DeletedOrMovedFileComesBackWithItsContent) {
  DriftAppend(driftQv, 1, 100, false, 1, nullptr, 0, 0, 0);
  DriftAppend(driftQv, 2, 101, false, 1, nullptr, 0, 0, 0);
  const std::string before = ReadFile(Qv());
  // Deleted: recreated with the content.
  ASSERT_EQ(unlink(Qv().c_str()), 0);
  // The open handle still holds the old content, so the check rewrites it into a new file at the
  // configured path.
  DriftCheckDeleted(driftQv);
  EXPECT_EQ(ReadFile(Qv()), before);
  DriftAppend(driftQv, 3, 102, false, 1, nullptr, 0, 0, 0);
  EXPECT_EQ(Decode(ReadFile(Qv())).size(), 3u);
  // Moved away: recreated, and the moved copy keeps its content.
  const std::string withThree = ReadFile(Qv());
  ASSERT_EQ(rename(Qv().c_str(), (folder_ + "saved.qv").c_str()), 0);
  // A moved file is handled like a deleted one: a new file appears at the path, and from then on
  // appends go only to the new file, as the sizes show (4 records in the new file, 3 in the moved
  // copy).
  DriftCheckDeleted(driftQv);
  EXPECT_EQ(ReadFile(Qv()), withThree);
  EXPECT_EQ(ReadFile(folder_ + "saved.qv"), withThree);
  DriftAppend(driftQv, 4, 103, false, 1, nullptr, 0, 0, 0);
  EXPECT_EQ(SizeOf(Qv()), 80);
  EXPECT_EQ(SizeOf(folder_ + "saved.qv"), 60);
  // Untouched: nothing happens.
  DriftCheckDeleted(driftQv);
  EXPECT_EQ(SizeOf(Qv()), 80);
}

TEST_F(DriftTest, MoveTakesFilesToTheNewFolder) {
  DriftAppend(driftQv, 1, 100, false, 1, nullptr, 0, 0, 0);
  const sockaddr_storage v6 = V6("fd00::9");
  DriftAppend(driftQv, 2, 101, false, 1, &v6, 0, 0, 0);
  const std::string qv = ReadFile(Qv()), qvex = ReadFile(Qvex());
  snprintf(parms.driftPath, sizeof parms.driftPath, "%s", "/var/log/quorvan/history/");
  // The driftPath parameter is changed first; DriftMove is then given the old folder, so it can
  // bring every file, the empty driftptp.qv included, into the new folder and leave nothing
  // behind.
  for (DriftFile* f : {&driftQvex, &driftQv, &driftPtp}) DriftMove(*f, "/var/log/quorvan/");
  const std::string to = root_ + "/var/log/quorvan/history/";
  EXPECT_EQ(ReadFile(to + "drift.qv"), qv);
  EXPECT_EQ(ReadFile(to + "drift.qvex"), qvex);
  EXPECT_EQ(SizeOf(to + "driftptp.qv"), 0);
  EXPECT_EQ(SizeOf(Qv()), -1);
  // The drift.qvex index moved along with its file, so the same address finds index 1 again and
  // the table stays at 16 bytes.
  DriftAppend(driftQv, 3, 102, false, 1, &v6, 0, 0, 0);  // the same source: index 1 again
  EXPECT_EQ(Last(to + "drift.qv").source, 1u);
  EXPECT_EQ(SizeOf(to + "drift.qvex"), 16);
}

TEST_F(DriftTest, TruncateAndReadOut) {
  const sockaddr_storage a = V6("fd00::1"), b = V6("fd00::2");
  // The five records have times 100 to 104 and alternate between two IPv6 sources, so exactly two
  // 16-byte address entries are sent.
  for (uint32_t i = 0; i < 5; ++i) DriftAppend(driftQv, i, 100 + i, false, 1, i % 2 ? &a : &b, 0, 0, 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(DriftSendAddresses(&out), 2u);
  EXPECT_EQ(out.size(), 32u);
  const struct {
    uint32_t since, max, count;
    uint32_t firstTime;
  } cases[] = {{0, 0, 5, 100}, {101, 0, 3, 102}, {104, 0, 0, 0}, {0, 2, 2, 103}, {101, 10, 3, 102}};
  for (const auto& c : cases) {
    out.clear();
    uint32_t count = 99;
    uint64_t bytes = 99;
    EXPECT_EQ(DriftSendSince(driftQv, c.since, c.max, &out, &count, &bytes), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(bytes, uint64_t(c.count) * 20);
    ASSERT_EQ(out.size(), bytes);
    if (c.count) {
      EXPECT_EQ(DriftRecordTime(out.data()), c.firstTime);
    }
  }
  EXPECT_EQ(DriftTruncate(driftQv), 0);
  EXPECT_EQ(SizeOf(Qv()), 0);
  DriftClose(driftQv);
  uint32_t count;
  uint64_t bytes;
  // Once the file is closed, both reading and truncating report ENOENT.
  EXPECT_EQ(DriftSendSince(driftQv, 0, 0, &out, &count, &bytes), ENOENT);
  EXPECT_EQ(DriftTruncate(driftQv), ENOENT);
}

TEST_F(DriftTest, AddressTokenSpecialFamilies) {
  sockaddr_storage ss{};
  EXPECT_EQ(AddressToken(nullptr), 0u);
  // A null address, family 0 and AF_UNIX all give 0, the averaged-time source. An unknown family
  // gives 0xFFFFFFFF.
  EXPECT_EQ(AddressToken(&ss), 0u);  // family 0: averaged
  ss.ss_family = 23;
  EXPECT_EQ(AddressToken(&ss), 0xFFFFFFFFu);
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(AddressToken(&ss), 0u);
  // With drift.qvex closed an IPv6 address cannot get an index, so it falls back to the
  // unknown-source value.
  DriftClose(driftQvex);
  const sockaddr_storage v6 = V6("fd00::1");
  EXPECT_EQ(AddressToken(&v6), 0xFFFFFFFFu);  // no table: unknown source
}

// The reading rules, on bytes as other writers or damage may leave them.
TEST(DriftDecode, ReadingRules) {
  const std::string three = Records(3, 100);
  std::string badType = three;
  // Byte 20 is the type of the second record, so decoding stops after the first one.
  badType[20] = 50;
  std::string zeroTime = three;
  // Offset 8 of the third record holds its time; zeroing it ends the data after two records.
  memset(&zeroTime[40 + 8], 0, 4);
  std::string highBit = three;
  highBit[0] = char(52 | 0x80);  // bit 7 is not part of the type
  const struct {
    const char* what;
    std::string bytes;
    DriftFileStatus status;
    size_t records;
  } cases[] = {
      {"empty", "", DriftFileStatus::kNotDrift, 0},
      {"30 bytes", std::string(30, '\x34'), DriftFileStatus::kNotDrift, 0},
      {"whole", three, DriftFileStatus::kOk, 3},
      {"unknown type ends data", badType, DriftFileStatus::kCorrupted, 1},
      {"time 0 ends data", zeroTime, DriftFileStatus::kCorrupted, 2},
      {"type bit 7 ignored", highBit, DriftFileStatus::kOk, 3},
  };
  for (const auto& c : cases) {
    DriftFileStatus status;
    EXPECT_EQ(Decode(c.bytes, &status).size(), c.records) << c.what;
    EXPECT_EQ(status, c.status) << c.what;
  }
}

TEST(DriftDecode, SourceTextAndUnits) {
  const uint8_t qvex[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  const struct {
    uint32_t source;
    size_t qvexSize;
    const char* text;
  } cases[] = {
      {0, 16, "Averaged Time"},   {0xFFFFFFFF, 16, "Unknown"}, {1, 16, "fd00::7"},
      {2, 16, "Unknown"},         {1, 0, "Unknown"},           {0x0AE70102, 16, "10.231.1.2"},
      {0xFFFFFF, 16, "Unknown"},  {0x01000000, 16, "1.0.0.0"},
  };
  for (const auto& c : cases) {
    DriftRecord r;
    r.source = c.source;
    EXPECT_EQ(DriftSourceText(r, c.qvexSize ? qvex : nullptr, c.qvexSize), c.text) << c.source;
  }
  // Units: the same raw delta read by each rule.
  const struct {
    int64_t deltaNs;
    double seconds;
    int decimals;
  } units[] = {{-1500, -1.5e-6, 9}, {3000000000LL, 3.0, 7}, {300000000000LL, 300.0, 3}};
  for (const auto& u : units) {
    DriftRecordInput in;
    in.deltaNs = u.deltaNs;
    in.timeSeconds = 1;
    uint8_t rec[20];
    EncodeDriftRecord(in, rec);
    DriftRecord r;
    ASSERT_TRUE(DecodeDriftRecord(rec, &r));
    EXPECT_NEAR(r.DeltaSeconds(), u.seconds, 1e-12);
    EXPECT_EQ(r.DeltaDecimals(), u.decimals);
  }
}

// Encode then decode gives back what was written, over a spread of inputs.
TEST(DriftDecode, RoundTrip) {
  uint32_t seed = 12345;
  // A fixed linear congruential generator makes every run use the same 2000 inputs.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 2000; ++i) {
    DriftRecordInput in;
    // Up to about 3e14 ns: nanosecond, 100 ns and millisecond records all occur.
    in.deltaNs = (int64_t(next()) << (next() % 20)) / 7 * (next() % 2 ? 1 : -1);
    // Setting the low bit keeps the time nonzero, because a zero time marks the end of the data.
    in.timeSeconds = next() | 1;
    in.set = next() % 2;
    in.reason = uint8_t(next());
    in.source = next() % 3 ? next() : next() % 100;
    // Frequencies stay within about plus or minus 8000000, inside the stored 24-bit range, so the
    // round trip must give them back exactly.
    in.frequencyPpb = double(int32_t(next() % 16000000) - 8000000);
    in.stratum = uint8_t(next());
    in.pathDelayNs = next() % 2 ? int64_t(next() % 8000000) : 0;
    uint8_t rec[20];
    EncodeDriftRecord(in, rec);
    DriftRecord r;
    ASSERT_TRUE(DecodeDriftRecord(rec, &r));
    EXPECT_EQ(r.timeSeconds, in.timeSeconds);
    EXPECT_EQ(r.set, in.set);
    EXPECT_EQ(r.reason, in.reason);
    EXPECT_EQ(r.source, in.source);
    EXPECT_EQ(r.stratum, in.stratum);
    // A nonzero path delay alone does not decide the flag: it counts only when the record actually
    // came out as type 53.
    EXPECT_EQ(r.hasPathDelay, in.pathDelayNs != 0 && r.type == 53);
    if (r.hasPathDelay) {
      EXPECT_EQ(r.value24, in.pathDelayNs);
    }
    if (in.pathDelayNs == 0) {
      EXPECT_EQ(r.value24, int32_t(in.frequencyPpb));
    }
    // The delta comes back within the record's resolution.
    double unit = r.DeltaDecimals() == 9 ? 1e-9 : r.DeltaDecimals() == 7 ? 1e-7 : 1e-3;
    EXPECT_LE(std::fabs(r.DeltaSeconds() - double(in.deltaNs) * 1e-9), unit) << in.deltaNs;
  }
}

}  // namespace
