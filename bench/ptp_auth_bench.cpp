// Cost of the AUTHENTICATION TLV: Verify and signing per message for HMAC-SHA256-128 and
// HMAC-SHA512-256, and the whole receive path of a signed v2.1 Sync + Follow_Up pair in the
// Slave state (servo included) with and without verification.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "ptp/ptp_auth.h"
#include "ptp/ptp_engine.h"
#include "security/key_ring.h"

namespace {
// Times PTP authentication in two ways. BM_Verify and BM_Sign call VerifyBytes and
// PTPSignOutgoingPacketWithSpp directly on fixed byte vectors, using keys that LoadKeys puts into
// the shared key ring once. BM_ReceiveSyncPair drives the whole engine instead: it installs a
// simulated clock and feeds Announces and an unsigned Sync and Follow_Up through PTP_OnDatagram
// until the port reaches Slave. It then times a signed pair with verification on or off. It
// changes global parms and engine state and restores only the security settings and the running
// flag at the end.
const char kKeys[] =
    "1 SHA256 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
    "2 SHA512 404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a"
    "6b6c6d6e6f707172737475767778797a7b7c7d7e7f\n"
    "TrustedKey 1 2\nptpSPP 0\n";

// Reads the text two digits at a time. A trailing odd digit is dropped, and a pair that is not hex
// makes std::stoul throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// V1 (Announce, key 1) and V2 (Sync, key 2) of the reference vectors.
const std::vector<uint8_t> kV1 = FromHex(
    "0b12005a0000000c0000000000000000000000000a1b2cfffe3d4e5f00011234000100006553f100075bcd1500250080"
    "06214e5d800a1b2cfffe3d4e5f00002080090016000000000001b45b93dbd04596eb8bd355b6d7c8a195");
const std::vector<uint8_t> kV2 = FromHex(
    "00120056000002000000000000000000000000000a1b2cfffe3d4e5f0001004200fd00006553f1010000000080090026"
    "030000000002f9ac51ab3259ed956110e6e067fad404fcc0e0c74bbb471869025c55df9dbe21");

// The keys are loaded and logging is silenced once per process, by whichever benchmark calls
// first.
void LoadKeys() {
  static bool done = [] {
    parms.logLevel = 0;
    TheKeyRing().LoadKeysText(kKeys);
    return true;
  }();
  (void)done;
}

void BM_Verify(benchmark::State& st) {
  LoadKeys();
  // Argument 256 selects kV1, with a 64-byte body and expected result 16. Any other value selects
  // kV2, with 44 and 17. A different result marks the run as failed, but the loop goes on.
  const std::vector<uint8_t>& v = st.range(0) == 256 ? kV1 : kV2;
  size_t body = st.range(0) == 256 ? 64 : 44;
  uint8_t want = st.range(0) == 256 ? 16 : 17;
  for (auto _ : st) {
    uint8_t r = ptpauth::VerifyBytes(v.data(), v.size(), body, nullptr, nullptr);
    if (r != want) st.SkipWithError("verification failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetLabel(st.range(0) == 256 ? "HMAC-SHA256-128" : "HMAC-SHA512-256");
}
BENCHMARK(BM_Verify)->Arg(256)->Arg(512);

void BM_Sign(benchmark::State& st) {
  LoadKeys();
  uint32_t key = st.range(0) == 256 ? 1 : 2;
  uint8_t msg[128];
  for (auto _ : st) {
    // The 44 bytes are copied back each time because signing writes into msg. A returned length
    // still equal to 44 means no TLV was added.
    memcpy(msg, kV2.data(), 44);
    size_t n = PTPSignOutgoingPacketWithSpp(key, msg, 44, sizeof msg, 0);
    if (n == 44) st.SkipWithError("not signed");
    benchmark::DoNotOptimize(n);
  }
  st.SetLabel(st.range(0) == 256 ? "HMAC-SHA256-128" : "HMAC-SHA512-256");
}
BENCHMARK(BM_Sign)->Arg(256)->Arg(512);

// ---- receive path ----
sockaddr_storage Addr(const char* text, uint16_t port) {
  sockaddr_storage a{};
  auto& s = reinterpret_cast<sockaddr_in&>(a);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  inet_pton(AF_INET, text, &s.sin_addr);
  return a;
}

PtpPortIdentity MasterId() {
  PtpPortIdentity id;
  const uint8_t bytes[8] = {0x00, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
  memcpy(id.clockIdentity, bytes, 8);
  id.portNumber = 1;
  return id;
}

// Announces get a 64-byte body whose grandmaster is the master's own identity. Sync and Follow_Up
// get a 44-byte timestamp body built from ns. When sign is set, a key-1 TLV is added inside the
// 128-byte buffer, and the vector is cut to the returned length.
std::vector<uint8_t> Message(uint8_t type, uint16_t seq, int64_t ns, bool twoStep, bool sign,
                             uint8_t minor) {
  PtpHeader h;
  h.messageType = type;
  h.minorVersionPTP = minor;
  h.versionPTP = 2;
  h.sourcePortIdentity = MasterId();
  h.sequenceId = seq;
  h.logMessageInterval = type == kMsgAnnounce ? 1 : -2;
  h.flags0 = twoStep ? 0x02 : 0;
  std::vector<uint8_t> b(128, 0);
  size_t n;
  if (type == kMsgAnnounce) {
    h.messageLength = 64;
    EncodeHeader(h, b.data());
    PtpAnnounceBody a;
    a.grandmasterPriority1 = a.grandmasterPriority2 = 128;
    a.clockClass = 248;
    a.clockAccuracy = 0xFE;
    a.offsetScaledLogVariance = 0xFFFF;
    memcpy(a.grandmasterIdentity, h.sourcePortIdentity.clockIdentity, 8);
    a.timeSource = 0xA0;
    n = EncodeAnnounceBody(a, b.data());
  } else {
    h.messageLength = 44;
    EncodeHeader(h, b.data());
    n = EncodeTimestampBody(PtpTimestampBody{NsToPtpTimestamp(ns, 0)}, b.data());
  }
  if (sign) n = PTPSignOutgoingPacketWithSpp(1, b.data(), n, b.size(), 0);
  b.resize(n);
  return b;
}

void Deliver(const std::vector<uint8_t>& b, int64_t rx, bool event) {
  static const sockaddr_storage from = Addr("10.231.0.1", 320);
  static const sockaddr_storage to = Addr("224.0.1.129", event ? 319 : 320);
  PTP_OnDatagram(b.data(), b.size(), rx, true, 2, to, from, event);
}

void BM_ReceiveSyncPair(benchmark::State& st) {
  bool verify = st.range(0) != 0;
  LoadKeys();
  std::string error;
  InstallClock(MakeClock("sim:offset=0,freq=0", &error));
  if (!TheClock().IsSimulated()) {
    st.SkipWithError("no simulated clock");
    return;
  }
  parms.ptpProfile = kProfileE2E;
  parms.ptpDelayTransport = 3;
  parms.ptpPortDSEnabled = false;
  parms.ptpSecurityEnabled = false;
  parms.requiredSignatures = 0;
  state.clockIdentity = 0x0807060504FEFF01ULL;
  PtpEngineInit();
  PtpSetSendFunction([](const sockaddr_storage&, int, const uint8_t*, size_t, int64_t*) { return 0; });
  Ptp().running = true;
  Ptp().portState = kPortListening;
  // Reaching Slave needs this order: two Announces 2 s apart, a two-step Sync at t+2.1 s whose
  // Follow_Up carries that same time, then a third Announce at t+4 s.
  int64_t t = NowNs() - 10000000000LL;
  Deliver(Message(kMsgAnnounce, 1, 0, false, false, 1), t, false);
  Deliver(Message(kMsgAnnounce, 2, 0, false, false, 1), t + 2000000000LL, false);
  Deliver(Message(kMsgSync, 1, 0, true, false, 1), t + 2100000000LL, true);
  Deliver(Message(kMsgFollowUp, 1, t + 2100000000LL, false, false, 1), t + 2101000000LL, false);
  Deliver(Message(kMsgAnnounce, 3, 0, false, false, 1), t + 4000000000LL, false);
  if (Ptp().portState.load() != kPortSlave) {
    st.SkipWithError("engine did not reach Slave");
    return;
  }
  // Security is switched on only after Slave is reached, so the unsigned setup messages go through
  // unchecked.
  parms.ptpSecurityEnabled = verify;
  parms.requiredSignatures = verify ? 2 : 0;
  // The same signed pair either way: only the verification differs.
  const std::vector<uint8_t> sync = Message(kMsgSync, 2, 0, true, true, 1);
  int64_t rx = t + 5000000000LL;
  // The Follow_Up carries rx itself as its timestamp. The same pair, with sequence 2, is delivered
  // again on every iteration.
  const std::vector<uint8_t> follow = Message(kMsgFollowUp, 2, rx, false, true, 1);
  uint32_t before = Ptp().counters.accepted.load();
  for (auto _ : st) {
    Deliver(sync, rx, true);
    Deliver(follow, rx + 1000000, false);
  }
  // Each iteration must add exactly two accepted messages. Any shortfall flags the whole run.
  if (Ptp().counters.accepted.load() - before != 2 * st.iterations())
    st.SkipWithError("a message was rejected");
  st.SetLabel(verify ? "verified (requireSignedSyncs)" : "not verified");
  // Clearing the send function and the running flag leaves the engine idle for later benchmarks.
  PtpSetSendFunction(nullptr);
  Ptp().running = false;
  parms.ptpSecurityEnabled = false;
  parms.requiredSignatures = 0;
}
BENCHMARK(BM_ReceiveSyncPair)->Arg(0)->Arg(1);
}  // namespace
