// The QV2 client of the time check: takes an entry's samples from a QV2 time server with the
// Filetime request (command 1) over UDP or TCP port 9909. Reply decoding and the time
// arithmetic are pure functions; the socket work sits behind the exchange seam the NTP client
// uses (NtpTransport), so the exchange logic runs against a scripted responder in tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.h"
#include "timecheck/collect.h"
#include "timecheck/ntp_client.h"
#include "timecheck/timesource.h"

constexpr uint16_t kQv2TimePort = 9909;
constexpr uint8_t kQv2FiletimeCommand = 1;
constexpr size_t kQv2FiletimeRequestLength = 12;  // unsigned
constexpr size_t kQv2FiletimeRequestCapacity = 64;
constexpr size_t kQv2FiletimeReplyLength = 95;        // unsigned or signed with an MD5 key
constexpr size_t kQv2FiletimeSignedReplyLength = 115;  // signed with a key type above 1
// Servers older than this revision send no leap indicator.
constexpr uint64_t kQv2LeapRevision = 5220110500ULL;
// FILETIME of 1970-01-01 (100 ns units since 1601).
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;
// Server times further than this from our own are not taken: they cannot be a clock that is
// merely wrong, and their arithmetic would leave 64 bits (about 68 years).
constexpr int64_t kQv2MaxDistanceNs = int64_t(1) << 61;
// Receive time-out of one exchange.
constexpr int kQv2ReplyTimeoutMs = 2000;

// The Filetime request: packet number, command 1, the entry's authentication type, length 12
// and our serial number. Signing (when authType is 2) lays out the rest.
void BuildFiletimeRequest(uint32_t packetNumber, uint8_t authType, uint32_t serial,
                          uint8_t out[kQv2FiletimeRequestLength]);

// A Filetime reply as the client reads it.
struct FiletimeReply {
  uint32_t packetNumber = 0;
  uint8_t command = 0;
  uint8_t authType = 0;
  uint64_t transmitFiletime = 0;  // T3
  uint64_t receiveFiletime = 0;   // T2
  uint32_t serial = 0;
  uint8_t serverAddress[28] = {};  // stored as received
  uint8_t byte76 = 0;
  uint32_t value77 = 0;
  uint64_t revision = 0;
  uint8_t leapByte = 0;
  uint32_t refId = 0;  // octet 0 in the most significant byte, as on the wire
  uint8_t stratum = 0;
};

enum class FiletimeCheck {
  kOk,
  kShort,                // 20006
  kWrongPacketNumber,    // 20002
  kWrongCommand,         // 20002
  kClockNotSet,          // 30003: T3 is 0
};
// Decodes `length` bytes (fields beyond the data are left zero) and runs the structural checks
// in order: length against `expected`, packet number, command byte, T3. Pure.
FiletimeCheck DecodeFiletimeReply(const uint8_t* data, size_t length, size_t expected,
                                  uint32_t packetNumber, FiletimeReply* out);
ResultCode FiletimeCheckCode(FiletimeCheck check);

// The leap indicator of a sample: the reply's byte for servers newer than kQv2LeapRevision
// (values above 3 read as 4), else 4, "no indication".
uint8_t FiletimeLeap(const FiletimeReply& reply);
// The reference identifier of a sample: "QV2 " for 0 and 0xFFFF.
uint32_t FiletimeRefId(const FiletimeReply& reply);

// FILETIME to nanoseconds since 1970, computed wide: false when the result is outside the
// signed 64-bit range.
bool FiletimeToNs(uint64_t filetime, int64_t* ns);

enum class FiletimeTimes {
  kOk,
  kOutOfRange,       // a server time is decades from ours (or not representable)
  kNegativeRoundTrip,  // the server held the request longer than our whole round trip
};
// Delta (T2 + T3 − T1 − T4) / 2 and latency (T4 − T1) − (T3 − T2) from local T1, T4 and the
// reply's FILETIME T2, T3. Pure; never overflows.
FiletimeTimes FiletimeDeltaLatency(int64_t t1, int64_t t4, uint64_t t2Filetime,
                                   uint64_t t3Filetime, int64_t* delta, int64_t* latency);

// A fresh random packet number (getrandom): never 0 and never the previous one.
uint32_t NextFiletimePacketNumber();

// Makes the transport of one TakeSamplesQV2 call (production: a client socket, TCP when asked).
using Qv2TransportFactory = std::function<std::unique_ptr<NtpTransport>(bool tcp)>;
void SetQv2TransportFactory(Qv2TransportFactory factory);  // empty restores the production one
std::unique_ptr<NtpTransport> MakeQv2Transport(bool tcp, int timeoutMs);

ResultCode TakeSamplesQV2(TimeCheckContext& ctx, const TimesourceEntry& entry,
                          SampleList& samples);
ResultCode TakeSamplesQV2(TimeCheckContext& ctx, const TimesourceEntry& entry,
                          SampleList& samples, NtpTransport& transport);
