#include "daemon/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/clock.h"
#include "common/paths.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "common/tmp_folder.h"
#include "config/conf_load.h"
#include "config/conf_template.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "daemon/affinity.h"
#include "daemon/maintenance.h"
#include "daemon/problem_report.h"
#include "daemon/signal_thread.h"
#include "daemon/sysinfo.h"
#include "daemon/version.h"
#include "daemon/wiring.h"
#include "logging/log.h"
#include "net/listeners.h"
#include "net/sim_phc.h"
#include "servers/manager_files.h"
#include "timecheck/ptp_frequency.h"
#include "timecheck/timecheck_reason.h"

extern char** environ;

namespace {
int g_pidFd = -1;
pthread_t g_signalThread;
bool g_signalThreadStarted = false;
bool g_ptpWasStarted = false;
// The PTP engine behind the wiring; starting and stopping it also switches the clock between
// the PTP and the NTP frequency.
const PtpEngineControl kPtpEngine{wiring::PtpStart, wiring::PtpStop, wiring::PtpRunning};

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

void PrintBanner(const char* message) {
  std::fprintf(stderr, "QVSyncd %s\n%s\n\n%s", kVersionString, kMakerLine, message);
}

void EnsureFolder(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (chown(dir.c_str(), 0, 0) != 0) { /* best effort */ }
    chmod(dir.c_str(), 0775);
  } else {
    MakeFolderPath(dir, 0775, 0, 0);
  }
}

// What start-up found at /tmp/quorvan and did about it; logged once the log is open.
std::string g_tmpFolderNote;

// /tmp/quorvan is a fixed name in a folder everyone may write: whatever is there and is not a
// folder of root's that only root may write (a link, a file, a user's folder) is moved aside
// and the folder made anew, so that nothing root later writes into it can be redirected.
void HardenTmpFolder() {
  std::string path = paths::TmpDir();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    const bool ours = S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & S_IWOTH) == 0 &&
                      ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
    if (!ours) {
      char aside[64];
      std::snprintf(aside, sizeof aside, ".untrusted-%lld", static_cast<long long>(MonotonicNs() / 1000));
      const std::string to = path + aside;
      if (rename(path.c_str(), to.c_str()) == 0)
        g_tmpFolderNote = "Moved " + path + " aside to " + to + "; it was not a folder owned and writable only by root";
      else
        g_tmpFolderNote = "Could not move " + path + " aside: " + std::strerror(errno);
    }
  } else {
    const std::string parent = path.substr(0, path.find_last_of('/'));
    if (!parent.empty() && stat(parent.c_str(), &st) != 0) MakeFolderPath(parent, 0755, 0, 0);
  }
  if (mkdir(path.c_str(), 0775) == 0) {
    // Made by us just now: the mode and owner go to the folder itself, never through a link.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (fchown(fd, 0, 0) != 0) { /* running as root: cannot fail in practice */ }
      fchmod(fd, 0775);
      close(fd);
    }
  }
}

void EnsureLink(const std::string& link, const std::string& target) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0) return;
  MakeFolderPath(link.substr(0, link.rfind('/') + 1), 0755, 0, 0);
  if (symlink(target.c_str(), link.c_str()) != 0) { /* a read-only /usr/bin is not fatal */ }
}

uint8_t DetermineInstallKind() {
  struct stat st {};
  bool tgz = stat((paths::OptDir() + ".tgz").c_str(), &st) == 0;
  bool rpm = stat((paths::OptDir() + ".rpm").c_str(), &st) == 0;
  bool deb = stat((paths::OptDir() + ".deb").c_str(), &st) == 0;
  if (tgz + rpm + deb != 1) return 0;
  return tgz ? 1 : rpm ? 2 : 3;
}

void BlockDaemonSignals(bool withChild) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGALRM, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, 31}) sigaddset(&set, s);
  if (withChild) sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

double UptimeSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0 || clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
    return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
  return 300;
}

void CompleteIdentity(bool* filled) {
  if (state.serialNumber == 0) { state.serialNumber = Random32(); *filled = true; }
  if (state.installDate == 0) { state.installDate = uint32_t(NowNs() / 1000000000LL); *filled = true; }
  if (state.clockIdentity == 0) { state.clockIdentity = NewClockIdentity(0); *filled = true; }
  if (parms.ptpPortNumber == 0) { parms.ptpPortNumber = 1; *filled = true; }
}

