/*
 * Turns qvprobe's arguments into ProbeSettings. A word without a leading dash is the target. A
 * dashed word is stripped of its dashes and blanks, then tried first as a switch and then against
 * kCommands by full name, alternate word or prefix. ScanArguments stops at the first help request
 * or error, and allows one target and one command. HandleSingleArgument answers the version
 * queries on the raw argument, outside the table.
 */
#include "probe/command_line.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "daemon/version.h"

namespace {
// One command with the words that select it.
struct CommandRow {
  ProbeCommand command;
  const char* name;
  const char* shortest;  // the shortest prefix that selects it
  const char* alternate; // another exact word, or null
};
// Matched in this order; the first row whose name equals the word, or whose selector begins
// the word, wins ("verdate" begins with "v" and selects version).
const CommandRow kCommands[] = {
    {ProbeCommand::kHelp, "help", "h", nullptr},
    {ProbeCommand::kNoop, "noop", "n", nullptr},
    {ProbeCommand::kVersion, "version", "v", nullptr},
    {ProbeCommand::kTxt, "txt", "t", nullptr},
    {ProbeCommand::kDhcpTest, "dhcpTest", "d", nullptr},
    {ProbeCommand::kUpdate, "update", "u", nullptr},
    {ProbeCommand::kBackup, "backup", "b", nullptr},
    {ProbeCommand::kRestore, "restore", "rest", nullptr},
    {ProbeCommand::kResetStats, "resetStats", "resets", "reset"},
    {ProbeCommand::kRevokeAuth, "revokeAuth", "revo", nullptr},
    {ProbeCommand::kResetTimings, "resetTimings", "resett", nullptr},
    {ProbeCommand::kCsv, "csv", "cs", nullptr},
    {ProbeCommand::kChangelog, "changelog", "ch", nullptr},
    {ProbeCommand::kAuditData, "auditData", "aud", nullptr},
    {ProbeCommand::kAuthList, "authlist", "authl", nullptr},
    {ProbeCommand::kAuthorize, "authorize", "auth", nullptr},
    {ProbeCommand::kAdapters, "adapters", "ad", nullptr},
    {ProbeCommand::kClockMonitor, "clockMonitor", "cl", nullptr},
    {ProbeCommand::kStats, "stats", "st", nullptr},
    {ProbeCommand::kSync, "sync", "sy", nullptr},
    {ProbeCommand::kPtpStats, "ptpStats", "ptps", nullptr},
    {ProbeCommand::kPtpMasters, "ptpMasters", "ptpm", nullptr},
    {ProbeCommand::kSetPassword, "setpassword", "setp", nullptr},
};

// Removes any mix of leading dashes, blanks and tabs, so "--  stats" becomes "stats".
std::string StripLeading(const std::string& arg) {
  size_t i = 0;
  while (i < arg.size() && (arg[i] == '-' || arg[i] == ' ' || arg[i] == '\t')) ++i;
  return arg.substr(i);
}

bool Eq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }
// True when a begins with b, ignoring case. An empty b would match every word.
bool Begins(const std::string& a, const char* b) {
  return strncasecmp(a.c_str(), b, std::strlen(b)) == 0;
}

// Applies a switch; false when the word is not one.
bool ApplySwitch(const std::string& w, ProbeSettings* s) {
  // 2 and 10 are AF_INET and AF_INET6. familyGiven tells later lookups that the user fixed the
  // family.
  if (w == "4") { s->family = 2; s->familyGiven6 = false; s->familyGiven = true; return true; }
  if (w == "6") { s->family = 10; s->familyGiven6 = true; s->familyGiven = true; return true; }
  // Prefix matches: "-noh" or "-noheaders" both set the flag. "-no" matches neither switch and
  // falls through to the table, where "n" selects noop.
  if (Begins(w, "noh")) { s->noHeaders = true; return true; }
  if (Begins(w, "noe")) { s->noExpired = true; return true; }
  if (Eq(w, "yes") || Eq(w, "y")) { s->yes = true; return true; }
  // Only exact words count. The stored kind is lowercased, so "-DEB" is kept as "deb".
  if (Eq(w, "deb") || Eq(w, "rpm") || Eq(w, "tgz")) {
    s->packageKind = w;
    for (char& c : s->packageKind) c = char(std::tolower(static_cast<unsigned char>(c)));
    return true;
  }
  return false;
}
}  // namespace

