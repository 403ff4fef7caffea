// The PTP engine's process-wide state (`PtpEngineState`): identity, data sets, port state,
// profile and transport, countdowns, the Sync and delay-request state, the foreign master
// table, the counters and the fault log, with the lifecycle calls the daemon makes.
//
// Threads: the listener threads run the receive handlers, the signal thread runs the tick, the
// main thread runs the lifecycle calls. Everything the Sync/Follow_Up path touches is atomic;
// the foreign master table, the parent and the BMC are guarded by `bmcMutex` (Announce handling,
// purge and lifecycle, never the Sync/Follow_Up path); `statusMutex` guards the acceptable-master
// list and the copy-outs.
#pragma once
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ptp/ptp_names.h"
#include "ptp/ptp_wire.h"

// ---- receive record ----
enum PtpTransportFlag : uint8_t {
  kTfUnicast = 1, kTfMulticast = 3, kTfCastMask = 3, kTfFromParent = 4, kTfFromSelf = 8,
  kTfDelayHandler = 16, kTfEventPort = 32, kTfAccepted = 64,
};

struct PtpRxMessage {
  uint16_t structureId = kPtpRecordId;
  uint8_t rejectReason = 0;
  int64_t rxTime = 0;
  sockaddr_storage source{};
  uint32_t ifIndex = 0;
  sockaddr_storage destination{};
  uint8_t transport = 0;
  uint16_t rxLength = 0;
  // Decoded fields (host order). The body decoded depends on the messageType.
  PtpHeader hdr;
  PtpTimestampBody ts;
  PtpResponseBody resp;
  PtpAnnounceBody ann;
  PtpManagementBody mgmt;
  uint16_t authKeyId = 0;
  uint8_t authSpp = 0;
  uint8_t authResult = 0;
  // The first 1024 bytes of the datagram, zero-filled behind, in wire order.
  uint8_t msg[kPtpMaxMessage];
};

// Fills the record from a datagram (copy, decodes); no allocation.
void PtpFillRecord(PtpRxMessage& rec, const uint8_t* data, size_t length, int64_t rxTime,
                   bool eventPort, bool multicast);

// The authentication check of a filled record (v2.1 event messages and Announces under
// ptpSecurity:enabled); stores and returns the PtpAuthResult.
uint8_t PtpAuthenticationCheck(PtpRxMessage& rec);

// ---- counters ----
struct PtpMessageCounter {
  std::atomic<uint64_t> rxBytes{0}, rxLast{0};
  std::atomic<uint32_t> rxCount{0};
  std::atomic<uint64_t> txBytes{0}, txLast{0};
  std::atomic<uint32_t> txCount{0};
};
// Sync, Follow_Up, Announce, Signaling, Management, Delay_Req, Delay_Resp, Pdelay_Req,
// Pdelay_Resp, Pdelay_Resp_Follow_Up.
struct PtpMessageCounters {
  PtpMessageCounter perType[10];
  std::atomic<uint64_t> rxBytes{0}, rxCount{0}, rxLast{0};
  std::atomic<uint64_t> txBytes{0}, txCount{0}, txLast{0};
  std::atomic<uint32_t> accepted{0}, rejected{0};
  // Rejections per PtpRejectReason (status displays and tests).
  std::atomic<uint32_t> byReason[64]{};
  void Reset();
};
int PtpCounterIndex(uint8_t messageType);  // -1 for types without a record
// The non-zero rejection counters, "code 5 \"Message addressed to wrong domain\" 12, ..."
// in code order; empty when nothing was rejected.
std::string PtpRejectSummary(const PtpMessageCounters& c);
// Logs the summary at Debug when the rejected total moved since the last one (`force`: when
// anything was rejected at all). The engine tick calls it every 10 s, PTPShutdown at the end.
void PtpLogRejects(bool force);
void PtpCountSent(uint8_t messageType, size_t bytes, int64_t now);

// ---- fault log ----
struct PtpFaultRecord {
  int64_t time = 0;
  uint8_t severity = 0;
  std::string name, value, description;
};
void PtpFaultLogAppend(int64_t time, uint8_t severity, const std::string& name,
                       const std::string& value, const std::string& description);