void HandleDaemonStartup(bool filled) {
  uint64_t stored = state.currentRevision;
  parms.oldRevision = stored;
  if (stored == 0) {
    state.currentRevision = kRevisionNumber;
    PermsSave();
  } else if (stored > kRevisionNumber) {
    WriteLog(kLogInfo, true, 0, "HandleDaemonStartup", __LINE__,
             "Downgrade detected: current revision %llu, prior revision %llu",
             static_cast<unsigned long long>(kRevisionNumber), static_cast<unsigned long long>(stored));
    state.currentRevision = kRevisionNumber;
    PermsSave();
  } else if (stored != kRevisionNumber) {
    unsigned changes = 0;
    if (ConfApplyTemplate(paths::ConfSample(), TemplateMode::kAddMissing, TemplateOutput::kLog,
                          &changes) == 0 &&
        changes > 0)
      ConfLoad();
    state.currentRevision = kRevisionNumber;
    PermsSave();
  } else if (filled) {
    PermsSave();
  }
}

void HandleStartupBanner() {
  WriteLog(kLogInfo, true, 0, "HandleStartupBanner", __LINE__, nullptr);
  auto info = [](const char* fmt, auto... args) {
    WriteLog(kLogInfo, true, 0, "HandleStartupBanner", __LINE__, fmt, args...);
  };
  info("Veltrane qvsyncd %s%s starting on %s/%s", kVersionString, "", systemInfo.domainName.c_str(),
       systemInfo.hostName.c_str());
  info("%s", kMakerLine);
  info("Operating System:   %s", systemInfo.osText.c_str());
  info("Processor Info:     %s", systemInfo.processor.c_str());
  info("Processor Count:    %d", systemInfo.processorCount);
  info("Processor Affinity: %s", systemInfo.processorCount <= 1 ? "N/A" : parms.setAffinity ? "Enabled" : "Disabled");
  info("Invariant TSC:      %s", YesNo(systemInfo.invariantTsc));
  info("Test Mode Enabled:  %s", YesNo(parms.testModeEnabled));
  info("Manager Read-Only:  %s", YesNo(parms.managerReadOnly));
  info("Manager Password:   %s", YesNo(false));
  long hz = sysconf(_SC_CLK_TCK);
  timespec res{};
  clock_getres(CLOCK_REALTIME, &res);
  unsigned long resNs = static_cast<unsigned long>(res.tv_sec * 1000000000L + res.tv_nsec);
  info("System Clock:       %lu HZ; resolution %lu nanosecond%s", static_cast<unsigned long>(hz), resNs,
       resNs == 1 ? "" : "s");
  std::string tsKind;
  ResultCode r = wiring::DetectTimestamping(&tsKind);
  if (r != 0)
    WriteLog(kLogError, true, r, "HandleStartupBanner", __LINE__, "Could not determine system timestamping options");
  info("Serial Number:      %s", SerialText(state.serialNumber).c_str());
  info("PTP PortIdentity:   %s", PortIdentityText(state.clockIdentity, parms.ptpPortNumber).c_str());
  info("Listening on:       %s", parms.adapterName.empty() ? "All Adapters" : parms.adapterName.c_str());
  info("Timestamping:       %s", !parms.useTimestamping ? "Disabled by config" : tsKind.c_str());
  info("Last reboot:        %s ago", FormatDuration(uint64_t(UptimeSeconds())).c_str());
}

// Opens and locks the pid file. 0, 13 when another daemon holds it, else the errno of the
// open. The lock must be on the file that is at the path: a daemon that is shutting down
// removes its pid file before it unlocks, so a lock taken on a file that was removed
// meanwhile belongs to nobody, and the path is opened again.
int LockPidFile() {
  const std::string path = paths::PidFile();
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
    if (fd < 0) return errno;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return 13;
    }
    struct stat held {}, atPath {};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &atPath) == 0 &&
        held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino) {
      g_pidFd = fd;
      return 0;
    }
    close(fd);
  }
  return 13;
}

// Removes the pid file, then gives up the lock: anyone who takes the lock after this finds
// no file of ours at the path (see LockPidFile).
void ReleasePidFile() {
  if (g_pidFd < 0) return;
  unlink(paths::PidFile().c_str());
  flock(g_pidFd, LOCK_UN);
  close(g_pidFd);
  g_pidFd = -1;
}

