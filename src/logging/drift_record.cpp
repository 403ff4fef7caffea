/*
 * Packs a DriftRecordInput into the 20-byte little-endian record layout and unpacks it again, with
 * helpers that turn a decoded record into seconds, decimal places and source text, plus a
 * date-to-MJD conversion. EncodeDriftRecord picks the delta's unit by range and shares the 24-bit
 * field at offset 2 between a path delay and a frequency. DecodeDriftRecord reverses each step,
 * and DecodeDriftFile applies it record by record until the first invalid one.
 */
#include "logging/drift_record.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Field offsets of the record, written once.
constexpr size_t kOffType = 0;
constexpr size_t kOffFlags1 = 1;
constexpr size_t kOffValue24 = 2;
constexpr size_t kOffFlags5 = 5;
constexpr size_t kOffFlags6 = 6;
constexpr size_t kOffReason = 7;
constexpr size_t kOffTime = 8;
constexpr size_t kOffDelta = 12;
constexpr size_t kOffSource = 16;

// The decoder reads kF6Always as stratumValid, so every record this encoder writes carries a valid
// stratum.
constexpr uint8_t kF1Set = 0x01, kF1Always = 0x88;               // bits 3 and 7 always 1
constexpr uint8_t kF5Index = 0x01, kF5Unit100ns = 0x02;
constexpr uint8_t kF6Always = 0x80, kF6Ns = 0x40, kF6PathDelay = 0x20;

// A delta fits its 32-bit field in this range (the writers of the format never used the
// extremes).
constexpr int64_t kDeltaMin = -2147483647, kDeltaMax = 2147483646;
constexpr int32_t kValue24Min = -8388607, kValue24Max = 8388606;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Keeps the low 24 bits of two's complement: -2 becomes FE FF FF at offsets 2, 3 and 4.
void PutValue24(uint8_t* p, int32_t v) {
  uint32_t u = uint32_t(v) & 0xFFFFFF;
  p[kOffValue24] = uint8_t(u);
  p[kOffValue24 + 1] = uint8_t(u >> 8);
  p[kOffValue24 + 2] = uint8_t(u >> 16);
}

bool FitsDelta(int64_t v) { return v >= kDeltaMin && v <= kDeltaMax; }

}  // namespace

void EncodeDriftRecord(const DriftRecordInput& in, uint8_t out[kDriftRecordSize]) {
  memset(out, 0, kDriftRecordSize);
  out[kOffFlags6] = kF6Always;
  out[kOffFlags1] = kF1Always | (in.set ? kF1Set : 0);
  // Stratum: bits 10-17 of the little-endian word at offset 4.
  out[kOffFlags5] = uint8_t((in.stratum & 0x3F) << 2);
  out[kOffFlags6] |= uint8_t(in.stratum >> 6);

  const bool withDelay = in.pathDelayNs != 0;
  int64_t delta;
  // 1.5 s fits as nanoseconds. 3 s does not, so it becomes 30000000 units of 100 ns in a type-51
  // record. 5000 s becomes 5000000 milliseconds.
  if (FitsDelta(in.deltaNs)) {
    out[kOffType] = withDelay ? kDriftTypeNsDelay : kDriftTypeNs;
    out[kOffFlags6] |= kF6Ns | (withDelay ? kF6PathDelay : 0);
    delta = in.deltaNs;
  } else {
    out[kOffType] = kDriftTypeCoarse;
    delta = in.deltaNs / 100;
    if (FitsDelta(delta)) {
      out[kOffFlags5] |= kF5Unit100ns;
    } else {
      // The millisecond value is not range-checked; the clamp below keeps it inside int32.
      delta = in.deltaNs / 1000000;
    }
  }
  if (delta < INT32_MIN) delta = INT32_MIN;
  if (delta > INT32_MAX) delta = INT32_MAX;
  PutLe32(out + kOffDelta, uint32_t(int32_t(delta)));
  out[kOffReason] = in.reason;
  PutLe32(out + kOffTime, in.timeSeconds);
  // Stored big-endian, so an IPv4 address appears in network byte order.
  uint32_t net = htonl(in.source);
  memcpy(out + kOffSource, &net, 4);
  if (in.source >= 1 && in.source <= 0xFFFFFE)
    out[kOffFlags5] |= kF5Index;

  if (withDelay) {
    // Clamped rather than cut to 24 bits: a long delay must not read back as a negative one.
    int64_t d = in.pathDelayNs;
    if (d > 8388607) d = 8388607;
    if (d < -8388608) d = -8388608;
    PutValue24(out, int32_t(d));
  } else if (std::isfinite(in.frequencyPpb)) {
    // 12.5 rounds to 13 and -12.5 to -13. A result of 0, or one outside the range, is not written,
    // so the field reads as not recorded.
    double r = std::round(in.frequencyPpb);  // half away from zero
    if (r != 0 && r >= kValue24Min && r <= kValue24Max) PutValue24(out, int32_t(r));
  }
}

