// Fuzzes the QV2 time client's reply handling: the Filetime reply decoder and its time
// arithmetic on their own (what they accept must be consistent, hostile times never overflow),
// and one whole exchange with the fuzz input as the server's reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "timecheck/qv2_client.h"

namespace {

constexpr int64_t kT1 = 1773057600LL * 1000000000LL;

// Replies with the fuzz bytes after the first; when the first byte is odd the request's packet
// number and command are copied in, so the checks after them are reached.
class FuzzTransport : public NtpTransport {
 public:
  FuzzTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ResultCode Connect(const std::string&, uint16_t) override { return 0; }
  ResultCode Exchange(const uint8_t* request, size_t, uint8_t* reply, size_t capacity,
                      size_t* replyLength, int64_t* t1, int64_t* t4) override {
    if (size_ == 0) return 110;
    size_t n = size_ - 1 < capacity ? size_ - 1 : capacity;
    memcpy(reply, data_ + 1, n);
    if ((data_[0] & 1) && n >= 5) memcpy(reply, request, 5);
    *replyLength = n;
    *t1 = kT1;
    *t4 = kT1 + int64_t(data_[0]) * 1000;
    return 0;
  }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
};

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t packet = size >= 4 ? Le32(data) : 0;
  FiletimeReply r;
  FiletimeCheck check = DecodeFiletimeReply(data, size, kQv2FiletimeReplyLength, packet, &r);
  if (check == FiletimeCheck::kOk &&
      (size < kQv2FiletimeReplyLength || r.packetNumber != packet || r.command != 1 ||
       r.transmitFiletime == 0)) {
    abort();
  }
  if (FiletimeLeap(r) > 4) abort();
  int64_t delta = 0, latency = 0;
  const int64_t t4 = kT1 + (size > 0 ? int64_t(data[0]) * 1000000 : 0);
  if (FiletimeDeltaLatency(kT1, t4, r.receiveFiletime, r.transmitFiletime, &delta, &latency) ==
          FiletimeTimes::kOk &&
      latency < 0) {
    abort();
  }

  TimesourceEntry entry;
  ParseTimesource(entry, "timesource 127.0.0.1 proto qv2", true);
  TimeCheckContext ctx;
  SampleList samples;
  FuzzTransport transport(data, size);
  ResultCode code = TakeSamplesQV2(ctx, entry, samples, transport);
  if ((code == 0) != (samples.size() == 1)) abort();
  if (code == 0 && (samples[0].latency < 0 || samples[0].leap > 4)) abort();
  return 0;
}
