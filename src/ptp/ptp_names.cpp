/*
 * Maps the PTP engine's numeric codes to display texts. Dense code ranges go through Pick, which
 * bounds-checks an index into a static table and returns a fallback text past its end; sparse code
 * sets use switch statements with a default case. Every result points to a string literal, so
 * callers may keep the pointer and need no buffer or lock. The profile lookups switch over the
 * kProfile constants from config/parms.h, and the short and long forms cover the same set.
 */
#include "ptp/ptp_names.h"

#include "config/parms.h"

namespace {
// N is deduced from the array itself, so adding a text to a table widens the accepted range with
// no other change. For example, a nine-entry table returns other for any index of 9 or more.
template <size_t N>
const char* Pick(const char* const (&table)[N], unsigned index, const char* other) {
  return index < N ? table[index] : other;
}
}  // namespace

// Types 4, 5, 7, 14 and 15 fall to "Unknown". Type 6 has its own text.
const char* PtpMessageTypeName(uint8_t t) {
  switch (t) {
    case 0: return "Sync";
    case 1: return "Delay Request";
    case 2: return "Peer Delay Request";
    case 3: return "Peer Delay Response";
    case 6: return "Invalid";
    case 8: return "Sync Follow-up";
    case 9: return "Delay Response";
    case 10: return "Peer Delay Response Follow-up";
    case 11: return "Announce";
    case 12: return "Signaling";
    case 13: return "Management";
    default: return "Unknown";
  }
}

// The index is the reject code itself, so the order of texts must follow the PtpRejectReason
// values in ptp_names.h. For example, code 8 gives "Not on list of acceptable masters", matching
// kRejNotAcceptable. Codes 42 to 63, which the reject counters can still hold, read "Other
// reason".
const char* PtpRejectReasonText(uint8_t code) {
  static const char* const kTexts[] = {
      "Message allowed", "Packet structure ID unknown", "Message is not PTPv2",
      "Insufficient length for message type", "Message exceeds maximum size",
      "Message addressed to wrong domain", "Unsupported message type",
      "Sender is self portIdentity", "Not on list of acceptable masters",
      "Not from our current parent", "Not applicable in current state",
      "Only applicable when Master", "Not applicable when Master", "Only applicable when Slave",
      "Not addressed to our portIdentity", "E2E delay mechanism unsupported",
      "P2P delay mechanism unsupported", "The alternateMasterFlag is set",
      "Follow-up without two-step sync", "Follow-up without two-step pDelay",
      "Message is a duplicate", "Duplicate node on network", "Too many stepsRemoved",
      "Not PTP timeScale", "Insufficient clockClass", "Insufficient clockQuality",
      "Insufficient timeSource", "Announce interval expired", "Insufficient announces",
      "Sync interval expired", "Missing sync message", "Missing sync follow-up",
      "Sync timestamp invalid", "Message is not PTPv3", "Multicast messages not supported",
      "Unicast messages not supported", "Telecom Profile lease failure",
      "v2.0 Domain must be 0-127 only", "v2.1 SdoId doesn't match",
      "v2.1 SdoId invalid in this context", "v2.1 SdoId/domain combination invalid",
      "Authentication failure"};
  return Pick(kTexts, code, "Other reason");
}

// Results of 16 and above are the ones the receive path counts as signed, since its signature rule
// only looks at authResult >= 16. Past the 24 entries the text is "Unknown".
const char* PtpAuthResultText(uint8_t code) {
  static const char* const kTexts[] = {
      "N/A", "Missing", "SPP not known", "KeyID not known", "KeyID not trusted",
      "Hash does not match", "Type not supported", "TLV wrong length", "Gen Fail 1",
      "Gen Fail 2", "Gen Fail 3", "Gen Fail 4", "Gen Fail 5", "Gen Fail 6", "Gen Fail 7",
      "Gen Fail 8", "HMAC-SHA256-128", "HMAC-SHA512-256", "Pass", "Pass", "Pass", "Pass",
      "Pass", "Pass"};
  return Pick(kTexts, code, "Unknown");
}

// The index is the PtpPortState value; for example, kPortSlave (9) gives "Slave".
const char* PtpPortStateName(uint8_t s) {
  static const char* const kTexts[] = {"Offline", "Initializing", "Faulty", "Disabled",
                                       "Listening", "Pre-Master", "Master", "Passive",
                                       "Calibrating", "Slave"};
  return Pick(kTexts, s, "Unknown");
}

const char* PtpLostMasterReasonText(uint8_t r) {
  static const char* const kTexts[] = {"Internal", "Did not see announce packet",
                                       "Did not see sync packet",
                                       "Did not see sync follow-up packet", "Calibration failed",
                                       "Power resume", "Telecom master terminated lease",
                                       "IPs removed"};
  // An out-of-range reason reads "Internal", the same text as reason 0, so a log cannot tell the
  // two apart.
  return Pick(kTexts, r, "Internal");
}

const char* PtpClockClassName(uint8_t c) {
  switch (c) {
    case 0: return "Any";
    case 6: return "Primary";
    case 7: return "Primary degraded";
    case 13: return "Arbitrary";
    case 14: return "Arbitrary degraded";
    case 52: return "Primary degraded A";
    case 58: return "Arbitrary degraded A";
    case 80: return "Telecom QL-PRS";
    case 82: return "Telecom QL-STU";
    case 84: return "Telecom QL-PRC";
    case 86: return "Telecom QL-ST2";
    case 90: return "Telecom QL-TNC";
    case 100: return "Telecom QL-ST3E";
    case 102: return "Telecom QL-EEC2";
    case 106: return "Telecom QL-SMC";
    case 108: return "Telecom QL-PROV";
    case 110: return "Telecom QL-DUS";
    case 187: return "Primary degraded B";
    case 193: return "Arbitrary degraded B";
    case 248: return "Default";
    case 251: return "V1-compatible";
    case 255: return "Slave-only";
    // Unlisted classes inside 80..110 are still reported as telecom classes: 81 gives "Telecom
    // Unknown", while 111 gives "unknown".
    default: return (c >= 80 && c <= 110) ? "Telecom Unknown" : "unknown";
  }
}

