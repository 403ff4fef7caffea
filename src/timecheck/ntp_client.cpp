#include "timecheck/ntp_client.h"

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/clock.h"
#include "config/parms.h"
#include "logging/log.h"
#include "net/client_socket.h"
#include "net/sockets.h"
#include "timecheck/ntp_packet.h"

namespace {

// Signing is not wired to the key ring yet: a keyed entry cannot be served.
class NoKeysAuthenticator final : public NtpAuthenticator {
 public:
  ResultCode Sign(uint32_t, uint8_t*, int32_t* keyType, size_t* length) override {
    *keyType = 0;
    *length = kNtpPlainLength;
    return rc::kAuthKeyNotFound;
  }
  ResultCode Verify(const uint8_t*, size_t, int32_t* keyType) override {
    *keyType = 0;
    return rc::kAuthKeyNotFound;
  }
  std::string KeyTypeName(int32_t keyType) override {
    return keyType == 0 ? "Auth N/A" : "key type " + std::to_string(keyType);
  }
};

NoKeysAuthenticator g_noKeys;
std::atomic<NtpAuthenticator*> g_auth{nullptr};

std::mutex g_factoryMutex;
NtpTransportFactory g_factory;

// The production transport: the system's outgoing client socket, whose send and receive
// times are the kernel's stamps mapped onto the clock object.
class ClientSocketTransport final : public NtpTransport {
 public:
  explicit ClientSocketTransport(int timeoutMs) : timeoutMs_(timeoutMs) {}

  // The socket is connected to the server, so the kernel drops datagrams from any other
  // address or port: nobody else can answer in the server's name.
  ResultCode Connect(const std::string& address, uint16_t port) override {
    ResultCode code = socket_.Open(address, port, false, (timeoutMs_ + 999) / 1000);
    if (code != 0) return code;
    const sockaddr_storage& to = socket_.destination();
    if (connect(socket_.fd(), reinterpret_cast<const sockaddr*>(&to), AddressLength(to)) != 0) {
      code = errno;
      socket_.Close();
    }
    return code;
  }

  ResultCode Exchange(const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                      size_t* replyLength, int64_t* t1, int64_t* t4) override {
    ResultCode code = socket_.Exchange(request, length, reply, capacity, 0);
    *t1 = socket_.sendTimeNs;
    *t4 = socket_.receiveTimeNs;
    *replyLength = code == 0 ? socket_.replyLength : 0;
    return code;
  }

  void Close() override { socket_.Close(); }

 private:
  int timeoutMs_;
  ClientSocket socket_;
};

bool ShutdownRequested() { return parms.shutdownRequested.IsSet(); }

// Sleeps between samples in short slices so a shutdown is noticed quickly.
void PauseMs(int32_t ms) {
  int64_t end = MonotonicNs() + int64_t(ms) * 1000000;
  for (;;) {
    int64_t left = end - MonotonicNs();
    if (left <= 0 || ShutdownRequested()) return;
    if (left > 50000000) left = 50000000;
    timespec ts{0, long(left)};
    nanosleep(&ts, nullptr);
  }
}

std::unique_ptr<NtpTransport> MakeTransport() {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  if (g_factory) return g_factory();
  return MakeUdpNtpTransport(kNtpReplyTimeoutMs);
}

}  // namespace

NtpAuthenticator& TheNtpAuthenticator() {
  NtpAuthenticator* a = g_auth.load();
  return a != nullptr ? *a : g_noKeys;
}
void InstallNtpAuthenticator(NtpAuthenticator* auth) { g_auth.store(auth); }