std::vector<PtpFaultRecord> PtpFaultLogRead();
void PtpFaultLogClear();

// ---- foreign master table ----
struct ForeignMasterEntry {
  int32_t announceCount = 0;
  PtpHeader hdr;          // of the latest Announce (messageTypeSpecific holds the auth result)
  PtpAnnounceBody ann;
  int64_t firstSeen = 0;
  int64_t times[4]{};
  sockaddr_storage address{};  // port 320; family 0 = free
  int32_t ifIndex = 0;
  int32_t qualified = 0;
  int32_t announced = 0;
  uint8_t authResult = 0, spp = 0;
  bool InUse() const { return address.ss_family != 0; }
};
constexpr int kForeignMasters = 16;

// ---- observed nodes ----
// What the engine sees of up to 16 other PTP nodes (identity plus source address). Entries
// are created by Announces (general listener) and published with `inUse`; the Sync path only
// updates atomics of existing entries, so neither side locks or allocates.
struct ObservedNode {
  std::atomic<bool> inUse{false};
  PtpPortIdentity identity;
  sockaddr_storage address{};
  uint32_t ifIndex = 0;
  uint8_t destinationCast = 0;      // kTfUnicast or kTfMulticast of the first Announce
  uint8_t announce[64]{};           // first 64 bytes of the first Announce (wire order)
  int64_t firstSeen = 0;
  std::atomic<uint32_t> announceCount{0};
  std::atomic<int64_t> lastAnnounce{0};
  std::atomic<uint32_t> syncCount{0}, followUpCount{0};
  std::atomic<uint8_t> syncAuth{0}, syncSpp{0}, followUpAuth{0}, delayRespAuth{0},
      pdelayRespAuth{0}, pdelayFollowUpAuth{0};
  std::atomic<uint16_t> syncKeyId{0};
  std::atomic<bool> syncTwoStep{false}, pdelayTwoStep{false};
  std::atomic<int8_t> syncLogInterval{0};
  std::atomic<uint16_t> syncSequence{0};
  std::atomic<int64_t> originTimestamp{0};  // one-step Sync originTimestamp / Follow_Up precise
  std::atomic<int64_t> lastSync{0};         // receive time of the latest Sync
};
constexpr int kObservedNodes = 16;
void ObservedNodeUpdate(const PtpRxMessage& rec);
void ObservedNodesClear();

// ---- countdowns ----
enum PtpCountdown : int {
  kCdAnnounce = 0, kCdSync = 1, kCdFollowUp = 2, kCdDelayReq = 3, kCdPortDSQuery = 4,
  kCdPortDSResponse = 5, kCdStateAnnouncement = 6, kCountdowns = 7,
};

struct PtpEngineState {
  // identity and defaultDS
  PtpPortIdentity portIdentity;
  std::atomic<uint64_t> ownClockId{0};
  std::atomic<uint16_t> ownPort{1};
  uint8_t priority1 = 254, priority2 = 254, clockClass = 255, clockAccuracy = 0xFE;
  uint16_t offsetScaledLogVariance = 0xFFFF;
  std::atomic<uint8_t> domainNumber{0};
  std::atomic<uint16_t> sdoId{4095};
  bool slaveOnly = true;

  // currentDS
  std::atomic<uint16_t> stepsRemoved{0};
  std::atomic<int64_t> offsetFromMaster{0};
  std::atomic<int64_t> meanPathDelay{0};
  // A path delay was measured since the parent was chosen: until then the offsets would carry
  // no delay and shift by the whole delay once it arrives, which the servo's frequency
  // estimate would read as a frequency error.
  std::atomic<bool> pathDelayMeasured{false};

