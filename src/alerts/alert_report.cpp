/*
 * Pure byte conversions for real-time alerts, little-endian except the port inside a reply's
 * socket address. EncodeAlertReport fills the 64-byte command-219 report. DecodeAlertReply and
 * ClassifyAlertStatus turn a server's reply into deliver, give up or retry.
 * HandleAlertTargetRequest answers a target-management request and only proposes new settings in
 * its outcome, leaving them for its caller to apply.
 */
#include "alerts/alert_report.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

#include "common/byteorder.h"

namespace al = alert_layout;

namespace {
void PutLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

void EncodeAlertReport(const Alert& a, uint32_t packetNumber, const AlertSettings& s,
                       uint32_t serial, uint8_t out[al::kReportSize]) {
  // Zeroing first leaves every field the report does not set, such as the subcode, at 0.
  std::memset(out, 0, al::kReportSize);
  PutLE32(out + al::kPacket, packetNumber);
  out[al::kCommand] = al::kCommand219;
  // The group is clamped to 0..9, so -3 becomes 0 and 12 becomes 9; counts above 255 are sent as
  // 255.
  out[al::kGroup] = uint8_t(s.auditGroup < 0 ? 0 : s.auditGroup > 9 ? 9 : s.auditGroup);
  PutLE16(out + al::kLength, al::kReportSize);
  out[al::kVersion] = al::kReportVersion;
  out[al::kCount] = uint8_t(a.count > 255 ? 255 : a.count);
  uint8_t flags = 0;
  if (a.isTimeCheck && a.portState == 3) flags |= 0x01;
  if (s.autoAdd) flags |= 0x02;
  if (s.autoDrop) flags |= 0x04;
  if (a.early || a.count < 3) flags |= 0x08;
  if (a.portState == 9) flags |= 0x10;
  if (a.portState == 4 && a.ptpValue != 0) flags |= 0x20;
  if (a.portState == 6) flags |= 0x40;
  if (!a.isTimeCheck) flags |= 0x80;
  out[al::kFlags] = flags;
  PutLE32(out + al::kStatus, a.status);
  PutLE32(out + al::kSerial, serial);
  // A time check sends the 100-ns correction as a two's-complement 64-bit value. An event packs
  // eventCode into bits 16-23, portState into 24-31 and ptpDetail into 32-63, so event 5 in port
  // state 3 with detail 0 gives 0x03050000.
  uint64_t value = a.isTimeCheck ? uint64_t(a.correction)
                                 : (uint64_t(a.eventCode) << 16) | (uint64_t(a.portState) << 24) |
                                       (uint64_t(a.ptpDetail) << 32);
  PutLE64(out + al::kValue, value);
}

bool DecodeAlertReply(const uint8_t* data, size_t length, uint32_t packetNumber,
                      uint32_t* status) {
  // 16 bytes is the least that reaches the status field at offset 12.
  if (data == nullptr || length < 16) return false;
  if (GetLE32(data + al::kPacket) != packetNumber || data[al::kCommand] != al::kCommand219)
    return false;
  *status = GetLE32(data + al::kStatus);
  return true;
}

AlertSendResult ClassifyAlertStatus(uint32_t status) {
  // 0 and 1 are acceptances, 2 to 6 refusals that retrying will not change, and anything higher is
  // retried.
  if (status <= 1) return AlertSendResult::kDelivered;
  if (status <= 6) return AlertSendResult::kPermanent;
  return AlertSendResult::kRetry;
}

namespace {
// The 28-byte socket address of a reply: family 2 or 23 (IPv6), port 9909, the address.
void PutAddress(uint8_t* out, const std::string& text) {
  in_addr a4;
  in6_addr a6;
  // IPv4 goes at offset 4 and IPv6 at offset 8; text that parses as neither, such as a host name,
  // leaves the field zero.
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    PutLE16(out, 2);
    PutBE16(out + 2, 9909);
    std::memcpy(out + 4, &a4, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    PutLE16(out, 23);
    PutBE16(out + 2, 9909);
    std::memcpy(out + 8, &a6, 16);
  }
}

std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    // An IPv4 sender arriving on a dual-stack socket is written in dotted form, so the same host
    // always yields the same target text.
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, a.s6_addr + 12, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

// A text of the set request: from offset to the first NUL, the received length or 128 bytes.
std::string TextAt(const uint8_t* data, size_t length, size_t offset) {
  // Example: with 100 bytes received and an offset of 64, at most 36 bytes are scanned for the
  // terminating NUL.
  if (length <= offset) return {};
  size_t n = length - offset;
  if (n > al::kTextMax) n = al::kTextMax;
  const uint8_t* p = data + offset;
  size_t end = 0;
  while (end < n && p[end] != 0) ++end;
  std::string t(reinterpret_cast<const char*>(p), end);
  // Host names and addresses only: anything else would end up in logs and resolver calls.
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
          c == '_' || c == '%'))
      return {};
  return t;
}

