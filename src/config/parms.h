// The daemon's parameter object: one field per configuration key, the configuration lists
// and the main-loop control fields. ConfLoad fills the settings under `mutex`; threads that
// read several related settings take it, single values (each a Setting) are read without it.
#pragma once
#include <semaphore.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

using CpuSet = std::bitset<1024>;

constexpr uint32_t kRequestMarker = 0xDEADBEEF;

// A request flag: set by writing the marker, consumed by exchanging the marker with 0.
struct RequestFlag {
  std::atomic<uint32_t> value{0};
  void Set() { value.store(kRequestMarker); }
  bool IsSet() const { return value.load() == kRequestMarker; }
  bool Consume() {
    uint32_t expected = kRequestMarker;
    return value.compare_exchange_strong(expected, 0);
  }
  void Clear() { value.store(0); }
};

// A setting that other threads read while a reload may write it: each value is read and written
// whole (relaxed: settings publish nothing else; a reader that needs several to agree takes the
// parameter lock, which the reload holds while it writes them).
template <typename T>
class Setting {
 public:
  constexpr Setting(T v = T{}) : value_(v) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting& other) { return *this = other.load(); }
  Setting& operator=(T v) {
    value_.store(v, std::memory_order_relaxed);
    return *this;
  }
  operator T() const { return load(); }
  T load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

// PTP profile codes derived from ptp:profile.
enum PtpProfileCode : uint8_t {
  kProfileAny = 0, kProfileE2E = 1, kProfileP2P = 2, kProfileCommonP2P = 3,
  kProfileTelecom2008 = 240, kProfileEnterprise = 241, kProfileDisabled = 254,
};

struct Parms {
  std::recursive_mutex mutex;  // the parameter lock

  // misc / affinity
  Setting<bool> setAffinity{true};
  Setting<bool> affinityEnabled{false};
  Setting<int> processorCount{1};
  CpuSet cpuGeneral, cpuPtp, cpuIo;

  // log
  Setting<int> logLevel{3};
  Setting<int> logRetention{3};
  Setting<bool> echoToSyslog{false};
  // Written by a reload under folderMutex too: other threads (manager requests, the log and
  // drift files) read them through LogFolder() and DriftFolder(). A leaf lock: nothing else is
  // taken while it is held.
  char logPath[256] = "/var/log/quorvan/";
  char driftPath[256] = "/var/log/quorvan/";
  std::mutex folderMutex;
  std::string LogFolder() {
    std::lock_guard<std::mutex> lock(folderMutex);
    return logPath;
  }
  std::string DriftFolder() {
    std::lock_guard<std::mutex> lock(folderMutex);
    return driftPath;
  }

  // ptp
  Setting<int> ptpDomainNumber{0};
  Setting<uint16_t> ptpPortNumber{1};
  Setting<uint16_t> ptpSdoId{4095};
  Setting<bool> ptpDynamicDomain{true};
  Setting<bool> ptpEnabled{true};
  Setting<bool> ptpPortDSEnabled{true};
  Setting<int> ptpCrossCheckMs{25};
  Setting<bool> ptpDuplicateCheck{true};
  Setting<bool> ptpNetSyncMonitor{true};
  Setting<bool> ptpDriftRecordsMPD{false};
  Setting<uint8_t> ptpProfile{kProfileE2E};
  Setting<uint8_t> ptpDelayTransport{3};  // 3 multicast, 1 unicast, 0 any
  Setting<bool> utcOffsetOverrideSet{false};
  Setting<int16_t> utcOffsetOverride{0};
  Setting<int> ptpTelecomLeaseSecs{300};
  Setting<int> ptpTelecomAnnounce{1};
  Setting<int> ptpTelecomSync{1};
  Setting<int> ptpTelecomDelay{1};
  Setting<uint64_t> ptpMeanPathDelayCap{1500};

  // ptpSecurity
  Setting<bool> ptpSecurityEnabled{false};
  Setting<bool> ptpPreferSignedAnnounces{false};
  Setting<bool> ptpSignOutgoingDelay{false};
  Setting<uint32_t> requiredSignatures{0};  // 1 Announce, 2 Sync, 4 Delay_Resp

  // network
  Setting<int> igmpRefresh{0};  // minutes
  Setting<bool> ntpServerEnabled{false};
  Setting<bool> ntpqEnabled{false};
  Setting<int> multicastTTL{8};
  Setting<bool> multicastLoopback{false};
  Setting<bool> enableIPv6{false};
  Setting<int> port319dscp{128};
  Setting<int> port320dscp{96};
  Setting<bool> useTimestamping{true};
  std::string adapterName;
  Setting<uint16_t> sourcePortUDP{0};

  // qv2Security
  Setting<bool> managerReadOnly{false};
  Setting<bool> managerUpgrade{false};
  Setting<bool> managerRestart{false};
  Setting<int> qv2SecurityErrors{0};

  // realTimeAlert
  Setting<bool> rtaEnabled{false};
  Setting<bool> rtaSendToBoth{false};
  std::string rtaTarget1, rtaTarget2;
  Setting<int> rtaAuditGroup{0};
  Setting<bool> rtaAutoAdd{false};
  Setting<bool> rtaAutoDrop{false};
  Setting<bool> rtaUseTCP{false};

  // loop
  Setting<int> checkInterval{120};
  Setting<int> errorInterval{60};
  Setting<bool> checkAll{true};
  Setting<bool> loopStatsEnabled{false};
  Setting<bool> peerStatsEnabled{false};
  Setting<bool> ptpStatsEnabled{false};

  // filter
  Setting<bool> filterPopcorn{true};
  Setting<bool> filterStratum{false};
  Setting<bool> filterDelay{false};
  Setting<bool> filterDelta{false};
  Setting<int> filterMaxDelayMs{0};

  // clock
  Setting<bool> stepAfterReboot{true};
  Setting<bool> fastSlewEnabled{true};
  Setting<double> stepFirstCorrection{0.5};
  Setting<double> stepSubsequentCorrections{0.01};
  Setting<double> stepOnCommandedSync{0.001};
  Setting<bool> testModeEnabled{false};
  Setting<bool> changeMonitorEnabled{true};
  Setting<bool> kernelLeapSeconds{true};
  std::string updateURL;

  // the four lists and what is derived from them
  std::vector<std::string> timesources;
  std::vector<std::string> telecomMasters;
  std::vector<std::string> multicastMasters;
  std::vector<std::string> allowEntries;
  Setting<bool> hasActiveTimesource{false};

  // --- main-loop control (Part of the daemon core; zeroed at start-up) ---
  sem_t wakeSemaphore;
  std::atomic<int64_t> checkCountdownMs{0};
  std::atomic<int64_t> ptpTickCountdown{0};
  std::atomic<int32_t> busyCount{0};
  RequestFlag shutdownRequested, reloadRequested, flushRequested, upgradeRestart,
      restartRequested, signalThreadStop, selfClockSet;
  std::atomic<uint8_t> checkReason{255};
  std::mutex requesterMutex;
  std::string checkRequester;  // guarded by requesterMutex
  std::atomic<uint32_t> nextCheckInterval{120};
  std::atomic<int32_t> completedChecks{0};
  int32_t ptpFastChecks = 0;
  int64_t lastIgmpRefreshMono = 0, lastStateSaveMono = 0, lastDriftFlushMono = 0;
  uint8_t installKind = 0;
  pid_t pid = 0;
  uint64_t mainThreadId = 0;
  uint64_t oldRevision = 0;  // revision found in the state file at start-up
};

extern Parms parms;