  // parentDS (written under bmcMutex; the receive path reads the packed identity)
  PtpPortIdentity parentPortIdentity;
  std::atomic<uint64_t> parentClockId{0};
  std::atomic<uint16_t> parentPort{0};
  uint8_t grandmasterIdentity[8]{};
  uint8_t gmClockClass = 255, gmClockAccuracy = 0xFE;
  uint16_t gmVariance = 0xFFFF;
  uint8_t gmPriority1 = 0, gmPriority2 = 0;
  uint16_t observedVariance = 0xFFFF;
  int32_t observedPhaseChangeRate = 0x7FFFFFFF;
  sockaddr_storage parentAddress{};
  std::atomic<int32_t> parentIfIndex{0};
  std::mutex parentTextMutex;
  char parentText[128] = "";
  std::atomic<uint32_t> parentGeneration{0};
  std::atomic<uint8_t> parentAuthResult{0};
  uint8_t parentSpp = 0;
  uint8_t masterMinorVersion = 0, masterMajorSdo = 0, masterMinorSdo = 0;

  // timePropertiesDS
  std::atomic<int32_t> utcOffset{0};
  std::atomic<uint8_t> timeFlags{0};  // bit0 leap61, 1 leap59, 2 utcValid, 3 ptpTimescale, 4, 5
  uint8_t timeSource = 0xA0;
  uint8_t lastLeapFlags = 0;

  // portDS and selection
  std::atomic<uint8_t> portState{kPortDisabled};
  std::atomic<uint8_t> profile{1};
  std::atomic<uint8_t> transport{3};
  std::atomic<uint8_t> configuredTransport{3};
  std::atomic<uint32_t> e2eAttempts{0}, p2pAttempts{0}, unicastAttempts{0};
  PtpPortIdentity duplicateIdentity;
  std::atomic<uint16_t> duplicateSequence{0};
  std::atomic<bool> duplicatePending{false};
  std::atomic<bool> running{false};

  // intervals
  int8_t announceLog = 1;
  std::atomic<int32_t> announceTimeout{-1};
  int32_t announceLoggedTimeout = -1;
  uint8_t announceLoggedMultiplier = 0;
  std::atomic<int8_t> syncLog{0};
  std::atomic<int32_t> syncTimeout{-1};
  int32_t syncLoggedTimeout = -1;
  std::atomic<int8_t> delayLog{1};
  std::atomic<int32_t> delayInterval{2};
  int32_t delayLoggedInterval = -1;
  std::atomic<uint8_t> announceMultiplier{3};
  std::atomic<uint16_t> mgmtSequence{0};

  // countdowns
  std::atomic<int32_t> countdown[kCountdowns];

  // Sync state
  std::atomic<uint16_t> lastSyncSeq{0};
  std::atomic<bool> syncOneStep{true};
  std::atomic<int64_t> t2{0}, arrivalRef{0}, t1{0}, c1{0}, c2{0};
  std::atomic<uint16_t> expectedFollowUpSeq{0};
  std::atomic<bool> followUpArrived{false};
  std::atomic<int64_t> lastSyncRx{0}, lastFollowUpRx{0}, lastAnnounceRx{0};
  std::atomic<bool> sampleSeen{false};
  std::atomic<int32_t> calibrationRounds{0};

  // One outstanding delay request. The sender runs on the signal thread, the responses on the
  // listener thread at real-time priority: a response can be handled before the sender has
  // stored the kernel's transmit stamp. The handler then leaves the sum of its terms in
  // `partial`/`boundPartial` and the sender completes the measurement with the final stamp.
  struct DelayExchange {
    std::atomic<int> phase{0};  // 0 idle, 1 sending, 2 stamp final, 3 completion deferred
    std::atomic<int64_t> stamp{0};  // t3 (E2E) or t1 (P2P)
    std::atomic<int64_t> mono{0};   // monotonic send time
    std::atomic<int64_t> partial{0}, boundPartial{0};
  };
  // E2E request
  std::atomic<uint16_t> delayReqSeq{0};
  DelayExchange e2e;
  // P2P request
  std::atomic<uint16_t> pdelayReqSeq{0};
  DelayExchange p2p;
  std::atomic<int64_t> pT2{0}, pC4{0}, pT4{0};
  std::atomic<bool> pRespOneStep{true};

  // mean path delay median of three
  int64_t mpdRing[3]{};
  int mpdHeld = 0, mpdNext = 0;
  std::atomic<int64_t> lastFilteredDelay{0};
  std::mutex mpdMutex;  // the two delay handlers can run on different threads

