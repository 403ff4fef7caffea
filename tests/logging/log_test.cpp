/*
 * Exercises the text log through its public calls, using a controllable clock and a temporary root
 * folder. It covers line formats and level filtering in WriteLog, the start-up log and its rate
 * limit, echo to a socket, daily roll-over with retention, reopening, moving the log folder, file
 * modes and concurrent writers. Each test starts from LogTest::SetUp, which points the path
 * helpers at a fresh folder, fixes the parameters and the roll date, and installs TestClock, so
 * every stamp reads kStamp until a test changes now_. TearDown closes both logs, restores the
 * kernel clock and only then deletes the folder, so no open file outlives it.
 */
#include "logging/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/parms.h"
#include "config/state_file.h"

namespace {

// Nanoseconds per second; clock readings and the helpers below all work in nanoseconds.
constexpr int64_t kSec = 1000000000;
// Mon Mar 09 2026 12:00:00 UTC (tests run with TZ=UTC).
constexpr int64_t kMarch9Noon = 1773057600LL * kSec;
// The stamp WriteLog is expected to put before each line while the clock reads kMarch9Noon;
// expected strings are built from it.
constexpr const char* kStamp = "Mon Mar 09 2026 12:00:00";

// A clock whose realtime reading is whatever the fixture stores in the shared atomic, so a test
// moves time by storing to now_ instead of sleeping. Because the reading is atomic, one writer
// thread can advance the day while others read it.
class TestClock : public Clock {
 public:
  explicit TestClock(std::atomic<int64_t>* now) : now_(now) {}
  int64_t RealtimeNs() override { return now_->load(); }
  // Returns -1 for every call and leaves the timex argument untouched.
  int Adjtime(struct timex*) override { return -1; }
  // Kernel realtime values are taken unchanged as this clock's values.
  int64_t FromKernelRealtime(int64_t ns) override { return ns; }
  std::string Describe() const override { return "test"; }

