/*
 * Runs qvsyncd's one-shot maintenance options. RunMaintenanceOption matches the single argument
 * case-insensitively, after skipping leading dashes, and returns the chosen helper's result as the
 * exit status. The add-missing, restore-comments, reset-serial and reset-timings paths edit a
 * file, report on the console and then call ReloadRunningDaemon so that a daemon already running
 * picks up the change. Any failure returns its result code before the reload. Unrecognised
 * arguments print a hint and return 22.
 */
#include "daemon/maintenance.h"

#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/conf_template.h"
#include "config/running_daemon.h"
#include "config/state_file.h"
#include "ptp/ptp_engine.h"
#include "daemon/problem_report.h"
#include "daemon/version.h"

namespace {
// Shared failure path for configuration edits: prints the numeric code with its text and passes
// the same code on as the exit status.
int ConfEditFailed(ResultCode r) {
  std::fprintf(stderr, "Update of qvsyncd.conf failed. Error %d: %s\n", r, ResultText(r));
  return r;
}

// Adds the sample's settings that qvsyncd.conf lacks; a running daemon re-reads the file.
int AddMissing() {
  unsigned changes = 0;
  ResultCode r = ConfApplyTemplate(paths::ConfSample(), TemplateMode::kAddMissing,
                                   TemplateOutput::kConsole, &changes);
  if (r != 0) return ConfEditFailed(r);
  // With no settings added the file is left as it was, so no reload is requested.
  if (changes == 0) {
    std::printf("No missing entries found.\n");
    return 0;
  }
  // Plural suffix: 1 gives "1 change applied.", 3 gives "3 changes applied.".
  std::printf("%u change%s applied.\n", changes, changes == 1 ? "" : "s");
  // Flushed before the reload request so the summary reaches the console first.
  std::fflush(stdout);
  ReloadRunningDaemon();
  return 0;
}

int RestoreCommentsOption() {
  ResultCode r = RestoreComments();
  if (r != 0) return ConfEditFailed(r);
  std::printf("qvsyncd.conf comments restored\n");
  std::fflush(stdout);
  ReloadRunningDaemon();
  return 0;
}

// A new serial number; it is also the built-in key's secret, so managers must re-read it.
int ResetSerial() {
  const std::string target = paths::StateFile();
  // A failed load returns before the serial is touched, so nothing is saved.
  ResultCode res = PermsLoad(true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Failed to load %s: %s\n", target.c_str(), ResultText(res));
    return res;
  }
  const uint32_t old = state.serialNumber;
  // The old value is kept for the before and after printout.
  state.serialNumber = NewSerialNumber(old);
  // Only the serial-number item is saved; if this fails, no reload is requested.
  res = PermsSaveSpecial(kItemSerialNumber, true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Failed to update %s: %s\n", target.c_str(), ResultText(res));
    return res;
  }
  std::printf("Serial number changed successfully.\n  Old: %s\n  New: %s\n", SerialText(old).c_str(),
              SerialText(state.serialNumber).c_str());
  std::fflush(stdout);
  ReloadRunningDaemon();
  return 0;
}

// Forgets the learned frequencies and timing history; a running daemon re-reads the state.
int ResetTimings() {
  ResultCode res = PermsLoad(true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Failed to load the state file: %s\n", ResultText(res));
    return res;
  }
  // Flushed whether or not the reset succeeds, so its console output appears before an early
  // return.
  res = PTPResetTimings("");
  std::fflush(stdout);
  if (res != 0) return res;
  ReloadRunningDaemon();
  return 0;
}

// Compares only the prefix's length, ignoring case: "ResetSerial" and "resetsXYZ" both match
// "resets".
bool Prefix(const char* word, const char* prefix) {
  return strncasecmp(word, prefix, std::strlen(prefix)) == 0;
}
}  // namespace

