// Cost of answering one NTP datagram in the handler alone (no sockets): plain and signed
// client requests and NTPQ queries.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "security/key_ring.h"
#include "security/signing.h"
#include "servers/ntp_server.h"

namespace {
// Times the NTP request handler with no sockets. State builds one fixed server state (stratum 3,
// an NTP reference, four identical associations, NTPQ enabled), Request builds one request of a
// chosen kind, and each benchmark feeds that same request again and again to NTP_OnDatagram or
// NTP_AnswerInPlace, with Now as a fixed clock so every call sees the same receive time. Ring
// supplies the keys for both signing the requests and checking them. BM_NtpCurrentState instead
// times building the live server state.
int64_t Now() { return 1797076800LL * 1000000000 + 1234; }

// The keys are loaded only on the first call, through a static initializer, so every benchmark
// after that reuses the same ring.
KeyRing& Ring() {
  static KeyRing ring;
  static bool loaded = [] {
    ring.LoadKeysText("1 MD5 secret\n2 SHA1 0123456789abcdef0123456789abcdef01234567\nTrustedKey 1 2\n");
    return true;
  }();
  (void)loaded;
  return ring;
}

NtpServerState State() {
  NtpServerState s;
  s.ntpqEnabled = true;
  s.sync.referenceTimestamp = 0xEEC7D000'00000000ULL;
  s.sync.stratum = 3;
  s.sync.referenceProtocol = kProtoNTP;
  s.sync.lastSyncSeconds = 1797076700;
  std::vector<NtpAssociation> t(4);
  for (auto& a : t) {
    auto& sin = reinterpret_cast<sockaddr_in&>(a.source);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0xC0000201);
    a.stratum = 2;
  }
  s.associations = std::make_shared<const std::vector<NtpAssociation>>(t);
  s.system = std::make_shared<const NtpSystemInfo>(NtpSystemInfo{"host", "example.org", "Linux"});
  return s;
}

// Kind 0 is the bare 48-byte client header and kind 3 a 12-byte NTPQ message. Kinds 1 and 2 copy
// the header into a 72-byte buffer and pass the kind to SignNTP as the key id, so the returned
// size is whatever length SignNTP reports.
std::vector<uint8_t> Request(int kind) {
  std::vector<uint8_t> r(48, 0);
  r[0] = 0x23;
  r[47] = 1;
  if (kind == 0) return r;
  if (kind == 3) {  // NTPQ read variables, system
    std::vector<uint8_t> q = {0x16, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    return q;
  }
  uint8_t buf[72] = {};
  memcpy(buf, r.data(), 48);
  size_t len = 0;
  SignNTP(Ring(), uint32_t(kind), buf, sizeof buf, &len);
  return std::vector<uint8_t>(buf, buf + len);
}
}  // namespace

static void BM_NtpRequest(benchmark::State& st) {
  std::vector<uint8_t> req = Request(int(st.range(0)));
  NtpServerState s = State();
  for (auto _ : st) {
    std::vector<uint8_t> reply = NTP_OnDatagram(req.data(), req.size(), Now(), s, "192.0.2.9", Now, &Ring());
    benchmark::DoNotOptimize(reply.data());
  }
}
// 0 plain, 1 MD5-signed, 2 SHA1-signed, 3 NTPQ read variables.
BENCHMARK(BM_NtpRequest)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The protocol thread's path: the reply built in place, no allocation.
static void BM_NtpRequestInPlace(benchmark::State& st) {
  std::vector<uint8_t> req = Request(int(st.range(0)));
  NtpServerState s = State();
  sockaddr_storage from{};
  uint8_t reply[kNtpPacketCapacity];
  // The reply buffer and the state are reused on every iteration, so only the handler's own work
  // is timed.
  for (auto _ : st) {
    size_t n = NTP_AnswerInPlace(req.data(), req.size(), Now(), s, from, reply, sizeof reply, Now,
                                 &Ring());
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(reply);
  }
}
// 0 plain, 1 MD5-signed, 2 SHA1-signed.
BENCHMARK(BM_NtpRequestInPlace)->Arg(0)->Arg(1)->Arg(2);

static void BM_NtpCurrentState(benchmark::State& st) {
  for (auto _ : st) {
    NtpServerState s = NtpCurrentState(false);
    benchmark::DoNotOptimize(&s);
  }
}
BENCHMARK(BM_NtpCurrentState);
