// qvprobe's -csv and -txt over any bytes as a drift file, with or without a drift.qvex beside
// it. The first two input bytes give the length of the address table taken from the end of
// the input (0: no table). Both end with 0, 2 or 9; the CSV has one line per valid record
// (plus the header); a finished report ends with its closing line and never shows a number
// that came from a division by zero.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/drift_record.h"
#include "probe/drift_report.h"

namespace {
struct Captured {
  std::string out, err;
  ResultCode code = 0;
};

template <typename F>
Captured Capture(F f) {
  char *ob = nullptr, *eb = nullptr;
  size_t os = 0, es = 0;
  DriftReportContext c;
  c.out = open_memstream(&ob, &os);
  c.err = open_memstream(&eb, &es);
  c.nodeName = "fuzz";
  c.nowSeconds = 1700000000;
  Captured r;
  r.code = f(c);
  std::fclose(c.out);
  std::fclose(c.err);
  r.out.assign(ob, os);
  r.err.assign(eb, es);
  std::free(ob);
  std::free(eb);
  return r;
}

bool HasNonNumber(const std::string& text) {
  for (const char* word : {"nan ", "nan%", "nan)", "inf ", "inf%", "inf)"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t qvexSize = (size_t(data[0]) << 8 | data[1]) % (size - 1);
  const uint8_t* body = data + 2;
  size_t bodySize = size - 2 - qvexSize;
  // Fresh copies, so that reads past the end are caught by the sanitizer.
  std::string file(reinterpret_cast<const char*>(body), bodySize);
  std::string table(reinterpret_cast<const char*>(body + bodySize), qvexSize);
  const uint8_t* fp = reinterpret_cast<const uint8_t*>(file.data());
  const uint8_t* tp = reinterpret_cast<const uint8_t*>(table.data());

  DriftDecoded d = DecodeDriftFile(fp, file.size());
  const bool wholeRecords = !file.empty() && file.size() % kDriftRecordSize == 0;

  if (wholeRecords) {
    Captured csv = Capture([&](const DriftReportContext& c) {
      return DriftCsvFromBytes(c, "drift.qv", fp, file.size(), tp, table.size());
    });
    const ResultCode expected = d.status == DriftFileStatus::kCorrupted ? 9 : 0;
    if (csv.code != expected) abort();
    size_t lines = 0;
    for (char ch : csv.out) lines += ch == '\n';
    if (lines != d.records.size() + 1) abort();
  }

  Captured txt = Capture([&](const DriftReportContext& c) {
    return DriftReportFromBytes(c, "drift.qv", fp, file.size(), tp, table.size());
  });
  if (txt.code != 0 && txt.code != 2 && txt.code != 9) abort();
  if (!wholeRecords && txt.code != 2) abort();
  if (!d.records.empty()) {
    const std::string end = "\n--End of Report--";
    if (txt.out.size() < end.size() || txt.out.compare(txt.out.size() - end.size(), end.size(), end) != 0)
      abort();
    if (HasNonNumber(txt.out)) abort();
  } else if (!txt.out.empty()) {
    abort();
  }
  return 0;
}
