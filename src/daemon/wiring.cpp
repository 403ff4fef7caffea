/*
 * Binds the daemon's main-loop operations in namespace wiring to the subsystems that carry them
 * out, mostly as thin forwarding calls. InstallHooks and StartAlerts connect subsystems through
 * callbacks: PTP servo samples into statistics and drift files, manager commands into key, reload
 * and report actions, and time-check and PTP events into the alert queue. ResetTimeStatus
 * republishes the host identity to the NTP and QV2 servers after the correction and leap state are
 * reset. InitPtpDataSets attaches the PTP engine to the signal thread's hooks once, and the drift
 * helpers open, flush, move and close the three drift files as a set.
 */
#include "daemon/wiring.h"

#include <cstdio>
#include <cstring>

#include "alerts/alert_queue.h"
#include <semaphore.h>

#include "common/clock.h"
#include "common/paths.h"
#include "net/adapters.h"
#include "common/sim_clock.h"
#include "config/parms.h"
#include "daemon/problem_report.h"
#include "daemon/signal_thread.h"
#include "config/conf_load.h"
#include "logging/drift_history.h"
#include "logging/log.h"
#include "logging/stats_files.h"
#include "net/counters.h"
#include "net/listeners.h"
#include "ptp/ptp_engine.h"
#include "ptp/ptp_status_source.h"
#include "ptp/sample_queue.h"
#include "ptp/servo.h"
#include "security/key_ring.h"
#include "security/ntp_authenticator.h"
#include "servers/ntp_server.h"
#include "servers/manager_auth.h"
#include "servers/manager_tcp.h"
#include "servers/qv2_server.h"
#include "servers/status_record.h"
#include "config/state_file.h"
#include "daemon/sysinfo.h"
#include "timecheck/collect.h"
#include "timecheck/correct_time.h"
#include "timecheck/leap_second.h"
#include "timecheck/system_clock.h"
#include "timecheck/timecheck.h"
#include "timecheck/timesource.h"

