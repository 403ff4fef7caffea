/*
 * Converts PTP messages between wire bytes and the engine's structs, always big-endian at fixed
 * byte offsets. Each Decode function fills a struct from a buffer; each Encode function writes at
 * absolute message offsets and returns the end offset, which is the message length. The header
 * decoder and most body decoders read without checking length, so the caller must first confirm
 * the buffer holds PtpMinimumLength of the type from kTypes. Only the management decoder bounds
 * its reads by the received byte count. The port data set decoder checks its own length. The tail
 * converts timestamps, corrections and log intervals into nanoseconds and milliseconds.
 */
#include "ptp/ptp_wire.h"

#include <cstring>

namespace {
// Header offsets.
constexpr size_t kOffTypeByte = 0, kOffVersion = 1, kOffLength = 2, kOffDomain = 4,
                 kOffMinorSdo = 5, kOffFlags = 6, kOffCorrection = 8, kOffTypeSpecific = 16,
                 kOffSource = 20, kOffSequence = 30, kOffControl = 32, kOffLogInterval = 33;
// Bodies.
constexpr size_t kOffTimestamp = 34, kOffRequesting = 44;
// Byte 46 between the UTC offset and priority1 has no field; EncodeAnnounceBody writes it as zero.
constexpr size_t kOffUtcOffset = 44, kOffPriority1 = 47, kOffClockClass = 48,
                 kOffClockAccuracy = 49, kOffVariance = 50, kOffPriority2 = 52,
                 kOffGmIdentity = 53, kOffStepsRemoved = 61, kOffTimeSource = 63;
// The error TLV reuses offset 52 for its error id and 54 for the management id. Bytes 56-59 are
// skipped, the display length sits at 60 and its text starts at 61.
constexpr size_t kOffTarget = 34, kOffStartHops = 44, kOffHops = 45, kOffAction = 46,
                 kOffMgmtReserved = 47, kOffTlvType = 48, kOffTlvLength = 50, kOffMgmtId = 52,
                 kOffMgmtData = 54, kOffErrMgmtId = 54, kOffDisplayLen = 60, kOffDisplay = 61;

// For example, bytes 0x01 0x02 read as 258.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }
void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v >> 32)); Put32(p + 4, uint32_t(v)); }

void GetIdentity(const uint8_t* p, PtpPortIdentity* id) {
  memcpy(id->clockIdentity, p, 8);
  id->portNumber = Get16(p + 8);
}
void PutIdentity(uint8_t* p, const PtpPortIdentity& id) {
  memcpy(p, id.clockIdentity, 8);
  Put16(p + 8, id.portNumber);
}
// Seconds are 48 bits: 16 high bits, then 32 low bits, then 4 bytes of nanoseconds, 10 bytes in
// all.
void GetTimestamp(const uint8_t* p, PtpTimestamp* t) {
  t->seconds = uint64_t(Get16(p)) << 32 | Get32(p + 2);
  t->nanoseconds = Get32(p + 6);
}
void PutTimestamp(uint8_t* p, const PtpTimestamp& t) {
  Put16(p, uint16_t(t.seconds >> 32));
  Put32(p + 2, uint32_t(t.seconds));
  Put32(p + 6, t.nanoseconds);
}

struct TypeInfo {
  uint8_t minimum;
  uint8_t body;
  bool supported;
};
// Indexed by message type. Entry 12 is the one case where minimum exceeds body (48 vs 44), so that
// type must carry at least four bytes past its fixed body.
constexpr TypeInfo kTypes[16] = {
    {44, 44, true},  {44, 44, true},  {54, 54, true},  {54, 54, true},   // 0-3
    {34, 34, false}, {34, 34, false}, {34, 34, false}, {34, 34, false},  // 4-7
    {44, 44, true},  {54, 54, true},  {54, 54, true},  {64, 64, true},   // 8-11
    {48, 44, true},  {54, 54, true},  {34, 34, false}, {34, 34, false},  // 12-15
};
}  // namespace

