// Fuzzes the audit-server side of command 219: the target-management request handler under
// settings chosen by the first input byte, and the reply decoder of the alert sender, with the
// rest of the input as the datagram.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alerts/alert_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  AlertSettings cur;
  cur.enabled = mode & 1;
  cur.autoAdd = mode & 2;
  cur.autoDrop = mode & 4;
  cur.sendToBoth = mode & 8;
  if (mode & 16) cur.target1 = "10.231.1.2";
  if (mode & 32) cur.target2 = (mode & 64) ? "fd00::2" : "audit.example";
  const bool readOnly = mode & 128;
  sockaddr_storage sender{};
  if (mode & 64) {
    auto& s6 = reinterpret_cast<sockaddr_in6&>(sender);
    s6.sin6_family = AF_INET6;
    s6.sin6_addr.s6_addr[15] = 7;
  } else {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sender);
    s4.sin_family = AF_INET;
    s4.sin_addr.s_addr = htonl(0x0AE70107);
  }
  // The request in a buffer of exactly its size, so reads beyond it are caught.
  uint8_t* req = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(req, data, size);
  AlertTargetOutcome out;
  HandleAlertTargetRequest(req, size, sender, cur, readOnly, &out);
  if (out.reply.size() != alert_layout::kReplySize && out.reply.size() != alert_layout::kSetReplySize)
    abort();
  if (out.changed) {
    if (out.settings.target1.size() > alert_layout::kTextMax ||
        out.settings.target2.size() > alert_layout::kTextMax)
      abort();
    if (readOnly && out.reply.size() == alert_layout::kSetReplySize) abort();
    if (out.settings.enabled && out.settings.target1.empty()) abort();
  }
  uint32_t status = 0;
  if (size >= 4) {
    uint32_t packet;
    memcpy(&packet, req, 4);
    const bool ok = DecodeAlertReply(req, size, packet, &status);
    if (ok != (size >= 16 && req[4] == 219)) abort();
  }
  free(req);
  return 0;
}