 private:
  // Not owned: it points at the fixture's now_, which outlives the installed clock because
  // TearDown installs the kernel clock before the fixture is destroyed.
  std::atomic<int64_t>* now_;
};

// Returns the file's bytes; for a missing file the stream copies nothing, so the result is an
// empty string, which Appended relies on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file; the stream is closed at the end of scope, so the content is on
// disk before the caller goes on.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Uses lstat, so a directory or a symbolic link counts as present even when the link points
// nowhere.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Returns the names in folder that start with prefix, sorted so that tests can compare them with
// fixed lists. A folder that cannot be opened gives an empty list, and the match is
// case-sensitive.
std::vector<std::string> ListWithPrefix(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Sets access and modification time to the whole seconds of ns; LogOpen judges the main log's day
// by its modification time, so this makes a file look written on a chosen day.
void SetMtime(const std::string& path, int64_t ns) {
  struct timespec times[2] = {{time_t(ns / kSec), 0}, {time_t(ns / kSec), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Sets only year, month and day; the other fields keep whatever TimeFields' default construction
// gives them.
TimeFields Date(uint16_t y, uint16_t m, uint16_t d) {
  TimeFields tf;
  tf.year = y;
  tf.month = m;
  tf.day = d;
  return tf;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Day boundaries and the expected stamps assume UTC; tzset makes the C library read TZ again
    // now.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qvlogtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // From here on the path helpers resolve absolute paths under root_, so every file the log code
    // touches stays inside the temporary folder.
    paths::SetRootForTests(root_);
    // Level 3 passes status, error, warning and info lines but not trace or finer, and retention 3
    // keeps the three newest dated files of each kind.
    parms.logLevel = 3;
    parms.logRetention = 3;
    parms.echoToSyslog = false;
    snprintf(parms.logPath, sizeof parms.logPath, "%s", "/var/log/quorvan/");
    parms.loopStatsEnabled = parms.peerStatsEnabled = parms.ptpStatsEnabled = false;
    // The stored roll date equals the clock's day, so LogOpen sees no day change unless a test
    // alters one of the two.
    state.lastLogRollDate = Date(2026, 3, 9);
    now_.store(kMarch9Noon);
    InstallClock(std::make_unique<TestClock>(&now_));
    folder_ = root_ + "/var/log/quorvan/";
    // Creates the log folder and a second folder under the root; the state file is then started
    // empty, so tests can search it for what the log code saves.
    ASSERT_EQ(system(("mkdir -p " + folder_ + " " + root_ + "/var/opt/quorvan").c_str()), 0);
    WriteFile(paths::StateFile(), "");
  }

  void TearDown() override {
    // Closes the start-up log, then the main log, and then swaps the clock back while now_ still
    // exists; the folder is removed last.
    StartupLogClose();
    LogClose();
    InstallClock(MakeKernelClock());
    paths::SetRootForTests("");
    ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
  }

  std::string MainLog() const { return folder_ + "qvsyncd.log"; }

  // Opens the logs with qvsyncd.log last written on the stored roll date, so that LogOpen
  // does not roll it.
  void OpenWithExisting(const std::string& mainContent) {
    WriteFile(MainLog(), mainContent);
    SetMtime(MainLog(), kMarch9Noon);
    LogOpen();
  }

  // What a call appends to a file.
  template <typename F>
  std::string Appended(const std::string& path, F&& call) {
    // Compares sizes, so it assumes the call only appends: if the file shrank or was replaced by a
    // shorter one, the result is empty.
    size_t before = ReadFile(path).size();
    call();
    std::string after = ReadFile(path);
    return after.size() > before ? after.substr(before) : "";
  }

  std::string root_, folder_;
  // Shared with TestClock; it is stored by tests and, in ConcurrentWritersAcrossRollOvers, by a
  // writer thread.
  std::atomic<int64_t> now_{0};
};

TEST_F(LogTest, LineFormats) {
  LogOpen();
  const std::string big(2000, 'x');
  const struct {
    int configured, level;
    ResultCode code;
    const char* where;
    unsigned line;
    std::string message;
    std::string expected;  // after the time stamp and a blank; empty: nothing written
  } cases[] = {
      {3, 3, 0, "Op", 1, "hello 42", "Info:    hello 42\n"},
      {3, 2, 0, "Op", 1, "careful", "WARNING: careful\n"},
      {3, 0, 0, "Op", 1, "status", "Status:  status\n"},
      {3, 1, 20001, "Op", 1, "query failed", "ERROR:   query failed: error 20001; Reply timed out\n"},
      {3, 1, 0, "Op", 1, "plain error", "ERROR:   plain error\n"},
      {3, 2, 20001, "Op", 1, "code on a warning", "WARNING: code on a warning\n"},
      {3, 1, -2, "Op", 1, "lookup", "ERROR:   lookup: error -2; Name or service not known\n"},
      {3, 4, 0, "Op", 1, "too detailed", ""},
      {5, 5, 0, "Op", 1, "debug line", "Debug:   debug line\n"},
      {5, 6, 0, "Op", 1, "spew line", ""},
      {6, 4, 0, "ConfLoad", 77, "traced", "Trace:   [ConfLoad, 77] traced\n"},
      {6, 6, 0, "Op", 9, "spew", "Spew:    [Op, 9] spew\n"},
      {6, 1, 2, "Op", 5, "gone", "ERROR:   [Op, 5] gone: error 2; No such file or directory\n"},
      {6, 9, 0, "Op", 5, "odd level", ""},
      {3, 3, 0, "Op", 1, big, "Info:    " + big.substr(0, 1023) + "\n"},
  };
  // The rows set out the rules. A line is written when its level is at most the configured one
  // (level 4 at 3 is dropped, 5 at 5 is kept). A nonzero code is appended as ": error N; text" on
  // errors only. Where and line appear in brackets only at configured level 6, level 9 never
  // appears, and a 2000-character message is cut to 1023 characters.
  for (const auto& c : cases) {
    // WriteLog reads the global parms.logLevel at the time of each call, so changing it per row is
    // enough.
    parms.logLevel = c.configured;
    std::string got = Appended(MainLog(), [&] {
      // The message goes through "%s", so any characters in it are never taken as format
      // directives.
      WriteLog(c.level, true, c.code, c.where, c.line, "%s", c.message.c_str());
    });
    // An empty expectation means nothing at all may be appended, not even the stamp.
    std::string want = c.expected.empty() ? "" : std::string(kStamp) + " " + c.expected;
    EXPECT_EQ(got, want) << "configured " << c.configured << " level " << c.level;
  }
  // Levels above 6 print as status lines when they are written at all.
  parms.logLevel = 3;
  // A negative level passes the level-3 filter and is expected to come out with the Status label.
  EXPECT_EQ(Appended(MainLog(), [] { WriteLog(-1, true, 0, "Op", 1, "neg"); }),
            std::string(kStamp) + " Status:  neg\n");
}

TEST_F(LogTest, SeparatorLines) {
  LogOpen();
  // A separator is 35 '=' characters and a newline, with no time stamp.
  const std::string sep = std::string(35, '=') + "\n";
  // A null format writes the separator in place of a message.
  EXPECT_EQ(Appended(MainLog(), [] { WriteLog(3, true, 0, "Op", 1, nullptr); }), sep);
  const char* empty = "";  // a format that is empty at run time
  EXPECT_EQ(Appended(MainLog(), [&] { WriteLog(3, true, 0, "Op", 1, empty); }), sep);
  // The separator obeys the level filter like any other line: level 4 at configured level 3 writes
  // nothing.
  EXPECT_EQ(Appended(MainLog(), [] { WriteLog(4, true, 0, "Op", 1, nullptr); }), "");
}

TEST_F(LogTest, StartupLogReceivesEverything) {
  LogOpen();
  StartupLogOpen();
  const std::string startup = folder_ + "qvsyncd.startup.log";
  ASSERT_TRUE(StartupLogIsOpen());
  // While the start-up log is open, every level up to 6 counts as enabled, although the configured
  // level is 3.
  EXPECT_TRUE(LogLevelEnabled(6));
  // The main log still applies its own filter, so only the info line reaches it; the level-5
  // separator is kept out too.
  std::string mainPart = Appended(MainLog(), [] {
    WriteLog(4, true, 0, "Op", 1, "trace during start-up");
    WriteLog(6, true, 0, "Op", 1, "spew during start-up");
    WriteLog(3, true, 0, "Op", 1, "info during start-up");
    WriteLog(5, true, 0, "Op", 1, nullptr);
  });
  EXPECT_EQ(mainPart, std::string(kStamp) + " Info:    info during start-up\n");
  StartupLogClose();
  EXPECT_FALSE(StartupLogIsOpen());
  // Closing adds a blank line and an end marker after everything written while the log was open,
  // including the trace, spew and separator lines the main log refused.
  EXPECT_EQ(ReadFile(startup), std::string(kStamp) + " Trace:   trace during start-up\n" +
                                   kStamp + " Spew:    spew during start-up\n" + kStamp +
                                   " Info:    info during start-up\n" + std::string(35, '=') +
                                   "\n" + "\n---End of Startup Log--\n");
  // After start-up the configured level applies again.
  EXPECT_FALSE(LogLevelEnabled(4));
  EXPECT_TRUE(LogLevelEnabled(3));
  EXPECT_EQ(Appended(MainLog(), [] { WriteLog(4, true, 0, "Op", 1, "late trace"); }), "");

  // Opening it again starts a fresh file.
  StartupLogOpen();
  // Only lines written after this reopen are expected; the earlier run's contents are gone.
  WriteLog(3, true, 0, "Op", 1, "second run");
  StartupLogClose();
  EXPECT_EQ(ReadFile(startup),
            std::string(kStamp) + " Info:    second run\n\n---End of Startup Log--\n");
}

TEST_F(LogTest, LevelZeroMeansNoMainLog) {
  WriteFile(MainLog(), "old contents\n");
  SetMtime(MainLog(), kMarch9Noon);
  parms.logLevel = 0;
  // With level 0, LogOpen removes the existing main log instead of keeping it, even one last
  // written on the stored roll date.
  LogOpen();
  EXPECT_FALSE(Exists(MainLog()));
  EXPECT_FALSE(LogLevelEnabled(1));
  // Only level 0 stays enabled. After the writes the main log still does not exist, while the
  // start-up log receives both lines.
  EXPECT_TRUE(LogLevelEnabled(0));
  StartupLogOpen();
  WriteLog(0, true, 0, "Op", 1, "status line");
  WriteLog(1, true, 0, "Op", 1, "error line");
  StartupLogClose();
  EXPECT_FALSE(Exists(MainLog()));
  std::string startup = ReadFile(folder_ + "qvsyncd.startup.log");
  EXPECT_NE(startup.find("Status:  status line"), std::string::npos);
  EXPECT_NE(startup.find("ERROR:   error line"), std::string::npos);
}

// Running total reported by the echo-sent hook; it is atomic, and the test resets it before use.
std::atomic<uint64_t> gHookBytes{0};
// Has the signature LogSetEchoSentHook takes; each call adds the reported byte count to the total.
void CountEchoBytes(uint64_t bytes) { gHookBytes.fetch_add(bytes); }

TEST_F(LogTest, RemoteEcho) {
  LogOpen();
  LogSetEchoSentHook(&CountEchoBytes);
  gHookBytes.store(0);
  int sv[2];
  // A connected Unix stream pair: the log writes to sv[0], and the test reads from sv[1] what the
  // remote end would receive.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The log takes over sv[0]; the test never closes it and later checks that the log did.
  LogSetEchoSocket(sv[0], "manager-1");
  EXPECT_EQ(LogEchoRemoteName(), "manager-1");
  uint64_t before = LogEchoBytesSent();
  WriteLog(3, true, 0, "Op", 1, "echoed %d", 7);
  WriteLog(3, true, 0, "Op", 1, nullptr);
  WriteLog(4, true, 0, "Op", 1, "not echoed");
  // Echoed lines end in CR LF instead of the file's LF, and the level-4 line is filtered out of
  // the echo just as it is from the file.
  const std::string expected =
      std::string(kStamp) + " Info:    echoed 7\r\n" + std::string(35, '=') + "\r\n";
  std::string got(expected.size() + 16, '\0');
  // MSG_DONTWAIT makes the read fail instead of block if nothing was echoed; the buffer is 16
  // bytes longer than expected, so any extra output shows up as a mismatch.
  ssize_t n = recv(sv[1], got.data(), got.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  got.resize(size_t(n));
  EXPECT_EQ(got, expected);
  // The internal counter and the hook both count exactly the bytes of the two echoed lines.
  EXPECT_EQ(LogEchoBytesSent() - before, expected.size());
  EXPECT_EQ(gHookBytes.load(), expected.size());
  // The hook is removed before the later steps, so the global total stops changing.
  LogSetEchoSentHook(nullptr);

  // The manager goes away: the next line drops the echo (no SIGPIPE), logging carries on.
  close(sv[1]);
  WriteLog(3, true, 0, "Op", 1, "after the peer closed");
  // The failed send ends the echo, so the remote name becomes empty, while the line is still
  // written to the file.
  EXPECT_EQ(LogEchoRemoteName(), "");
  EXPECT_NE(ReadFile(MainLog()).find("after the peer closed"), std::string::npos);
  // The descriptor was closed by the log.
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1);

  // Replacing one echo socket closes the earlier one.
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  LogSetEchoSocket(a[0], "first");
  LogSetEchoSocket(b[0], "second");
  EXPECT_EQ(fcntl(a[0], F_GETFD), -1);
  EXPECT_EQ(LogEchoRemoteName(), "second");
  // Passing -1 switches echoing off and closes the current socket.
  LogSetEchoSocket(-1, "");
  EXPECT_EQ(fcntl(b[0], F_GETFD), -1);
  // The peer ends belong to the test, which closes them here.
  for (int fd : {a[1], b[1]}) close(fd);
}

TEST_F(LogTest, RollOverKeepsRetentionCount) {
  parms.loopStatsEnabled = true;
  // Creates ten dated logs, from 27 Feb to 8 Mar; after the roll the 9th joins them, and only the
  // newest three by date may remain: the 7th, 8th and 9th.
  for (int day = 27; day <= 28; ++day) WriteFile(folder_ + "qvsyncd.202602" + std::to_string(day) + ".log", "x");
  for (int day = 1; day <= 8; ++day) WriteFile(folder_ + "qvsyncd.2026030" + std::to_string(day) + ".log", "x");
  for (int day = 5; day <= 8; ++day) WriteFile(folder_ + "qvsyncd-loopstats.2026030" + std::to_string(day), "x");
  // The retention count matches names regardless of case, so this oldest upper-case file is
  // deleted as well.
  WriteFile(folder_ + "QVSYNCD.20200101.LOG", "upper case counts too");
  // Files with other prefixes are never touched.
  WriteFile(folder_ + "unrelated.20200101.log", "stays");
  OpenWithExisting("yesterday's lines\n");
  WriteLog(3, true, 0, "Op", 1, "last line of the day");
  ASSERT_NE(LogStatsFile(StatsFile::kLoop), nullptr);
  {
    // Stats files are written under RecordsLock. The record stays buffered in the FILE, and the
    // roll-over must still get it into the dated loop-stats file.
    RecordsLock records;
    fputs("loop record\n", LogStatsFile(StatsFile::kLoop));
  }

  // One day after the stored roll date, so the roll happens; files are renamed with the stored
  // date, 20260309, not the new one.
  LogRollOverCheck(Date(2026, 3, 10));

  const std::vector<std::string> dated = {"qvsyncd.20260307.log", "qvsyncd.20260308.log",
                                          "qvsyncd.20260309.log"};
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2"), dated);
  EXPECT_FALSE(Exists(folder_ + "QVSYNCD.20200101.LOG"));
  EXPECT_TRUE(Exists(folder_ + "unrelated.20200101.log"));
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd-loopstats."),
            (std::vector<std::string>{"qvsyncd-loopstats.20260307", "qvsyncd-loopstats.20260308",
                                      "qvsyncd-loopstats.20260309"}));
  EXPECT_EQ(ReadFile(folder_ + "qvsyncd-loopstats.20260309"), "loop record\n");
  // A new, empty current loop-stats file replaces the one that was moved.
  EXPECT_EQ(ReadFile(folder_ + "qvsyncd-loopstats"), "");

  std::string old = ReadFile(folder_ + "qvsyncd.20260309.log");
  // The moved file starts with what was there before LogOpen and ends with the lines written
  // since.
  EXPECT_EQ(old.rfind("yesterday's lines\n", 0), 0u);
  EXPECT_NE(old.find("last line of the day"), std::string::npos);
  // The fresh main log holds one line pointing at the dated file and nothing else.
  EXPECT_EQ(ReadFile(MainLog()),
            "Previous contents moved to " + folder_ + "qvsyncd.20260309.log\n");

  EXPECT_EQ(state.lastLogRollDate.year, 2026);
  EXPECT_EQ(state.lastLogRollDate.month, 3);
  EXPECT_EQ(state.lastLogRollDate.day, 10);
  // The new roll date is kept in memory and also written to the state file as YYYY-MM-DD.
  EXPECT_NE(ReadFile(paths::StateFile()).find("lastLogRollDate=2026-03-10"), std::string::npos);

  // The same day again does nothing.
  LogRollOverCheck(Date(2026, 3, 10));
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2"), dated);
}

TEST_F(LogTest, WriteLogRollsOverOnTheFirstLineAfterMidnight) {
  OpenWithExisting("");
  WriteLog(3, true, 0, "Op", 1, "before midnight");
  now_.store(kMarch9Noon + 12 * 3600 * kSec);  // 00:00 on the 10th
  // WriteLog notices the day change on the clock and rolls before writing, so this line carries
  // the 10th's stamp and lands in the fresh file.
  WriteLog(3, true, 0, "Op", 1, "after midnight");
  EXPECT_NE(ReadFile(folder_ + "qvsyncd.20260309.log").find("before midnight"), std::string::npos);
  std::string current = ReadFile(MainLog());
  EXPECT_EQ(current.rfind("Previous contents moved to ", 0), 0u);
  EXPECT_NE(current.find("Tue Mar 10 2026 00:00:00 Info:    after midnight"), std::string::npos);
}

TEST_F(LogTest, RetentionZeroRestartsFilesEmpty) {
  // With retention 0 the current files are emptied instead of moved and no dated copy is made; the
  // existing dated file of the 1st is left in place.
  parms.logRetention = 0;
  parms.peerStatsEnabled = true;
  WriteFile(folder_ + "qvsyncd.20260301.log", "older");
  OpenWithExisting("old day\n");
  {
    RecordsLock records;
    fputs("peer record\n", LogStatsFile(StatsFile::kPeer));
    // The fflush puts the record on disk, so the empty file below shows it was truncated, not
    // merely left unflushed.
    fflush(LogStatsFile(StatsFile::kPeer));
  }
  LogRollOverCheck(Date(2026, 3, 10));
  // There is no pointer line either, because nothing was moved.
  EXPECT_EQ(ReadFile(MainLog()), "");
  EXPECT_EQ(ReadFile(folder_ + "qvsyncd-peerstats"), "");
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2"), std::vector<std::string>{"qvsyncd.20260301.log"});
  EXPECT_TRUE(ListWithPrefix(folder_, "qvsyncd-peerstats.").empty());
  // The roll date still advances to the 10th.
  EXPECT_EQ(state.lastLogRollDate.day, 10);
  WriteLog(3, true, 0, "Op", 1, "new day");
  EXPECT_NE(ReadFile(MainLog()).find("new day"), std::string::npos);
}

TEST_F(LogTest, PeerStatsSwitchedOffDeletesItsFiles) {
  parms.peerStatsEnabled = true;
  for (int day = 6; day <= 8; ++day) WriteFile(folder_ + "qvsyncd-peerstats.2026030" + std::to_string(day), "p");
  OpenWithExisting("");
  ASSERT_TRUE(Exists(folder_ + "qvsyncd-peerstats"));

  parms.peerStatsEnabled = false;  // a reload switched it off
  // LogReopen follows the changed setting: it drops the peer stats file and deletes the current
  // file from disk.
  LogReopen();
  EXPECT_EQ(LogStatsFile(StatsFile::kPeer), nullptr);
  EXPECT_FALSE(Exists(folder_ + "qvsyncd-peerstats"));

  // At the next roll the dated peer files go too, even though retention 3 would otherwise keep
  // them; the main log rolls as usual.
  LogRollOverCheck(Date(2026, 3, 10));
  EXPECT_TRUE(ListWithPrefix(folder_, "qvsyncd-peerstats").empty());
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2"), std::vector<std::string>{"qvsyncd.20260309.log"});
}

TEST_F(LogTest, LogReopenRecreatesDeletedLog) {
  LogOpen();
  WriteLog(3, true, 0, "Op", 1, "first");
  ASSERT_EQ(unlink(MainLog().c_str()), 0);
  // Reopening opens the file by name again, so a deleted or renamed log is replaced by a new file
  // at the path instead of being written through the old descriptor.
  LogReopen();
  EXPECT_TRUE(Exists(MainLog()));
  WriteLog(3, true, 0, "Op", 1, "second");
  // The line "first" went to the unlinked file, so only "second" is here.
  EXPECT_EQ(ReadFile(MainLog()), std::string(kStamp) + " Info:    second\n");

  // A log moved aside by someone else is replaced by a fresh one too.
  ASSERT_EQ(rename(MainLog().c_str(), (folder_ + "moved.log").c_str()), 0);
  LogReopen();
  WriteLog(3, true, 0, "Op", 1, "third");
  EXPECT_EQ(ReadFile(MainLog()), std::string(kStamp) + " Info:    third\n");
  // The moved file keeps only what was written before the reopen.
  EXPECT_EQ(ReadFile(folder_ + "moved.log"), std::string(kStamp) + " Info:    second\n");
}

TEST_F(LogTest, FailedRenameKeepsAppending) {
  // A directory squats on the dated name, so the main log cannot be moved there.
  ASSERT_EQ(mkdir((folder_ + "qvsyncd.20260309.log").c_str(), 0755), 0);
  WriteFile(folder_ + "qvsyncd.20260309.log/keep", "");
  OpenWithExisting("day one\n");
  // The rename fails. The old contents stay in place without a pointer line, and the roll date
  // still advances, so the next line on the 10th does not attempt the roll again.
  LogRollOverCheck(Date(2026, 3, 10));
  now_.store(kMarch9Noon + 24 * 3600 * kSec);
  WriteLog(3, true, 0, "Op", 1, "day two");
  std::string log = ReadFile(MainLog());
  EXPECT_EQ(log.rfind("day one\n", 0), 0u);
  EXPECT_NE(log.find("Tue Mar 10 2026 12:00:00 Info:    day two"), std::string::npos);
  EXPECT_EQ(log.find("Previous contents moved to"), std::string::npos);
  EXPECT_EQ(state.lastLogRollDate.day, 10);
}

// A clock stepped back over midnight is a day behind the roll: no second roll that would file
// the new day's lines under the new day's name and give an old file up to the retention count.
// A clock set back by more than a day rolls as before.
TEST_F(LogTest, ADayBehindTheRollDoesNotRollBack) {
  parms.logRetention = 3;
  for (int day = 6; day <= 8; ++day) WriteFile(folder_ + "qvsyncd.2026030" + std::to_string(day) + ".log", "x");
  OpenWithExisting("the 9th\n");
  // Rolling from the 9th to the 10th drops the 6th and adds the 9th.
  LogRollOverCheck(Date(2026, 3, 10));
  const std::vector<std::string> dated = {"qvsyncd.20260307.log", "qvsyncd.20260308.log",
                                          "qvsyncd.20260309.log"};
  ASSERT_EQ(ListWithPrefix(folder_, "qvsyncd.2"), dated);
  WriteLog(3, true, 0, "Op", 1, "first line of the 10th");

  // A date exactly one day before the stored one is ignored: the files, the main log and the roll
  // date stay as they were.
  LogRollOverCheck(Date(2026, 3, 9));
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2"), dated);
  EXPECT_NE(ReadFile(MainLog()).find("first line of the 10th"), std::string::npos);
  EXPECT_EQ(state.lastLogRollDate.day, 10);

  // A forward step rolls again, filing the main log under the stored 10th and dropping the 8th's
  // predecessor, the 7th.
  LogRollOverCheck(Date(2026, 3, 11));
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2"),
            (std::vector<std::string>{"qvsyncd.20260308.log", "qvsyncd.20260309.log", "qvsyncd.20260310.log"}));
  EXPECT_NE(ReadFile(folder_ + "qvsyncd.20260310.log").find("first line of the 10th"), std::string::npos);

  LogRollOverCheck(Date(2026, 3, 1));  // ten days back
  // Ten days back is more than a day, so it rolls and stores the 1st; the main log goes under the
  // stored 11th.
  EXPECT_EQ(state.lastLogRollDate.day, 1);
  EXPECT_TRUE(Exists(folder_ + "qvsyncd.20260311.log"));
}

TEST_F(LogTest, RollingIntoAnExistingDatedFileAppends) {
  // After the clock went back a day, the dated name may already exist: nothing is lost.
  WriteFile(folder_ + "qvsyncd.20260309.log", "earlier part of the 9th\n");
  OpenWithExisting("later part of the 9th\n");
  // The dated name already exists, so the main log's contents are appended after the file's own
  // instead of replacing them.
  LogRollOverCheck(Date(2026, 3, 10));
  EXPECT_EQ(ReadFile(folder_ + "qvsyncd.20260309.log"),
            "earlier part of the 9th\nlater part of the 9th\n");
  EXPECT_EQ(ReadFile(MainLog()),
            "Previous contents moved to " + folder_ + "qvsyncd.20260309.log\n");
}

TEST_F(LogTest, LogOpenFilesAnOldLogUnderItsModificationDate) {
  WriteFile(MainLog(), "written on the 5th\n");
  // The modification time is four days before the clock, so it falls on the 5th (9 − 4). LogOpen
  // files the log under the 5th, while the roll date stays at the 9th.
  SetMtime(MainLog(), kMarch9Noon - 4 * 24 * 3600 * kSec);
  LogOpen();
  EXPECT_EQ(ReadFile(folder_ + "qvsyncd.20260305.log"), "written on the 5th\n");
  EXPECT_EQ(ReadFile(MainLog()),
            "Previous contents moved to " + folder_ + "qvsyncd.20260305.log\n");
  EXPECT_EQ(state.lastLogRollDate.year, 2026);
  EXPECT_EQ(state.lastLogRollDate.month, 3);
  EXPECT_EQ(state.lastLogRollDate.day, 9);
}

TEST_F(LogTest, LogOpenWithoutRollDateTakesToday) {
  // A default TimeFields means no roll date is stored. LogOpen then takes today from the clock,
  // saves it, and keeps the existing log whatever its modification time.
  state.lastLogRollDate = TimeFields{};
  WriteFile(MainLog(), "kept\n");
  LogOpen();
  EXPECT_EQ(state.lastLogRollDate.day, 9);
  EXPECT_NE(ReadFile(paths::StateFile()).find("lastLogRollDate=2026-03-09"), std::string::npos);
  EXPECT_EQ(ReadFile(MainLog()), "kept\n");
  EXPECT_TRUE(ListWithPrefix(folder_, "qvsyncd.2").empty());
}

TEST_F(LogTest, MoveFolderMovesOurFilesOnly) {
  parms.ptpStatsEnabled = true;
  WriteFile(folder_ + "qvsyncd.20260308.log", "dated");
  WriteFile(folder_ + "other.txt", "not ours");
  OpenWithExisting("before the move\n");
  // The new folder is on another file system (tmpfs), so renames fail with EXDEV.
  char shm[] = "/dev/shm/qvlogmove.XXXXXX";
  ASSERT_NE(mkdtemp(shm), nullptr);
  ASSERT_EQ(symlink(shm, (root_ + "/var/log/moved").c_str()), 0);
  // The same checks run twice: first into a new folder on the same file system, then into the
  // linked tmpfs folder. In the second round, the files move on from the first round's target.
  for (const std::string& target : {root_ + "/var/log/newlogs/", root_ + "/var/log/moved/"}) {
    // from is the configured path without the test root, and oldDisk is where that path really
    // lies on disk.
    const std::string from = parms.logPath;
    const std::string oldDisk = LogFolderOnDisk();
    // parms.logPath names the new folder before LogMoveFolder is called, and LogFolderOnDisk is
    // expected to add the root to it.
    snprintf(parms.logPath, sizeof parms.logPath, "%s", target.substr(root_.size()).c_str());
    ASSERT_EQ(LogFolderOnDisk(), target);
    // Takes the old configured path; only log files go along, and the main log continues with its
    // earlier lines.
    LogMoveFolder(from);
    WriteLog(3, true, 0, "Op", 1, "after the move");
    EXPECT_EQ(ReadFile(target + "qvsyncd.20260308.log"), "dated");
    EXPECT_TRUE(Exists(target + "qvsyncd-ptpstats"));
    EXPECT_FALSE(Exists(oldDisk + "qvsyncd.log"));
    EXPECT_FALSE(Exists(oldDisk + "qvsyncd-ptpstats"));
    EXPECT_FALSE(Exists(target + "other.txt"));
    std::string log = ReadFile(target + "qvsyncd.log");
    EXPECT_EQ(log.rfind("before the move\n", 0), 0u) << target;
    EXPECT_NE(log.find("after the move"), std::string::npos) << target;
  }
  EXPECT_TRUE(Exists(folder_ + "other.txt"));
  // Closes the files in the tmpfs folder before that folder is deleted.
  LogClose();
  // The tmpfs folder lies outside root_, so TearDown would not remove it.
  ASSERT_EQ(system((std::string("rm -rf ") + shm).c_str()), 0);
}

TEST_F(LogTest, MoveFolderLeavesEverythingButLogsBehind) {
  // The log folder was the configuration folder: a move takes the logs and nothing else, and
  // the folder (still holding the configuration) stays.
  const std::string etc = root_ + "/etc/opt/quorvan/";
  ASSERT_EQ(system(("mkdir -p " + etc).c_str()), 0);
  snprintf(parms.logPath, sizeof parms.logPath, "%s", "/etc/opt/quorvan/");
  parms.loopStatsEnabled = true;
  // Names that count as logs: a dated main log, dated stats files in either case, and the start-up
  // log.
  const std::vector<std::string> logs = {"qvsyncd.20260308.log", "qvsyncd-loopstats.20260308",
                                         "QVSYNCD-PEERSTATS.20260307", "qvsyncd.startup.log"};
  // Look-alikes that must stay: other suffixes, extra endings after a valid name, a seven-digit
  // date, and a stats name with an extra character.
  const std::vector<std::string> others = {
      "qvsyncd.conf", "qvsyncd.keys",          "qvsyncd.dat",           "qvsyncd.conf.sample",
      "qvsyncd.20260308.log.bak",              "qvsyncd-loopstats.old", "qvsyncd.2026030.log",
      "qvsyncd-ptpstatsX",                     "qvsyncd.log~"};
  for (const std::string& n : logs) WriteFile(etc + n, n);
  for (const std::string& n : others) WriteFile(etc + n, n);
  LogOpen();
  // The start-up log is opened before the move so that it has to travel with the other logs.
  StartupLogOpen();
  WriteLog(6, true, 0, "Op", 1, "before the move");
  snprintf(parms.logPath, sizeof parms.logPath, "%s", "/var/log/quorvan/");
  LogMoveFolder("/etc/opt/quorvan/");
  WriteLog(6, true, 0, "Op", 1, "after the move");
  // The old folder still holds the other files, so RemoveOldFolder reports false and leaves it.
  EXPECT_FALSE(RemoveOldFolder("/etc/opt/quorvan/", "/var/log/quorvan/"));
  StartupLogClose();

  for (const std::string& n : others) EXPECT_EQ(ReadFile(etc + n), n) << n;
  // Also covers the current main and loop-stats files, which LogOpen created in the old folder.
  for (const std::string& n : {std::string("qvsyncd.log"), std::string("qvsyncd-loopstats"),
                               std::string("qvsyncd.20260308.log"),
                               std::string("qvsyncd-loopstats.20260308"),
                               std::string("QVSYNCD-PEERSTATS.20260307")}) {
    EXPECT_FALSE(Exists(etc + n)) << n;
    EXPECT_TRUE(Exists(folder_ + n)) << n;
  }
  // The start-up log went along and goes on in the new folder.
  std::string startup = ReadFile(folder_ + "qvsyncd.startup.log");
  EXPECT_NE(startup.find("before the move"), std::string::npos) << startup;
  EXPECT_NE(startup.find("after the move"), std::string::npos) << startup;
  EXPECT_TRUE(Exists(etc));

  struct Name {
    const char* name;
    bool isLog;
  } names[] = {{"qvsyncd.log", true},           {"qvsyncd.startup.log", true},
               {"qvsyncd.20991231.log", true},  {"qvsyncd-ptpstats", true},
               {"qvsyncd-peerstats.20260101", true},
               {"qvsyncd.conf", false},         {"qvsyncd.keys", false},
               {"qvsyncd.2026010a.log", false}, {"qvsyncd-peerstats.2026", false},
               {"qvsyncd.log.1", false},        {"qvsyncd-", false}};
  // Any eight digits count as a date, even 20991231. A non-digit or a short date does not, nor
  // does anything after ".log", nor the bare prefix.
  for (const Name& n : names) EXPECT_EQ(IsLogFileName(n.name), n.isLog) << n.name;
}

TEST_F(LogTest, OnlyAnEmptyFolderOfOurOwnIsRemoved) {
  auto mk = [&](const std::string& rel) {
    ASSERT_EQ(system(("mkdir -p " + root_ + rel).c_str()), 0);
  };
  mk("/var/log/old/");
  mk("/var/log/kept/");
  WriteFile(root_ + "/var/log/kept/notes.txt", "someone else's");
  mk("/tmp/quorvan/");
  mk("/qvtop/");
  mk("/var/log/parent/child/");
  struct Case {
    const char* oldFolder;
    const char* newFolder;
    bool removed;
  } cases[] = {
      {"/var/log/old/", "/var/log/quorvan/", true},
      {"/var/log/kept/", "/var/log/quorvan/", false},      // holds another file
      {"/tmp/quorvan/", "/var/log/quorvan/", false},       // a folder of the installation
      {"/qvtop/", "/var/log/quorvan/", false},             // top level
      {"/var/log/parent/", "/var/log/parent/child/", false},  // holds the new folder
  };
  // RemoveOldFolder reports whether it deleted the folder, and the disk check confirms the result.
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveOldFolder(c.oldFolder, c.newFolder), c.removed) << c.oldFolder;
    EXPECT_EQ(Exists(root_ + c.oldFolder), !c.removed) << c.oldFolder;
  }
}

