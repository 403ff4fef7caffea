// Whole NTP server request path: any datagram against an unsynchronised and a synchronised
// server with signing keys and an association table. Replies must keep their shape, and the
// protocol thread's in-place answer must be the same bytes (in a buffer of exactly the size
// it is given).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "security/key_ring.h"
#include "security/signing.h"
#include "servers/ntp_server.h"
#include "servers/ntpq.h"

namespace {
int64_t FixedNow() { return 1797076800LL * 1000000000 + 5000; }

KeyRing& Ring() {
  static KeyRing* ring = [] {
    auto* r = new KeyRing;
    r->LoadKeysText(
        "1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\n"
        "3 SHA256 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
        "5 SHA512 ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n"
        "TrustedKey 1 2 3 5\n");
    r->SetIdentifier(0x12345678);
    return r;
  }();
  return *ring;
}

NtpServerState State(uint8_t selector) {
  NtpServerState s;
  s.ntpqEnabled = selector & 1;
  s.checkInterval = (selector & 2) ? 0xFFFFFFFF : 64;
  if (selector & 4) {
    s.sync.referenceTimestamp = 0xEEC7D000'00000000ULL;
    s.sync.stratum = selector >> 5;
    s.sync.leap = (selector >> 3) & 3;
    s.sync.lastSyncSeconds = 1797076000;
    s.sync.lastOffsetNs = (selector & 0x80) ? INT64_MIN : 12345;
    s.sync.referenceProtocol = (selector & 0x40) ? kProtoPTPEvent : kProtoNTP;
  }
  std::vector<NtpAssociation> table(selector % 5);
  for (size_t i = 0; i < table.size(); ++i) {
    auto& sin = reinterpret_cast<sockaddr_in&>(table[i].source);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0x7F000001 + uint32_t(i));
    table[i].stratum = uint8_t(selector * (i + 1));
    table[i].referenceId = 0xF0FFFFFF * uint32_t(i);
    table[i].protocol = ProtocolKind(selector);
  }
  s.associations = std::make_shared<const std::vector<NtpAssociation>>(std::move(table));
  s.system = std::make_shared<const NtpSystemInfo>(NtpSystemInfo{"host", "domain", "system"});
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  NtpServerState state = State(data[0]);
  // The datagram in a buffer of its own size, so that any over-read is caught.
  std::unique_ptr<uint8_t[]> datagram(new uint8_t[size - 1 ? size - 1 : 1]);
  if (size > 1) memcpy(datagram.get(), data + 1, size - 1);
  std::vector<uint8_t> reply =
      NTP_OnDatagram(size > 1 ? datagram.get() : nullptr, size - 1, FixedNow(), state, "fuzz",
                     FixedNow, &Ring());
  if (size > 1 && (datagram[0] & 7) != 6) {
    std::unique_ptr<uint8_t[]> inPlace(new uint8_t[kNtpPacketCapacity]);
    sockaddr_storage from{};
    size_t n = NTP_AnswerInPlace(datagram.get(), size - 1, FixedNow(), state, from,
                                 inPlace.get(), kNtpPacketCapacity, FixedNow, &Ring());
    if (n != reply.size() || (n && memcmp(inPlace.get(), reply.data(), n) != 0)) abort();
  }
  if (reply.empty()) return 0;
  unsigned mode = datagram[0] & 7;
  if (mode == 6) {
    if (reply.size() > kNtpqHeaderLength + kNtpqDataLength || reply.size() % 4 != 0) abort();
    if (size - 1 < kNtpqHeaderLength) abort();  // short control requests get no answer
  } else if (!(mode == 1 || mode == 3) ||
             !(reply.size() == 48 || reply.size() == 68 || reply.size() == 72 ||
               reply.size() == 84 || reply.size() == 116)) {
    abort();
  } else if (reply.size() > size - 1) {
    abort();  // a time reply is never larger than its request
  }
  return 0;
}
