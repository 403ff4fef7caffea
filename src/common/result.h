// Result codes shared by qvsyncd and qvprobe: one signed 32-bit numbering for errno values,
// getaddrinfo errors and the system's own bands, with their texts and wire status values.
#pragma once
#include <cstdint>
#include <string>

using ResultCode = int32_t;

namespace rc {
constexpr ResultCode kOk = 0;
constexpr ResultCode kShutdownInProgress = 10000;
constexpr ResultCode kInvalidParameter = 10001;
constexpr ResultCode kMulticastJoinFailed = 10002;
constexpr ResultCode kSetMulticastIfFailed = 10003;
constexpr ResultCode kConnectFailed = 20000;
constexpr ResultCode kReplyTimedOut = 20001;
constexpr ResultCode kPacketNumberMismatch = 20002;
constexpr ResultCode kInvalidAuthResponse = 20003;
constexpr ResultCode kInvalidStratum = 20004;
constexpr ResultCode kRequestRefused = 20005;
constexpr ResultCode kWrongLength = 20006;
constexpr ResultCode kAuthenticationFailed = 20007;
constexpr ResultCode kTimesourceSyntax = 20008;
constexpr ResultCode kNoHyperVDevice = 20009;
constexpr ResultCode kNoDhcpResponse = 20010;
constexpr ResultCode kCheckOutcomeGeneric = 30000;
constexpr ResultCode kNoTimesourcesDiscovered = 30001;
constexpr ResultCode kCheckInterrupted = 30002;
constexpr ResultCode kTimeNotSetOnServer = 30003;
constexpr ResultCode kNoTimeSamples = 30004;
constexpr ResultCode kNoTimesourcesConfigured = 30005;
constexpr ResultCode kLostPtpMaster = 30006;
constexpr ResultCode kInsufficientSamples = 30007;
constexpr ResultCode kWaitingForPtpMaster = 30008;
constexpr ResultCode kWaitingForPtpSyntonization = 30009;
constexpr ResultCode kLeapInProgress = 35000;
constexpr ResultCode kAuthSppMismatch = 40000;
constexpr ResultCode kAuthKeyNotFound = 40001;
constexpr ResultCode kAuthKeyNotTrusted = 40002;
constexpr ResultCode kAuthAlgoUnknown = 40003;
constexpr ResultCode kAuthMissingDigest = 40004;
constexpr ResultCode kAuthInvalidDigest = 40005;
constexpr ResultCode kAuthSecretMismatch = 40006;
constexpr ResultCode kAuthWrongKeyType = 40007;
constexpr ResultCode kAuthRequired = 40008;
constexpr ResultCode kFileChecksumInvalid = 40009;
constexpr ResultCode kMissingSerialNumber = 40010;
constexpr ResultCode kNotQVServer = 40011;
constexpr ResultCode kManagerWriteDenied = 40012;
constexpr ResultCode kManagerUpgradeDisabled = 40013;
constexpr ResultCode kListIsEmpty = 40014;
constexpr ResultCode kInvalidUsername = 45000;
constexpr ResultCode kInvalidPassword = 45001;
constexpr ResultCode kPasswordRequired = 45002;
constexpr ResultCode kNotSupported = 50000;
constexpr ResultCode kVersionInvalid = 50001;
constexpr ResultCode kFilesNotDifferent = 50002;
constexpr ResultCode kInvalidImage = 50003;
}  // namespace rc

// Static text for a code; never null, "Unknown error" for codes without a text.
const char* ResultText(ResultCode code);
// Status value sent to a manager or audit server for a code (22 when unlisted).
uint32_t PeerStatusCode(ResultCode code);
// Text for a value returned by RunShellCommand.
std::string CommandResultText(int value);
// Runs a command line through the shell: errno when the shell could not start, 52 when the
// command was ended by a signal, else its exit status.
int RunShellCommand(const std::string& commandLine);
// One word for the shell, whatever it holds: single-quoted, embedded quotes escaped.
std::string ShellQuote(const std::string& word);
