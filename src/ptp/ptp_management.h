// PTP management: the responder for requests to this node (IEEE 1588 clause 15 GET/COMMAND,
// data sets of clause 15.5), MANAGEMENT_ERROR_STATUS replies, the logging of other nodes' state
// announcements and foreign management traffic, and the NetSync Monitor (PTPMon) responder.
//
// Replies mirror the request: a unicast request is answered unicast to its sender, a multicast
// one to the PTP multicast group.
//
// This system's own management data (GET only; lengths are the data after the managementId):
//   0xDEED KeysetProperties   (2)  flags (bit 0 ptpSecurity:enabled, bit 1 prefer signed
//                                  Announces), requiredSignatures
//   0xDEEE AllowedMasterList  (2 + n) count of ptp:multicastMaster entries (16-bit), then each
//                                  entry as a PTPText (length byte, text), padded to even
//   0xDEEF QuorvanProperties  (8)  profile, transport, engine mode, status reason, lost-master
//                                  reason, flags (bit 0 engine running), TAI-UTC offset (16-bit)
//
// PTPMon response TLV (0x21FF, lengthField 74; the layout NetSync Monitor clients read):
//   portState, reserved, PortAddress (networkProtocol 1, addressLength 4, IPv4 address),
//   PARENT_DATA_SET (32), CURRENT_DATA_SET (18), TIME_PROPERTIES_DATA_SET (4),
//   lastSyncTimestamp (10).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "ptp/ptp_engine.h"

const char* PtpManagementIdName(uint16_t id);
const char* PtpManagementActionName(uint8_t action);
const char* PtpManagementErrorName(uint16_t error);
// "0x%04X - %s - Code 0x%04X: %s"
std::string PtpManagementErrorText(uint16_t managementId, uint16_t error);
std::string PtpClockTypeText(uint16_t clockType);
const char* PtpProfileIdentityName(const uint8_t id[6]);

// Builds the reply for a request to this node into `out` (at least kPtpMaxMessage bytes).
// Returns its length, 0 when the message is not answered. Pure apart from the engine's data
// sets and the fault log (FAULT_LOG_RESET clears it).
size_t BuildManagementReply(const PtpRxMessage& rec, const char* sourceText, uint8_t* out);

// The responder called by the dispatch (after the PORT_DATA_SET reply check): answers, logs,
// sends. True when the message was for this node and answered.
bool On_Management(PtpRxMessage& rec, const char* sourceText);

// The PTPMon responder for a qualifying Delay_Req: Delay_Resp with the 0x21FF TLV, then a
// two-step Sync and its Follow_Up. At most kPtpMonPerSecond replies per source address per
// second, for at most 32 sources in one second; the rest are counted in PtpMonDropped().
// Returns bytes sent.
constexpr int kPtpMonPerSecond = 4;
size_t PtpMonRespond(const PtpRxMessage& rec, const char* sourceText);
uint64_t PtpMonDropped();
void PtpMonReset();