void PutText(uint8_t* out, const std::string& t) {
  // At most 127 bytes are copied, so the 128-byte field in the zeroed reply keeps a terminating
  // NUL.
  std::memcpy(out, t.data(), t.size() < al::kTextMax ? t.size() : al::kTextMax - 1);
}
}  // namespace

void HandleAlertTargetRequest(const uint8_t* data, size_t length, const sockaddr_storage& sender,
                              const AlertSettings& cur, bool readOnly, AlertTargetOutcome* out) {
  out->reply.assign(al::kReplySize, 0);
  out->changed = false;
  out->settings = cur;
  uint8_t* r = out->reply.data();
  std::memcpy(r, data, length < 8 ? length : 8);
  r[al::kVersion] = al::kReportVersion;
  // Below 12 bytes the flags byte at offset 11 is missing.
  if (length < 12 || data[al::kVersion] != al::kReportVersion) {
    PutLE32(r + al::kStatus, kAlertBadVersion);
    return;
  }
  const bool takeOver = (data[al::kFlags] & 0x01) != 0;
  // A target counts as held only while alerts are enabled, so a disabled daemon accepts drop and
  // add without the take-over flag.
  const bool hasTarget = cur.enabled && !cur.target1.empty();
  const auto refuse = [&] {
    PutLE32(r + al::kStatus, kAlertRefused);
    if (!cur.target1.empty()) PutAddress(r + al::kReplyAddress, cur.target1);
  };
  switch (data[al::kSubCode]) {
    case 1:  // drop
      // Only enabled is cleared; the targets stay in the settings.
      if (!cur.autoDrop || (hasTarget && !takeOver)) return refuse();
      out->settings.enabled = false;
      out->changed = true;
      return;
    case 2: {  // add
      if (!cur.autoAdd || (hasTarget && !takeOver)) return refuse();
      const std::string who = AddressText(sender);
      // A sender of any other family gives no text and is refused.
      if (who.empty()) return refuse();
      out->settings.target1 = who;
      out->settings.enabled = true;
      out->changed = true;
      PutAddress(r + al::kReplyAddress, who);
      return;
    }
    case 3:  // query
      // The status stays 0; flag 1 and the address appear only when a target is held.
      if (hasTarget) {
        r[al::kFlags] = 1;
        PutAddress(r + al::kReplyAddress, cur.target1);
      }
      return;
    case 5: {  // set
      // Set depends on readOnly alone, not on autoAdd, autoDrop or the take-over flag.
      if (readOnly) return refuse();
      AlertSettings& s = out->settings;
      const uint8_t f = data[al::kFlags];
      s.enabled = (f & 0x02) != 0;
      // Bits 2-3 of the request select TCP only when they hold 1; in the reply, bit 1 means TCP
      // and bit 2 means UDP.
      s.useTCP = ((f >> 2) & 3) == 1;
      s.sendToBoth = (f & 0x10) != 0;
      s.target1 = TextAt(data, length, al::kSetTarget1);
      s.target2 = TextAt(data, length, al::kSetTarget2);
      // A lone second target moves to the first slot; with neither target, alerts are disabled.
      if (s.target1.empty()) std::swap(s.target1, s.target2);
      if (s.target1.empty()) s.enabled = false;
      if (s.target2.empty()) s.sendToBoth = false;
      out->changed = true;
      out->reply.resize(al::kSetReplySize, 0);
      // resize may move the buffer, so the pointer is taken again.
      r = out->reply.data();
      r[al::kFlags] = uint8_t((s.enabled ? 1 : 0) | (s.useTCP ? 2 : 4) | (s.sendToBoth ? 8 : 0));
      PutText(r + al::kReplyTarget1, s.target1);
      PutText(r + al::kReplyTarget2, s.target2);
      return;
    }
    case 255:  // query both
      PutLE32(r + al::kStatus, kAlertQueryBoth);
      // This subcode answers with status 2; the flag and the first address appear only when both
      // targets exist.
      if (hasTarget && !cur.target2.empty()) {
        r[al::kFlags] = 1;
        PutAddress(r + al::kReplyAddress, cur.target1);
      }
      return;
    default:
      PutLE32(r + al::kStatus, kAlertBadVersion);
      return;
  }
}
