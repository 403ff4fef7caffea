// qvsyncd.dat: load, saves, clone preparation, identity reset and the identity texts.
#include "config/state_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "config/conf_values.h"
#include "config/parms.h"
#include "config/running_daemon.h"

namespace {

namespace fs = std::filesystem;

// Reads a whole file as raw bytes, CR and NUL included; a file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every test gets its own mkdtemp root, which paths::SetRootForTests places under all paths. The
// var, run and etc folders are created, and the global state starts default-built, so no test sees
// another test's files or values.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qvstateXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    paths::SetRootForTests(root_);
    fs::create_directories(paths::VarDir());
    fs::create_directories(paths::RunDir());
    fs::create_directories(paths::EtcDir());
    state = PersistentState();
  }
  // Closes any pid lock still held, clears the root setting and deletes the whole tree, ignoring
  // errors through the error_code overload.
  void TearDown() override {
    if (pidFd_ >= 0) close(pidFd_);
    paths::SetRootForTests("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void WriteState(const std::string& text) {
    std::ofstream(paths::StateFile(), std::ios::binary) << text;
  }
  // Plays a running daemon: holds the pid file lock with the given pid in it.
  void HoldPidFile(const std::string& pidText) {
    pidFd_ = open(paths::PidFile().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(pidFd_, 0);
    // The lock is taken non-blocking, so a lock that is already held fails the test at once. The
    // file counts as held by a running daemon for as long as pidFd_ stays open.
    ASSERT_EQ(flock(pidFd_, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(write(pidFd_, pidText.data(), pidText.size()), ssize_t(pidText.size()));
  }
  // Gives every item a distinct value, so a test can tell a value read from the file from one kept
  // in memory.
  void FillState() {
    state.clockIdentity = 0x0123456789abcdefULL;
    state.clockFrequencyPTP = -12.3456;
    state.clockFrequencyNTP = 99.5;
    state.meanPathDelay = 0x1234;
    state.lastLeapSecond = 0x5f5e1000;
    state.installDate = 0x65000000;
    state.serialNumber = 0xABCD1234;
    state.utcOffset = 37;
    state.currentRevision = 5220201231ULL;
    state.lastLogRollDate.year = 2026;
    state.lastLogRollDate.month = 2;
    state.lastLogRollDate.day = 7;
  }

  std::string root_;
  int pidFd_ = -1;
};

// A full save writes every item in a fixed order through the temporary file, which must be gone
// afterwards, and it stamps lastSaveMono. The text ends with an empty line, so getline yields
// eleven entries for ten items. The identity remark lists its bytes from lowest to highest in
// groups of three, two and three. The serial remark is upper-case hex split four and four, and
// frequencies carry four decimals. Only the prefix of the install date line is checked.
TEST_F(StateFileTest, FullSaveRoundTrip) {
  FillState();
  ASSERT_EQ(PermsSave(), 0);
  EXPECT_FALSE(fs::exists(paths::StateTmpFile()));
  EXPECT_GT(state.lastSaveMono, 0);
  std::string text = ReadFile(paths::StateFile());
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "clockIdentity=0x123456789abcdef (efcdab-8967-452301)");
  EXPECT_EQ(lines[1], "clockFrequencyPTP=-12.3456");
  EXPECT_EQ(lines[2], "clockFrequencyNTP=99.5000");
  EXPECT_EQ(lines[3], "meanPathDelay=0x1234");
  EXPECT_EQ(lines[4], "lastLeapSecond=0x5f5e1000");
  EXPECT_EQ(lines[5].rfind("installDate=0x65000000 (", 0), 0u) << lines[5];
  EXPECT_EQ(lines[6], "serialNumber=0xabcd1234 (ABCD-1234)");
  EXPECT_EQ(lines[7], "utcOffset=37");
  EXPECT_EQ(lines[8], "currentRevision=5220201231");
  EXPECT_EQ(lines[9], "lastLogRollDate=2026-02-07");
  EXPECT_EQ(lines[10], "");

  // Loading back with PermsLoad(true) must restore every item exactly.
  PersistentState saved = state;
  state = PersistentState();
  ASSERT_EQ(PermsLoad(true), 0);
  EXPECT_EQ(state.clockIdentity, saved.clockIdentity);
  EXPECT_DOUBLE_EQ(state.clockFrequencyPTP, saved.clockFrequencyPTP);
  EXPECT_DOUBLE_EQ(state.clockFrequencyNTP, saved.clockFrequencyNTP);
  EXPECT_EQ(state.meanPathDelay, saved.meanPathDelay);
  EXPECT_EQ(state.lastLeapSecond, saved.lastLeapSecond);
  EXPECT_EQ(state.installDate, saved.installDate);
  EXPECT_EQ(state.serialNumber, saved.serialNumber);
  EXPECT_EQ(state.utcOffset, saved.utcOffset);
  EXPECT_EQ(state.currentRevision, saved.currentRevision);
  EXPECT_EQ(state.lastLogRollDate.year, 2026);
  EXPECT_EQ(state.lastLogRollDate.month, 2);
  EXPECT_EQ(state.lastLogRollDate.day, 7);

  // An incomplete roll date is not written.
  state.lastLogRollDate.day = 0;
  ASSERT_EQ(PermsSave(), 0);
  EXPECT_EQ(ReadFile(paths::StateFile()).find("lastLogRollDate"), std::string::npos);
}

// PermsLoad(false) is a reload: it takes identity and serial from the file but keeps the
// frequencies, mean path delay and UTC offset held in memory, whereas PermsLoad(true) takes them
// all. The parenthesised remark after the identity is ignored because a value ends at its first
// blank.
TEST_F(StateFileTest, ReloadKeepsTheValuesTheDaemonOwns) {
  WriteState("clockIdentity=0x42 (remark in parentheses)\nclockFrequencyPTP=5\n"
             "clockFrequencyNTP=6\nmeanPathDelay=7\nutcOffset=8\nserialNumber=0x10\n");
  state.clockFrequencyPTP = 1;
  state.clockFrequencyNTP = 2;
  state.meanPathDelay = 3;
  state.utcOffset = 4;
  ASSERT_EQ(PermsLoad(false), 0);
  EXPECT_EQ(state.clockIdentity, 0x42u);
  EXPECT_EQ(state.serialNumber, 0x10u);
  EXPECT_EQ(state.clockFrequencyPTP, 1);
  EXPECT_EQ(state.clockFrequencyNTP, 2);
  EXPECT_EQ(state.meanPathDelay, 3u);
  EXPECT_EQ(state.utcOffset, 4);
  ASSERT_EQ(PermsLoad(true), 0);
  EXPECT_EQ(state.clockFrequencyPTP, 5);
  EXPECT_EQ(state.meanPathDelay, 7u);
  EXPECT_EQ(state.utcOffset, 8);
}

// Each row starts from a default state. The UTC offset is clamped to -37 through 300 and the PTP
// frequency to plus or minus 150000, and the mean path delay reads as 5000 when the file has none.
// A serial wider than 32 bits keeps its low 32 bits, so 0x1ABCD1234 becomes 0xABCD1234; the
// integer accessors clamp instead. Unreadable lines leave every value at its default.
TEST_F(StateFileTest, LoadClampsAndDefaults) {
  struct Row {
    const char* text;
    int32_t utcOffset;
    double freqPtp;
    uint64_t meanPathDelay;
    uint32_t serial;
  } rows[] = {
      {"utcOffset=-40\n", -37, 0, 5000, 0},
      {"utcOffset=500\n", 300, 0, 5000, 0},
      {"clockFrequencyPTP=200000\nmeanPathDelay=0x10\n", 0, 150000, 16, 0},
      {"clockFrequencyPTP=-1e9\nserialNumber=0x1ABCD1234 (junk)\n", 0, -150000, 5000,
       0xABCD1234},
      {"\x01\x02garbage\xff=\n==\n", 0, 0, 5000, 0},
  };
  for (const Row& r : rows) {
    WriteState(r.text);
    state = PersistentState();
    ASSERT_EQ(PermsLoad(true), 0) << r.text;
    EXPECT_EQ(state.utcOffset, r.utcOffset) << r.text;
    EXPECT_DOUBLE_EQ(state.clockFrequencyPTP, r.freqPtp) << r.text;
    EXPECT_EQ(state.meanPathDelay, r.meanPathDelay) << r.text;
    EXPECT_EQ(state.serialNumber, r.serial) << r.text;
  }

  // A missing file returns ENOENT and leaves the state in memory as it was.
  fs::remove(paths::StateFile());
  FillState();
  EXPECT_EQ(PermsLoad(true), ENOENT);
  EXPECT_EQ(state.serialNumber, 0xABCD1234u);  // a missing file changes nothing
}

// A date is taken only as exactly ten characters in YYYY-MM-DD form, with a two-digit month and
// day, a year from 2020 through 2105, a month from 1 to 12 and a day from 1 to 31. Everything else
// is rejected.
TEST_F(StateFileTest, LastLogRollDateValidation) {
  struct Row {
    const char* value;
    bool accepted;
  } rows[] = {
      {"2026-02-07", true},   {"2020-01-01", true},   {"2105-12-31", true},
      {"2026-2-07", false},   {"2026-2-7", false},    {"2019-12-31", false},
      {"2106-01-01", false},  {"2026-13-01", false},  {"2026-00-10", false},
      {"2026-01-32", false},  {"2026-01-00", false},  {"abcdefghij", false},
      {"2026-02-070", false}, {"2026/02/07", false},  {"99999-9-99", false},
  };
  for (const Row& r : rows) {
    WriteState(std::string("lastLogRollDate=") + r.value + "\n");
    // The date is preset to non-zero fields, so a rejection by the full load shows as year, month
    // and day all cleared.
    state.lastLogRollDate = TimeFields{1, 1, 1, 1, 0, 0, 0, 0};
    ASSERT_EQ(PermsLoad(true), 0);
    bool set = state.lastLogRollDate.year != 0;
    EXPECT_EQ(set, r.accepted) << r.value;
    if (!r.accepted) {
      EXPECT_EQ(state.lastLogRollDate.month, 0) << r.value;
      EXPECT_EQ(state.lastLogRollDate.day, 0) << r.value;
    }
    // A reload takes a valid date and keeps the running one otherwise: the log's next
    // roll-over names its files after it.
    state.lastLogRollDate = TimeFields{2025, 6, 1, 9, 0, 0, 0, 0};
    ASSERT_EQ(PermsLoad(false), 0);
    if (r.accepted) {
      EXPECT_NE(state.lastLogRollDate.year, 2025) << r.value;
    } else {
      EXPECT_EQ(state.lastLogRollDate.year, 2025) << r.value;
      EXPECT_EQ(state.lastLogRollDate.day, 9) << r.value;
    }
  }
}

// Each row starts from filled values. Items missing from the file keep their running values, and
// so do identity, serial and install date when written as zero. lastLeapSecond=0x0, however, is
// taken as zero. The roll date is absent from every row and stays at day 7.
TEST_F(StateFileTest, ReloadOfACutDownFileKeepsTheRunningIdentity) {
  // What a reload finds in the file, and what of the running values must survive it.
  struct Row {
    const char* text;
    uint64_t clockIdentity;
    uint32_t serial, installDate, leap;
    uint64_t revision;
  } rows[] = {
      {"currentRevision=5220260302\n", 0x1122334455667788ULL, 0xABCD1234, 0x65000000, 0x5f5e1000,
       5220260302ULL},
      {"", 0x1122334455667788ULL, 0xABCD1234, 0x65000000, 0x5f5e1000, 5220201231ULL},
      {"clockIdentity=0x0\nserialNumber=0x0\ninstallDate=0x0\n", 0x1122334455667788ULL,
       0xABCD1234, 0x65000000, 0x5f5e1000, 5220201231ULL},
      // What the file does hold is taken (an identity reset by the maintenance command).
      {"clockIdentity=0x42 (new)\nserialNumber=0x10\nlastLeapSecond=0x0\n", 0x42, 0x10,
       0x65000000, 0, 5220201231ULL},
  };
  for (const Row& r : rows) {
    FillState();
    state.clockIdentity = 0x1122334455667788ULL;
    WriteState(r.text);
    ASSERT_EQ(PermsLoad(false), 0) << r.text;
    EXPECT_EQ(state.clockIdentity, r.clockIdentity) << r.text;
    EXPECT_EQ(state.serialNumber, r.serial) << r.text;
    EXPECT_EQ(state.installDate, r.installDate) << r.text;
    EXPECT_EQ(state.lastLeapSecond, r.leap) << r.text;
    EXPECT_EQ(state.currentRevision, r.revision) << r.text;
    EXPECT_EQ(state.lastLogRollDate.day, 7) << r.text;
    // The save that follows a reload writes the running identity back.
    ASSERT_EQ(PermsSave(), 0);
    EXPECT_NE(ReadFile(paths::StateFile()).find("clockIdentity=0x"), std::string::npos);
    // No row may leave a zero identity followed by a blank in the saved file.
    EXPECT_EQ(ReadFile(paths::StateFile()).find("clockIdentity=0x0 "), std::string::npos) << r.text;
  }
}

// After a full save, a single-item save leaves the file in name order with every remark gone and
// the changed item updated. The later calls with true then change one line each: serial and
// identity get their remark back, lastLeapSecond is padded to eight hex digits, and a cleared roll
// date removes its line altogether.
TEST_F(StateFileTest, SingleItemSaveSortsAndDropsRemarks) {
  FillState();
  ASSERT_EQ(PermsSave(), 0);
  state.lastLogRollDate.day = 8;
  ASSERT_EQ(PermsSaveSpecial(kItemLastLogRollDate, false), 0);
  std::string text = ReadFile(paths::StateFile());
  EXPECT_EQ(text,
            "clockFrequencyNTP=99.5000\n"
            "clockFrequencyPTP=-12.3456\n"
            "clockIdentity=0x123456789abcdef\n"
            "currentRevision=5220201231\n"
            "installDate=0x65000000\n"
            "lastLeapSecond=0x5f5e1000\n"
            "lastLogRollDate=2026-02-08\n"
            "meanPathDelay=0x1234\n"
            "serialNumber=0xabcd1234\n"
            "utcOffset=37\n");
  EXPECT_FALSE(fs::exists(paths::StateTmpFile()));

  struct Row {
    int item;
    const char* expectedLine;  // null: the item's line is gone
    const char* name;
  } rows[] = {
      {kItemSerialNumber, "serialNumber=0x00c0ffee (00C0-FFEE)", "serialNumber"},
      {kItemClockIdentity, "clockIdentity=0xffffffffffffffff (AllClocks)", "clockIdentity"},
      {kItemLastLeapSecond, "lastLeapSecond=0x00000010", "lastLeapSecond"},
      {kItemCurrentRevision, "currentRevision=77", "currentRevision"},
      {kItemLastLogRollDate, nullptr, "lastLogRollDate"},
  };
  state.serialNumber = 0xC0FFEE;
  state.clockIdentity = ~0ULL;
  state.lastLeapSecond = 16;
  state.currentRevision = 77;
  state.lastLogRollDate = TimeFields();
  for (const Row& r : rows) {
    ASSERT_EQ(PermsSaveSpecial(r.item, true), 0) << r.item;
    text = ReadFile(paths::StateFile());
    if (r.expectedLine != nullptr)
      EXPECT_NE(text.find(std::string(r.expectedLine) + "\n"), std::string::npos) << text;
    else
      EXPECT_EQ(text.find(r.name), std::string::npos) << text;
  }
  // The rewritten file still loads.
  state = PersistentState();
  ASSERT_EQ(PermsLoad(true), 0);
  EXPECT_EQ(state.serialNumber, 0xC0FFEEu);
  EXPECT_EQ(state.clockIdentity, ~0ULL);
  EXPECT_EQ(state.utcOffset, 37);

  // Another item number changes no value.
  std::string before = ReadFile(paths::StateFile());
  ASSERT_EQ(PermsSaveSpecial(4, false), 0);
  EXPECT_EQ(ReadFile(paths::StateFile()), before);
}

TEST_F(StateFileTest, FailedSavesLeaveTheFileIntact) {
  FillState();
  ASSERT_EQ(PermsSave(), 0);
  std::string before = ReadFile(paths::StateFile());

  // With a directory occupying the temporary path, both kinds of save return EISDIR. The new text
  // goes to that path first, so the real file keeps its earlier text.
  fs::create_directory(paths::StateTmpFile());  // the temporary file cannot be opened
  state.serialNumber = 1;
  EXPECT_EQ(PermsSave(), EISDIR);
  EXPECT_EQ(PermsSaveSpecial(kItemSerialNumber, false), EISDIR);
  EXPECT_EQ(ReadFile(paths::StateFile()), before);
  fs::remove(paths::StateTmpFile());

  // With no state file, a rewriting save has nothing to read: it returns ENOENT, prints one line
  // to stderr and creates neither the file nor the temporary.
  fs::remove(paths::StateFile());
  testing::internal::CaptureStderr();
  EXPECT_EQ(PermsSaveSpecial(kItemSerialNumber, true), ENOENT);  // nothing to rewrite
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not open " + paths::StateFile() + " for read: No such file or directory\n");
  EXPECT_FALSE(fs::exists(paths::StateFile()));
  EXPECT_FALSE(fs::exists(paths::StateTmpFile()));
}

// Four threads run 50 saves each, full or single-item depending on the thread, all through one
// temporary path. None may fail, no temporary may be left behind, and the final file must still
// parse with the identity.
TEST_F(StateFileTest, ConcurrentSavesDoNotCollide) {
  FillState();
  ASSERT_EQ(PermsSave(), 0);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        ResultCode r = (t % 2 == 0) ? PermsSave() : PermsSaveSpecial(kItemLastLeapSecond, false);
        if (r != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(fs::exists(paths::StateTmpFile()));
  ConfValues v;
  ASSERT_EQ(ConfParseFile(paths::StateFile(), nullptr, &v), 0);
  EXPECT_EQ(v.GetU64("clockIdentity", 0), state.clockIdentity);
}

// FindRunningDaemon returns a pid only when the pid file is locked and the pid it holds names the
// process holding the lock. An unlocked file, pid 1, junk, a dead pid or a live process without
// the lock all give 0.
TEST_F(StateFileTest, FindRunningDaemon) {
  EXPECT_EQ(FindRunningDaemon(), 0);  // no pid file

  { std::ofstream(paths::PidFile()) << getpid(); }
  EXPECT_EQ(FindRunningDaemon(), 0);  // nobody holds the lock

  // The child exits at once and is reaped, leaving a pid known not to be running.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  struct Row {
    std::string text;
    pid_t expected;
  } rows[] = {
      {std::to_string(getpid()) + "\n", getpid()},
      {"1\n", 0},
      {"junk", 0},
      {std::to_string(child), 0},  // a dead process
      {std::to_string(getppid()), 0},  // alive, but not the holder of the lock
  };
  for (const Row& r : rows) {
    HoldPidFile(r.text);
    EXPECT_EQ(FindRunningDaemon(), r.expected) << r.text;
    // Closing the descriptor drops the flock before the next row takes it again.
    close(pidFd_);
    pidFd_ = -1;
  }
}

// PrepareClone keeps only installDate, lastLeapSecond and currentRevision in the state file and
// empties the backup folder except .keep, subfolders included. It rewrites the configuration from
// a template with the adapter name emptied, keeps the old configuration as .bak and deletes the
// template afterwards.
TEST_F(StateFileTest, PrepareCloneKeepsOnlyInstallationItems) {
  FillState();
  ASSERT_EQ(PermsSave(), 0);
  std::string backup = paths::VarDir() + "backup/";
  fs::create_directories(backup + "old");
  std::ofstream(backup + "qvsyncd.conf") << "x";
  std::ofstream(backup + ".keep") << "x";
  std::ofstream(paths::ConfFile()) << "network:adapterName = eth0\n";
  std::string confBefore = ReadFile(paths::ConfFile());

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(PrepareClone(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "Your machine is now ready for cloning. Do not restart the\n"
            "service before making your image.\n");
  // The adapter name is emptied by a template; its comment keeps the ';' so that the next
  // load does not read the comment's first word as the adapter.
  EXPECT_EQ(err, "");
  EXPECT_EQ(ReadFile(paths::ConfFile()),
            "network:adapterName =      ; Specify an Ethernet adapter name\n");
  EXPECT_EQ(ReadFile(paths::ConfFile() + ".bak"), confBefore);
  ConfValues conf;
  ASSERT_EQ(ConfParseFile(paths::ConfFile(), nullptr, &conf), 0);
  // The emptied adapter value stores nothing, so the name is absent after a parse.
  EXPECT_FALSE(conf.Has("network:adapterName"));
  EXPECT_FALSE(fs::exists(paths::TemplateFile()));

  std::string text = ReadFile(paths::StateFile());
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0].rfind("installDate=0x65000000 (", 0), 0u);
  EXPECT_EQ(lines[1], "lastLeapSecond=0x5f5e1000");
  EXPECT_EQ(lines[2], "currentRevision=5220201231");
  EXPECT_EQ(lines[3], "");

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(backup)) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{".keep"});
}

