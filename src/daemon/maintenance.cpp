#include "daemon/maintenance.h"

#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/result.h"
#include "config/conf_load.h"
#include "config/running_daemon.h"
#include "config/state_file.h"
#include "ptp/ptp_engine.h"
#include "daemon/version.h"

namespace {
// Options whose work belongs to pieces not in this build.
int NotSupported(const char* option) {
  std::fprintf(stderr, "The option %s is not supported by this build of qvsyncd (%s).\n", option,
               ResultText(rc::kNotSupported));
  return rc::kNotSupported;
}

// Forgets the learned frequencies and timing history; a running daemon re-reads the state.
int ResetTimings() {
  ResultCode res = PermsLoad(true);
  if (res != rc::kOk) {
    std::fprintf(stderr, "Failed to load the state file: %s\n", ResultText(res));
    return res;
  }
  res = PTPResetTimings("");
  std::fflush(stdout);
  if (res != 0) return res;
  if (pid_t pid = FindRunningDaemon(); pid != 0 && kill(pid, SIGHUP) != 0)
    RunShellCommand("systemctl -q reload qvsyncd.service");
  return 0;
}

bool Prefix(const char* word, const char* prefix) {
  return strncasecmp(word, prefix, std::strlen(prefix)) == 0;
}
}  // namespace

void PrintHelpPage() {
  std::printf(
      "Veltrane qvsyncd %s\n"
      "%s\n\n"
      "Command Line options:\n\n"
      "  help, -help or -h\n"
      "      Shows this page.\n"
      "  -prepClone\n"
      "      Prepares this machine for imaging: forgets the serial number and PTP clock\n"
      "      identity so that every clone makes its own. Stop the service first.\n"
      "  -resetSerial\n"
      "      Gives this installation a new random serial number and asks a running\n"
      "      daemon to reload.\n"
      "  -resetClockId\n"
      "      Gives this machine a new random PTP clockIdentity. ClockIdentity and port\n"
      "      number must be unique together; raising ptp:portNumber is often enough.\n"
      "  -resetTimings\n"
      "      Resets the clock frequency and the PTP and NTP timings to their defaults\n"
      "      and forgets both saved frequencies.\n"
      "  -problemReport\n"
      "      Writes ClientSettings.zip in the current folder for your support contact.\n"
      "  -version\n"
      "      Prints the version as major.minor.b.yyyymmdd (b is the build letter and\n"
      "      yyyymmdd the release date).\n"
      "  -revision\n"
      "      Prints the revision number: major and minor digits followed by the release\n"
      "      date, so 5.2 released on 31 December 2020 gives 5220201231.\n"
      "  --add-missing\n"
      "      Adds settings missing from qvsyncd.conf, taken from the sample file.\n"
      "  --strip-comments\n"
      "      Removes comment lines from qvsyncd.conf.\n"
      "  --restore-comments\n"
      "      Restores the comments of qvsyncd.conf from the sample file.\n\n"
      "Configuration file: /etc/opt/quorvan/qvsyncd.conf\n"
      "Keys file:          /etc/opt/quorvan/qvsyncd.keys\n"
      "After editing either file use \"systemctl reload qvsyncd.service\".\n",
      kVersionString, kMakerLine);
}

int RunMaintenanceOption(const char* arg) {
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

  if (strcasecmp(word, "prepclone") == 0) return PrepareClone();
  if (Prefix(word, "ver")) {
    std::printf("%s\n", kVersionString);
    return 0;
  }
  if (Prefix(word, "rev")) {
    std::printf("%llu\n", static_cast<unsigned long long>(kRevisionNumber));
    return 0;
  }
  if (Prefix(word, "resets")) return NotSupported("-resetSerial");
  if (Prefix(word, "resetc")) return ResetClockIdentity();
  if (Prefix(word, "resett")) return ResetTimings();
  if (Prefix(word, "problem")) return NotSupported("-problemReport");
  if (strcasecmp(word, "add-missing") == 0) return NotSupported("--add-missing");
  if (strcasecmp(word, "restore-comments") == 0) return NotSupported("--restore-comments");
  if (strcasecmp(word, "strip-comments") == 0) {
    ResultCode r = StripComments();
    if (r == 0) std::printf("qvsyncd.conf comments stripped\n");
    else std::fprintf(stderr, "Update of qvsyncd.conf failed. Error %d: %s\n", r, ResultText(r));
    return r;
  }
  if (word[0] == 'h' || word[0] == 'H') {
    PrintHelpPage();
    return 0;
  }
  std::fprintf(stderr, "Unknown command-line argument(s): '%s'\nUse qvsyncd -help to see options\n", arg);
  return 22;
}
