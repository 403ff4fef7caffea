// qvprobe's command line: the single-argument queries, the command table with its
// abbreviations, switches, the target, the scan errors, and the help text.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "common/result.h"

enum class ProbeCommand {
  kNone, kHelp, kNoop, kVersion, kTxt, kDhcpTest, kUpdate, kBackup, kRestore, kResetStats,
  kRevokeAuth, kResetTimings, kCsv, kChangelog, kAuditData, kAuthList, kAuthorize, kAdapters,
  kClockMonitor, kStats, kSync, kPtpStats, kPtpMasters, kSetPassword,
};

struct ProbeSettings {
  std::string target;
  int family = 2;  // AF_INET; 10 for AF_INET6
  bool familyGiven6 = false;
  bool familyGiven = false;  // -4 or -6 was given (else name lookups take any family)
  ProbeCommand command = ProbeCommand::kNone;
  bool clockMonitor = false;  // -clockMonitor may run beside another command
  bool noHeaders = false, noExpired = false, yes = false;
  std::string packageKind;  // "deb", "rpm", "tgz" or empty
  bool help = false;        // print the help text and exit 0
  bool root = false;        // real or effective user id 0 (set by main, not the scan)
};

// The command a word (dashes and blanks already removed) selects; kNone when none.
ProbeCommand MatchCommand(const std::string& word);
const char* CommandName(ProbeCommand c);
// Whether the command talks to a daemon (its empty target becomes "localhost").
bool IsDaemonQuery(ProbeCommand c);

// Scans the arguments (without the program name). Messages go to err. 0, 7 or 22.
ResultCode ScanArguments(const std::vector<std::string>& args, ProbeSettings* s, FILE* err);

// Single-argument queries: true when handled (output written to out).
bool HandleSingleArgument(const std::string& arg, FILE* out);

extern const char kProbeHelpText[];
void PrintHelp(FILE* out);