// Pieces that later work fills in are marked "not in this build"; they never report success
// for work they did not do.
namespace wiring {
namespace {
void PublishSystemInfo() {
  NtpSystemInfo info;
  info.hostName = systemInfo.hostName;
  info.domainName = systemInfo.domainName;
  info.systemDescription = systemInfo.osText;
  NtpPublishSystemInfo(info);
  // The servo learns whether the clock is a virtual machine's.
  ptpservo::SetVirtualMachine(systemInfo.virtualMachine);
}

void PublishQV2Identity() {
  StatusIdentity id;
  id.serial = state.serialNumber;
  id.installDate = state.installDate;
  id.hostName = systemInfo.hostName;
  id.domainName = systemInfo.domainName;
  id.systemDescription = systemInfo.osText;
  id.installKind = parms.installKind;
  QV2SetIdentity(id);
}
}  // namespace

namespace {
// "xxxxxx-xxxx-xxxxxx.n" into a fixed buffer: the PTP records are written from the PTP thread,
// which must not allocate per sample.
void IdentityText(char* out, size_t size, const uint8_t* id, uint16_t port) {
  // A missing identity prints as zeros; identity 00 1b 21 ff fe 12 34 56 with port 1 gives
  // 001b21-fffe-123456.1, cut short by snprintf if the buffer is small.
  static const uint8_t zero[8] = {};
  if (id == nullptr) id = zero;
  snprintf(out, size, "%02x%02x%02x-%02x%02x-%02x%02x%02x.%u", id[0], id[1], id[2], id[3], id[4],
           id[5], id[6], id[7], port);
}

void WritePtpRecords(const PtpSampleOutput& out) {
  PtpStatsSample line;
  line.timeNs = NowNs();
  const PtpPortIdentity& own = Ptp().portIdentity;
  IdentityText(line.clockA, sizeof line.clockA, own.clockIdentity, own.portNumber);
  IdentityText(line.clockB, sizeof line.clockB, out.parentClockIdentity, out.parentPortNumber);
  line.value = out.previousStatus;
  line.sValue = out.stratum;
  // Leap indicator 1 means the day's last minute has 61 seconds and 2 means 59; any other value
  // writes 0.
  line.leapIndicator = out.leap == 1 ? 61 : out.leap == 2 ? 59 : 0;
  line.offsetNs = out.offset;
  // A negative mean path delay is written as 0 rather than wrapping in the unsigned field.
  line.meanPathDelayNs = out.meanPathDelay > 0 ? uint64_t(out.meanPathDelay) : 0;
  line.frequencyPpb = out.frequency;
  WritePtpStats(line);
  sockaddr_storage parent{};
  if (out.parentAddress != nullptr) {
    // Only the family's own length is copied, so an IPv4 parent reads nothing past its sockaddr_in
    // and the rest of the storage stays zero.
    const size_t len = out.parentAddress->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                : sizeof(sockaddr_in);
    memcpy(&parent, out.parentAddress, len);
  }
  // masterSeconds is cut to 32 bits, and pathDelay is passed only as a nonzero flag.
  DriftAppendPtp(out.offset, uint32_t(out.masterSeconds), out.stepped, out.previousStatus,
                 out.parentAddress != nullptr ? &parent : nullptr, out.frequency, out.stratum,
                 out.pathDelay != 0, out.meanPathDelay);
}

// Wraps the one PTP sample in a list so it goes through the same peer-statistics writer as the
// time-check samples.
void WritePtpPeerStats(const TimeSample& sample) { WritePeerStats(SampleList{sample}, NowNs()); }
}  // namespace

namespace {
void InstallManagerCommands() {
  ManagerTcpState base;
  base.updateManagerPassword = [] { return UpdateManagerPassword(); };
  base.isAuthorized = [](uint32_t serial, const std::string& peer) { return IsAuthorized(serial, peer); };
  base.loopbackPeerIsRoot = TcpPeerIsRoot;
  base.peerIsLocal = TcpPeerIsLocal;
  base.requestReload = [](const std::string& peer) { PostReloadRequest(peer, 0); };
  // A failed reload is logged with the keys path; the caller gets no result.
  base.reloadKeys = [] {
    ResultCode r = TheKeyRing().LoadKeys(paths::KeysFile());
    if (r != 0) WriteLog(kLogWarning, true, r, "LoadKeys", __LINE__, "Could not read keys file %s", paths::KeysFile().c_str());
  };
  base.restartAfterUpgrade = [] {
    // upgradeRestart is set before shutdownRequested and the wake, so the main thread finds both
    // once it wakes.
    parms.upgradeRestart.Set();
    parms.shutdownRequested.Set();
    sem_post(&parms.wakeSemaphore);
  };
  // includeKeys is passed on exactly as the manager command decided it.
  base.problemReport = [](const std::string& path, bool includeKeys) {
    return CreateProblemReport(path, includeKeys);
  };
  base.writeAdapters = [](const std::string& path) { return WriteAdapterFile(path); };
  ManagerTcpInstall(base);
}
}  // namespace

void InstallHooks() {
  TimecheckInstallHooks();
  InstallClockCorrection();
  // A step made by the clock correction for a PTP summary resets the servo.
  ptpservo::InstallCorrectionHooks();
  // Each servo sample goes to the PTP statistics line and the PTP drift history.
  SetPtpRecordHooks({WritePtpRecords, WritePtpPeerStats});
  SecurityInstallHooks();
  InstallSecureNtpAuthenticator();
  NtpServerInstall();
  QV2ServerInstall();
  InstallManagerCommands();
  // Lines echoed to a manager's log monitor count as TCP traffic in the service statistics.
  LogSetEchoSentHook([](uint64_t n) {
    serviceCounters.totalBytesSent += n;
    serviceCounters.tcpBytesSent += n;
  });
  // The simulated clock publishes its true offset once a second for tests and the demo.
  TheSignalThreadHooks().everySecond = [] {
    // dynamic_cast gives null for any clock but the simulated one, so on a real clock the hook
    // does nothing.
    if (auto* sim = dynamic_cast<SimClock*>(&TheClock())) sim->WriteStatus();
  };
}

void StartAlerts() {
  AlertsStart();
  SetTimeCheckAlertHooks(
      {[](int kind, int value, int64_t amount, uint8_t protocol, const std::string& source) {
         // Time-check events are only logged here, at debug level; corrections reach AlertSend
         // through the second hook.
         QVLOG_TAG(kLogDebug, 0, "RaiseAlert",
                   "Time-check event %d (value %d, amount %lld ns, protocol %u, source %s)", kind,
                   value, static_cast<long long>(amount), unsigned(protocol), source.c_str());
       },
       [](int64_t correctionNs, uint32_t status, uint32_t count) {
         AlertSend(correctionNs, status, count, true, 0);
       }});
  ThePtpSeams().alert = [](uint8_t reason) {
    // A PTP alert carries no correction or status: the port state goes in the count field, along
    // with the reason.
    AlertSend(0, 0, Ptp().portState.load(), false, reason);
  };
  QV2SetAlertTargetHandler([](const uint8_t* data, size_t length, const sockaddr_storage& sender,
                              bool readOnly, std::vector<uint8_t>* reply) {
    AlertTargetOutcome out;
    HandleAlertTargetRequest(data, length, sender, CurrentAlertSettings(), readOnly, &out);
    // Settings are applied and audited only when the request changed them; the reply is handed
    // back either way.
    if (out.changed) {
      ApplyAlertSettings(out.settings);
      QVLOG_TAG(kLogInfo, 0, "AuditReport",
                "Real-time alerts %s; target 1 \"%s\", target 2 \"%s\"",
                out.settings.enabled ? "enabled" : "disabled", out.settings.target1.c_str(),
                out.settings.target2.c_str());
    }
    *reply = std::move(out.reply);
  });
}

void StopAlerts() {
  // Undoes StartAlerts in reverse: the QV2 handler and time-check hooks are detached before the
  // alert service stops.
  QV2SetAlertTargetHandler(nullptr);
  SetTimeCheckAlertHooks({});
  AlertsStop();
}

void EnumerateAdapters() { ::DiscoverAdapters(); }
ResultCode DetectTimestamping(std::string* kind) {
  // The summary is fetched whatever the detection returns.
  ResultCode r = ::DetectTimestamping();
  *kind = ::TimestampingSummary();
  return r;
}
void ClearTimestamping() { ::ClearTimestampingCapabilities(); }

void KeyRingSetIdentifier(uint32_t serial) { TheKeyRing().SetIdentifier(serial); }

void ResetTimeStatus() {
  ResetCorrectionState();
  ResetLeapState();
  // The host identity is republished after the correction and leap state are reset, before the
  // status and audit records are rebuilt.
  PublishSystemInfo();
  PublishQV2Identity();
  InitStatusRecord();
  InitAuditRecord();
  UpdateManagerPassword();
}
void InitPtpDataSets() {
  // installed keeps the engine, status source and signal-thread hooks from being installed twice;
  // PtpEngineInit runs on every call.
  static bool installed = false;
  if (!installed) {
    PtpInstallEngine();
    PtpInstallStatusSource();
    TheSignalThreadHooks().ptpSecondTick = [] { PtpEngineTick(); };
    TheSignalThreadHooks().dropPtpSamples = [] { ptpservo::EmptySampleQueue(); };
    installed = true;
  }
  PtpEngineInit();
}

void InitClock(double frequencyPpb) {
  // In test mode the clock is initialised, but its frequency is never set.
  systemClock.Init(parms.testModeEnabled);
  SetClockFrequency(frequencyPpb);
}
void SetClockFrequency(double frequencyPpb) {
  if (!parms.testModeEnabled) systemClock.SetFrequency(frequencyPpb);
}

void OpenDriftFiles() {
  // The folder is made first; a file that fails to open is logged and the others are still opened,
  // then the PTP writer starts.
  MakeFolderPath(DriftFolderOnDisk(), 0775, 0, 0);
  for (DriftFile* f : {&driftQv, &driftQvex, &driftPtp}) {
    ResultCode r = DriftOpen(*f);
    if (r != 0) WriteLog(kLogWarning, true, r, "DriftOpen", __LINE__, "Could not open %s", f->path.c_str());
  }
  DriftPtpWriterStart();
}
void FlushDriftFiles() {
  for (DriftFile* f : {&driftQv, &driftQvex, &driftPtp}) DriftCheckDeleted(*f);
}
void CloseDriftFiles() {
  // The PTP writer stops before the files close, the reverse of OpenDriftFiles.
  DriftPtpWriterStop();
  for (DriftFile* f : {&driftQv, &driftQvex, &driftPtp}) DriftClose(*f);
}
void EmptyDriftEx() { DriftTruncate(driftQvex); }
void MoveDriftFiles(const std::string& oldFolder) {
  for (DriftFile* f : {&driftQvex, &driftQv, &driftPtp}) DriftMove(*f, oldFolder);
}

ResultCode StartThreads() { return ::StartThreads(); }
void StartListeners(bool atStartup) { ::StartListeners(atStartup); }
void CloseAllListeners() { ::StopAllListeners(); }
void CloseNtpListener() { ::StopNtpListeners(); }
void CloseIpv6Listeners() { ::StopIPv6Listeners(); }
void ClosePtpListeners() { ::StopPtpListeners(); }
void StopListenersAndThreads() {
  ::StopAllListeners();
  ::StopThreads();
}
void RefreshMulticast() { ::RefreshMulticast(); }
void RetryMulticastJoins() { ::RetryMulticastJoins(); }
void ApplyMulticastSettings() { ::ApplyMulticastSettings(); }

ResultCode DoTimeCheck() {
  return ::DoTimeCheck();
}
bool LeapInProgress() { return ::LeapInProgress(); }
void LeapScheduleStep() { HandleLeapSecondSchedule(); }
void LeapDisable() { DisableKernelLeapSeconds(); }
bool ClockInTraining() { return TheTimeCheckState().training.load(); }

void WriteLoopStats(uint32_t nextInterval) {
  int64_t offsetNs;
  {
    // lastDeltaNs is read under the correction results' mutex, the same lock the writers of
    // correctionResults take.
    std::lock_guard<std::mutex> lock(correctionResults.mutex);
    offsetNs = correctionResults.lastDeltaNs;
  }
  ::WriteLoopStats(NowNs(), offsetNs, systemClock.GetFrequency(), nextInterval);
}
void WritePeerStats() { ::WritePeerStats(TheTimeCheckContext().samples, NowNs()); }

bool PtpRunning() { return PtpIsRunning(); }
void PtpStart() { PTPStartup(); }
void PtpUpdate() { PTPUpdate(); }
// PTPShutdown is told whether the daemon itself or the signal thread is ending, rather than PTP
// alone stopping.
void PtpStop() { PTPShutdown(parms.shutdownRequested.IsSet() || parms.signalThreadStop.IsSet()); }

void ManagerStatusChanged() { UpdateManagerPassword(); }
void QV2IdentityChanged() { PublishQV2Identity(); }
}  // namespace wiring
