#include "timecheck/ntp_packet.h"

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/timeutil.h"

namespace {

uint32_t Get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t Get64(const uint8_t* p) { return (uint64_t(Get32(p)) << 32) | Get32(p + 4); }
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, uint32_t(v >> 32));
  Put32(p + 4, uint32_t(v));
}

// Offsets of the fields on the wire.
constexpr size_t kOffFlags = 0, kOffStratum = 1, kOffPoll = 2, kOffPrecision = 3,
                 kOffRootDelay = 4, kOffRootDispersion = 8, kOffRefId = 12, kOffRefTime = 16,
                 kOffOrigin = 24, kOffReceive = 32, kOffTransmit = 40, kOffKeyId = 48,
                 kOffDigest = 52;

}  // namespace

ResultCode NtpDecode(const uint8_t* data, size_t length, NtpPacket* out) {
  if (data == nullptr || length < kNtpPlainLength) return rc::kWrongLength;
  if (length > kNtpBufferLength) length = kNtpBufferLength;
  NtpPacket p;
  p.leap = data[kOffFlags] >> 6;
  p.version = (data[kOffFlags] >> 3) & 7;
  p.mode = data[kOffFlags] & 7;
  p.stratum = data[kOffStratum];
  p.poll = static_cast<int8_t>(data[kOffPoll]);
  p.precision = static_cast<int8_t>(data[kOffPrecision]);
  p.rootDelay = Get32(data + kOffRootDelay);
  p.rootDispersion = Get32(data + kOffRootDispersion);
  p.refId = Get32(data + kOffRefId);
  p.referenceTime = Get64(data + kOffRefTime);
  p.originTime = Get64(data + kOffOrigin);
  p.receiveTime = Get64(data + kOffReceive);
  p.transmitTime = Get64(data + kOffTransmit);
  p.length = length;
  if (length >= kNtpKeyIdLength) p.keyId = Get32(data + kOffKeyId);
  if (length > kNtpKeyIdLength) memcpy(p.digest, data + kOffDigest, length - kNtpKeyIdLength);
  *out = p;
  return rc::kOk;
}

size_t NtpEncode(const NtpPacket& p, uint8_t* buffer) {
  size_t length = p.length < kNtpPlainLength ? kNtpPlainLength
                  : p.length > kNtpBufferLength ? kNtpBufferLength
                                                : p.length;
  memset(buffer, 0, length);
  buffer[kOffFlags] = uint8_t(((p.leap & 3) << 6) | ((p.version & 7) << 3) | (p.mode & 7));
  buffer[kOffStratum] = p.stratum;
  buffer[kOffPoll] = static_cast<uint8_t>(p.poll);
  buffer[kOffPrecision] = static_cast<uint8_t>(p.precision);
  Put32(buffer + kOffRootDelay, p.rootDelay);
  Put32(buffer + kOffRootDispersion, p.rootDispersion);
  Put32(buffer + kOffRefId, p.refId);
  Put64(buffer + kOffRefTime, p.referenceTime);
  Put64(buffer + kOffOrigin, p.originTime);
  Put64(buffer + kOffReceive, p.receiveTime);
  Put64(buffer + kOffTransmit, p.transmitTime);
  if (length >= kNtpKeyIdLength) Put32(buffer + kOffKeyId, p.keyId);
  if (length > kNtpKeyIdLength) memcpy(buffer + kOffDigest, p.digest, length - kNtpKeyIdLength);
  return length;
}

NtpTime NtpTimeFromNs(int64_t ns) {
  NtpTime t;
  t.value = NsToNtp(ns);
  t.era1 = (t.value >> 32) <= 2272060799ULL;
  return t;
}

int64_t NsFromNtp(uint64_t ntp) { return NtpToNs(ntp); }

NtpTime NtpNow() { return NtpTimeFromNs(NowNs()); }

std::string RefIdText(uint8_t stratum, uint32_t refId) {
  uint8_t o[4] = {uint8_t(refId >> 24), uint8_t(refId >> 16), uint8_t(refId >> 8),
                  uint8_t(refId)};
  char buffer[32] = "";
  if (stratum >= 2 && stratum <= 15) {
    if (o[0] == 240) {
      snprintf(buffer, sizeof buffer, "IPv6 0x%02x%02x%02x", o[1], o[2], o[3]);
    } else if (refId != 0) {
      snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    }
    return buffer;
  }
  std::string text;
  for (uint8_t c : o) {
    if (c > 32 && c < 128) text.push_back(static_cast<char>(c));
  }
  return text;
}
