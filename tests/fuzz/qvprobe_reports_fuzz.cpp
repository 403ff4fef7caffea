// qvprobe's reply decoders and printers against any reply of any length.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "probe/reports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  ReportContext c;
  c.out = sink;
  c.err = sink;
  c.target = "localhost";
  c.hostName = "fuzz";
  c.noExpired = size & 1;
  // An exact copy, so reading one byte too far is caught.
  std::vector<uint8_t> reply(data, data + size);
  bool running = false;
  ReportAck(c, reply.data(), reply.size(), true);
  ReportReset(c, reply.data(), reply.size(), size & 2);
  ReportVersion(c, reply.data(), reply.size());
  ReportStats(c, reply.data(), reply.size());
  ReportAudit(c, reply.data(), reply.size());
  ReportPtpStats(c, reply.data(), reply.size(), true, &running);
  ReportPtpMasters(c, reply.data(), reply.size());
  return 0;
}