  // PortDS query
  std::atomic<uint8_t> portDSStatus{kPortDSNa};
  std::atomic<int32_t> portDSRetries{0}, portDSOutstanding{0};
  std::atomic<uint16_t> portDSSequence{0};
  PtpPortDataSet masterPortDS;
  std::atomic<int8_t> masterDelayLog{0};

  // status
  std::atomic<uint8_t> statusReason{0};
  std::atomic<uint8_t> lostMasterReason{0};
  std::atomic<uint8_t> nextAnnouncementReason{1};
  std::atomic<uint8_t> engineMode{2};
  std::atomic<bool> candidateLogged{false};
  std::atomic<bool> listeningCheckPending{false};
  std::atomic<uint32_t> telecomRounds{0};

  // foreign masters
  std::recursive_mutex bmcMutex;
  ForeignMasterEntry foreign[kForeignMasters];
  int32_t candidateNumber = 0;

  // acceptable masters (ptp:multicastMaster)
  std::mutex statusMutex;
  std::vector<std::string> masterListText;
  struct Range { int family; uint8_t addr[16]; int prefix; };
  std::vector<Range> acceptableMasters;

  PtpMessageCounters counters;
  ObservedNode observed[kObservedNodes];
  std::mutex observedMutex;  // creation of entries only (Announce path)

  PtpEngineState();
};
PtpEngineState& Ptp();

// ---- lifecycle ----
void PtpEngineInit();
void PTPStartup();
void PTPUpdate();
void PTPShutdown(bool daemonStopping);
// Returns 0 or the error of the state-file save (then nothing is printed as done).
int PTPResetTimings(const std::string& requester);
void PtpEngineTick();
bool PtpIsRunning();

// ---- receive ----
// The listener entry. Returns reply bytes sent (0: the engine answers nothing yet); the final
// disposition goes to *rejectReason when given.
size_t PTP_OnDatagram(const uint8_t* data, size_t length, int64_t rxTime, bool multicast,
                      uint32_t ifIndex, const sockaddr_storage& destination,
                      const sockaddr_storage& source, bool eventPort,
                      uint8_t* rejectReason = nullptr);
// Validation and dispatch of a filled record; the code ends in rec.rejectReason.
void IncomingDispatch(PtpRxMessage& rec, const char* sourceText);
// Header rules only (the first 13), for a record and the accepted domain/SdoId.
uint8_t ValidateHeader(const PtpRxMessage& rec, uint8_t acceptDomain, uint16_t acceptSdo);
// Registers PTP_OnDatagram with both PTP listeners and the message namer.
void PtpInstallHandlers();

// ---- best master and port state ----
bool MasterSave(const PtpRxMessage& rec, const char* sourceText, bool fromParent);
uint8_t BestMasterClock(const PtpRxMessage* rec, const char* sourceText, int64_t rxTime);
int ChangeState(uint8_t newState);
// stateBefore: the port state the loss happened in (-1: the current one).
uint8_t ForeignMasterPurge(uint8_t reason, int stateBefore = -1);
uint8_t On_Announce(PtpRxMessage& rec, const char* sourceText);
void S1Update(const PtpHeader& hdr, const PtpAnnounceBody& ann, const sockaddr_storage& address,
              int32_t ifIndex, bool newParent);
int ForeignMasterCount();
void ForeignMasterClear();
// Window in ms within which two Announces qualify a master with this logInterval.
int64_t QualificationWindowMs(int8_t logInterval, bool telecom, uint8_t multiplier);
// Comparison orders: true when the candidate beats the best so far.
bool CandidateBeatsSameGm(const ForeignMasterEntry& best, const ForeignMasterEntry& cand);
bool CandidateBeatsOtherGm(const ForeignMasterEntry& best, const ForeignMasterEntry& cand);
// Runs the lost-master procedure for an expired receipt countdown (reason 1, 2 or 3).
void PtpReceiptTimeout(uint8_t reason);
std::string AnnounceDescription(const PtpHeader& hdr, const PtpAnnounceBody& ann,
                                const sockaddr_storage& address, int count);
void ResetParentDS();

