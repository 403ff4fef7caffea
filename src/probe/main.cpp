// qvprobe: the administrator's command-line tool.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/result.h"
#include "config/conf_load.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "daemon/version.h"
#include "probe/command_line.h"
#include "probe/probe_queries.h"

namespace {
// Filled once by ProbeSystemInfo before any output. g_host and g_os appear in the header, while
// g_host and g_domain are passed to ProbeRun.
std::string g_host, g_domain, g_os;

void PrintHeader() {
  std::printf("\033[1mQuorvan Check %s%s\033[0m\n", kVersionString, "");
  std::printf("%s\n", kMakerLine);
  std::printf("Distributed by Veltrane Technology Inc\n\n");
  bool any = false;
  if (!g_host.empty()) {
    std::printf("Hostname: %s\n", g_host.c_str());
    any = true;
  }
  if (!g_os.empty()) {
    std::printf("Operating system: %s\n", g_os.c_str());
    any = true;
  }
  if (any) std::printf("\n");
}

// drift.qvex (the address table) also contains ".qv" but is no record file.
bool EndsWithQv(const std::string& name) {
  // Example: drift.qv and driftptp.qv pass, and drift.qvex fails because its last three characters
  // are "vex".
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".qv") == 0;
}

int Finish(ResultCode r) {
  std::fflush(stdout);
  // stdout is flushed first so the error follows the regular output. The same code becomes the
  // exit status.
  if (r != rc::kOk) std::fprintf(stderr, "\nError %d: %s\n", r, ResultText(r));
  return r;
}
}  // namespace

int main(int argc, char** argv) {
  // A lone argument the handler accepts exits at once, before signals, configuration or the header
  // are touched.
  if (argc == 2 && HandleSingleArgument(argv[1], stdout)) return 0;

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&set, s);
  // While blocked, a SIGALRM, SIGUSR1 or SIGUSR2, whose default action ends the process, stays
  // pending instead.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const bool root = getuid() == 0 || geteuid() == 0;

  ProbeSystemInfo(&g_host, &g_domain, &g_os);
  PermsLoad(false);
  ConfLoadInto(parms, paths::ConfFile());

  const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (terminal) PrintHeader();

  ProbeSettings s;
  s.root = root;
  std::vector<std::string> args(argv + 1, argv + argc);
  ResultCode r = ScanArguments(args, &s, stderr);
  // Help is printed even when the arguments failed to parse.
  if (s.help) {
    PrintHelp(stdout);
    return 0;
  }
  if (r != rc::kOk) return Finish(r);

  if ((s.command == ProbeCommand::kCsv || s.command == ProbeCommand::kTxt) &&
      !EndsWithQv(s.target)) {
    std::fprintf(stderr,
                 "-csv and -txt commands requires the name of a binary drift file. The filename\n"
                 "must end with \".qv\" and be present in the current folder or the default drift\n"
                 "folder, unless you specify the full path to the .qv file.\n\n"
                 "The default drift folder is %s\n\n"
                 "The normal drift file is named drift.qv, and contains one data point for each\n"
                 "timecheck cycle.\n\n"
                 "The PTP drift file is named driftptp.qv, and contains one data point for each\n"
                 "received Sync message.\n",
                 parms.driftPath[0] ? parms.driftPath : "{unknown}");
    return Finish(22);
  }
  if (s.command == ProbeCommand::kNone) s.command = ProbeCommand::kStats;
  if (IsDaemonQuery(s.command)) {
    if (s.target.empty() || s.target == "localhost") {
      s.target = "localhost";
      // Without IPv6 enabled in the configuration or supported by the system, localhost queries
      // use family 2 whatever was asked. The notice about -6 appears only on a terminal.
      if (!parms.enableIPv6 || sysconf(_SC_IPV6) <= 0) {
        if (s.familyGiven6 && terminal)
          std::printf("Localhost isn't listening for datagrams on IPv6. Ignoring the -6 switch.\n");
        s.family = 2;
      }
    }
  }
  ProbeRun run(s, g_host, g_domain);
  return Finish(run.Dispatch());
}
