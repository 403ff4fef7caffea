// Byte positions of the QV2 status record (547 bytes, 568 in the extended copy), the audit
// record (624) and the GetVersion reply (64). Both the daemon's encoders and qvprobe's
// decoders read them from here. All fields are little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace status_layout {
constexpr size_t kShortSize = 355;
constexpr size_t kRecordSize = 547;
constexpr size_t kExtendedSize = 568;

constexpr size_t kRole = 0;             // 4
constexpr size_t kCurrentTime = 4;      // 4, seconds since 1970
constexpr size_t kResetTime = 8;        // 4
constexpr size_t kLastCheckTime = 12;   // 4
constexpr size_t kStartupTime = 16;     // 4
constexpr size_t kCheckInterval = 20;   // 4, seconds
constexpr size_t kLastDeltaMs = 24;     // 8, signed
constexpr size_t kCumulativeDriftMs = 32;  // 8, signed
constexpr size_t kTimeZoneName = 40;    // 32
constexpr size_t kVersionText = 72;     // 16
constexpr size_t kFlags = 92;           // 1
constexpr size_t kSerial = 94;          // 4
constexpr size_t kDuplicates = 98;      // 4
constexpr size_t kTzHours = 102;        // 1, signed
constexpr size_t kTzMinutes = 103;      // 1
constexpr size_t kLastSource = 104;     // 63
constexpr size_t kLastSourceSize = 63;
constexpr size_t kLastProtocol = 167;   // 1
constexpr size_t kCountersStart = 175;  // ResetCounters clears from here (not the size field)
constexpr size_t kTotalBytesIn = 315;   // 8
constexpr size_t kTotalBytesOut = 323;  // 8
constexpr size_t kCorrections = 331;    // 8
constexpr size_t kChecks = 339;         // 8
constexpr size_t kFailedChecks = 347;   // 8
constexpr size_t kSize = 355;           // 4
constexpr size_t kUdpBytesIn = 359;     // 8
constexpr size_t kUdpBytesOut = 367;    // 8
constexpr size_t kTcpBytesIn = 375;     // 8
constexpr size_t kTcpBytesOut = 383;    // 8
constexpr size_t kUdpRequests = 391;    // 4
constexpr size_t kTcpConnections = 395; // 4
constexpr size_t kTcpErrors = 399;      // 4
constexpr size_t kReadyEvents = 407;    // 4
// Extended copy.
constexpr size_t kExtMarker = 547;      // 4, holds 21
constexpr size_t kExtHighResValid = 551;  // 1, 1 = delta in ns
constexpr size_t kExtOffsetNs = 552;    // 8, signed
constexpr size_t kExtPathDelayNs = 560; // 8, signed

// Flag bits at kFlags.
constexpr uint8_t kFlagCheckInProgress = 0x02;
constexpr uint8_t kFlagDetailedCounters = 0x04;
constexpr uint8_t kFlagTraining = 0x08;
constexpr int kLeapShift = 5;  // bits 5-7

constexpr uint8_t kRoleFullClient = 4;
constexpr uint8_t kProtocolNoneYet = 250;
constexpr char kNoneSinceStartup[] = "(none since startup)";
}  // namespace status_layout

namespace audit_layout {
constexpr size_t kSize = 624;
constexpr size_t kSerial = 0;           // 4
constexpr size_t kFlags4 = 4;
constexpr size_t kFlags5 = 5;
constexpr size_t kFlags6 = 6;
constexpr size_t kFlags7 = 7;
constexpr size_t kConst288 = 8;         // 4
constexpr size_t kLastProtocol = 12;    // 1
constexpr size_t kFormatVersion = 13;   // 1, 0x50
constexpr size_t kConst8002 = 14;       // 2
constexpr size_t kLastDeltaMs = 16;     // 4, clamped
constexpr size_t kLocalTime = 20;       // 4
constexpr size_t kCorrections = 24;     // 4
constexpr size_t kChecks = 28;          // 4
constexpr size_t kFailedChecks = 32;    // 4
constexpr size_t kInstallDate = 36;     // 4
constexpr size_t kCurrentTime = 40;     // 4
constexpr size_t kLastCheckTime = 44;   // 4
constexpr size_t kStartupTime = 48;     // 4
constexpr size_t kTimeZoneName = 52;    // 32
constexpr size_t kVersionText = 84;     // 32
constexpr size_t kLastSource = 116;     // 64
constexpr size_t kHostName = 180;       // 16
constexpr size_t kPacketNumber = 212;   // 4
constexpr size_t kRequestTime = 216;    // 8, FILETIME
constexpr size_t kReplyTime = 224;      // 8, FILETIME
// Per-source area: 8 entries of 37 bytes from 232 to 527.
constexpr size_t kSources = 232;
constexpr size_t kSourceEntrySize = 37;
constexpr size_t kSourceCount = 8;
constexpr size_t kSrcProtocol = 0;      // 1 (0 = empty entry... protocol 0 is QV2-UDP, so
constexpr size_t kSrcStratum = 1;       //    an entry is used when its family is not 0)
constexpr size_t kSrcFamily = 2;        // 1: 4 or 6, 0 unused
constexpr size_t kSrcAddress = 3;       // 16
constexpr size_t kSrcDeltaNs = 19;      // 8, signed
constexpr size_t kDomainName = 528;     // 64
constexpr size_t kFlags592 = 592;
constexpr size_t kStratum = 593;
constexpr size_t kTzHours = 594;
constexpr size_t kTzMinutes = 595;
constexpr size_t kConst3 = 600;
constexpr size_t kPlatform1 = 601;
constexpr size_t kPlatform2 = 602;
constexpr size_t kRefreshTime = 603;    // 8, FILETIME
constexpr size_t kPtpPortState = 611;
constexpr size_t kPtpValue = 612;       // 4
constexpr size_t kConst105 = 616;
constexpr size_t kConst160 = 617;
constexpr size_t kFlags619 = 619;
constexpr size_t kOffset100ns = 620;    // 4
constexpr uint8_t kVersion = 0x50;
}  // namespace audit_layout

namespace version_layout {
constexpr size_t kSize = 64;
constexpr size_t kInstallDate = 0;   // 4
constexpr size_t kConst4 = 4;        // 4
constexpr size_t kMajor = 8;         // 2
constexpr size_t kMinor = 10;        // 2
constexpr size_t kBuildYear = 12;    // 2
constexpr size_t kBuildMonthDay = 14;  // 2
constexpr size_t kWindowsFlag = 16;  // 4, 0 on this platform
constexpr size_t kVersionText = 24;  // 16
constexpr size_t kHostName = 48;     // 16
}  // namespace version_layout

// Little-endian field access, bounded by the caller's size checks.
inline void PutLE16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetLE64(const uint8_t* p) { return uint64_t(GetLE32(p)) | uint64_t(GetLE32(p + 4)) << 32; }
// Copies text (cut to size-1 bytes) and NUL-pads the field.
inline void PutText(uint8_t* p, size_t size, const char* text) {
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memset(p, 0, size);
  std::memcpy(p, text, n);
}
// Reads a text field that may lack its NUL.
inline std::string GetText(const uint8_t* p, size_t size) {
  size_t n = 0;
  while (n < size && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}