// The identity bytes are copied raw, so the value is in host byte order. Use it as a key, not for
// ordering; IdentityOrder gives the big-endian order.
uint64_t PtpPortIdentity::ClockId() const {
  uint64_t v;
  memcpy(&v, clockIdentity, 8);
  return v;
}
void PtpPortIdentity::SetClockId(uint64_t id) { memcpy(clockIdentity, &id, 8); }

// Masking with 15 keeps any byte inside the table, while PtpTypeSupported instead rejects values
// of 16 and above.
size_t PtpMinimumLength(uint8_t t) { return kTypes[t & 15].minimum; }
bool PtpTypeSupported(uint8_t t) { return t < 16 && kTypes[t].supported; }
size_t PtpBodyLength(uint8_t t) { return kTypes[t & 15].body; }

void DecodeHeader(const uint8_t* p, PtpHeader* h) {
  h->majorSdoId = p[kOffTypeByte] >> 4;
  h->messageType = p[kOffTypeByte] & 15;
  h->minorVersionPTP = p[kOffVersion] >> 4;
  h->versionPTP = p[kOffVersion] & 15;
  h->messageLength = Get16(p + kOffLength);
  h->domainNumber = p[kOffDomain];
  h->minorSdoId = p[kOffMinorSdo];
  h->flags0 = p[kOffFlags];
  h->flags1 = p[kOffFlags + 1];
  h->correctionField = int64_t(Get64(p + kOffCorrection));
  memcpy(h->messageTypeSpecific, p + kOffTypeSpecific, 4);
  GetIdentity(p + kOffSource, &h->sourcePortIdentity);
  h->sequenceId = Get16(p + kOffSequence);
  h->controlField = p[kOffControl];
  h->logMessageInterval = int8_t(p[kOffLogInterval]);
}

size_t EncodeHeader(const PtpHeader& h, uint8_t* p) {
  p[kOffTypeByte] = uint8_t(h.majorSdoId << 4 | (h.messageType & 15));
  p[kOffVersion] = uint8_t(h.minorVersionPTP << 4 | (h.versionPTP & 15));
  Put16(p + kOffLength, h.messageLength);
  p[kOffDomain] = h.domainNumber;
  p[kOffMinorSdo] = h.minorSdoId;
  p[kOffFlags] = h.flags0;
  p[kOffFlags + 1] = h.flags1;
  Put64(p + kOffCorrection, uint64_t(h.correctionField));
  memcpy(p + kOffTypeSpecific, h.messageTypeSpecific, 4);
  PutIdentity(p + kOffSource, h.sourcePortIdentity);
  Put16(p + kOffSequence, h.sequenceId);
  p[kOffControl] = h.controlField;
  p[kOffLogInterval] = uint8_t(h.logMessageInterval);
  // Body encoders write at absolute offsets past this header, so their return, not this plus
  // theirs, is the message length.
  return kPtpHeaderLength;
}

void DecodeTimestampBody(const uint8_t* p, PtpTimestampBody* b) {
  GetTimestamp(p + kOffTimestamp, &b->timestamp);
}
size_t EncodeTimestampBody(const PtpTimestampBody& b, uint8_t* p) {
  PutTimestamp(p + kOffTimestamp, b.timestamp);
  return 44;
}
size_t EncodePdelayReqBody(const PtpTimestampBody& b, uint8_t* p) {
  PutTimestamp(p + kOffTimestamp, b.timestamp);
  // The ten bytes after the timestamp are zero-filled so the message reaches 54 bytes.
  memset(p + 44, 0, 10);
  return 54;
}

void DecodeResponseBody(const uint8_t* p, PtpResponseBody* b) {
  GetTimestamp(p + kOffTimestamp, &b->timestamp);
  GetIdentity(p + kOffRequesting, &b->requestingPortIdentity);
}
size_t EncodeResponseBody(const PtpResponseBody& b, uint8_t* p) {
  PutTimestamp(p + kOffTimestamp, b.timestamp);
  PutIdentity(p + kOffRequesting, b.requestingPortIdentity);
  return 54;
}