void SetNtpTransportFactory(NtpTransportFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

std::unique_ptr<NtpTransport> MakeUdpNtpTransport(int timeoutMs) {
  return std::make_unique<ClientSocketTransport>(timeoutMs);
}

ResultCode TakeSamplesNTP(TimeCheckContext& ctx, const TimesourceEntry& entry,
                          SampleList& samples) {
  std::unique_ptr<NtpTransport> transport = MakeTransport();
  return TakeSamplesNTP(ctx, entry, samples, *transport);
}

ResultCode TakeSamplesNTP(TimeCheckContext&, const TimesourceEntry& entry, SampleList& samples,
                          NtpTransport& transport) {
  // NTP servers are always asked on the NTP port, whatever port the line gave.
  constexpr uint16_t kNtpPort = 123;
  const char* where = "TakeSamplesNTP";
  const char* addr = entry.address.c_str();
  bool previousFailed = false;
  struct Closer {
    NtpTransport& t;
    ~Closer() { t.Close(); }
  } closer{transport};

  for (unsigned slot = 1; slot <= entry.samples; ++slot) {
    if (ShutdownRequested()) return rc::kShutdownInProgress;
    if (slot > 1) {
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
    AddressFromText(entry.address, kNtpPort, &sample.address);

    ResultCode code = transport.Connect(entry.address, kNtpPort);
    if (code != 0) {
      WriteLog(kLogDebug, true, code, where, __LINE__, "NTP prepconnect to %s failed; %s", addr,
               ResultText(code));
      return code;
    }

    uint8_t request[kNtpBufferLength] = {};
    request[0] = 0x1B;  // leap 0, version 3, mode 3 (client)
    const uint64_t sentStamp = NtpNow().value;
    NtpPacket req;
    req.version = 3;
    req.mode = 3;
    req.originTime = sentStamp;
    req.transmitTime = sentStamp;
    size_t requestLength = NtpEncode(req, request);
    if (entry.authType == 2) {
      int32_t keyType = 0;
      size_t signedLength = 0;
      code = TheNtpAuthenticator().Sign(entry.keyId, request, &keyType, &signedLength);
      if (code == 0 && (signedLength <= kNtpKeyIdLength || signedLength > kNtpBufferLength))
        code = rc::kInvalidParameter;
      if (code != 0) {
        WriteLog(kLogDebug, true, code, where, __LINE__, "NTP request could not be signed: %s",
                 ResultText(code));
        return code;
      }
      sample.keyType = keyType;
      requestLength = signedLength;
    }

    uint8_t reply[kNtpReplyCapacity] = {};
    size_t replyLength = 0;
    int64_t t1 = 0, t4 = 0;
    code = transport.Exchange(request, requestLength, reply, sizeof reply, &replyLength, &t1, &t4);
    if (code != 0) {
      WriteLog(kLogDebug, true, code, where, __LINE__, "NTP server %s did not reply; %s", addr,
               ResultText(code));
      if (slot == entry.samples || previousFailed) return rc::kReplyTimedOut;
      previousFailed = true;
      continue;
    }

    if (replyLength < kNtpPlainLength) {
      WriteLog(kLogDebug, true, rc::kWrongLength, where, __LINE__,
               "NTP server %s reply was %u bytes; expected %u", addr, unsigned(replyLength),
               unsigned(kNtpPlainLength));
      return rc::kWrongLength;
    }
    NtpPacket r;
    NtpDecode(reply, replyLength, &r);
    // A kiss-of-death comes with LI 3 and zero times as often as not: stratum 0 is tested
    // first so it is seen as one.
    if (r.mode == 4 && r.stratum == 0) {
      WriteLog(kLogError, true, rc::kRequestRefused, where, __LINE__,
               "NTP server %s replied with Kiss-of-Death \"%s\"", addr,
               RefIdText(r.stratum, r.refId).c_str());
      return rc::kRequestRefused;
    }
    if (r.mode != 4 || r.leap == 3 || r.transmitTime == 0 || r.referenceTime == 0 ||
        r.stratum > 15) {
      WriteLog(kLogDebug, true, rc::kTimeNotSetOnServer, where, __LINE__,
               "NTP server %s clock not set", addr);
      return rc::kTimeNotSetOnServer;
    }
    if (r.originTime != sentStamp) {
      WriteLog(kLogDebug, true, rc::kPacketNumberMismatch, where, __LINE__,
               "NTP server %s sent mismatched timestamps", addr);
      return rc::kPacketNumberMismatch;
    }
    // A signed reply is exactly as long as the signed request; every other length of 48 or
    // more is an unsigned reply (an unkeyed source's reply is never taken for a signed one).
    const bool signedReply = requestLength > kNtpPlainLength && replyLength == requestLength;
    if (replyLength == kNtpKeyIdLength || (entry.authType != 0 && !signedReply)) {
      // A keyed source must answer signed: taking a plain reply would let anyone on the path
      // strip the signature and still set our clock.
      WriteLog(kLogDebug, true, 0, where, __LINE__, "NTP server %s did not sign reply", addr);
      if (entry.authType != 0) return rc::kAuthMissingDigest;
    } else if (signedReply) {
      sample.authState = 2;
      int32_t keyType = 0;
      code = TheNtpAuthenticator().Verify(reply, replyLength, &keyType);
      if (code != 0) {
        WriteLog(kLogDebug, true, code, where, __LINE__,
                 "NTP server %s reply signature failed using %s key %u; %s", addr,
                 TheNtpAuthenticator().KeyTypeName(keyType).c_str(), entry.keyId,
                 ResultText(code));
        return code;
      }
      sample.keyType = keyType;
    }

    sample.leap = r.leap;
    sample.version = r.version;
    sample.mode = r.mode;
    sample.stratum = r.stratum;
    sample.poll = r.poll;
    sample.precision = r.precision;
    sample.refId = r.refId;
    sample.rootDelay = r.rootDelay;
    sample.rootDispersion = r.rootDispersion;
    sample.localTransmit = NtpFromNs(t1);
    sample.localReceive = NtpFromNs(t4);
    sample.serverReceive = r.receiveTime;
    sample.serverTransmit = r.transmitTime;
    sample.serverReference = r.referenceTime;
    const int64_t t2 = NsFromNtp(r.receiveTime);
    const int64_t t3 = NsFromNtp(r.transmitTime);
    // Differences first: the plain sum of four times would overflow 64 bits.
    sample.delta = ((t2 - t1) + (t3 - t4)) / 2;
    const int64_t rtt = (t4 - t1) - (t3 - t2);
    sample.latency = rtt < 0 ? -rtt : rtt;

    samples.push_back(sample);
    SaySuccessfulSample(samples.back(), entry);
    previousFailed = false;
  }
  return rc::kOk;
}