// Shuts down in order; returns the process exit status (or re-executes the program).
[[noreturn]] void Shutdown() {
  TheClockChangeMonitor().Stop();
  StopPtpEngine(kPtpEngine);
  wiring::StopListenersAndThreads();
  // Joined, so that no heartbeat tick (PTP tick, check countdown, status file) runs into what
  // is closed below.
  if (g_signalThreadStarted) {
    StopSignalThread(g_signalThread);
    g_signalThreadStarted = false;
  }
  wiring::StopAlerts();
  // The state is saved, and every file closed, while the pid lock is still held: a daemon
  // started meanwhile waits for the lock instead of reading a state file about to change.
  PermsSave();
  sem_destroy(&parms.wakeSemaphore);
  wiring::CloseDriftFiles();
  WriteLog(kLogInfo, true, 0, "Shutdown", __LINE__, "Service stopped");
  StartupLogClose();
  LogClose();
  ReleasePidFile();
  if (parms.upgradeRestart.IsSet() || parms.restartRequested.IsSet()) {
    std::string program = paths::DaemonProgram();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // The restarted daemon must not inherit the blocked signal mask's surprises.
    execve(program.c_str(), argv, environ);
    int err = errno;
    openlog("qvsyncd", LOG_ODELAY, LOG_DAEMON);
    syslog(LOG_CRIT, "execve() failed for %s; error %d: %s\n", program.c_str(), err, std::strerror(err));
    std::exit(err);
  }
  std::exit(0);
}

