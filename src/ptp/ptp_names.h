// Display names of the PTP engine's codes, shared by logs, status texts and qvprobe. Every
// lookup returns a constant text.
#pragma once
#include <cstdint>

const char* PtpMessageTypeName(uint8_t messageType);
const char* PtpRejectReasonText(uint8_t code);
const char* PtpAuthResultText(uint8_t code);
const char* PtpPortStateName(uint8_t state);
const char* PtpLostMasterReasonText(uint8_t reason);
const char* PtpClockClassName(uint8_t clockClass);
const char* PtpClockAccuracyName(uint8_t accuracy);
const char* PtpTimeSourceName(uint8_t source);
const char* PtpLeapName(uint8_t flags1);
const char* PtpProfileShortName(uint8_t profile);
const char* PtpProfileLongName(uint8_t profile);
const char* PtpTransportName(uint8_t transport);
const char* PtpPortDSStatusName(uint8_t status);
// Takes a log2 interval: 0..12 give a packet every 2^n seconds, -1..-12 give 2^-n packets a
// second, and 127 means unspecified.
const char* PtpSyncIntervalName(int8_t logInterval);
const char* PtpAnnouncementReasonText(uint8_t reason);
const char* PtpFaultSeverityName(uint8_t severity);

// The values are the indices of PtpPortStateName's table and are compared against the engine's
// portState.
enum PtpPortState : uint8_t {
  kPortOffline = 0, kPortInitializing = 1, kPortFaulty = 2, kPortDisabled = 3, kPortListening = 4,
  kPortPreMaster = 5, kPortMaster = 6, kPortPassive = 7, kPortCalibrating = 8, kPortSlave = 9,
};

// The values are indices into PtpRejectReasonText's table and are stored in rejectReason and the
// byReason counters. Texts with no enumerator here (15, 16, 19, 20, 22 to 33, 35) can still be
// named by number.
enum PtpRejectReason : uint8_t {
  kRejAllowed = 0, kRejStructure = 1, kRejNotV2 = 2, kRejTooShort = 3, kRejTooLong = 4,
  kRejWrongDomain = 5, kRejUnsupported = 6, kRejSelf = 7, kRejNotAcceptable = 8,
  kRejNotParent = 9, kRejNotInState = 10, kRejOnlyMaster = 11, kRejNotWhenMaster = 12,
  kRejOnlySlave = 13, kRejNotForUs = 14, kRejAlternate = 17, kRejFollowUpOneStep = 18,
  kRejDuplicateNode = 21, kRejMulticastUnsupported = 34, kRejLeaseFailure = 36,
  kRejDomainV20 = 37, kRejSdoMismatch = 38, kRejSdoInvalid = 39, kRejSdoDomain = 40,
  kRejAuthentication = 41,
};

// The values index PtpPortDSStatusName's table in the same order.
enum PtpPortDSStatus : uint8_t {
  kPortDSNa = 0, kPortDSWaiting = 1, kPortDSSuccess = 2, kPortDSTimedOut = 3,
  kPortDSNotSupported = 4, kPortDSWrongSize = 5, kPortDSOutOfBounds = 6, kPortDSInvalid = 7,
  kPortDSInvalidData = 8,
};
