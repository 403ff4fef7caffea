// The whole QV2 UDP request path, the signed reload (206) and alert (219) requests included,
// with actions recorded instead of executed; plus the allow-list, authorized.managers and
// password-file parsers on the same bytes. Replies must stay within the commands' sizes and
// never depend on an earlier datagram.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/scrambler.h"
#include "ptp/status_layout.h"
#include "security/key_ring.h"
#include "servers/address_list.h"
#include "servers/manager_auth.h"
#include "servers/qv2_server.h"

namespace {
KeyRing& Ring() {
  static KeyRing* ring = [] {
    auto* r = new KeyRing;
    r->SetIdentifier(0x12345678);
    return r;
  }();
  return *ring;
}

sockaddr_storage Sender(uint8_t selector) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);
  a.sin_addr.s_addr = htonl(selector & 1 ? 0x7F000001 : 0x0A000002);
  return s;
}

size_t MaxReply(uint8_t command) {
  switch (command) {
    case 6: return 261;
    case 128: case 129: return 3088;
    case 200: case 201: return 624;
    default: return 64;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t* body = data + 1;
  const size_t length = size - 1;

  uint8_t version[64];
  BuildVersionRecord(1700000000, "fuzz", version);
  std::vector<QV2Action> recorded;
  QV2State st;
  st.readOnly = selector & 2;
  st.managerRestart = selector & 4;
  st.serial = 0x12345678;
  st.nowNs = 1797076800LL * 1000000000;
  st.versionRecord = version;
  st.keyRing = &Ring();
  st.ptp = &ThePtpStatusSource();
  st.systemDescription = "fuzz system";
  st.isAllowed = [selector](const sockaddr_storage&) { return (selector & 8) != 0; };
  st.loopbackSenderIsRoot = [selector] { return (selector & 16) != 0; };
  st.status = [] { return StatusInputs{}; };
  st.audit = st.status;
  st.resetStatistics = [] {};
  st.refreshTimeZone = [](std::string* z) {
    *z = "UTC";
    return 2;
  };
  st.updateManagerPassword = [selector] {
    if (selector & 32) Ring().SetManagerPassword("pw", 2);
    else Ring().ClearManagerPassword();
    return (selector & 32) != 0;
  };
  st.isAuthorized = [](uint32_t, const std::string&) { return ResultCode(0); };

  QV2Outcome out, again;
  QV2_OnDatagram(body, length, st.nowNs - 100, Sender(selector), "fuzz", st, &out);
  if (length >= 8 && out.reply.size() > MaxReply(body[4])) std::abort();
  // The same datagram again must give the same reply: nothing carries over.
  QV2_OnDatagram(body, length, st.nowNs - 100, Sender(selector), "fuzz", st, &again);
  if (out.reply != again.reply) std::abort();

  // Parsers of the same bytes as text.
  std::string text(reinterpret_cast<const char*>(body), length);
  AddressRange range;
  ParseAddressRange(text.substr(0, 64), &range);
  std::map<std::string, std::string, CaseLess> entries;
  ManagerFileCache::ParseText(text, &entries);
  if (length >= kPasswordFileSize) {
    char pw[kPasswordBytes];
    size_t n = 0;
    if (ParsePasswordFile(body, pw, &n) && (n > kPasswordMaxChars || std::strlen(pw) != n)) std::abort();
  }
  return 0;
}