bool DecodeDriftRecord(const uint8_t* p, DriftRecord* r) {
  *r = DriftRecord{};
  // The top bit of the type byte is ignored.
  r->type = p[kOffType] & 0x7F;
  r->set = (p[kOffFlags1] & kF1Set) != 0;
  uint32_t u = uint32_t(p[kOffValue24]) | uint32_t(p[kOffValue24 + 1]) << 8 |
               uint32_t(p[kOffValue24 + 2]) << 16;
  // Sign-extends bit 23: FE FF FF reads back as -2.
  r->value24 = (u & 0x800000) ? int32_t(u | 0xFF000000u) : int32_t(u);
  r->sourceIsIndex = (p[kOffFlags5] & kF5Index) != 0;
  r->unit100ns = (p[kOffFlags5] & kF5Unit100ns) != 0;
  r->nanoseconds = (p[kOffFlags6] & kF6Ns) != 0;
  r->hasPathDelay = r->type == kDriftTypeNsDelay && (p[kOffFlags6] & kF6PathDelay) != 0;
  r->stratumValid = (p[kOffFlags6] & kF6Always) != 0;
  r->stratum = uint8_t((GetLe32(p + 4) >> 10) & 0xFF);
  r->reason = p[kOffReason];
  r->timeSeconds = GetLe32(p + kOffTime);
  r->delta = int32_t(GetLe32(p + kOffDelta));
  uint32_t net;
  memcpy(&net, p + kOffSource, 4);
  r->source = ntohl(net);
  // Type outside 51-53 or time 0 marks the end of valid data.
  return r->type >= kDriftTypeCoarse && r->type <= kDriftTypeNsDelay && r->timeSeconds != 0;
}

uint32_t DriftRecordTime(const uint8_t* p) { return GetLe32(p + kOffTime); }

double DriftRecord::DeltaSeconds() const {
  // A type-51 record ignores the nanosecond bit, so 30000000 with unit100ns reads as 3.0 s.
  if (nanoseconds && type > kDriftTypeCoarse) return delta * 1e-9;
  if (unit100ns) return delta * 1e-7;
  return delta * 1e-3;
}

int DriftRecord::DeltaDecimals() const {
  if (nanoseconds && type > kDriftTypeCoarse) return 9;
  if (unit100ns) return 7;
  return 3;
}

double DriftRecord::PathDelaySeconds() const { return hasPathDelay ? value24 * 1e-9 : 0; }

DriftDecoded DecodeDriftFile(const uint8_t* data, size_t size) {
  DriftDecoded d;
  if (size == 0 || size % kDriftRecordSize != 0) {
    d.status = DriftFileStatus::kNotDrift;
    return d;
  }
  d.records.reserve(size / kDriftRecordSize);
  for (size_t off = 0; off < size; off += kDriftRecordSize) {
    DriftRecord r;
    // Stops at the first invalid record; the records before it are kept.
    if (!DecodeDriftRecord(data + off, &r)) {
      d.status = DriftFileStatus::kCorrupted;
      break;
    }
    d.anyPathDelay |= r.hasPathDelay;
    d.anyNanoseconds |= r.DeltaDecimals() == 9;
    d.records.push_back(r);
  }
  return d;
}

std::string DriftSourceText(const DriftRecord& r, const uint8_t* qvex, size_t qvexSize) {
  if (r.source == kDriftSourceAveraged) return "Averaged Time";
  if (r.source == kDriftSourceUnknown) return "Unknown";
  char text[INET6_ADDRSTRLEN] = "";
  if (r.SourceIsTableIndex()) {
    size_t entries = qvex == nullptr ? 0 : qvexSize / kDriftAddressSize;
    // Index 3 against a two-entry table gives "Unknown"; index 1 reads bytes 0 to 15.
    if (r.source > entries) return "Unknown";
    if (inet_ntop(AF_INET6, qvex + (r.source - 1) * kDriftAddressSize, text, sizeof text) ==
        nullptr)
      return "Unknown";
    return text;
  }
  uint32_t net = htonl(r.source);
  inet_ntop(AF_INET, &net, text, sizeof text);
  return text;
}

// 1858-11-17 gives 678634 + 367 + 17 - 12 - 679006 = 0. For 2000-01-01, January counts as month 13
// of 1999: 730134 + 428 + 1 - 13 - 679006 = 51544.
int64_t ModifiedJulianDay(int year, unsigned month, unsigned day) {
  int64_t y = year, m = month;
  if (month <= 2) {
    y = year - 1;
    m = month + 12;
  }
  int64_t b = 0;
  const bool gregorian = year > 1582 || (year == 1582 && (month > 10 || (month == 10 && day >= 15)));
  if (gregorian) {
    int64_t c = int64_t(std::floor(double(y) / 100));
    b = 2 - c + int64_t(std::floor(double(c) / 4));
  }
  return int64_t(std::floor(365.25 * double(y))) + int64_t(std::floor(30.6001 * double(m + 1))) +
         int64_t(day) + b - 679006;
}