// kVersionString and kMakerLine fill the two placeholders at the top of the page.
void PrintHelpPage() {
  std::printf(
      "Veltrane qvsyncd %s\n"
      "%s\n\n"
      "Command Line options:\n\n"
      "  help, -help or -h\n"
      "      Shows this page: the options, the configuration and keys files, and how to\n"
      "      make a running daemon read them again.\n"
      "  -prepClone\n"
      "      Prepares this machine for imaging: forgets the serial number and PTP clock\n"
      "      identity so that every clone makes its own. Stop the service first.\n"
      "  -resetSerial\n"
      "      Gives this installation a new random serial number and asks a running\n"
      "      daemon to reload. The serial number is the secret of the built-in key:\n"
      "      managers that sign with the built-in key must read the new serial number.\n"
      "  -resetClockId\n"
      "      Gives this machine a new random PTP clockIdentity. ClockIdentity and port\n"
      "      number must be unique together; raising ptp:portNumber is often enough.\n"
      "  -resetTimings\n"
      "      Resets the clock frequency and the PTP and NTP timings to their defaults\n"
      "      and forgets both saved frequencies.\n"
      "  -problemReport\n"
      "      Writes ClientSettings.zip in the current folder for your support contact:\n"
      "      settings, keys, state, logs and drift history of this machine.\n"
      "  -version\n"
      "      Prints the version as major.minor.b.yyyymmdd (b is the build letter and\n"
      "      yyyymmdd the release date).\n"
      "  -revision\n"
      "      Prints the revision number: major and minor digits followed by the release\n"
      "      date, so 5.2 released on 31 December 2020 gives 5220201231.\n"
      "  --add-missing\n"
      "      Adds the settings of /opt/quorvan/etc/qvsyncd.conf.sample that qvsyncd.conf\n"
      "      lacks, after their section, and asks a running daemon to reload.\n"
      "  --strip-comments\n"
      "      Removes comment lines from qvsyncd.conf, keeping every setting;\n"
      "      --restore-comments puts them back.\n"
      "  --restore-comments\n"
      "      Puts the current settings back into the fully commented sample file,\n"
      "      keeping every setting.\n\n"
      "Configuration file: /etc/opt/quorvan/qvsyncd.conf\n"
      "Keys file:          /etc/opt/quorvan/qvsyncd.keys\n"
      "After editing either file use \"systemctl reload qvsyncd.service\".\n",
      kVersionString, kMakerLine);
}

int RunMaintenanceOption(const char* arg) {
  // Without a leading dash, only "help" (in any case) is accepted.
  if (arg[0] != '-') {
    if (strcasecmp(arg, "help") == 0) {
      PrintHelpPage();
      return 0;
    }
    std::fputs("Unknown command-line argument(s). Use -help to see options.\n", stderr);
    return 22;
  }
  const char* word = arg;
  while (*word == '-') ++word;

  // prepclone must match exactly, but the prefix tests below also accept longer words, so
  // "-versionXYZ" prints the version.
  if (strcasecmp(word, "prepclone") == 0) return PrepareClone();
  if (Prefix(word, "ver")) {
    std::printf("%s\n", kVersionString);
    return 0;
  }
  if (Prefix(word, "rev")) {
    std::printf("%llu\n", static_cast<unsigned long long>(kRevisionNumber));
    return 0;
  }
  // These three prefixes differ only in their sixth letter: s, c, t.
  if (Prefix(word, "resets")) return ResetSerial();
  if (Prefix(word, "resetc")) return ResetClockIdentity();
  if (Prefix(word, "resett")) return ResetTimings();
  if (Prefix(word, "problem")) return ProblemReportCommand();
  if (strcasecmp(word, "add-missing") == 0) return AddMissing();
  if (strcasecmp(word, "restore-comments") == 0) return RestoreCommentsOption();
  // Unlike the other edits, stripping comments does not ask a running daemon to reload.
  if (strcasecmp(word, "strip-comments") == 0) {
    ResultCode r = StripComments();
    if (r == 0) std::printf("qvsyncd.conf comments stripped\n");
    else ConfEditFailed(r);
    return r;
  }
  // Any other word starting with h, such as "-h" or "-hello", shows the help page.
  if (word[0] == 'h' || word[0] == 'H') {
    PrintHelpPage();
    return 0;
  }
  // The argument is echoed with its dashes.
  std::fprintf(stderr, "Unknown command-line argument(s): '%s'\nUse qvsyncd -help to see options\n", arg);
  return 22;
}
