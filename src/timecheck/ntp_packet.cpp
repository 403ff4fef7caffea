/*
 * Converts between the NTP wire format and NtpPacket, and between nanosecond times and NTP
 * timestamps. It also renders a reference id as text. Decoding and encoding share one table of
 * field offsets and both clamp the length to the range from kNtpPlainLength to kNtpBufferLength.
 * Encoding writes the key id and digest only when the packet is long enough to carry them.
 */
#include "timecheck/ntp_packet.h"

#include <cstdio>
#include <cstring>

#include "common/byteorder.h"
#include "common/clock.h"
#include "common/timeutil.h"

namespace {


// Offsets of the fields on the wire.
constexpr size_t kOffFlags = 0, kOffStratum = 1, kOffPoll = 2, kOffPrecision = 3,
                 kOffRootDelay = 4, kOffRootDispersion = 8, kOffRefId = 12, kOffRefTime = 16,
                 kOffOrigin = 24, kOffReceive = 32, kOffTransmit = 40, kOffKeyId = 48,
                 kOffDigest = 52;

}  // namespace

ResultCode NtpDecode(const uint8_t* data, size_t length, NtpPacket* out) {
  if (data == nullptr || length < kNtpPlainLength) return rc::kWrongLength;
  // Longer input is cut to kNtpBufferLength, which bounds the digest copy below. The stored length
  // is the clamped one.
  if (length > kNtpBufferLength) length = kNtpBufferLength;
  NtpPacket p;
  // The first byte packs leap (top 2 bits), version (3 bits) and mode (low 3 bits): 0x1B gives
  // leap 0, version 3, mode 3.
  p.leap = data[kOffFlags] >> 6;
  p.version = (data[kOffFlags] >> 3) & 7;
  p.mode = data[kOffFlags] & 7;
  p.stratum = data[kOffStratum];
  // Poll and precision are signed on the wire: byte 0xE8 reads as -24.
  p.poll = static_cast<int8_t>(data[kOffPoll]);
  p.precision = static_cast<int8_t>(data[kOffPrecision]);
  p.rootDelay = GetBE32(data + kOffRootDelay);
  p.rootDispersion = GetBE32(data + kOffRootDispersion);
  p.refId = GetBE32(data + kOffRefId);
  p.referenceTime = GetBE64(data + kOffRefTime);
  p.originTime = GetBE64(data + kOffOrigin);
  p.receiveTime = GetBE64(data + kOffReceive);
  p.transmitTime = GetBE64(data + kOffTransmit);
  p.length = length;
  if (length >= kNtpKeyIdLength) p.keyId = GetBE32(data + kOffKeyId);
  if (length > kNtpKeyIdLength) memcpy(p.digest, data + kOffDigest, length - kNtpKeyIdLength);
  *out = p;
  return rc::kOk;
}

size_t NtpEncode(const NtpPacket& p, uint8_t* buffer) {
  // Lengths below the plain header are raised to it and longer ones cut to the buffer size, so the
  // header is always written whole.
  size_t length = p.length < kNtpPlainLength ? kNtpPlainLength
                  : p.length > kNtpBufferLength ? kNtpBufferLength
                                                : p.length;
  // Zeroing first leaves any part of the buffer that no field covers as zero.
  memset(buffer, 0, length);
  buffer[kOffFlags] = uint8_t(((p.leap & 3) << 6) | ((p.version & 7) << 3) | (p.mode & 7));
  buffer[kOffStratum] = p.stratum;
  buffer[kOffPoll] = static_cast<uint8_t>(p.poll);
  buffer[kOffPrecision] = static_cast<uint8_t>(p.precision);
  PutBE32(buffer + kOffRootDelay, p.rootDelay);
  PutBE32(buffer + kOffRootDispersion, p.rootDispersion);
  PutBE32(buffer + kOffRefId, p.refId);
  PutBE64(buffer + kOffRefTime, p.referenceTime);
  PutBE64(buffer + kOffOrigin, p.originTime);
  PutBE64(buffer + kOffReceive, p.receiveTime);
  PutBE64(buffer + kOffTransmit, p.transmitTime);
  if (length >= kNtpKeyIdLength) PutBE32(buffer + kOffKeyId, p.keyId);
  if (length > kNtpKeyIdLength) memcpy(buffer + kOffDigest, p.digest, length - kNtpKeyIdLength);
  return length;
}

NtpTime NtpTimeFromNs(int64_t ns) {
  NtpTime t;
  t.value = NsToNtp(ns);
  // era1 records whether the seconds field is at or below a fixed bound.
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
  // At other strata the id is treated as characters: only printable bytes other than space are
  // kept, so "GPS" followed by a zero byte gives "GPS".
  std::string text;
  for (uint8_t c : o) {
    if (c > 32 && c < 128) text.push_back(static_cast<char>(c));
  }
  return text;
}