void HandleReload() {
  parms.busyCount.fetch_add(1);
  const std::string oldLogPath = parms.logPath, oldDriftPath = parms.driftPath;
  const std::string oldAdapter = parms.adapterName;
  const bool oldMonitor = parms.changeMonitorEnabled, oldPtpRunning = wiring::PtpRunning();
  const bool oldNtpServer = parms.ntpServerEnabled, oldIpv6 = parms.enableIPv6;
  const bool oldTimestamping = parms.useTimestamping, oldTestMode = parms.testModeEnabled;
  const bool oldSyslog = parms.echoToSyslog, oldLoopback = parms.multicastLoopback;
  const int oldTtl = parms.multicastTTL, oldLevel = parms.logLevel;
  const bool oldLoopStats = parms.loopStatsEnabled, oldPeerStats = parms.peerStatsEnabled,
             oldPtpStats = parms.ptpStatsEnabled;
  const bool oldReadOnly = parms.managerReadOnly, oldLeap = parms.kernelLeapSeconds,
             oldAffinity = parms.setAffinity;
  const uint32_t oldSerial = state.serialNumber, oldInstall = state.installDate;

  struct stat st {};
  const std::string tmpl = paths::TemplateFile();
  // A template is applied to root's configuration: only one of ours, in a working folder
  // nobody else can write (another user may have made /tmp/quorvan after a clean-up of /tmp).
  const bool templatePresent = lstat(tmpl.c_str(), &st) == 0;
  const bool templateOurs = templatePresent && IsOwnTmpFile(tmpl);
  if (templatePresent && !templateOurs)
    WriteLog(kLogWarning, true, EPERM, "HandleReload", __LINE__,
             "Ignoring %s: not a file of ours in a folder that only root may write", tmpl.c_str());
  if (templateOurs) {
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, "New template signal received");
    unsigned changes = 0;
    ResultCode r = ConfApplyTemplate(tmpl, TemplateMode::kApply, TemplateOutput::kLog, &changes);
    unlink(tmpl.c_str());
    if (r != 0) {
      WriteLog(kLogError, true, r, "HandleReload", __LINE__, "Could not apply template to configuration");
    } else if (changes == 0) {
      parms.busyCount.fetch_sub(1);
      return;
    }
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, "Reloading parameters");
  } else {
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, "Reload parameters signal received");
  }

  PermsLoad(false);
  PermsSave();
  ConfLoad();

  if (parms.managerReadOnly != oldReadOnly) {
    wiring::ManagerStatusChanged();
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, "Manager read-only status changed to %s",
             parms.managerReadOnly ? "true" : "false");
  }
  if (parms.changeMonitorEnabled != oldMonitor)
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, "Clock-Change Monitor: %sabled",
             parms.changeMonitorEnabled ? "en" : "dis");
  if (parms.testModeEnabled != oldTestMode)
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, "Test Mode %sabled", parms.testModeEnabled ? "en" : "dis");
  if (oldLeap && !parms.kernelLeapSeconds) wiring::LeapDisable();
  if (parms.setAffinity != oldAffinity) ChangeAffinity();
  if (state.installDate != oldInstall || state.serialNumber != oldSerial) wiring::QV2IdentityChanged();
  if (state.serialNumber != oldSerial) wiring::KeyRingSetIdentifier(state.serialNumber);
  if (parms.echoToSyslog != oldSyslog) LogApplySyslog(parms.echoToSyslog);
  if (oldLogPath != parms.logPath) {
    LogMoveFolder(oldLogPath);
    RemoveOldFolder(oldLogPath, parms.logPath);
  } else if (oldLevel != parms.logLevel || oldLoopStats != parms.loopStatsEnabled ||
             oldPeerStats != parms.peerStatsEnabled || oldPtpStats != parms.ptpStatsEnabled) {
    LogReopen();
  }
  if (oldDriftPath != parms.driftPath) {
    parms.lastDriftFlushMono = MonotonicNs();
    wiring::MoveDriftFiles(oldDriftPath);
    RemoveOldFolder(oldDriftPath, parms.driftPath);
  }
  bool redone = false;
  if (oldAdapter != parms.adapterName) {
    wiring::CloseAllListeners();
    WriteLog(kLogInfo, true, 0, "HandleReload", __LINE__, nullptr);
    wiring::EnumerateAdapters();
    std::string kind;
    wiring::DetectTimestamping(&kind);
    redone = true;
  }
  if (oldTimestamping && !parms.useTimestamping) {
    wiring::ClearTimestamping();
  } else if (!oldTimestamping && parms.useTimestamping && !redone) {
    wiring::EnumerateAdapters();
    std::string kind;
    wiring::DetectTimestamping(&kind);
  }
  if (oldPtpRunning) {
    if (parms.ptpEnabled) {
      wiring::PtpUpdate();
    } else {
      wiring::ClosePtpListeners();
      StopPtpEngine(kPtpEngine);
    }
  } else if (parms.ptpEnabled && g_ptpWasStarted) {
    StartPtpEngine(kPtpEngine);
  }
  if (oldNtpServer && !parms.ntpServerEnabled) wiring::CloseNtpListener();
  if (oldIpv6 && !parms.enableIPv6) wiring::CloseIpv6Listeners();
  if (oldLoopback != parms.multicastLoopback || oldTtl != parms.multicastTTL) wiring::ApplyMulticastSettings();
  wiring::StartListeners(false);
  wiring::RetryMulticastJoins();

  if (parms.checkReason.load() == kReasonScheduled) parms.checkReason.store(kReasonControlPanel);
  parms.checkCountdownMs.store(1000);
  parms.busyCount.fetch_sub(1);
}

void HandleFlush() {
  parms.busyCount.fetch_add(1);
  WriteLog(kLogInfo, true, 0, "main", __LINE__, "Flush signal received");
  parms.lastDriftFlushMono = MonotonicNs();
  wiring::FlushDriftFiles();
  PermsSave();
  parms.busyCount.fetch_sub(1);
}

void HandleCheckReasonDisplay() {
  WriteLog(kLogInfo, true, 0, "HandleCheckReasonDisplay", __LINE__, nullptr);
  std::lock_guard<std::mutex> lk(parms.requesterMutex);
  uint8_t reason = parms.checkReason.load();
  if (!parms.checkRequester.empty()) {
    if (reason == kReasonRequested)
      WriteLog(kLogInfo, true, 0, "HandleCheckReasonDisplay", __LINE__, "Timecheck requested by %s",
               parms.checkRequester.c_str());
    else
      WriteLog(kLogInfo, true, 0, "HandleCheckReasonDisplay", __LINE__, "%s timecheck signalled by %s",
               ReasonName(reason, false), parms.checkRequester.c_str());
    parms.checkRequester.clear();
  } else {
    WriteLog(kLogInfo, true, 0, "HandleCheckReasonDisplay", __LINE__, "%s timecheck%s", ReasonName(reason, false), "");
  }
}

