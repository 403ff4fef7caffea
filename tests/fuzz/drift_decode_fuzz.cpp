// Drift history reading rules: any bytes as a drift file, with or without a drift.qvex beside
// it. The first two input bytes give the length of the address table taken from the end of
// the input (0: no table). Decoding never reads past what it was given, a whole-file decode
// agrees with record-by-record decoding, and every valid record re-encodes to the same
// meaning.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/drift_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t qvexSize = (size_t(data[0]) << 8 | data[1]) % (size - 1);
  const uint8_t* body = data + 2;
  size_t bodySize = size - 2 - qvexSize;
  const uint8_t* qvex = qvexSize ? body + bodySize : nullptr;

  // Fresh copies, so that reads past the end are caught by the sanitizer.
  std::string file(reinterpret_cast<const char*>(body), bodySize);
  std::string table(qvex ? reinterpret_cast<const char*>(qvex) : "", qvexSize);
  const uint8_t* fp = reinterpret_cast<const uint8_t*>(file.data());
  const uint8_t* tp = qvex ? reinterpret_cast<const uint8_t*>(table.data()) : nullptr;

  DriftDecoded d = DecodeDriftFile(fp, file.size());
  if (file.empty() || file.size() % kDriftRecordSize != 0) {
    if (d.status != DriftFileStatus::kNotDrift || !d.records.empty()) abort();
    return 0;
  }
  if (d.records.size() > file.size() / kDriftRecordSize) abort();
  if (d.status == DriftFileStatus::kOk && d.records.size() != file.size() / kDriftRecordSize) abort();
  for (size_t i = 0; i < d.records.size(); ++i) {
    DriftRecord r;
    if (!DecodeDriftRecord(fp + i * kDriftRecordSize, &r)) abort();
    const DriftRecord& a = d.records[i];
    if (r.timeSeconds != a.timeSeconds || r.delta != a.delta || r.source != a.source) abort();
    if (a.timeSeconds == 0 || a.type < 51 || a.type > 53) abort();
    std::string text = DriftSourceText(a, tp, table.size());
    if (text.empty()) abort();
    if (!std::isfinite(a.DeltaSeconds()) || !std::isfinite(a.PathDelaySeconds())) abort();

    // What the record means survives an encode by the daemon's own writer.
    DriftRecordInput in;
    in.timeSeconds = a.timeSeconds;
    in.set = a.set;
    in.reason = a.reason;
    in.source = a.source;
    in.stratum = a.stratum;
    in.frequencyPpb = a.FrequencyPpb();
    double ns = a.DeltaSeconds() * 1e9;
    in.deltaNs = int64_t(std::llround(ns));
    uint8_t rec[kDriftRecordSize];
    EncodeDriftRecord(in, rec);
    DriftRecord back;
    if (!DecodeDriftRecord(rec, &back)) abort();
    if (back.timeSeconds != a.timeSeconds || back.source != a.source || back.reason != a.reason ||
        back.set != a.set || back.stratum != a.stratum)
      abort();
    const double unit = back.DeltaDecimals() == 9 ? 1e-9 : back.DeltaDecimals() == 7 ? 1e-7 : 1e-3;
    if (std::fabs(back.DeltaSeconds() - a.DeltaSeconds()) > unit * 1.0001 &&
        std::fabs(a.DeltaSeconds()) < 2.1e6)
      abort();
  }
  return 0;
}
