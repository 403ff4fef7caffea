/*
 * Checks how the probe tool parses its command line. A table of argument lists is fed through
 * ScanArguments into a fresh ProbeSettings, and each row's status, chosen command, target, error
 * text and address family are compared. Further tests cover the boolean switches and help
 * spellings, the stand-alone version queries answered by HandleSingleArgument, and which commands
 * IsDaemonQuery counts as daemon queries. Text written to a FILE* is captured in a memory stream
 * so it can be compared exactly.
 */
#include "probe/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs a function that writes to a FILE* and returns what it wrote.
template <typename F>
std::string Capture(F f) {
  // open_memstream grows buf as f writes, but buf and size are only final after fclose flushes the
  // stream, so the string is built after closing and the buffer is then released with free.
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  f(mem);
  std::fclose(mem);
  std::string s(buf, size);
  std::free(buf);
  return s;
}

TEST(ProbeCommandLine, ArgumentCases) {
  struct Case {
    std::vector<std::string> args;
    ResultCode code;
    ProbeCommand command;
    std::string target;
    std::string err;  // expected standard error (when checked)
    // Every row expects 2 unless it says otherwise: "-6" gives 10, and a later "-4" sets it back
    // to 2, so the last family switch wins.
    int family = 2;
  };
  // Rows show that names are case-insensitive, that extra dashes and spaces are ignored, and that
  // a unique prefix is enough ("-st", "-sy"). Prefixes that match several names ("-S", "-c",
  // "-rese") fail with 22. A target may come before or after the command. A second command fails
  // with 22 and keeps the first one. A second target fails with 7 and keeps the later one, "b".
  const Case cases[] = {
      {{}, 0, ProbeCommand::kNone, "", ""},
      {{"-S"}, 22, ProbeCommand::kNone, "", "Unknown command line option \"-S\"\nUse qvprobe -help for assistance.\n"},
      {{"-st"}, 0, ProbeCommand::kStats, "", ""},
      {{"-sy"}, 0, ProbeCommand::kSync, "", ""},
      {{"10.0.0.5", "-sync"}, 0, ProbeCommand::kSync, "10.0.0.5", ""},
      {{"-sync", "10.0.0.5"}, 0, ProbeCommand::kSync, "10.0.0.5", ""},
      {{"-stats", "-sync"}, 22, ProbeCommand::kStats, "", "A command line option has already been given.\n"},
      {{"a", "b"}, 7, ProbeCommand::kNone, "b", "A target (\"a\") has already been specified.\n"},
      {{"--PTPM"}, 0, ProbeCommand::kPtpMasters, "", ""},
      {{"-ptps"}, 0, ProbeCommand::kPtpStats, "", ""},
      {{"-reset"}, 0, ProbeCommand::kResetStats, "", ""},
      {{"-resets"}, 0, ProbeCommand::kResetStats, "", ""},
      {{"-resett"}, 0, ProbeCommand::kResetTimings, "", ""},
      {{"-rest"}, 0, ProbeCommand::kRestore, "", ""},
      {{"-rese"}, 22, ProbeCommand::kNone, "", ""},
      {{"-verdate", "host1"}, 0, ProbeCommand::kVersion, "host1", ""},
      {{"-n"}, 0, ProbeCommand::kNoop, "", ""},
      {{"-aud"}, 0, ProbeCommand::kAuditData, "", ""},
      {{"-authl"}, 0, ProbeCommand::kAuthList, "", ""},
      {{"-auth"}, 0, ProbeCommand::kAuthorize, "", ""},
      {{"-revo"}, 0, ProbeCommand::kRevokeAuth, "", ""},
      {{"-setp"}, 0, ProbeCommand::kSetPassword, "", ""},
      {{"-cs", "x.qv"}, 0, ProbeCommand::kCsv, "x.qv", ""},
      {{"-ch"}, 0, ProbeCommand::kChangelog, "", ""},
      {{"-cl"}, 0, ProbeCommand::kClockMonitor, "", ""},
      {{"-c"}, 22, ProbeCommand::kNone, "", ""},
      {{"- -  stats"}, 0, ProbeCommand::kStats, "", ""},
      {{"-6", "-stats"}, 0, ProbeCommand::kStats, "", "", 10},
      {{"-6", "-4", "-stats"}, 0, ProbeCommand::kStats, "", "", 2},
      {{"-noh", "-noe", "-y", "-deb"}, 0, ProbeCommand::kNone, "", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ProbeSettings s;
    ResultCode code = 0;
    std::string err = Capture([&](FILE* f) { code = ScanArguments(c.args, &s, f); });
    EXPECT_EQ(code, c.code);
    // A failing row with kNone says nothing about the command, so the command is only compared on
    // success or when the row names one.
    if (c.code == 0 || c.command != ProbeCommand::kNone) {
      EXPECT_EQ(s.command, c.command);
    }
    EXPECT_EQ(s.target, c.target);
    // An empty expected string means the error text is not checked; it does not mean the stream
    // must be empty.
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(s.family, c.family);
  }
}

TEST(ProbeCommandLine, SwitchesAndHelp) {
  ProbeSettings s;
  // "-RPM" is stored in lower case as "rpm".
  ASSERT_EQ(ScanArguments({"-NOHEADERS", "-noexp", "-yes", "-RPM"}, &s, stderr), 0);
  EXPECT_TRUE(s.noHeaders);
  EXPECT_TRUE(s.noExpired);
  EXPECT_TRUE(s.yes);
  EXPECT_EQ(s.packageKind, "rpm");
  // Help is accepted with or without dashes and in any case, even after a command, and the status
  // stays 0.
  for (const char* h : {"help", "H", "?", "-help", "--?", "-HELP"}) {
    SCOPED_TRACE(h);
    ProbeSettings hs;
    EXPECT_EQ(ScanArguments({"-stats", h}, &hs, stderr), 0);
    EXPECT_TRUE(hs.help);
  }
  // "-h" is the help command: alone it prints the help, after another command it is a second one.
  ProbeSettings alone, second;
  EXPECT_EQ(ScanArguments({"-h"}, &alone, stderr), 0);
  EXPECT_TRUE(alone.help);
  EXPECT_EQ(ScanArguments({"-stats", "-h"}, &second, stderr), 22);
  // rfind with position 0 checks that the help text starts with the heading.
  std::string help = Capture([](FILE* f) { PrintHelp(f); });
  EXPECT_EQ(help.rfind("qvprobe command line options:\n\n", 0), 0u);
  EXPECT_NE(help.find("  case-insensitive. You only need to enter enough of a command's name to dis-\n"), std::string::npos);
  EXPECT_NE(help.find("* -setPassword                 sets/changes/removes Manager password\n"), std::string::npos);
  EXPECT_NE(help.find("redirected, qvprobe does not print its normal headers.\n\n"), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
}

// HandleSingleArgument answers version queries on its own. Full names and case-insensitive
// prefixes print one line and return true, "-ver" is too short to choose, and "verstring" fails
// because it has no leading dash.
TEST(ProbeCommandLine, SingleArgumentQueries) {
  struct Case {
    const char* arg;
    const char* out;
  };
  const Case cases[] = {{"-verString", "5.2.b.20260302\n"}, {"-VERST", "5.2.b.20260302\n"},
                        {"-revision", "5220260302\n"},      {"-revi", "5220260302\n"},
                        {"-verdate", "Mon Mar 02 2026\n"},  {"-verd", "Mon Mar 02 2026\n"},
                        {"-ver", nullptr},                 {"verstring", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    bool handled = false;
    std::string out = Capture([&](FILE* f) { handled = HandleSingleArgument(c.arg, f); });
    // The return value must be true exactly when the row expects output.
    EXPECT_EQ(handled, c.out != nullptr);
    if (c.out) {
      EXPECT_EQ(out, c.out);
    }
  }
}

// Stats and PTP masters are daemon queries; CSV conversion, authorization and the clock monitor
// are not.
TEST(ProbeCommandLine, DaemonQueries) {
  EXPECT_TRUE(IsDaemonQuery(ProbeCommand::kStats));
  EXPECT_TRUE(IsDaemonQuery(ProbeCommand::kPtpMasters));
  EXPECT_FALSE(IsDaemonQuery(ProbeCommand::kCsv));
  EXPECT_FALSE(IsDaemonQuery(ProbeCommand::kAuthorize));
  EXPECT_FALSE(IsDaemonQuery(ProbeCommand::kClockMonitor));
}

}  // namespace