// The template -prepClone applies goes through the working folder below /tmp, which others may
// have prepared: a link under the template's name is never written through, and a folder that
// is not ours is not used at all (the clone is still prepared; the adapter name stays).
TEST_F(StateFileTest, PrepareCloneNeverWritesThroughThePublicFolder) {
  struct Case {
    const char* name;
    bool linkAsTemplate;
    mode_t folderMode;
    bool templateApplied;
  };
  // A link placed at the template path must be replaced rather than followed, so the victim file
  // keeps its text while the template is still applied. A folder mode of 0777 makes PrepareClone
  // skip the template and print a non-fatal error, yet it still returns 0.
  for (const Case& c : {Case{"link under the template's name", true, 0775, true},
                        Case{"folder everyone may write", false, 0777, false}}) {
    SCOPED_TRACE(c.name);
    FillState();
    ASSERT_EQ(PermsSave(), 0);
    std::ofstream(paths::ConfFile()) << "network:adapterName = eth0\n";
    const std::string victim = paths::VarDir() + "victim";
    std::ofstream(victim) << "precious";
    std::string tmp = paths::TmpDir();
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    // chmod sets the exact mode because create_directories applies the umask.
    chmod(tmp.c_str(), c.folderMode);
    if (c.linkAsTemplate) fs::create_symlink(victim, paths::TemplateFile());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(PrepareClone(), 0);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(paths::ConfFile()).find("eth0") == std::string::npos, c.templateApplied)
        << ReadFile(paths::ConfFile());
    EXPECT_EQ(err.find("Non-fatal error; could not update conf file") != std::string::npos,
              !c.templateApplied) << err;
    fs::remove_all(tmp);
  }
}

