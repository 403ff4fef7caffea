// The audit report (command 219) the alert sender writes, the reply it reads, and the target
// management requests an audit server sends to us. Pure functions over bytes.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Alert {
  uint32_t number = 0;
  int64_t correction = 0;  // 100-ns units
  uint64_t queuedAt = 0;   // FILETIME
  uint32_t status = 0;
  uint32_t count = 0;
  bool isTimeCheck = true;
  bool early = false;
  uint8_t eventCode = 0;
  uint8_t portState = 0;
  uint32_t ptpValue = 0, ptpDetail = 0;
  std::string target1, target2;
  int tries1 = 5, tries2 = 5;
  bool done1 = false, done2 = false;
};

// The realTimeAlert settings as one value (copied under the parameter lock).
struct AlertSettings {
  bool enabled = false;
  bool sendToBoth = false;
  bool useTCP = false;
  bool autoAdd = false;
  bool autoDrop = false;
  int auditGroup = 0;
  std::string target1, target2;
};

namespace alert_layout {
constexpr size_t kReportSize = 64, kReplySize = 44, kSetReplySize = 300;
constexpr size_t kPacket = 0, kCommand = 4, kGroup = 5, kLength = 6, kVersion = 8,
                 kSubCode = 9, kCount = 10, kFlags = 11, kStatus = 12, kSerial = 16,
                 kValue = 20;
constexpr size_t kReplyAddress = 16, kAddressSize = 28;
constexpr size_t kSetTarget1 = 64, kSetTarget2 = 192, kTextMax = 128;
constexpr size_t kReplyTarget1 = 44, kReplyTarget2 = 172;
constexpr uint8_t kCommand219 = 219, kReportVersion = 0x51;
}  // namespace alert_layout

// Reply statuses of target management.
enum : uint32_t { kAlertOk = 0, kAlertQueryBoth = 2, kAlertBadVersion = 5, kAlertRefused = 6 };

void EncodeAlertReport(const Alert& a, uint32_t packetNumber, const AlertSettings& s,
                       uint32_t serial, uint8_t out[alert_layout::kReportSize]);

// A reply counts only with at least 16 bytes echoing our packet number and command 219.
bool DecodeAlertReply(const uint8_t* data, size_t length, uint32_t packetNumber,
                      uint32_t* status);

enum class AlertSendResult { kDelivered, kPermanent, kRetry };
// What a reply status means for the alert (logging aside).
AlertSendResult ClassifyAlertStatus(uint32_t status);

// Target management: the answer to a 219 request and the settings it leaves. Nothing changes
// when `changed` is false.
struct AlertTargetOutcome {
  std::vector<uint8_t> reply;
  bool changed = false;
  AlertSettings settings;
};
void HandleAlertTargetRequest(const uint8_t* data, size_t length, const sockaddr_storage& sender,
                              const AlertSettings& current, bool readOnly,
                              AlertTargetOutcome* out);
