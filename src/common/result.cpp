/*
 * Turns result codes into text and into the status numbers sent to peers, and runs shell commands.
 * ResultText checks the program's own table first, so the errno numbers listed there get the
 * program's wording. It then treats -105 to -1 as getaddrinfo errors and 1 to 133 as errno values.
 * PeerStatusCode scans inclusive ranges in table order and falls back to 22. RunShellCommand turns
 * a signal death into 52, which CommandResultText names.
 */
#include "common/result.h"

#include <netdb.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// One entry of the text table: a result code and its fixed message, searched in order by
// ResultText.
struct CodeText {
  ResultCode code;
  const char* text;
};

// Our own codes, plus the three errno numbers that carry our meaning.
constexpr CodeText kTexts[] = {
    {11, "Operation would block"},
    {126, "Manager not in authorized.managers file"},
    {129, "Manager hash does not match entry in authorized.managers file"},
    {rc::kShutdownInProgress, "Shutdown in progress"},
    {rc::kInvalidParameter, "Invalid parameter"},
    {rc::kMulticastJoinFailed, "Multicast join failed"},
    {rc::kSetMulticastIfFailed, "Set multicast interface failed"},
    {rc::kConnectFailed, "Connect failed"},
    {rc::kReplyTimedOut, "Reply timed out"},
    {rc::kPacketNumberMismatch, "Packet number mismatch"},
    {rc::kInvalidAuthResponse, "Invalid or missing auth response"},
    {rc::kInvalidStratum, "Invalid stratum"},
    {rc::kRequestRefused, "Request refused"},
    {rc::kWrongLength, "Return packet wrong length"},
    {rc::kAuthenticationFailed, "Authentication failed"},
    {rc::kTimesourceSyntax, "Timesource syntax error"},
    {rc::kNoHyperVDevice, "No Hyper-V integration device found"},
    {rc::kNoDhcpResponse, "No DHCP response"},
    {rc::kNoTimesourcesDiscovered, "No timesources discovered"},
    {rc::kTimeNotSetOnServer, "Time not set on server"},
    {rc::kNoTimeSamples, "No time samples available"},
    {rc::kNoTimesourcesConfigured, "No timesources configured"},
    {rc::kLostPtpMaster, "Lost PTP master"},
    {rc::kInsufficientSamples, "Insufficient time samples"},
    {rc::kWaitingForPtpMaster, "Waiting for PTP to acquire master"},
    {rc::kWaitingForPtpSyntonization, "Waiting for PTP syntonization"},
    {rc::kLeapInProgress, "Leap-second adjustment in progress"},
    {rc::kAuthSppMismatch, "Auth SPP mismatch"},
    {rc::kAuthKeyNotFound, "Auth key not found"},
    {rc::kAuthKeyNotTrusted, "Auth key not trusted"},
    {rc::kAuthAlgoUnknown, "Auth algo unknown"},
    {rc::kAuthMissingDigest, "Auth missing digest"},
    {rc::kAuthInvalidDigest, "Auth invalid digest"},
    {rc::kAuthSecretMismatch, "Auth secret mismatch"},
    {rc::kAuthWrongKeyType, "Auth wrong keytype for protocol"},
    {rc::kAuthRequired, "Auth required"},
    {rc::kFileChecksumInvalid, "File checksum is invalid"},
    {rc::kMissingSerialNumber, "Missing serial number"},
    {rc::kNotQVServer, "Machine is not QVServer/QVManager"},
    {rc::kManagerWriteDenied, "Manager write permission denied"},
    {rc::kManagerUpgradeDisabled, "Manager upgrade disabled in conf"},
    {rc::kListIsEmpty, "List is empty"},
    {rc::kInvalidUsername, "Invalid username"},
    {rc::kInvalidPassword, "Invalid password"},
    {rc::kPasswordRequired, "Password required"},
    {rc::kNotSupported, "Not supported"},
    {rc::kVersionInvalid, "Version invalid"},
    {rc::kFilesNotDifferent, "Files are not different"},
    {rc::kInvalidImage, "Invalid QVSyncd image"},
};

// An inclusive range of result codes that share one peer status. A single code has first equal to
// last.
struct CodeStatus {
  ResultCode first, last;  // inclusive range
  uint32_t status;
};

