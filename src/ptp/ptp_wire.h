// PTP wire formats: the header and the message bodies this engine reads or writes, each with
// one decode (wire bytes to host values) and one encode (host values to wire bytes). Field
// offsets live only in ptp_wire.cpp. Timestamps and correctionFields are converted to engine
// nanoseconds here as well, and so is every logMessageInterval taken from the wire.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

enum PtpMessageType : uint8_t {
  kMsgSync = 0, kMsgDelayReq = 1, kMsgPdelayReq = 2, kMsgPdelayResp = 3, kMsgFollowUp = 8,
  kMsgDelayResp = 9, kMsgPdelayRespFollowUp = 10, kMsgAnnounce = 11, kMsgSignaling = 12,
  kMsgManagement = 13,
};

constexpr size_t kPtpMaxMessage = 1024;
constexpr size_t kPtpHeaderLength = 34;
constexpr uint16_t kPtpRecordId = 0x0503;
constexpr int8_t kLogIntervalUnspecified = 0x7F;
constexpr uint16_t kMgmtMaxTlvLength = 963;

struct PtpPortIdentity {
  uint8_t clockIdentity[8]{};
  uint16_t portNumber = 0;
  bool operator==(const PtpPortIdentity&) const = default;
  // The identity in memory order, as the state file and the identity texts keep it.
  uint64_t ClockId() const;
  void SetClockId(uint64_t id);
};

struct PtpTimestamp {
  uint64_t seconds = 0;  // 48 bits on the wire
  uint32_t nanoseconds = 0;
  bool operator==(const PtpTimestamp&) const = default;
  bool IsZero() const { return seconds == 0 && nanoseconds == 0; }
};

struct PtpHeader {
  uint8_t majorSdoId = 0;   // high nibble of byte 0
  uint8_t messageType = 0;  // low nibble of byte 0
  uint8_t minorVersionPTP = 0;
  uint8_t versionPTP = 2;
  uint16_t messageLength = 0;
  uint8_t domainNumber = 0;
  uint8_t minorSdoId = 0;
  uint8_t flags0 = 0, flags1 = 0;
  int64_t correctionField = 0;  // scaled ns (2^-16)
  uint8_t messageTypeSpecific[4]{};
  PtpPortIdentity sourcePortIdentity;
  uint16_t sequenceId = 0;
  uint8_t controlField = 0;
  int8_t logMessageInterval = 0;
  bool operator==(const PtpHeader&) const = default;

  bool TwoStep() const { return flags0 & 0x02; }
  bool Unicast() const { return flags0 & 0x04; }
  bool Alternate() const { return flags0 & 0x01; }
  uint16_t SdoId() const { return minorVersionPTP >= 1 ? uint16_t(majorSdoId << 8 | minorSdoId) : 0; }
};

// Sync, Delay_Req, Follow_Up, Pdelay_Req: one timestamp.
struct PtpTimestampBody {
  PtpTimestamp timestamp;
  bool operator==(const PtpTimestampBody&) const = default;
};

// Delay_Resp, Pdelay_Resp, Pdelay_Resp_Follow_Up: a timestamp and the requester.
struct PtpResponseBody {
  PtpTimestamp timestamp;
  PtpPortIdentity requestingPortIdentity;
  bool operator==(const PtpResponseBody&) const = default;
};

struct PtpAnnounceBody {
  PtpTimestamp originTimestamp;
  int16_t currentUtcOffset = 0;
  uint8_t grandmasterPriority1 = 0;
  uint8_t clockClass = 0, clockAccuracy = 0;
  uint16_t offsetScaledLogVariance = 0;
  uint8_t grandmasterPriority2 = 0;
  uint8_t grandmasterIdentity[8]{};
  uint16_t stepsRemoved = 0;
  uint8_t timeSource = 0;
  bool operator==(const PtpAnnounceBody&) const = default;
};