// Row order decides overlaps. authlist's "authl" comes before authorize's "auth", so "authlist" is
// not taken by authorize, while "auth" alone selects authorize. An empty word begins with no
// selector and yields kNone.
ProbeCommand MatchCommand(const std::string& word) {
  for (const CommandRow& row : kCommands) {
    if (Eq(word, row.name) || (row.alternate && Eq(word, row.alternate)) ||
        Begins(word, row.shortest))
      return row.command;
  }
  return ProbeCommand::kNone;
}

// The first row's full name. kNone has no row and yields "none".
const char* CommandName(ProbeCommand c) {
  for (const CommandRow& row : kCommands)
    if (row.command == c) return row.name;
  return "none";
}

// Anything not listed, kNone included (no command, which the help text equates with -stats),
// counts as a daemon query.
bool IsDaemonQuery(ProbeCommand c) {
  switch (c) {
    case ProbeCommand::kCsv: case ProbeCommand::kTxt: case ProbeCommand::kAdapters:
    case ProbeCommand::kClockMonitor: case ProbeCommand::kDhcpTest: case ProbeCommand::kChangelog:
    case ProbeCommand::kBackup: case ProbeCommand::kRestore: case ProbeCommand::kAuthorize:
    case ProbeCommand::kAuthList: case ProbeCommand::kRevokeAuth: case ProbeCommand::kSetPassword:
    case ProbeCommand::kUpdate:
      return false;
    default:
      return true;
  }
}

ResultCode ScanArguments(const std::vector<std::string>& args, ProbeSettings* s, FILE* err) {
  bool targetGiven = false, commandGiven = false;
  for (const std::string& arg : args) {
    // Checked before the dash test, so a bare "help", "h" or "?" asks for help instead of becoming
    // the target. Any later arguments are ignored.
    if (Eq(arg, "help") || Eq(arg, "h") || arg == "?") {
      s->help = true;
      return rc::kOk;
    }
    // An empty argument also counts as a target word.
    if (arg.empty() || arg[0] != '-') {
      // A second target word fails with 7.
      if (targetGiven) {
        std::fprintf(err, "A target (\"%s\") has already been specified.\n", s->target.c_str());
        s->target = arg;
        return 7;
      }
      s->target = arg;
      targetGiven = true;
      continue;
    }
    const std::string word = StripLeading(arg);
    if (Eq(word, "help") || word == "?") {
      s->help = true;
      return rc::kOk;
    }
    // Switches are tried before the one-command check, so they may come before or after the
    // command.
    if (ApplySwitch(word, s)) continue;
    // A second command word fails with 22, even when it selects the same command.
    if (commandGiven) {
      std::fprintf(err, "A command line option has already been given.\n");
      return 22;
    }
    ProbeCommand c = MatchCommand(word);
    if (c == ProbeCommand::kHelp) {
      s->help = true;
      return rc::kOk;
    }
    // Unknown words fail with 22. The message shows the stripped word behind a single dash.
    if (c == ProbeCommand::kNone) {
      std::fprintf(err, "Unknown command line option \"-%s\"\nUse qvprobe -help for assistance.\n",
                   word.c_str());
      return 22;
    }
    commandGiven = true;
    // The flag is set as well as command, so callers can test it without comparing commands.
    if (c == ProbeCommand::kClockMonitor) s->clockMonitor = true;
    s->command = c;
  }
  return rc::kOk;
}

// Matches the raw argument, dash included and ignoring case. "-verString" and "-VERST" both print
// the version string. "-version" matches none of these and goes on to the normal scan, where it
// selects kVersion.
bool HandleSingleArgument(const std::string& arg, FILE* out) {
  if (Begins(arg, "-verst")) {
    std::fprintf(out, "%s\n", kVersionString);
    return true;
  }
  if (Begins(arg, "-revi")) {
    std::fprintf(out, "%llu\n", static_cast<unsigned long long>(kRevisionNumber));
    return true;
  }
  if (Begins(arg, "-verd")) {
    std::fprintf(out, "%s %s %02u %04u\n", "Mon", "Mar", 2u, 2026u);
    return true;
  }
  return false;
}