void Housekeeping() {
  if (parms.loopStatsEnabled) wiring::WriteLoopStats(parms.nextCheckInterval.load());
  if (parms.peerStatsEnabled) wiring::WritePeerStats();
  int64_t now = MonotonicNs();
  if (parms.igmpRefresh != 0 && (now - parms.lastIgmpRefreshMono) / 60000000000LL >= parms.igmpRefresh) {
    wiring::RefreshMulticast();
    parms.lastIgmpRefreshMono = now;
  } else {
    // Groups that could not be joined yet (the refresh above tries them too).
    wiring::RetryMulticastJoins();
  }
  if (now - state.lastSaveMono > 1800LL * 1000000000LL) PermsSave();
  // A report takes seconds: one untouched for ten minutes lost its process to a kill or crash.
  RemoveProblemReportLeftovers(600);
  if (now - parms.lastDriftFlushMono > 360LL * 1000000000LL) {
    parms.lastDriftFlushMono = now;
    wiring::FlushDriftFiles();
  }
  if (parms.ptpEnabled && !wiring::PtpRunning()) {
    StartPtpEngine(kPtpEngine);
    g_ptpWasStarted = true;
  } else if (parms.ptpFastChecks > 0 && wiring::PtpRunning()) {
    --parms.ptpFastChecks;
    parms.nextCheckInterval.store(10);
  }
  int32_t before = parms.completedChecks.fetch_add(1);
  if (before == 0) TheClockChangeMonitor().Start();
  if (before != 0 && before != -1) StartupLogClose();
  parms.checkReason.store(wiring::ClockInTraining() ? kReasonTraining : kReasonScheduled);
  WriteLog(kLogInfo, true, 0, "main", __LINE__, "Next timecheck due in %s",
           FormatDuration(parms.nextCheckInterval.load()).c_str());
  parms.checkCountdownMs.store(int64_t(parms.nextCheckInterval.load()) * 1000);
  parms.busyCount.fetch_sub(1);
}

[[noreturn]] void MainLoop() {
  for (;;) {
    if (sem_wait(&parms.wakeSemaphore) != 0) {
      if (errno == EINTR) continue;
      Shutdown();
    }
    if (parms.shutdownRequested.Consume()) {
      const char* text = parms.upgradeRestart.IsSet()     ? "Service upgraded by Quorvan Manager"
                         : parms.restartRequested.IsSet() ? "Service restarting"
                                                          : "Service shutting down";
      WriteLog(kLogInfo, true, 0, "main", __LINE__, "%s", text);
      Shutdown();
    }
    if (parms.flushRequested.Consume()) {
      HandleFlush();
      continue;
    }
    if (parms.reloadRequested.Consume()) {
      HandleReload();
      continue;
    }
    if (parms.kernelLeapSeconds && wiring::LeapInProgress()) {
      WriteLog(kLogTrace, true, 0, "main", __LINE__, "Leap second adjustment in progress; waiting two seconds");
      parms.checkCountdownMs.store(2000);
      continue;
    }
    parms.busyCount.fetch_add(1);
    HandleCheckReasonDisplay();
    ResultCode r = wiring::DoTimeCheck();
    if (r == rc::kShutdownInProgress || r == rc::kCheckInterrupted) {
      WriteLog(kLogInfo, true, 0, "main", __LINE__, "Timecheck interrupted by shutdown");
      parms.busyCount.fetch_sub(1);
      Shutdown();
    }
    if (r == 0 && parms.kernelLeapSeconds) wiring::LeapScheduleStep();
    Housekeeping();
  }
}

