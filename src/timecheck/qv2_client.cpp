/*
 * Takes QV2 Filetime samples from one time-source entry. For each of the entry's sample slots it
 * connects a transport, builds a request with a fresh random packet number, signs it when the
 * entry is keyed, and exchanges it. It then decodes and checks the reply, verifies its signature,
 * derives delta and latency from the four timestamps and appends a TimeSample. Decoding, leap,
 * reference id, FILETIME conversion and the delta/latency arithmetic are free functions that tests
 * can call alone. The transport comes from a mutex-guarded factory, or else from a
 * ClientSocketTransport, and packet numbers come from an atomic holding the last one issued.
 */
#include "timecheck/qv2_client.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/byteorder.h"
#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/client_socket.h"
#include "net/sockets.h"
#include "security/key_ring.h"
#include "security/signing.h"
#include "timecheck/ntp_packet.h"

namespace {

const char* const kTag = "TakeSamplesQV2";

// Filetime reply offsets.
constexpr size_t kPacketAt = 0, kCommandAt = 4, kAuthAt = 5, kTransmitAt = 8, kSerialAt = 16,
                 kAddressAt = 20, kReceiveAt = 48, kByte76At = 76, kValue77At = 77,
                 kRevisionAt = 81, kLeapAt = 89, kRefIdAt = 90, kStratumAt = 94;

// QV2 fields are little-endian.
uint32_t Le32(const uint8_t* p) {
  // Low byte first: bytes 01 02 00 00 give 0x0201 (513).
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low word is at p and the high word at p + 4.
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }
// Writes the least significant byte first, the inverse of Le32.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Both SetQv2TransportFactory and MakeTransport hold this lock, so swapping the factory never
// overlaps a call to it.
std::mutex g_factoryMutex;
Qv2TransportFactory g_factory;

class ClientSocketTransport final : public NtpTransport {
 public:
  ClientSocketTransport(bool tcp, int timeoutMs) : tcp_(tcp), timeoutMs_(timeoutMs) {}

  ResultCode Connect(const std::string& address, uint16_t port) override {
    // The millisecond time-out is rounded up to whole seconds: 2000 gives 2, 1500 gives 2, 1 gives
    // 1.
    ResultCode code = socket_.Open(address, port, tcp_, (timeoutMs_ + 999) / 1000);
    if (code != 0 || tcp_) return code;  // TCP connects on the first exchange
    // A connected UDP socket takes datagrams from the server's address and port only.
    const sockaddr_storage& to = socket_.destination();
    // On failure the socket is closed before the errno is returned.
    if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&to), AddressLength(to)) != 0) {
      code = errno;
      socket_.Close();
    }
    return code;
  }

  // TCP keeps reading until the whole expected reply (the capacity) is in or time runs out.
  ResultCode Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                      size_t* replyLength, int64_t* t1, int64_t* t4) override {
    // t1 and t4 are copied from the socket even when the exchange fails; replyLength is 0 unless
    // the code is 0.
    ResultCode code = socket_.Exchange(request, length, reply, capacity, tcp_ ? capacity : 0);
    *t1 = socket_.sendTimeNs;
    *t4 = socket_.receiveTimeNs;
    *replyLength = code == 0 ? socket_.replyLength : 0;
    return code;
  }

  void Close() override { socket_.Close(); }

 private:
  bool tcp_;
  int timeoutMs_;
  ClientSocket socket_;
};

bool ShutdownRequested() { return parms.shutdownRequested.IsSet(); }

// Sleeps in slices of at most 50 ms and checks for shutdown between them, so a pause ends within
// about one slice of a shutdown request. For example, 120 ms is slept as 50, 50 and 20.
void PauseMs(int32_t ms) {
  int64_t end = MonotonicNs() + int64_t(ms) * 1000000;
  for (;;) {
    int64_t left = end - MonotonicNs();
    if (left <= 0 || ShutdownRequested()) return;
    // The cap also keeps tv_nsec below one second, as nanosleep requires.
    if (left > 50000000) left = 50000000;
    timespec ts{0, long(left)};
    nanosleep(&ts, nullptr);
  }
}