// Managers and audit servers speak Windows error numbers.
constexpr CodeStatus kStatuses[] = {
    {0, 0, 0},
    {1, 1, 5},
    {13, 13, 5},
    {rc::kNoTimeSamples, rc::kNoTimeSamples, 5},
    {2, 2, 2},
    {rc::kNoTimesourcesDiscovered, rc::kNoTimesourcesDiscovered, 2},
    {3, 3, 1062},
    {4, 4, 1237},
    {5, 5, 29},
    {9, 9, 11},
    {rc::kInvalidImage, rc::kInvalidImage, 11},
    {11, 11, 10060},
    {32, 32, 10060},
    {12, 12, 8},
    {52, 52, 13804},
    {127, 127, 13804},
    {61, 61, 1462},
    {90, 90, 1462},
    {92, 92, 10043},
    {95, 95, 50},
    {103, 103, 10053},
    {104, 104, 10054},
    {126, 126, 13837},
    {129, 129, 13837},
    {rc::kInvalidParameter, rc::kInvalidParameter, 87},
    {rc::kCheckOutcomeGeneric, rc::kCheckOutcomeGeneric, 1},
    {rc::kCheckInterrupted, rc::kCheckInterrupted, 3},
    {rc::kTimeNotSetOnServer, rc::kTimeNotSetOnServer, 4},
    {rc::kNoTimesourcesConfigured, rc::kNoTimesourcesConfigured, 6},
    {rc::kInsufficientSamples, rc::kWaitingForPtpSyntonization, 6},
    {rc::kLostPtpMaster, rc::kLostPtpMaster, 8250},
    {rc::kAuthKeyNotFound, rc::kAuthSecretMismatch, 0x80096010},
    {rc::kAuthWrongKeyType, rc::kAuthRequired, 1821},
    {rc::kFileChecksumInvalid, rc::kFileChecksumInvalid, 0x8009700D},
    {rc::kManagerWriteDenied, rc::kManagerWriteDenied, 0x80070005},
    {rc::kManagerUpgradeDisabled, rc::kManagerUpgradeDisabled, 994},
    {rc::kListIsEmpty, rc::kListIsEmpty, 1168},
    {rc::kInvalidUsername, rc::kInvalidUsername, 2202},
    {rc::kInvalidPassword, rc::kInvalidPassword, 86},
    {rc::kPasswordRequired, rc::kPasswordRequired, 1347},
};
}  // namespace

// Zero is answered before the table. The table is searched in order, so the first entry for a code
// wins.
const char* ResultText(ResultCode code) {
  if (code == 0) return "Operation successful";
  for (const CodeText& e : kTexts)
    if (e.code == code) return e.text;
  // Negative codes in this range go to gai_strerror as EAI values. Codes outside both ranges and
  // absent from the table become "Unknown error".
  if (code >= -105 && code <= -1) return gai_strerror(code);
  if (code >= 1 && code <= 133) return strerror(code);
  return "Unknown error";
}

// The first range in kStatuses that contains the code wins. For example, every code numerically
// between kInsufficientSamples and kWaitingForPtpSyntonization gives 6, and a code in no range
// gives 22.
uint32_t PeerStatusCode(ResultCode code) {
  for (const CodeStatus& e : kStatuses)
    if (code >= e.first && code <= e.last) return e.status;
  return 22;
}

// Names the values RunShellCommand returns. Any other value is printed as a number, so 7 becomes
// "system() error 7".
std::string CommandResultText(int value) {
  switch (value) {
    case 0: return "Operation successful";
    case 1: return "General error";
    case 2: return "Shell error or file not found";
    case 52: return "system() failed";
    case 126: return "Command not executable";
    case 127: return "Command not found";
    case 128: return "Invalid exit code";
  }
  // 32 bytes hold the fixed prefix plus any int with its sign.
  char text[32];
  snprintf(text, sizeof text, "system() error %d", value);
  return text;
}

// system() runs the line through the shell and waits for it. A negative return gives errno. Death
// by a signal, or any status that is neither an exit nor a signal, gives 52. Otherwise the shell's
// exit status is returned.
int RunShellCommand(const std::string& commandLine) {
  int status = system(commandLine.c_str());
  if (status < 0) return errno;
  if (WIFSIGNALED(status)) return 52;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 52;
}

// Wraps the word in single quotes so the shell takes every character literally. Each embedded
// quote becomes '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'. An empty word
// gives ''.
std::string ShellQuote(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}