const char* PtpClockAccuracyName(uint8_t a) {
  static const char* const kTexts[] = {
      "1ps",  "2.5ps", "10ps",  "25ps",  "100ps", "250ps", "1ns",  "2.5ns", "10ns",
      "25ns", "100ns", "250ns", "1us",   "2.5us", "10us",  "25us", "100us", "250us",
      "1ms",  "2.5ms", "10ms",  "25ms",  "100ms", "250ms", "1s",   "10s",   "10s+"};
  // Value 0 is a wildcard and values below 0x17 have no entry. From 0x17 the table is read at a -
  // 0x17: 0x20 gives index 9, "25ns", and 0x31 is the last entry, "10s+".
  if (a == 0) return "Any";
  if (a < 0x17) return "unknown";
  return Pick(kTexts, unsigned(a - 0x17), "unknown");
}

const char* PtpTimeSourceName(uint8_t s) {
  switch (s) {
    case 0: return "Any";
    case 0x10: return "Atomic";
    case 0x20: return "GNSS";
    case 0x30: return "Radio";
    case 0x39: return "Serial";
    case 0x40: return "PTP";
    case 0x50: return "NTP";
    case 0x60: return "Eyeball";
    case 0x90: return "Other";
    case 0xA0: return "Int oscillator";
    default: return "unknown";
  }
}

const char* PtpLeapName(uint8_t flags1) {
  static const char* const kTexts[] = {"None", "61", "59", "Alarm"};
  // Only the low two bits are used, so the four-entry table can never be overrun; for example,
  // flags1 0x02 gives "59".
  return kTexts[flags1 & 3];
}

const char* PtpProfileShortName(uint8_t p) {
  switch (p) {
    case kProfileAny: return "Any";
    case kProfileE2E: return "E2E";
    case kProfileP2P: return "P2P";
    case kProfileCommonP2P: return "COM";
    case kProfileTelecom2008: return "TEL";
    case kProfileEnterprise: return "ENT";
    case kProfileDisabled: return "N/A";
    // Short and long names share the same case list; a new profile constant needs adding to both
    // switches.
    default: return "Unk";
  }
}

const char* PtpProfileLongName(uint8_t p) {
  switch (p) {
    case kProfileAny: return "Any";
    case kProfileE2E: return "End-to-End";
    case kProfileP2P: return "Peer-to-Peer";
    case kProfileCommonP2P: return "Common P2P";
    case kProfileTelecom2008: return "Telecom 2008";
    case kProfileEnterprise: return "Enterprise";
    case kProfileDisabled: return "Disabled";
    default: return "Unk";
  }
}

const char* PtpTransportName(uint8_t t) {
  switch (t) {
    case 1: return "Unicast";
    case 2: return "Broadcast";
    case 3: return "Multicast";
    default: return "Unknown";
  }
}

const char* PtpPortDSStatusName(uint8_t s) {
  static const char* const kTexts[] = {"n/a", "Waiting", "Success", "Timed out", "Not supported",
                                       "Wrong packet size", "Out of bounds", "Invalid response",
                                       "Invalid data"};
  // The index is the PtpPortDSStatus value from ptp_names.h.
  return Pick(kTexts, s, "Unknown");
}

const char* PtpSyncIntervalName(int8_t n) {
  static const char* const kSlow[] = {
      "1 pkt/sec",      "1 pkt/2 secs",   "1 pkt/4 secs",    "1 pkt/8 secs",   "1 pkt/16 secs",
      "1 pkt/32 secs",  "1 pkt/64 secs",  "1 pkt/128 secs",  "1 pkt/256 secs", "1 pkt/512 secs",
      "1 pkt/1024 secs", "1 pkt/2048 secs", "1 pkt/4096 secs"};
  static const char* const kFast[] = {"2 pkts/sec",   "4 pkts/sec",   "8 pkts/sec",
                                      "16 pkts/sec",  "32 pkts/sec",  "64 pkts/sec",
                                      "128 pkts/sec", "256 pkts/sec", "512 pkts/sec",
                                      "1024 pkts/sec", "2048 pkts/sec", "4096 pkts/sec"};
  // 127 is checked first because it lies outside both tables. Any other value beyond ±12 reads
  // "non-conformant".
  if (n == 127) return "not specified";
  if (n >= 0 && n <= 12) return kSlow[n];
  // Negative logs count packets per second: n = -1 maps to kFast[0], "2 pkts/sec", and n = -3 maps
  // to kFast[2], "8 pkts/sec".
  if (n < 0 && n >= -12) return kFast[-n - 1];
  return "non-conformant";
}

const char* PtpAnnouncementReasonText(uint8_t r) {
  static const char* const kTexts[] = {
      "status update", "service started", "lost master", "became master", "found better master",
      "acquired master", "master disallowed", "service stopped", "UTC settings changed",
      "calibration failed", "internal failure", "power resume", "no ip addresses"};
  return Pick(kTexts, r, "reason unknown");
}

const char* PtpFaultSeverityName(uint8_t s) {
  static const char* const kTexts[] = {"Emergency", "Alert",  "Critical",    "Error",
                                       "Warning",   "Notice", "Information", "Debug"};
  // Severities above 7 are shown as "Debug", the lowest level.
  return Pick(kTexts, s, "Debug");
}