// An installed factory wins; otherwise the production socket transport with the 2000 ms reply
// time-out is used.
std::unique_ptr<NtpTransport> MakeTransport(bool tcp) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  if (g_factory) return g_factory(tcp);
  return MakeQv2Transport(tcp, kQv2ReplyTimeoutMs);
}

// The number most recently handed out, so that the next one can differ from it; it starts at 0.
std::atomic<uint32_t> g_lastPacketNumber{0};

}  // namespace

// Fills only the first 12 bytes: byte 6 carries the request length 12, byte 7 is zero and the
// serial is little-endian at offset 8. The caller zero-fills the rest of a larger buffer.
void BuildFiletimeRequest(uint32_t packetNumber, uint8_t authType, uint32_t serial,
                          uint8_t out[kQv2FiletimeRequestLength]) {
  PutLe32(out + kPacketAt, packetNumber);
  out[kCommandAt] = kQv2FiletimeCommand;
  out[kAuthAt] = authType;
  out[6] = uint8_t(kQv2FiletimeRequestLength);
  out[7] = 0;
  PutLe32(out + 8, serial);
}

// Every field is filled from the padded copy before any check runs, so a failing reply still
// exposes its fields (such as the command byte) for logging.
FiletimeCheck DecodeFiletimeReply(const uint8_t* data, size_t length, size_t expected,
                                  uint32_t packetNumber, FiletimeReply* out) {
  *out = FiletimeReply{};
  // Decode from a zero-padded copy so that a short reply never reads past what arrived.
  uint8_t r[kQv2FiletimeReplyLength] = {};
  // At most 95 bytes are copied, so a 115-byte signed reply is decoded from its first 95 only.
  if (data != nullptr && length > 0) memcpy(r, data, length < sizeof r ? length : sizeof r);
  out->packetNumber = Le32(r + kPacketAt);
  out->command = r[kCommandAt];
  out->authType = r[kAuthAt];
  out->transmitFiletime = Le64(r + kTransmitAt);
  out->serial = Le32(r + kSerialAt);
  memcpy(out->serverAddress, r + kAddressAt, sizeof out->serverAddress);
  out->receiveFiletime = Le64(r + kReceiveAt);
  out->byte76 = r[kByte76At];
  out->value77 = Le32(r + kValue77At);
  out->revision = Le64(r + kRevisionAt);
  out->leapByte = r[kLeapAt];
  // Unlike the other fields, the reference id is read big-endian, which puts octet 0 in the most
  // significant byte.
  out->refId = GetBE32(r + kRefIdAt);
  out->stratum = r[kStratumAt];

  // The reply must reach both the expected length and 95. A signed exchange expecting 115 that
  // gets 95 bytes is therefore short.
  if (length < expected || length < kQv2FiletimeReplyLength) return FiletimeCheck::kShort;
  if (out->packetNumber != packetNumber) return FiletimeCheck::kWrongPacketNumber;
  if (out->command != kQv2FiletimeCommand) return FiletimeCheck::kWrongCommand;
  // A T3 of 0 is read as a server whose clock has not been set.
  if (out->transmitFiletime == 0) return FiletimeCheck::kClockNotSet;
  return FiletimeCheck::kOk;
}

// The two mismatch checks share one result code.
ResultCode FiletimeCheckCode(FiletimeCheck check) {
  switch (check) {
    case FiletimeCheck::kOk: return rc::kOk;
    case FiletimeCheck::kShort: return rc::kWrongLength;
    case FiletimeCheck::kWrongPacketNumber:
    case FiletimeCheck::kWrongCommand: return rc::kPacketNumberMismatch;
    case FiletimeCheck::kClockNotSet: return rc::kTimeNotSetOnServer;
  }
  // Reached only for a value outside the enumerators.
  return rc::kInvalidParameter;
}

uint8_t FiletimeLeap(const FiletimeReply& reply) {
  // A revision equal to the limit also gives 4. Above it, a leap byte of 2 stays 2 and a leap byte
  // of 7 becomes 4.
  if (reply.revision <= kQv2LeapRevision) return 4;
  return reply.leapByte > 3 ? 4 : reply.leapByte;
}