// A Management message's fixed part and its first TLV. `data` points into the message; its
// length never reaches past what arrived.
struct PtpManagementBody {
  PtpPortIdentity targetPortIdentity;
  uint8_t startingBoundaryHops = 0, boundaryHops = 0;
  uint8_t actionField = 0;  // low nibble
  uint8_t reserved = 0;     // byte 47 (the announcement reason in this system's announcements)
  uint16_t tlvType = 0;
  uint16_t lengthField = 0;  // as sent, capped at 963
  uint16_t managementId = 0;
  uint16_t managementErrorId = 0;  // MANAGEMENT_ERROR_STATUS only
  const uint8_t* data = nullptr;   // MANAGEMENT data after the managementId
  uint16_t dataLength = 0;
  uint8_t displayLength = 0;       // MANAGEMENT_ERROR_STATUS displayData
  const uint8_t* display = nullptr;
};

// Minimum received length per messageType, and the supported types.
size_t PtpMinimumLength(uint8_t messageType);
bool PtpTypeSupported(uint8_t messageType);
// The body length a type's fixed fields end at (44, 54 or 64; 34 for header-only types).
size_t PtpBodyLength(uint8_t messageType);

// Decodes need at least the type's minimum length (callers check); encodes write exactly the
// fixed length and return it.
void DecodeHeader(const uint8_t* p, PtpHeader* h);
size_t EncodeHeader(const PtpHeader& h, uint8_t* p);
void DecodeTimestampBody(const uint8_t* p, PtpTimestampBody* b);
size_t EncodeTimestampBody(const PtpTimestampBody& b, uint8_t* p);  // writes 34..43
void DecodeResponseBody(const uint8_t* p, PtpResponseBody* b);
size_t EncodeResponseBody(const PtpResponseBody& b, uint8_t* p);    // writes 34..53
void DecodeAnnounceBody(const uint8_t* p, PtpAnnounceBody* b);
size_t EncodeAnnounceBody(const PtpAnnounceBody& b, uint8_t* p);    // writes 34..63
// received = bytes that arrived (>= 54). A lengthField of 0 or 1 carries no data.
void DecodeManagementBody(const uint8_t* p, size_t received, PtpManagementBody* b);
// Writes 34..53 (target, hops, action, TLV header, managementId) plus `dataLength` bytes of
// data at 54; lengthField = 2 + dataLength unless b.lengthField is set.
size_t EncodeManagementBody(const PtpManagementBody& b, uint8_t* p);
// Pdelay_Req: timestamp plus 10 reserved bytes (54 in all).
size_t EncodePdelayReqBody(const PtpTimestampBody& b, uint8_t* p);

// Management data of a PORT_DATA_SET reply (starting at the data pointer).
struct PtpPortDataSet {
  PtpPortIdentity portIdentity;
  uint8_t portState = 0;
  int8_t logMinDelayReqInterval = 0;
  int64_t peerMeanPathDelay = 0;
  int8_t logAnnounceInterval = 0;
  uint8_t announceReceiptTimeout = 0;
  int8_t logSyncInterval = 0;
  uint8_t delayMechanism = 0;
  int8_t logMinPdelayReqInterval = 0;
  uint8_t versionNumber = 0;
};
// Needs the whole data set: 26 data bytes (lengthField 28 with the managementId).
bool DecodePortDataSet(const uint8_t* p, size_t length, PtpPortDataSet* d);
size_t EncodePortDataSet(const PtpPortDataSet& d, uint8_t* p);  // 28 bytes

// Engine time <-> PTP timestamps (utcOffset seconds subtracted on receipt, added on send).
// Seconds beyond kPtpMaxSeconds are read as kPtpMaxSeconds.
constexpr uint64_t kPtpMaxSeconds = 4000000000ULL;
int64_t PtpTimestampToNs(const PtpTimestamp& t, int32_t utcOffset);
PtpTimestamp NsToPtpTimestamp(int64_t ns, int32_t utcOffset);
// correctionField in ns: 0 and the "too big" value give 0.
int64_t CorrectionNs(int64_t correctionField);

// The one conversion of a logMessageInterval from the wire: 0x7F ("not specified") is kept,
// everything else is clamped to -12..12.
int8_t ClampLogInterval(int8_t wire);
// 2^n seconds in milliseconds for a clamped n (0x7F treated as 0).
uint32_t LogIntervalMs(int8_t n);

// A 16-bit sequenceId that follows `last` (modulo 2^16).
inline bool SequenceFollows(uint16_t last, uint16_t next) { return uint16_t(last + 1) == next; }

// Big-endian unsigned value of an 8-byte identity (first octet most significant).
uint64_t IdentityOrder(const uint8_t id[8]);