// While the pid lock is held by a live process whose pid is in the file, PrepareClone fails with
// 16, starts its stderr with the refusal and leaves the state file untouched.
TEST_F(StateFileTest, PrepareCloneRefusesWhileTheDaemonRuns) {
  FillState();
  ASSERT_EQ(PermsSave(), 0);
  std::string before = ReadFile(paths::StateFile());
  HoldPidFile(std::to_string(getpid()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(PrepareClone(), 16);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Another instance of this program is already runing.", 0), 0u);
  EXPECT_EQ(ReadFile(paths::StateFile()), before);
}

// Without a state file the reset fails with ENOENT and reports the failed load. With one, the new
// identity differs from the old and carries 0xFF in bits 24 to 31 and 0xFE in bits 32 to 39. It is
// saved while the other items stay, and both identities are printed with the port number.
TEST_F(StateFileTest, ResetClockIdentity) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(ResetClockIdentity(), ENOENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to load "), std::string::npos);

  FillState();
  state.clockIdentity = ~0ULL;
  ASSERT_EQ(PermsSave(), 0);
  parms.ptpPortNumber = 1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(ResetClockIdentity(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  uint64_t id = state.clockIdentity;
  EXPECT_NE(id, ~0ULL);
  EXPECT_EQ((id >> 24) & 0xFF, 0xFFu);
  EXPECT_EQ((id >> 32) & 0xFF, 0xFEu);
  EXPECT_EQ(out, "PTP clockIdentity changed successfully.\n  Old: AllClocks.1\n  New: " +
                     PortIdentityText(id, 1) + "\n");
  state = PersistentState();
  ASSERT_EQ(PermsLoad(true), 0);
  EXPECT_EQ(state.clockIdentity, id);
  EXPECT_EQ(state.utcOffset, 37);  // the other items are kept

  // The port number printed is ptp:portNumber of the configuration file (the command runs
  // without the daemon's loaded settings), clamped as the daemon clamps it.
  struct Row {
    const char* conf;
    const char* suffix;
  } rows[] = {{"ptp:portNumber = 7\n", ".7"}, {"ptp:portNumber = 9999\n", ".512"},
              {"", ".1"}};
  for (const Row& r : rows) {
    std::ofstream(paths::ConfFile(), std::ios::binary) << r.conf;
    parms.ptpPortNumber = 1;
    const uint64_t before = state.clockIdentity;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ResetClockIdentity(), 0);
    out = testing::internal::GetCapturedStdout();
    // The first 18 characters of an identity text are its three groups, 6+1+4+1+6, so cutting
    // there and adding the expected suffix builds the line for any port. A port of 9999 clamps to
    // 512, and an empty file gives 1.
    EXPECT_EQ(out, "PTP clockIdentity changed successfully.\n  Old: " +
                       PortIdentityText(before, 1).substr(0, 18) + r.suffix + "\n  New: " +
                       PortIdentityText(state.clockIdentity, 1).substr(0, 18) + r.suffix + "\n")
        << r.conf;
  }
}

// The all-ones identity prints as AllClocks and port 65535 as AllPorts. Two other fixed identities
// print as names, and any other identity prints as its bytes from lowest to highest. Port 0 adds
// no suffix, while port 512 on identity 0 does. Serial texts are eight upper-case hex digits,
// zero-padded and split four and four.
TEST(StateTexts, IdentityAndSerial) {
  struct Row {
    uint64_t id;
    uint16_t port;
    const char* text;
  } rows[] = {
      {0xFFFFFFFFFFFFFFFFULL, 1, "AllClocks.1"},
      {0xFFFFFFFFFFFFFFFFULL, 65535, "AllClocks.AllPorts"},
      {0xFFFFFFFFFF2C7D4AULL, 0, "AllManagers"},
      {0xEFFFFFFFFF2C7D4AULL, 7, "AllQuorvan.7"},
      {0x0123456789abcdefULL, 0, "efcdab-8967-452301"},
      {0, 512, "000000-0000-000000.512"},
  };
  for (const Row& r : rows) EXPECT_EQ(PortIdentityText(r.id, r.port), r.text);
  EXPECT_EQ(ClockIdentityText(0x0123456789abcdefULL), "efcdab-8967-452301");
  EXPECT_EQ(SerialText(0xABCD1234), "ABCD-1234");
  EXPECT_EQ(SerialText(0x1), "0000-0001");
}

// Random32 never returns 0 and rarely repeats: 2000 draws must give more than 1990 distinct
// values. At least one of 64 Random64 draws must set the upper half. NewClockIdentity always
// differs from the identity it replaces and carries 0xFF at bit 24 and 0xFE at bit 32.
TEST(StateRandom, DrawsAreNonZeroAndIdentitiesCarryTheFiller) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    uint32_t r = Random32();
    EXPECT_NE(r, 0u);
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 1990u);
  uint64_t high = 0;
  for (int i = 0; i < 64; ++i) high |= Random64() >> 32;
  EXPECT_NE(high, 0u);  // the first draw fills the upper half
  for (int i = 0; i < 100; ++i) {
    uint64_t old = Random64();
    uint64_t id = NewClockIdentity(old);
    EXPECT_NE(id, old);
    EXPECT_EQ((id >> 24) & 0xFF, 0xFFu);
    EXPECT_EQ((id >> 32) & 0xFF, 0xFEu);
  }
}

}  // namespace