void DecodeAnnounceBody(const uint8_t* p, PtpAnnounceBody* b) {
  GetTimestamp(p + kOffTimestamp, &b->originTimestamp);
  b->currentUtcOffset = int16_t(Get16(p + kOffUtcOffset));
  b->grandmasterPriority1 = p[kOffPriority1];
  b->clockClass = p[kOffClockClass];
  b->clockAccuracy = p[kOffClockAccuracy];
  b->offsetScaledLogVariance = Get16(p + kOffVariance);
  b->grandmasterPriority2 = p[kOffPriority2];
  memcpy(b->grandmasterIdentity, p + kOffGmIdentity, 8);
  b->stepsRemoved = Get16(p + kOffStepsRemoved);
  b->timeSource = p[kOffTimeSource];
}
size_t EncodeAnnounceBody(const PtpAnnounceBody& b, uint8_t* p) {
  PutTimestamp(p + kOffTimestamp, b.originTimestamp);
  Put16(p + kOffUtcOffset, uint16_t(b.currentUtcOffset));
  p[46] = 0;
  p[kOffPriority1] = b.grandmasterPriority1;
  p[kOffClockClass] = b.clockClass;
  p[kOffClockAccuracy] = b.clockAccuracy;
  Put16(p + kOffVariance, b.offsetScaledLogVariance);
  p[kOffPriority2] = b.grandmasterPriority2;
  memcpy(p + kOffGmIdentity, b.grandmasterIdentity, 8);
  Put16(p + kOffStepsRemoved, b.stepsRemoved);
  p[kOffTimeSource] = b.timeSource;
  return 64;
}

// Example: with 56 bytes received, avail is 4. A TLV length of 10 is then cut to 4. A management
// TLV then yields managementId and a dataLength of 2.
void DecodeManagementBody(const uint8_t* p, size_t received, PtpManagementBody* b) {
  if (received > kPtpMaxMessage) received = kPtpMaxMessage;
  GetIdentity(p + kOffTarget, &b->targetPortIdentity);
  b->startingBoundaryHops = p[kOffStartHops];
  b->boundaryHops = p[kOffHops];
  b->actionField = p[kOffAction] & 15;
  b->reserved = p[kOffMgmtReserved];
  b->tlvType = Get16(p + kOffTlvType);
  uint16_t length = Get16(p + kOffTlvLength);
  if (length > kMgmtMaxTlvLength) length = kMgmtMaxTlvLength;
  b->lengthField = length;
  b->managementId = 0;
  b->managementErrorId = 0;
  b->data = nullptr;
  b->dataLength = 0;
  b->displayLength = 0;
  b->display = nullptr;
  // What arrived behind the TLV header bounds everything taken from it.
  size_t avail = received > kOffMgmtId ? received - kOffMgmtId : 0;
  if (length > avail) length = uint16_t(avail);
  if (b->tlvType == 0x0001) {
    if (length >= 2) {
      b->managementId = Get16(p + kOffMgmtId);
      b->data = p + kOffMgmtData;
      b->dataLength = uint16_t(length - 2);
    }
  } else if (b->tlvType == 0x0002) {
    if (length >= 4) {
      b->managementErrorId = Get16(p + kOffMgmtId);
      b->managementId = Get16(p + kOffErrMgmtId);
    }
    // Nine bytes cover error id, management id, four skipped bytes and the length byte. With
    // length 12 and a claimed text of 50, displayLength becomes 3.
    if (length >= 9) {
      uint8_t n = p[kOffDisplayLen];
      size_t room = length - 9;
      b->displayLength = uint8_t(n > room ? room : n);
      b->display = p + kOffDisplay;
    }
  }
}

size_t EncodeManagementBody(const PtpManagementBody& b, uint8_t* p) {
  PutIdentity(p + kOffTarget, b.targetPortIdentity);
  p[kOffStartHops] = b.startingBoundaryHops;
  p[kOffHops] = b.boundaryHops;
  p[kOffAction] = b.actionField & 15;
  p[kOffMgmtReserved] = b.reserved;
  Put16(p + kOffTlvType, b.tlvType);
  // A lengthField of zero means "derive it": 2 for the management id plus the data.
  Put16(p + kOffTlvLength, b.lengthField ? b.lengthField : uint16_t(2 + b.dataLength));
  Put16(p + kOffMgmtId, b.managementId);
  if (b.dataLength && b.data) memcpy(p + kOffMgmtData, b.data, b.dataLength);
  return kOffMgmtData + b.dataLength;
}