uint32_t FiletimeRefId(const FiletimeReply& reply) {
  // 0xFFFF as the little-endian word the server wrote: bytes ff ff 00 00.
  if (reply.refId == 0 || reply.refId == 0xFFFF0000u) return 0x51563220u;  // "QV2 "
  return reply.refId;
}

bool FiletimeToNs(uint64_t filetime, int64_t* ns) {
  // Shifts to the Unix epoch in 100 ns units and scales to nanoseconds in 128 bits. For example,
  // epoch + 10 gives 1000 ns. A FILETIME of 0 would give about −1.16e19 ns, below INT64_MIN, so it
  // is rejected.
  const __int128 v = (__int128(filetime) - __int128(kFiletimeUnixEpoch)) * 100;
  if (v > __int128(INT64_MAX) || v < __int128(INT64_MIN)) return false;
  *ns = int64_t(v);
  return true;
}

FiletimeTimes FiletimeDeltaLatency(int64_t t1, int64_t t4, uint64_t t2Filetime,
                                   uint64_t t3Filetime, int64_t* delta, int64_t* latency) {
  *delta = 0;
  *latency = 0;
  int64_t t2 = 0, t3 = 0;
  // Both server times must convert, otherwise the call returns with delta and latency left at 0.
  if (!FiletimeToNs(t2Filetime, &t2) || !FiletimeToNs(t3Filetime, &t3))
    return FiletimeTimes::kOutOfRange;
  // All in 128 bits: the local times are the clock object's and trusted, the server's are not.
  const __int128 a = __int128(t2) - t1, b = __int128(t3) - t4;
  const __int128 limit = kQv2MaxDistanceNs;
  // Each leg must lie within kQv2MaxDistanceNs, so their sum and the round trip below stay far
  // inside 64 bits.
  if (a > limit || a < -limit || b > limit || b < -limit) return FiletimeTimes::kOutOfRange;
  // Worked example in ms: t1=0, t2=105, t3=106, t4=10 gives rtt = 10 − 1 = 9, a = 105, b = 96 and
  // delta = 100.5.
  const __int128 rtt = (__int128(t4) - t1) - (__int128(t3) - t2);
  if (rtt < 0) return FiletimeTimes::kNegativeRoundTrip;
  if (rtt > limit) return FiletimeTimes::kOutOfRange;
  *delta = int64_t((a + b) / 2);
  *latency = int64_t(rtt);
  return FiletimeTimes::kOk;
}

// Loops until it draws a number that is neither 0 nor the last one issued.
uint32_t NextFiletimePacketNumber() {
  const uint32_t previous = g_lastPacketNumber.load();
  uint32_t n = 0;
  while (n == 0 || n == previous) {
    // A short or failed read falls back to a value mixed from the monotonic clock and the previous
    // number; the loop still rejects 0 and a repeat.
    if (getrandom(&n, sizeof n, 0) != ssize_t(sizeof n)) {
      // No entropy source at all: any value that meets the rules still matches replies.
      n = uint32_t(MonotonicNs()) ^ (previous * 2654435761u);
    }
  }
  g_lastPacketNumber.store(n);
  return n;
}

