// The 20-byte drift history record (drift.qv, driftptp.qv) and the drift.qvex address table:
// one encoder for the daemon and one decoder with the reading rules every reader follows
// (the daemon's read-out and qvprobe's csv and txt reports). Pure functions; no files here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kDriftRecordSize = 20;
inline constexpr size_t kDriftAddressSize = 16;  // one IPv6 address in drift.qvex

enum DriftRecordType : uint8_t {
  kDriftTypeCoarse = 51,    // delta in 100 ns or milliseconds (offset-5 bit 1)
  kDriftTypeNs = 52,        // delta in nanoseconds
  kDriftTypeNsDelay = 53,   // delta in nanoseconds, path delay at offsets 2-4
};

// Special values of the source field (as read in network order).
inline constexpr uint32_t kDriftSourceAveraged = 0;
inline constexpr uint32_t kDriftSourceUnknown = 0xFFFFFFFF;

// What the writer knows about one record. source is the field as AddressToken returns it:
// the four bytes of offset 16 read in network order (an IPv4 address a.b.c.d is
// 0xaabbccdd; a drift.qvex index N is N).
struct DriftRecordInput {
  int64_t deltaNs = 0;
  uint32_t timeSeconds = 0;
  bool set = false;
  uint8_t reason = 0;
  uint32_t source = kDriftSourceAveraged;
  double frequencyPpb = 0;
  uint8_t stratum = 0;
  int64_t pathDelayNs = 0;  // 0: none
};

void EncodeDriftRecord(const DriftRecordInput& in, uint8_t out[kDriftRecordSize]);

// One record as read back.
struct DriftRecord {
  uint8_t type = 0;            // low 7 bits of offset 0
  bool set = false;            // offset-1 bit 0
  int32_t value24 = 0;         // signed 24-bit value at offsets 2-4
  bool sourceIsIndex = false;  // offset-5 bit 0 (as written; readers go by the field's value)
  bool unit100ns = false;      // offset-5 bit 1
  bool nanoseconds = false;    // offset-6 bit 6
  bool hasPathDelay = false;   // type 53 with offset-6 bit 5
  bool stratumValid = false;   // offset-6 bit 7
  uint8_t stratum = 0;         // bits 10-17 of the word at offset 4
  uint8_t reason = 0;
  uint32_t timeSeconds = 0;
  int32_t delta = 0;           // raw, in the record's unit
  uint32_t source = 0;         // network order read as a number

  // Delta in seconds: nanoseconds when bit 6 is set and the type is above 51, else 100 ns
  // units when offset-5 bit 1 is set, else milliseconds.
  double DeltaSeconds() const;
  // Decimal places that show the record's resolution: 9, 7 or 3.
  int DeltaDecimals() const;
  // Path delay in seconds (0 when the record carries none).
  double PathDelaySeconds() const;
  // Frequency adjustment in ppb (0 when not recorded, and for records with a path delay).
  int32_t FrequencyPpb() const { return hasPathDelay ? 0 : value24; }
  // The source field names an entry of drift.qvex (its value lies in 1..0xFFFFFF).
  bool SourceIsTableIndex() const { return source >= 1 && source <= 0xFFFFFF; }
};

// Decodes 20 bytes. False when the record ends the data (type not 51-53, or time 0); *out is
// filled either way.
bool DecodeDriftRecord(const uint8_t* p, DriftRecord* out);

// The time field of a record (seconds since 1970), without judging the rest.
uint32_t DriftRecordTime(const uint8_t* p);

enum class DriftFileStatus {
  kOk,           // every record valid
  kNotDrift,     // size 0 or not a multiple of 20
  kCorrupted,    // a record of unknown type or with time 0 ended the data
};

struct DriftDecoded {
  DriftFileStatus status = DriftFileStatus::kOk;
  std::vector<DriftRecord> records;  // the valid records before any that ended the data
  bool anyPathDelay = false;         // some record is type 53 with its path-delay flag
  bool anyNanoseconds = false;
};

// Applies the reading rules to a whole file's bytes.
DriftDecoded DecodeDriftFile(const uint8_t* data, size_t size);

// Source of a record as text, with the drift.qvex bytes found beside the file (may be empty):
// "Averaged Time", "Unknown" (0xFFFFFFFF, or an index beyond the table), the IPv6 address of
// the table entry, else the IPv4 address.
std::string DriftSourceText(const DriftRecord& r, const uint8_t* qvex, size_t qvexSize);

// Modified Julian Day of a UTC date (Gregorian from 1582-10-15, Julian before).
// Negative before 1858-11-17.
int64_t ModifiedJulianDay(int year, unsigned month, unsigned day);