TEST_F(LogTest, FilesAndFoldersGetTheirModesWhateverTheUmask) {
  // With umask 0 the process masks nothing, so the modes checked below show what the log code sets
  // itself.
  const mode_t saved = umask(0);
  // A log folder with two missing parents, a world-writable log left by an older version,
  // and a link where the peer statistics would go.
  snprintf(parms.logPath, sizeof parms.logPath, "%s", "/var/lognew/a/logs/");
  const std::string folder = root_ + "/var/lognew/a/logs/";
  // The missing parents are expected to come out as 0755, and the last folder with the asked mode
  // of 0775.
  MakeFolderPath(folder, 0775, 0, 0);
  WriteFile(folder + "qvsyncd-loopstats", "old\n");
  ASSERT_EQ(chmod((folder + "qvsyncd-loopstats").c_str(), 0666), 0);
  WriteFile(root_ + "/victim", "untouched");
  // A symbolic link at the peer-stats name, pointing at a file outside the log folder.
  ASSERT_EQ(symlink((root_ + "/victim").c_str(), (folder + "qvsyncd-peerstats").c_str()), 0);
  parms.loopStatsEnabled = parms.peerStatsEnabled = parms.ptpStatsEnabled = true;
  LogOpen();
  StartupLogOpen();
  WriteLog(3, true, 0, "Op", 1, "a line");
  // LogStatsFile is expected to return null here, so nothing gets written through the link.
  if (FILE* f = LogStatsFile(StatsFile::kPeer)) fputs("through the link\n", f);
  auto mode = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  umask(saved);
  EXPECT_EQ(mode(root_ + "/var/lognew"), 0755);
  EXPECT_EQ(mode(root_ + "/var/lognew/a"), 0755);
  EXPECT_EQ(mode(folder), 0775);
  EXPECT_EQ(mode(folder + "qvsyncd.log"), 0664);
  EXPECT_EQ(mode(folder + "qvsyncd.startup.log"), 0664);
  EXPECT_EQ(mode(folder + "qvsyncd-ptpstats"), 0664);
  // The log code takes away others' write permission on an existing file it opens.
  EXPECT_EQ(mode(folder + "qvsyncd-loopstats"), 0664);  // others' write permission taken away
  EXPECT_EQ(LogStatsFile(StatsFile::kPeer), nullptr);   // a link is not followed
  EXPECT_EQ(ReadFile(root_ + "/victim"), "untouched");
  // A folder asked for world-writable is not made so.
  MakeFolderPath(root_ + "/var/lognew/b/", 0777, 0, 0);
  // The asked mode 0777 is reduced to 0775: others lose write permission.
  EXPECT_EQ(mode(root_ + "/var/lognew/b"), 0775);
}