void SetQv2TransportFactory(Qv2TransportFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<NtpTransport> MakeQv2Transport(bool tcp, int timeoutMs) {
  return std::make_unique<ClientSocketTransport>(tcp, timeoutMs);
}

ResultCode TakeSamplesQV2(TimeCheckContext& ctx, const TimesourceEntry& entry,
                          SampleList& samples) {
  // TCP is used only for kProtoQV2TCP. The transport lives for this call and is closed by the
  // other overload before it is destroyed.
  std::unique_ptr<NtpTransport> transport = MakeTransport(entry.protocol == kProtoQV2TCP);
  return TakeSamplesQV2(ctx, entry, samples, *transport);
}

// Any failure other than a failed exchange ends the call with its code, and samples appended by
// earlier slots stay in `samples`. A failed exchange is tolerated once in a row, unless it is the
// last slot. With 3 slots, if slots 1 and 3 fail the call returns kReplyTimedOut while slot 2's
// sample stays appended.
ResultCode TakeSamplesQV2(TimeCheckContext&, const TimesourceEntry& entry, SampleList& samples,
                          NtpTransport& transport) {
  const char* addr = entry.address.c_str();
  bool previousFailed = false;
  // Closes the transport on every return path, the early error returns included.
  struct Closer {
    NtpTransport& t;
    ~Closer() { t.Close(); }
  } closer{transport};

  // An entry with 0 samples asks nothing and returns kOk.
  for (unsigned slot = 1; slot <= entry.samples; ++slot) {
    if (ShutdownRequested()) return rc::kShutdownInProgress;
    if (slot > 1) {
      // The pause separates slots; there is none before the first.
      PauseMs(entry.delayMs);
      if (ShutdownRequested()) return rc::kShutdownInProgress;
    }

    TimeSample sample;
    sample.serverName = entry.serverName;
    sample.protocol = entry.protocol;
    sample.authType = entry.authType;
    sample.keyId = entry.keyId;
    sample.takenByClient = 1;
    sample.authState = 0;
    // The time service listens on 9909 only; the line's port is not used.
    AddressFromText(entry.address, kQv2TimePort, &sample.address);

    // Connect runs again for every slot, not only once per call.
    ResultCode code = transport.Connect(entry.address, kQv2TimePort);
    if (code != 0) {
      WriteLog(kLogDebug, true, code, kTag, __LINE__, "QV2 prepconnect to %s failed; %s", addr,
               ResultText(code));
      return code;
    }

    // The buffer leaves room for the key id and digest that signing appends after the 12-byte
    // header.
    uint8_t request[kQv2FiletimeRequestCapacity] = {};
    const uint32_t packetNumber = NextFiletimePacketNumber();
    // An entry with the keyed type but key id 0 is sent unsigned, with auth type none.
    const bool keyed = entry.authType == kQV2AuthKeyed && entry.keyId != 0;
    BuildFiletimeRequest(packetNumber, keyed ? kQV2AuthKeyed : kQV2AuthNone,
                         TheKeyRing().Identifier(), request);
    size_t requestLength = kQv2FiletimeRequestLength;
    int keyType = 0;
    if (keyed) {
      code = SignQV2Request(TheKeyRing(), entry.keyId, request, sizeof request, &requestLength,
                            &keyType);
      if (code != 0) {
        WriteLog(kLogDebug, true, code, kTag, __LINE__, "QV2 request could not be signed: %s",
                 ResultText(code));
        return code;
      }
      sample.keyType = keyType;
    }
    // Only key types above 1 expect the 115-byte reply; unsigned requests (key type 0) and key
    // type 1 expect 95.
    const size_t expected = keyType > 1 ? kQv2FiletimeSignedReplyLength : kQv2FiletimeReplyLength;

    // Sized for the longest reply, while only `expected` bytes are offered as capacity.
    uint8_t reply[kQv2FiletimeSignedReplyLength] = {};
    size_t replyLength = 0;
    int64_t t1 = 0, t4 = 0;
    code = transport.Exchange(request, requestLength, reply, expected, &replyLength, &t1, &t4);
    if (code != 0) {
      WriteLog(kLogDebug, true, code, kTag, __LINE__, "QV2 server %s did not reply; %s", addr,
               ResultText(code));
      // A failure on the last slot, or a second failure in a row, ends the call.
      if (slot == entry.samples || previousFailed) return rc::kReplyTimedOut;
      previousFailed = true;
      continue;
    }

    FiletimeReply r;
    // Every structural failure ends the whole call, with no retry in a later slot.
    const FiletimeCheck check = DecodeFiletimeReply(reply, replyLength, expected, packetNumber, &r);
    switch (check) {
      case FiletimeCheck::kOk:
        break;
      case FiletimeCheck::kShort:
        WriteLog(kLogDebug, true, rc::kWrongLength, kTag, __LINE__,
                 "QV2 server %s reply was %u bytes; expected %u", addr, unsigned(replyLength),
                 unsigned(expected));
        return rc::kWrongLength;
      case FiletimeCheck::kWrongPacketNumber:
        WriteLog(kLogTrace, true, rc::kPacketNumberMismatch, kTag, __LINE__,
                 "QV2 server %s sent wrong packet number", addr);
        return rc::kPacketNumberMismatch;
      case FiletimeCheck::kWrongCommand:
        // A reply to some other request, whatever its packet number says.
        WriteLog(kLogTrace, true, rc::kPacketNumberMismatch, kTag, __LINE__,
                 "QV2 server %s sent wrong command %u", addr, unsigned(r.command));
        return rc::kPacketNumberMismatch;
      case FiletimeCheck::kClockNotSet:
        WriteLog(kLogTrace, true, rc::kTimeNotSetOnServer, kTag, __LINE__,
                 "QV2 server %s clock not set", addr);
        return rc::kTimeNotSetOnServer;
    }

    // The reply's auth byte is recorded before verification.
    sample.authState = r.authType;
    int replyKeyType = 0;
    // The reply is verified against the auth type and key actually used for the request, not
    // against the entry's setting alone.
    code = VerifyQV2Reply(TheKeyRing(), keyed ? kQV2AuthKeyed : kQV2AuthNone, entry.keyId, reply,
                          replyLength, &replyKeyType);
    if (code != 0) {
      WriteLog(kLogDebug, true, code, kTag, __LINE__,
               "QV2 server %s reply signature failed using %s key %u; %s", addr,
               KeyTypeName(keyType), entry.keyId, ResultText(code));
      return code;
    }
    // A key type reported by the verifier replaces the one recorded from signing.
    if (replyKeyType != 0) sample.keyType = replyKeyType;

    int64_t delta = 0, latency = 0;
    // T2 is the server's receive time and T3 its transmit time.
    switch (FiletimeDeltaLatency(t1, t4, r.receiveFiletime, r.transmitFiletime, &delta,
                                 &latency)) {
      case FiletimeTimes::kOk:
        break;
      case FiletimeTimes::kOutOfRange:
        WriteLog(kLogDebug, true, rc::kTimeNotSetOnServer, kTag, __LINE__,
                 "QV2 server %s sent a time decades away", addr);
        // A reply with far-off times is reported with the same code as a server whose clock is not
        // set.
        return rc::kTimeNotSetOnServer;
      case FiletimeTimes::kNegativeRoundTrip:
        WriteLog(kLogDebug, true, rc::kPacketNumberMismatch, kTag, __LINE__,
                 "QV2 server %s sent times that give a negative round trip", addr);
        return rc::kPacketNumberMismatch;
    }

    // Version, mode and precision are fixed for QV2 samples; only stratum, leap and reference id
    // come from the reply.
    sample.version = 3;
    sample.mode = 4;
    sample.precision = -23;
    sample.stratum = r.stratum;
    sample.leap = FiletimeLeap(r);
    sample.refId = FiletimeRefId(r);
    sample.serialNumber = r.serial;
    memcpy(sample.qv2ServerAddress, r.serverAddress, sizeof sample.qv2ServerAddress);
    sample.qv2Byte76 = r.byte76;
    sample.qv2Value77 = r.value77;
    int64_t t2 = 0, t3 = 0;
    // The results are not checked because FiletimeDeltaLatency has just converted the same two
    // values successfully.
    FiletimeToNs(r.receiveFiletime, &t2);
    FiletimeToNs(r.transmitFiletime, &t3);
    // The four times are stored as NTP timestamps; delta and latency stay in nanoseconds.
    sample.localTransmit = NtpFromNs(t1);
    sample.localReceive = NtpFromNs(t4);
    sample.serverReceive = NtpFromNs(t2);
    sample.serverTransmit = NtpFromNs(t3);
    sample.delta = delta;
    sample.latency = latency;

    samples.push_back(sample);
    SaySuccessfulSample(samples.back(), entry);
    // After a success, one later failure is tolerated again.
    previousFailed = false;
  }
  return rc::kOk;
}