int RunDaemon() {
  // 1. Start time and root check.
  int64_t startMono = MonotonicNs();
  parms.lastIgmpRefreshMono = parms.lastStateSaveMono = parms.lastDriftFlushMono = startMono;
  parms.pid = getpid();
  if (getuid() != 0 && geteuid() != 0) {
    std::fputs("Sorry, you must be root or use sudo to run this program.\n", stderr);
    return 1;
  }
  // The clock object first: nothing below may read the real clock behind its back.
  std::string clockError;
  const char* clockSpec = std::getenv("QUORVAN_CLOCK");
  auto clock = MakeClock(clockSpec ? clockSpec : "", &clockError);
  if (!clock) {
    std::fprintf(stderr, "QUORVAN_CLOCK: %s\n", clockError.c_str());
    return 22;
  }
  InstallClock(std::move(clock));
  if (!InstallSimPhcFromEnvironment(&clockError)) {
    std::fprintf(stderr, "QUORVAN_SIM_PHC: %s\n", clockError.c_str());
    return 22;
  }

  // 2-4. Working folder, folders and links. Every file and folder the daemon makes gets its
  // mode explicitly (0664 and 0775 mostly); the mask only makes sure that nothing made
  // without one (a library's file, a missing parent folder) is writable by everyone.
  umask(S_IWOTH);
  if (chdir("/") != 0) { /* keep going: nothing relies on the working folder */ }
  HardenTmpFolder();
  for (const std::string& d : {paths::RunDir(), paths::VarDir(), paths::OptDir() + "archives/",
                               paths::OptDir() + "packages/"})
    EnsureFolder(d);
  EnsureLink(paths::UsrBin() + "qvsyncd", "/opt/quorvan/bin/qvsyncd");
  EnsureLink(paths::UsrBin() + "qvprobe", "/opt/quorvan/bin/qvprobe");
  EnsureLink(paths::UsrBin() + "qvsyncd-update", "/opt/quorvan/update.sh");
  for (const std::string& f : {paths::OptDir() + "authorized.managers", paths::OptDir() + "manager.password"}) {
    struct stat st {};
    if (stat(f.c_str(), &st) == 0) {
      if (chown(f.c_str(), 0, 0) != 0) { /* best effort */ }
      chmod(f.c_str(), 0660);
    }
  }

  // 5. Pid file lock.
  if (int err = LockPidFile(); err == 13) {
    PrintBanner("Another instance of qvsyncd is already running.\n");
    return 13;
  } else if (err != 0) {
    std::string msg = std::string("Could not obtain access to pid file: ") + std::strerror(err) + "\n";
    PrintBanner(msg.c_str());
    return err;
  }
  if (ftruncate(g_pidFd, 0) == 0) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%u\n", unsigned(getpid()));
    if (write(g_pidFd, buf, size_t(n)) != n) { /* reported by the next reader */ }
    fsync(g_pidFd);
  }

  // 6. Standard descriptors on /dev/null.
  close(0); close(1); close(2);
  open("/dev/null", O_RDONLY);
  open("/dev/null", O_WRONLY);
  open("/dev/null", O_WRONLY);

  // 7. Signals blocked in every thread.
  BlockDaemonSignals(true);

  // 8. Leftovers of an earlier run.
  for (const std::string& f :
       {paths::TemplateFile(), paths::OptDir() + "etc/~tmp", paths::OptDir() + "~tmp", paths::TmpDir() + "!info.txt",
        paths::TmpDir() + "ptpmasters.txt", paths::StateTmpFile(), paths::EtcDir() + "~tmp",
        paths::TmpDir() + "adapters.bin", paths::TmpDir() + "service-status.txt", paths::TmpDir() + "virt.tmp",
        paths::TmpDir() + "ClientSettings.zip"})
    unlink(f.c_str());
  // Staging files of transfers a crash interrupted (the targets themselves are whole).
  RemoveStagingLeftovers({paths::EtcDir(), paths::OptDir(), paths::OptDir() + "etc/", paths::OptDir() + "bin/",
                          paths::OptDir() + "archives/", paths::OptDir() + "packages/", paths::VarDir(),
                          paths::TmpDir(), paths::RunDir()});
  for (RequestFlag* f : {&parms.shutdownRequested, &parms.reloadRequested, &parms.flushRequested,
                         &parms.upgradeRestart, &parms.restartRequested, &parms.signalThreadStop, &parms.selfClockSet})
    f->Clear();
  parms.installKind = DetermineInstallKind();

  // 9. System information, state, configuration, logs.
  wiring::InstallHooks();
  GatherSystemInfo();
  std::srand(unsigned(NowNs() / 1000000000LL) + unsigned(getpid()));
  // A first start has no state file yet; write one now so that the log's roll-date update
  // (a single-item save, which needs an existing file) does not fail on a fresh install.
  if (PermsLoad(true) == ENOENT) PermsSave();
  ConfLoad();
  LogOpen();
  StartupLogOpen();
  if (!g_tmpFolderNote.empty()) WriteLog(kLogWarning, true, 0, "main", __LINE__, "%s", g_tmpFolderNote.c_str());
  if (TheClock().IsSimulated())
    WriteLog(kLogInfo, true, 0, "main", __LINE__, "Running on the %s", TheClock().Describe().c_str());

  // 10-11. Identity and revision.
  bool filled = false;
  CompleteIdentity(&filled);
  HandleDaemonStartup(filled);

  // 12. Main thread and signal thread.
  parms.mainThreadId = uint64_t(syscall(SYS_gettid));
  parms.checkCountdownMs.store(0);
  parms.ptpTickCountdown.store(0);
  parms.busyCount.store(0);
  sem_init(&parms.wakeSemaphore, 0, 0);
  pthread_setname_np(pthread_self(), "Main");
  if (StartSignalThread(&g_signalThread) == 0) g_signalThreadStarted = true;

  // 13-14. Alerts, adapters, key ring, status, PTP data sets, clock, drift files.
  wiring::StartAlerts();
  wiring::EnumerateAdapters();
  wiring::KeyRingSetIdentifier(state.serialNumber);
  wiring::ResetTimeStatus();
  wiring::InitPtpDataSets();
  // No PTP engine runs yet: the clock starts on what the time checks learnt.
  wiring::InitClock(state.clockFrequencyNTP);
  wiring::OpenDriftFiles();
  if (parms.oldRevision >= 1 && parms.oldRevision <= 5220210401ULL) wiring::EmptyDriftEx();

  // 15-16. Banner and configuration warnings.
  HandleStartupBanner();
  if (parms.qv2SecurityErrors > 0)
    WriteLog(kLogWarning, true, 0, "main", __LINE__, "There %s %u qv2Security error%s in the qvsyncd.conf file",
             parms.qv2SecurityErrors == 1 ? "is" : "are", unsigned(parms.qv2SecurityErrors),
             parms.qv2SecurityErrors == 1 ? "" : "s");
  if (parms.enableIPv6 && !SystemHasIPv6()) {
    parms.enableIPv6 = false;
    WriteLog(kLogWarning, true, 0, "main", __LINE__, "IPv6 enabled in configuration file, but IPv6 is not installed");
  }

  // 17. Protocol threads and listeners.
  if (wiring::StartThreads() == 0)
    WriteLog(kLogDebug, true, 0, "main", __LINE__, "Protocol listener threads started");
  else
    WriteLog(kLogError, true, 0, "main", __LINE__, "Unable to create any protocol listener threads");
  wiring::StartListeners(true);
  if (systemInfo.processorCount > 1) ChangeAffinity();

  // 18-19. First check and the PTP engine.
  parms.checkReason.store(kReasonStartup);
  parms.checkCountdownMs.store(UptimeSeconds() < 121 ? 15000 : 125);
  parms.ptpFastChecks = 0;
  parms.completedChecks.store(0);
  if (parms.ptpEnabled && !parms.hasActiveTimesource) {
    parms.ptpFastChecks = 3;
    StartPtpEngine(kPtpEngine);
    g_ptpWasStarted = true;
  }
  MainLoop();
}
}  // namespace

int DaemonMain(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("Unknown command-line argument(s). Use -help to see options.\n", stderr);
    return 22;
  }
  if (argc == 2) {
    std::string spec = std::getenv("QUORVAN_CLOCK") ? std::getenv("QUORVAN_CLOCK") : "";
    std::string err;
    if (auto c = MakeClock(spec, &err)) InstallClock(std::move(c));
    return RunMaintenanceOption(argv[1]);
  }
  try {
    return RunDaemon();
  } catch (const std::exception& e) {
    WriteLog(kLogError, true, 0, "main", __LINE__, "Exception in main: %s", e.what());
    openlog("qvsyncd", LOG_ODELAY, LOG_DAEMON);
    syslog(LOG_CRIT, "Exception in main: %s\n", e.what());
    Shutdown();
  } catch (...) {
    WriteLog(kLogError, true, 0, "main", __LINE__, "Unhandled exception in main: No description");
    openlog("qvsyncd", LOG_ODELAY, LOG_DAEMON);
    syslog(LOG_CRIT, "Exception in main: No description");
    Shutdown();
  }
}