// False on a null pointer or fewer than 26 bytes; otherwise every field is filled.
bool DecodePortDataSet(const uint8_t* p, size_t length, PtpPortDataSet* d) {
  if (!p || length < 26) return false;
  GetIdentity(p, &d->portIdentity);
  d->portState = p[10];
  d->logMinDelayReqInterval = int8_t(p[11]);
  d->peerMeanPathDelay = int64_t(Get64(p + 12));
  d->logAnnounceInterval = int8_t(p[20]);
  d->announceReceiptTimeout = p[21];
  d->logSyncInterval = int8_t(p[22]);
  d->delayMechanism = p[23];
  d->logMinPdelayReqInterval = int8_t(p[24]);
  d->versionNumber = p[25];
  return true;
}
size_t EncodePortDataSet(const PtpPortDataSet& d, uint8_t* p) {
  PutIdentity(p, d.portIdentity);
  p[10] = d.portState;
  p[11] = uint8_t(d.logMinDelayReqInterval);
  Put64(p + 12, uint64_t(d.peerMeanPathDelay));
  p[20] = uint8_t(d.logAnnounceInterval);
  p[21] = d.announceReceiptTimeout;
  p[22] = uint8_t(d.logSyncInterval);
  p[23] = d.delayMechanism;
  p[24] = uint8_t(d.logMinPdelayReqInterval);
  p[25] = d.versionNumber;
  // Two trailing bytes are zeroed so the encoded data set is 28 bytes, even though decoding needs
  // only 26.
  p[26] = p[27] = 0;
  return 28;
}

int64_t PtpTimestampToNs(const PtpTimestamp& t, int32_t utcOffset) {
  // 48-bit seconds times 10^9 can pass 2^63: a hostile timestamp is clamped (to the year 2096),
  // low enough that the differences and sums the engine and servo form cannot overflow either.
  uint64_t s = t.seconds;
  if (s > kPtpMaxSeconds) s = kPtpMaxSeconds;
  // The modulo keeps an out-of-range nanoseconds field below one second instead of carrying into
  // the seconds.
  int64_t ns = int64_t(s) * 1000000000LL + int64_t(t.nanoseconds % 1000000000U);
  if (utcOffset) ns -= int64_t(utcOffset) * 1000000000LL;
  return ns;
}

PtpTimestamp NsToPtpTimestamp(int64_t ns, int32_t utcOffset) {
  if (utcOffset) ns += int64_t(utcOffset) * 1000000000LL;
  // A negative result, for example from a large offset applied to a tiny value, clamps to the zero
  // epoch, because the seconds field is unsigned.
  if (ns < 0) ns = 0;
  PtpTimestamp t;
  t.seconds = uint64_t(ns / 1000000000LL);
  t.nanoseconds = uint32_t(ns % 1000000000LL);
  return t;
}

// Corrections are in 2^-16 ns units, so 131072 gives 2 ns. Division truncates toward zero, so
// -98304 gives -1. Zero and INT64_MAX both read as no correction.
int64_t CorrectionNs(int64_t c) {
  if (c == 0 || c == INT64_MAX) return 0;
  return c / 65536;
}

// The unspecified marker passes unchanged; every other value is held to the range -12 to 12.
int8_t ClampLogInterval(int8_t wire) {
  if (wire == kLogIntervalUnspecified) return wire;
  if (wire < -12) return -12;
  if (wire > 12) return 12;
  return wire;
}

// Example: n = -3 gives 1000 >> 3 = 125 ms, and n = 2 gives 4000 ms. Unspecified is treated as 0,
// giving 1000 ms.
uint32_t LogIntervalMs(int8_t n) {
  n = ClampLogInterval(n);
  if (n == kLogIntervalUnspecified) n = 0;
  return n >= 0 ? 1000u << n : 1000u >> -n;
}

// Reading the identity big-endian makes numeric order match byte-by-byte order, unlike the
// host-order ClockId.
uint64_t IdentityOrder(const uint8_t id[8]) { return Get64(id); }
