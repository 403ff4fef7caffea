// The daemon's parameter object: one field per configuration key, the configuration lists
// and the main-loop control fields. ConfLoad fills the settings under `mutex`; threads that
// read several related settings take it, single flags are read without it.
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

// PTP profile codes derived from ptp:profile.
enum PtpProfileCode : uint8_t {
  kProfileAny = 0, kProfileE2E = 1, kProfileP2P = 2, kProfileCommonP2P = 3,
  kProfileTelecom2008 = 240, kProfileEnterprise = 241, kProfileDisabled = 254,
};

struct Parms {
  std::recursive_mutex mutex;  // the parameter lock

  // misc / affinity
  bool setAffinity = true;
  bool affinityEnabled = false;
  int processorCount = 1;
  CpuSet cpuGeneral, cpuPtp, cpuIo;

  // log
  int logLevel = 3;
  int logRetention = 3;
  bool echoToSyslog = false;
  char logPath[256] = "/var/log/quorvan/";
  char driftPath[256] = "/var/log/quorvan/";

  // ptp
  int ptpDomainNumber = 0;
  uint16_t ptpPortNumber = 1;
  uint16_t ptpSdoId = 4095;
  bool ptpDynamicDomain = true;
  bool ptpEnabled = true;
  bool ptpPortDSEnabled = true;
  int ptpCrossCheckMs = 25;
  bool ptpDuplicateCheck = true;
  bool ptpNetSyncMonitor = true;
  bool ptpDriftRecordsMPD = false;
  uint8_t ptpProfile = kProfileE2E;
  uint8_t ptpDelayTransport = 3;  // 3 multicast, 1 unicast, 0 any
  bool utcOffsetOverrideSet = false;
  int16_t utcOffsetOverride = 0;
  int ptpTelecomLeaseSecs = 300;
  int ptpTelecomAnnounce = 1;
  int ptpTelecomSync = 1;
  int ptpTelecomDelay = 1;
  uint64_t ptpMeanPathDelayCap = 1500;

  // ptpSecurity
  bool ptpSecurityEnabled = false;
  bool ptpPreferSignedAnnounces = false;
  bool ptpSignOutgoingDelay = false;
  uint32_t requiredSignatures = 0;  // 1 Announce, 2 Sync, 4 Delay_Resp

  // network
  int igmpRefresh = 0;  // minutes
  bool ntpServerEnabled = false;
  bool ntpqEnabled = false;
  int multicastTTL = 8;
  bool multicastLoopback = false;
  bool enableIPv6 = false;
  int port319dscp = 128;
  int port320dscp = 96;
  bool useTimestamping = true;
  std::string adapterName;
  uint16_t sourcePortUDP = 0;

  // qv2Security
  bool managerReadOnly = false;
  bool managerUpgrade = false;
  bool managerRestart = false;
  int qv2SecurityErrors = 0;

  // realTimeAlert
  bool rtaEnabled = false;
  bool rtaSendToBoth = false;
  std::string rtaTarget1, rtaTarget2;
  int rtaAuditGroup = 0;
  bool rtaAutoAdd = false;
  bool rtaAutoDrop = false;
  bool rtaUseTCP = false;

  // loop
  int checkInterval = 120;
  int errorInterval = 60;
  bool checkAll = true;
  bool loopStatsEnabled = false;
  bool peerStatsEnabled = false;
  bool ptpStatsEnabled = false;

  // filter
  bool filterPopcorn = true;
  bool filterStratum = false;
  bool filterDelay = false;
  bool filterDelta = false;
  int filterMaxDelayMs = 0;

  // clock
  bool stepAfterReboot = true;
  bool fastSlewEnabled = true;
  double stepFirstCorrection = 0.5;
  double stepSubsequentCorrections = 0.01;
  double stepOnCommandedSync = 0.001;
  bool testModeEnabled = false;
  bool changeMonitorEnabled = true;
  bool kernelLeapSeconds = true;
  std::string updateURL;

  // the four lists and what is derived from them
  std::vector<std::string> timesources;
  std::vector<std::string> telecomMasters;
  std::vector<std::string> multicastMasters;
  std::vector<std::string> allowEntries;
  bool hasActiveTimesource = false;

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