// ---- Sync and delay ----
struct PtpSyncResult {
  bool accepted = false;
  int64_t A = 0, B = 0, R = 0, t2 = 0;
};
PtpSyncResult On_Sync(PtpRxMessage& rec, const char* sourceText);
PtpSyncResult On_SyncFollowup(PtpRxMessage& rec, const char* sourceText);
bool On_DelayResp(PtpRxMessage& rec, const char* sourceText);
bool On_PDelayResp(PtpRxMessage& rec, const char* sourceText);
bool On_PDelayFollowup(PtpRxMessage& rec, const char* sourceText);
int64_t CalcMeanPathDelay(int64_t measured);
void ResetMeanPathDelayFilter();
bool UpdateParentDSAnnounceInterval(int8_t n);
bool UpdateParentDSSyncInterval(int8_t n, bool oneStep);
bool CalcDelayReqInterval(int8_t n, uint8_t mechanism, const char* masterText, uint8_t transport);
int32_t DelayReqIntervalSeconds(int8_t n);
int32_t AnnounceTimeoutSeconds(int8_t n, uint8_t multiplier);
int32_t SyncTimeoutSeconds(int8_t n);
bool SendDelayRequest(uint8_t mechanism, uint8_t transport);
bool SendPortDSQuery();
void CheckPortDataSetResponse();
void On_PortDataSetReply(const char* sourceText);
// The first check of On_Management: true when the message is the parent's PORT_DATA_SET reply
// (handled here); everything else belongs to the management responder.
bool HandlePortDataSetReply(const PtpRxMessage& rec, const char* sourceText);
void ResetSyncState();
void ResetIntervalState();

// ---- sending ----
// Where the engine's sends go (tests replace it). Returns 0 or an errno.
using PtpSendFunction = std::function<int(const sockaddr_storage& to, int ifIndex,
                                          const uint8_t* data, size_t length, int64_t* txTime)>;
void PtpSetSendFunction(PtpSendFunction f);
int PtpSend(const sockaddr_storage& to, int ifIndex, const uint8_t* data, size_t length,
            int64_t* txTime);
// Destination for a message type: unicast to the parent or the multicast group of its family.
sockaddr_storage PtpDestination(uint8_t messageType, bool unicast);
// Builds the 54-byte Management GET (version and SdoId by the domain rule).
size_t BuildManagementGet(uint8_t* out, uint8_t domain, bool unicast,
                          const PtpPortIdentity& source, const PtpPortIdentity& target,
                          uint16_t sequence, uint16_t managementId);
// Version/SdoId bytes for our own Management messages in a domain.
void ManagementVersion(uint8_t domain, PtpHeader* h);
size_t BuildStateAnnouncement(uint8_t* out, uint8_t portState, uint8_t reason);
void SendStateAnnouncement(uint8_t portState, uint8_t reason);
// State changes announce at the next tick (with the port state then): the changes run under
// bmcMutex, and a send from there would wait for the PTP listener's lock, which the listener
// holds while it waits for bmcMutex on an Announce.
void QueueStateAnnouncement(uint8_t reason);
// Sends the duplicate-node query (in our domain and in 255) and marks it pending.
void SendDuplicateQuery();

// ---- what the daemon provides (tests replace it) ----
struct PtpSeams {
  // Real-time alert for a state announcement reason.
  std::function<void(uint8_t reason)> alert;
  // Time-check request (lost master).
  std::function<void(uint8_t reason)> requestCheck;
  // Saving the utcOffset state item.
  std::function<void(int32_t)> saveUtcOffset;
};
PtpSeams& ThePtpSeams();

// ---- identity text ----
std::string PtpPortIdentityText(const PtpPortIdentity& id);
// Parent text ("its master" when none), copied without allocation into `out`.
void PtpParentText(char* out, size_t size);

// printf into a std::string (log detail only, never on the Sync path).
std::string PtpFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Registers the listeners' handler, the time checks' sample source and the seams the daemon
// provides (time-check requests, state saves).
void PtpInstallEngine();

// 16 random bits from the kernel's random source (starting sequenceIds, duplicate query).
uint16_t PtpRandom16();
