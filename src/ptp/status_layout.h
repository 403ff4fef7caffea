// The PTP status block (696 bytes) and the observed-node table (16 entries of 192 bytes plus a
// 16-byte header, 3088 bytes) as QV2 Stats carries them. The engine fills the snapshot
// structs; the QV2 server encodes them and qvprobe decodes them, both through this file, so
// every offset is written once. Little-endian throughout.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

constexpr uint32_t kPtpStatusBlockSize = 696;
constexpr uint32_t kPtpStatusBlockVersion = 20100912;  // 0x0132B730
constexpr uint32_t kPtpObservedTableSize = 3088;
constexpr uint32_t kPtpObservedEntrySize = 192;
constexpr uint32_t kPtpObservedEntries = 16;
constexpr uint32_t kPtpObservedHeaderSize = 16;
constexpr uint32_t kPtpObservedVersionOld = 20160701;
constexpr uint32_t kPtpObservedVersion = 20160720;

// Per-message counters in the order Sync, Follow_Up, Announce, Signaling, Management,
// Delay_Req, Delay_Resp, Pdelay_Req, Pdelay_Resp, Pdelay_Resp_Follow_Up.
constexpr int kPtpMessageKinds = 10;
struct PtpMessageCount {
  uint64_t bytesIn = 0, lastInNs = 0;
  uint32_t packetsIn = 0;
  uint64_t bytesOut = 0, lastOutNs = 0;
  uint32_t packetsOut = 0;
};

struct PtpStatusSnapshot {
  uint8_t flags = 0;
  uint8_t running = 0, enabled = 0, portState = 0;
  uint8_t profile = 0, transportProfile = 0;
  uint8_t transport = 0;  // 1 unicast, 2 multicast, 0 not settled
  uint8_t unicast = 0;
  uint8_t dynamicDomain = 2;  // 1 on, 2 off
  uint8_t defaultDomain = 0, domainNumber = 0;
  uint8_t clockIdentity[8] = {};
  uint16_t portNumber = 0;
  uint8_t parentIdentity[8] = {};
  uint16_t parentPort = 0;
  uint8_t parentAddress[28] = {};  // socket address; AF_INET6 written as 23
  uint8_t parentAuthenticated = 0;
  int64_t offsetFromMasterNs = 0, meanPathDelayNs = 0;
  uint8_t announceReceiptTimeout = 3;
  uint8_t statusReason = 0, lostMasterReason = 0;
  int16_t utcOffset = 37;
  uint8_t engineMode = 2;
  uint8_t servoValid = 0, servoState = 0;
  uint8_t units100ns = 0;  // 1: delay and offset in 100-ns units
  uint32_t syncTimeout = 0, announceTimeout = 0, delayReqInterval = 0;
  uint8_t smoothing = 0, portDsStatus = 0;
  uint64_t lostMasterTime = 0;  // Unix seconds, 0 never
  int64_t nowNs = 0;            // engine time of the copy (for "seconds ago")
  PtpMessageCount counts[kPtpMessageKinds];
  uint64_t totalBytesIn = 0, totalBytesOut = 0, lastInNs = 0, lastOutNs = 0;
  uint32_t totalPacketsIn = 0, totalPacketsOut = 0, accepted = 0, rejected = 0;
};

struct PtpAuthLine {
  uint8_t status = 0, spp = 0;
  uint32_t keyId = 0;
};

struct PtpObservedNode {
  uint8_t identity[8] = {};
  uint16_t port = 0;
  uint8_t address[28] = {};
  uint8_t status = 0;      // 1 current, 2 former, 3 calibrating, 4 potential, 27 expired
  uint8_t current = 0;
  uint8_t versionMajor = 2, versionMinor = 0;
  uint16_t sdoId = 0;
  uint16_t ifIndex = 0;
  char adapter[16] = {};
  PtpAuthLine auth[6];     // Announce, Sync, Follow_Up, Delay, PDelay, PFollow_Up
  uint8_t authPresent = 0;
  uint8_t domain = 0, clockClass = 0, clockAccuracy = 0, timeSource = 0;
  uint16_t offsetScaledLogVariance = 0;
  uint8_t timeTraceable = 0, freqTraceable = 0, priority1 = 0, priority2 = 0;
  uint16_t stepsRemoved = 0;
  uint8_t ptpTimescale = 0;
  int16_t utcOffset = 0;
  uint8_t utcOffsetValid = 0;
  uint8_t grandmaster[8] = {};
  uint8_t leap = 0;
  int8_t announceInterval = 0, syncInterval = 0;
  uint64_t firstAnnounce = 0, lastAnnounce = 0;  // Unix seconds
  uint16_t lastAnnounceSeq = 0;
  uint32_t totalAnnounces = 0;
  uint8_t twoStep = 0;
  uint64_t syncTimestampNs = 0, lastSyncTime = 0;  // 0 waiting
  uint8_t syncTimestampValid = 0;
  uint32_t syncPackets = 0, followUps = 0, followUpsMissing = 0;
  uint16_t lastSyncSeq = 0;
};

struct PtpObservedTable {
  uint32_t version = kPtpObservedVersion;
  int64_t nowSeconds = 0;
  uint32_t count = 0;  // at most 16
  PtpObservedNode nodes[kPtpObservedEntries];
};

// Encoders write exactly the block size; decoders check size and version first:
// 50000 wrong size, 50001 wrong version.
void EncodePtpStatusBlock(const PtpStatusSnapshot& s, uint8_t out[kPtpStatusBlockSize]);
ResultCode DecodePtpStatusBlock(const uint8_t* data, size_t length, PtpStatusSnapshot* s);
void EncodePtpObservedTable(const PtpObservedTable& t, uint8_t out[kPtpObservedTableSize]);
ResultCode DecodePtpObservedTable(const uint8_t* data, size_t length, PtpObservedTable* t);

// What the QV2 server asks of the PTP engine. The engine installs its implementation;
// until then every call answers 50000 (not supported).
class PtpStatusSource {
 public:
  virtual ~PtpStatusSource() = default;
  virtual ResultCode CopyStatusBlock(PtpStatusSnapshot* out) = 0;
  // version: what the requester asked for (0, 20160701 or 20160720; other: 1305).
  virtual ResultCode CopyObservedNodes(uint32_t version, PtpObservedTable* out) = 0;
  // The "resettimings" message (PTPResetTimings); requester names who asked, for the log.
  virtual ResultCode ResetTimings(const std::string& requester) = 0;
  // Clears the engine's traffic statistics (ResetStats).
  virtual ResultCode ResetStatistics() = 0;
  virtual uint8_t PortState() = 0;
  virtual uint32_t PtpValue() = 0;
};
PtpStatusSource& ThePtpStatusSource();
// Installs the engine's source (not owned; must outlive its use); null restores the idle one.
void InstallPtpStatusSource(PtpStatusSource* source);

// Port-state display names (0 "Offline" ... 9 "Slave", else "Unknown"); in ptp_names.cpp.
const char* PtpPortStateName(uint8_t state);