TEST_F(LogTest, AFloodOfDetailLinesDoesNotFillTheStartupLog) {
  LogOpen();
  StartupLogOpen();
  const std::string startup = folder_ + "qvsyncd.startup.log";
  constexpr int kFlood = 5000;
  // Five thousand level-6 lines go only to the start-up log, which is expected to let about 200 a
  // second through and count the rest.
  for (int i = 0; i < kFlood; ++i)
    WriteLog(6, true, 0, "Op", 1, "RecvMsgTS returned undersized %d-byte packet on QV2 thread", i % 8);
  // Lines at the configured level are never held back.
  WriteLog(3, true, 0, "Op", 1, "info in the flood");
  WriteLog(2, true, 0, "Op", 1, "warning in the flood");
  StartupLogClose();
  std::string text = ReadFile(startup);
  size_t written = 0, suppressed = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("undersized") != std::string::npos) ++written;
    // Each summary line reports a dropped-line count; 14 is the length of "Start-up log: ", so the
    // number starts right after it.
    size_t at = line.find("Start-up log: ");
    if (at != std::string::npos) {
      suppressed += std::stoul(line.substr(at + 14));
      EXPECT_NE(line.find("lines above the log level suppressed (more than 200 a second)"),
                std::string::npos)
          << line;
    }
  }
  EXPECT_GE(written, 200u);
  EXPECT_LE(written, 800u);  // a few seconds on a slow machine at most
  // Every flood line is either written or counted, so the two add up to exactly kFlood.
  EXPECT_EQ(written + suppressed, size_t(kFlood)) << text.substr(text.size() - 500);
  EXPECT_NE(text.find("Info:    info in the flood"), std::string::npos);
  EXPECT_NE(text.find("WARNING: warning in the flood"), std::string::npos);
  // The file stays under 200 KiB despite the flood.
  EXPECT_LT(text.size(), 200u * 1024);
  EXPECT_NE(ReadFile(MainLog()).find("info in the flood"), std::string::npos);

  // A fresh start-up log has a fresh allowance.
  StartupLogOpen();
  WriteLog(6, true, 0, "Op", 1, "detail after a restart");
  StartupLogClose();
  EXPECT_NE(ReadFile(startup).find("detail after a restart"), std::string::npos);
}

