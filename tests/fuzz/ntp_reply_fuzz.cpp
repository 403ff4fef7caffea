// Fuzzes the NTP client's reply handling: the packet decoder (decode, encode, decode must
// agree) and the whole reply check of one exchange, with the fuzz input as the server's reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "timecheck/ntp_client.h"
#include "timecheck/ntp_packet.h"

namespace {

// Replies with the fuzz bytes; when the first input byte is odd the request's transmit
// timestamp is copied into the origin field, so the checks after the origin test are reached.
class FuzzTransport : public NtpTransport {
 public:
  FuzzTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ResultCode Connect(const std::string&, uint16_t) override { return 0; }
  ResultCode Exchange(const uint8_t* request, size_t, uint8_t* reply, size_t capacity,
                      size_t* replyLength, int64_t* t1, int64_t* t4) override {
    if (size_ == 0) return 110;
    size_t n = size_ - 1 < capacity ? size_ - 1 : capacity;
    memcpy(reply, data_ + 1, n);
    if ((data_[0] & 1) && n >= 32) memcpy(reply + 24, request + 40, 8);
    *replyLength = n;
    *t1 = 1773057600LL * 1000000000LL;
    *t4 = *t1 + int64_t(data_[0]) * 1000;
    return 0;
  }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NtpPacket p;
  if (NtpDecode(data, size, &p) == 0) {
    uint8_t wire[kNtpBufferLength];
    size_t n = NtpEncode(p, wire);
    NtpPacket again;
    if (NtpDecode(wire, n, &again) != 0 || again.transmitTime != p.transmitTime ||
        again.originTime != p.originTime || again.stratum != p.stratum ||
        again.keyId != p.keyId || memcmp(wire, data, n < 48 ? n : 48) != 0) {
      abort();
    }
    (void)RefIdText(p.stratum, p.refId);
    (void)NsFromNtp(p.receiveTime);
  }

  TimesourceEntry entry;
  ParseTimesource(entry, "timesource 127.0.0.1 proto ntp", true);
  TimeCheckContext ctx;
  SampleList samples;
  FuzzTransport transport(data, size);
  ResultCode code = TakeSamplesNTP(ctx, entry, samples, transport);
  if ((code == 0) != (samples.size() == 1)) abort();
  return 0;
}
