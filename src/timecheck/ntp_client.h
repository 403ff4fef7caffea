// The NTP client of the time check: takes an entry's samples from one NTP server. The socket
// work sits behind NtpTransport and signing behind NtpAuthenticator, so the exchange logic runs
// unchanged against a scripted responder in tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "timecheck/collect.h"
#include "timecheck/timesource.h"

class NtpTransport {
 public:
  virtual ~NtpTransport() = default;
  // Opens a UDP socket to the numeric address text and port.
  virtual ResultCode Connect(const std::string& address, uint16_t port) = 0;
  // Sends the request and waits for one reply of at most `capacity` bytes. t1 is the local
  // send time and t4 the local receive time (ns since 1970 on the clock object, the kernel's
  // stamps where available). Failure: an errno value (timeout: EAGAIN/ETIMEDOUT).
  virtual ResultCode Exchange(const uint8_t* request, size_t length, uint8_t* reply,
                              size_t capacity, size_t* replyLength, int64_t* t1, int64_t* t4) = 0;
  virtual void Close() = 0;
};

// The one place that signs requests and verifies replies. Until message signing is written
// every keyed exchange fails with 40001.
class NtpAuthenticator {
 public:
  virtual ~NtpAuthenticator() = default;
  // Writes key id and digest after the 48 header bytes of `packet` (kNtpBufferLength bytes)
  // and sets *length to the signed length to send (68, 72, 84 or 116).
  virtual ResultCode Sign(uint32_t keyId, uint8_t* packet, int32_t* keyType, size_t* length) = 0;
  // Verifies a signed reply (one as long as the signed request).
  virtual ResultCode Verify(const uint8_t* packet, size_t length, int32_t* keyType) = 0;
  virtual std::string KeyTypeName(int32_t keyType) = 0;
};
NtpAuthenticator& TheNtpAuthenticator();
void InstallNtpAuthenticator(NtpAuthenticator* auth);  // not owned; null restores the default

// Makes the transport of one TakeSamplesNTP call (production: a UDP client socket).
using NtpTransportFactory = std::function<std::unique_ptr<NtpTransport>()>;
void SetNtpTransportFactory(NtpTransportFactory factory);  // empty restores the production one
std::unique_ptr<NtpTransport> MakeUdpNtpTransport(int timeoutMs);

// Receive time-out of one NTP exchange.
constexpr int kNtpReplyTimeoutMs = 2000;
// Room for a reply: longer than any NTP packet, so a long reply is seen at its real length.
constexpr size_t kNtpReplyCapacity = 1024;

ResultCode TakeSamplesNTP(TimeCheckContext& ctx, const TimesourceEntry& entry,
                          SampleList& samples);
// The same with an explicit transport (tests).
ResultCode TakeSamplesNTP(TimeCheckContext& ctx, const TimesourceEntry& entry,
                          SampleList& samples, NtpTransport& transport);