// Writers on several threads, one of them holding the records lock as the statistics
// writers do, while the day changes underneath: no deadlock and no line lost.
TEST_F(LogTest, ConcurrentWritersAcrossRollOvers) {
  parms.loopStatsEnabled = true;
  parms.logRetention = 10;
  OpenWithExisting("");
  // Four threads write 300 lines each. Thread 1 advances the day at i = 30, 90, 150, 210 and 270,
  // which is five rolls; thread 2 reopens at every 50th line.
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        if (t == 0) {
          // Thread 0 calls WriteLog, and any roll-over it triggers, with RecordsLock already held,
          // as the statistics writers do.
          RecordsLock records;
          if (FILE* f = LogStatsFile(StatsFile::kLoop)) fputs("loop\n", f);
          WriteLog(3, true, 0, "Records", 1, "line %d-%d", t, i);
        } else {
          WriteLog(3, true, 0, "Writer", 1, "line %d-%d", t, i);
        }
        if (t == 1 && i % 60 == 30) now_.fetch_add(24 * 3600 * kSec);  // next day
        if (t == 2 && i % 50 == 0) LogReopen();
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  LogClose();

  std::string all;
  // Reads the current main log and every dated one; the stats files are left out because their
  // names continue with '-' instead of '.'.
  for (const std::string& name : ListWithPrefix(folder_, "qvsyncd.")) all += ReadFile(folder_ + name);
  // Five day changes give five dated files, within retention 10.
  EXPECT_EQ(ListWithPrefix(folder_, "qvsyncd.2").size(), 5u);
  size_t count = 0;
  // Each written line contains "line " once, so a count of 4 × 300 = 1200 shows that no line was
  // lost.
  for (size_t pos = all.find("line "); pos != std::string::npos; pos = all.find("line ", pos + 1))
    ++count;
  EXPECT_EQ(count, size_t(kThreads * kLines));
}

}  // namespace