// -verString, -verDate and -revision are not in kCommands, so they only work through
// HandleSingleArgument. Inside a longer command line, "-verDate" selects version through "v", and
// "-revision" fails as unknown.
const char kProbeHelpText[] =
    "qvprobe command line options:\n"
    "\n"
    "  If a command contains [target] in the description, this means that you may\n"
    "  specify a target IP address or name for the command. If you do not supply\n"
    "  a target IP or name, the command is directed to localhost.\n"
    "\n"
    "  If a command contains [filename] in the description, a filename is required.\n"
    "  For -txt or -csv, you may use either drift.qv or driftptp.qv as the filename.\n"
    "  If you don't specify a path with -txt or -csv, the the log:driftpath value\n"
    "  is used for the path. [target] or [filename] may come either before or after\n"
    "  the command.\n"
    "\n"
    "  -backup and -restore allow [targetfolder] and [sourcefolder] respectively.\n"
    "  If you provide a targetfolder or a sourcefolder, the paths must already\n"
    "  exist. If you do not provide folder names, then -backup and -restore will\n"
    "  use /var/opt/quorvan/backup, and the folder will be created by -backup if\n"
    "  necessary.\n"
    "\n"
    "  qvprobe without any command is the same as -stats. Commands and switches are\n"
    "  case-insensitive. You only need to enter enough of a command's name to dis-\n"
    "  ambiguate it from others. For example, -s could be either -sync or -stats,\n"
    "  so you need to type at least the first two letters.\n"
    "\n"
    "Switches:\n"
    "\n"
    " -6            may be added to any command to force IPv6\n"
    " -4            may be added to any command to force IPv4\n"
    " -noheaders    used with -csv to suppress headers\n"
    " -noexpired    used with -ptpMasters to suppress expired masters\n"
    " -yes or -y    assume Yes to all questions\n"
    "\n"
    "Commands:\n"
    "\n"
    "  help, -h, or -help           displays this information\n"
    "  [target] -noop               tests for connectivity\n"
    "  [target] -sync               sends sync command\n"
    "  [target] -stats              obtains statistics\n"
    "  [target] -auditData          obtains audit statistics\n"
    "  [target] -ptpStats           obtains PTP statistics\n"
    "  [target] -ptpMasters         obtains list of PTP masters\n"
    "  [target] -resetStats         resets statistics\n"
    "  [target] -resetTimings       resets clock to defaults\n"
    "  [target] -version            retrieves version information\n"
    "  -csv [filename.qv]           converts [filename.qv] to CSV output\n"
    "  -txt [filename.qv]           converts [filename.qv] to text output\n"
    "* -adapters                    shows adapters and capabilities\n"
    "* -dhcpTest                    tests DHCP\n"
    "* -backup [targetfolder]       backs up configuration\n"
    "* -restore [sourcefolder]      restores configuration from backup\n"
    "  -clockMonitor                shows clock settings and frequency\n"
    "  -verString                   prints version string\n"
    "  -verDate                     prints Day Mon Date Year\n"
    "  -revision                    prints revision number\n"
    "  -update [-rpm | -deb | -tgz] check for newer version\n"
    "* [target] -authorize          adds target to authorized.managers\n"
    "* [target] -revokeAuth         removes target from authorized.managers\n"
    "* -authList                    shows entries in authorized.managers\n"
    "* -setPassword                 sets/changes/removes Manager password\n"
    "  -changelog                   displays upstream changelog\n"
    "\n"
    "Item marked with * require root or sudo.\n"
    "\n"
    "Return value: zero on success, else an error code. Error messages are sent\n"
    "to stderr. Success messages are sent to stdout. Output from -csv and -txt are\n"
    "sent to stdout. You probably want to redirect these to a file. When stdout is\n"
    "redirected, qvprobe does not print its normal headers.\n";

// Writes the text, then one extra line feed, and flushes out.
void PrintHelp(FILE* out) {
  // puts adds the final line feed: the text ends with an empty line.
  std::fputs(kProbeHelpText, out);
  std::fputc('\n', out);
  std::fflush(out);
}
