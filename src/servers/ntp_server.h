// The NTP server (client and symmetric-active requests) and the NTPQ (mode 6) responder.
// NTP_OnDatagram is a pure function of the request bytes, the receive time and a snapshot of
// the server state; the NTP thread sends what it returns. The state is read from the
// time-check engine's results when a datagram arrives (NtpCurrentState).
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol_kind.h"

class KeyRing;

// The daemon's synchronisation state as the server reports it (host byte order throughout;
// the wire conversions happen when a reply is built).
struct NtpSyncState {
  uint64_t referenceTimestamp = 0;  // NTP seconds << 32 | fraction; 0 = not synchronised
  uint8_t leap = 0;                 // 0-3
  uint8_t stratum = 0;              // 0 means 4
  uint32_t rootDelay = 0;           // NTP short format (16.16 seconds)
  uint32_t rootDispersion = 0;      // NTP short format
  uint32_t referenceId = 0;         // first octet on the wire in the top byte
  int64_t lastOffsetNs = 0;         // last measured clock offset
  int64_t lastDelayNs = 0;          // path delay measured with it
  uint32_t lastSyncSeconds = 0;     // seconds since 1970 of the last synchronisation; 0 unknown
  ProtocolKind referenceProtocol = kProtoAny;
  int8_t precision = -20;           // log2 seconds
};

// One time source of the last time check, as NTPQ shows it.
struct NtpAssociation {
  uint64_t referenceTimestamp = 0, originateTimestamp = 0, receiveTimestamp = 0;  // NTP format
  int64_t offsetNs = 0, delayNs = 0;
  sockaddr_storage source{};  // AF_UNSPEC when not resolved
  uint16_t peerStatus = 0;
  ProtocolKind protocol = kProtoNTP;
  uint8_t stratum = 0, leap = 0, mode = 0;
  int8_t precision = 0;  // 0 = unknown
  uint8_t reach = 0;
  uint32_t referenceId = 0;
};

// Host identity for the NTPQ system variables.
struct NtpSystemInfo {
  std::string hostName, domainName, systemDescription;
};

// Everything one request needs, taken at once.
struct NtpServerState {
  NtpSyncState sync;
  bool testMode = false;  // clock:testModeEnabled: the clock is not corrected
  bool ntpqEnabled = false;
  uint32_t checkInterval = 120;  // loop:checkInterval, seconds
  std::shared_ptr<const std::vector<NtpAssociation>> associations;  // may be null
  std::shared_ptr<const NtpSystemInfo> system;                      // may be null
};

// Answers one datagram. Returns the reply (empty: no answer). nowNs reads the transmit time
// (the clock object when null) and is called last, right before the reply is complete.
// ring signs and verifies (the process key ring when null). senderText names the sender in
// log lines.
std::vector<uint8_t> NTP_OnDatagram(const uint8_t* data, size_t length, int64_t receiveNs,
                                    const NtpServerState& state, const std::string& senderText,
                                    int64_t (*nowNs)() = nullptr, KeyRing* ring = nullptr);

// The answer NTP_OnDatagram gives to a mode-1 or mode-3 request, written into reply (capacity
// bytes; kNtpPacketCapacity is always enough) without allocating; returns its length, 0 for no
// answer (also for every other mode: control queries go through NTP_OnDatagram). The sender's
// address is turned into text only for a log line.
size_t NTP_AnswerInPlace(const uint8_t* data, size_t length, int64_t receiveNs,
                         const NtpServerState& state, const sockaddr_storage& sender,
                         uint8_t* reply, size_t capacity, int64_t (*nowNs)() = nullptr,
                         KeyRing* ring = nullptr);

// A served time older than this many check intervals no longer counts as synchronised.
constexpr uint32_t kNtpStaleCheckIntervals = 8;

// Whether the server may claim synchronisation: a correction was made, the clock is really
// corrected (not test mode), the stratum served is at most 15, and the last successful check
// is at most kNtpStaleCheckIntervals check intervals old.
bool NtpServerSynchronised(const NtpServerState& state, int64_t nowNs);

// "Reserved", "SymmActive", "SymmPassive", "Client", "Server", "Broadcast", "Control",
// "Private", else "Unknown".
const char* NtpModeName(unsigned mode);

// The reply's poll value: log2 of the check interval rounded up, within 4 ... 17.
int NtpPollFromInterval(uint32_t checkIntervalSeconds);

// Root dispersion to report: |last offset| plus 15 µs for every second since the last
// synchronisation (0xFFFFFFFF beyond 32767 s); the stored value for a PTP reference, an
// unknown last synchronisation or one less than a second old.
uint32_t NtpRootDispersion(const NtpSyncState& sync, int64_t nowNs);

// --- Where the state of a request comes from ---
// The time-check engine's last correction and pending leap second.
NtpSyncState NtpSyncStateFromTimeCheck();
// The reference identifier naming a source: its IPv4 address, or 240 and three octets of a
// hash of its IPv6 address.
uint32_t NtpReferenceIdOf(const sockaddr_storage& address);
// The time-check engine's per-server list of the last check, as associations.
std::vector<NtpAssociation> NtpAssociationsFromTimeCheck();
// Host texts for the NTPQ system variables (the daemon publishes them at start-up).
void NtpPublishSystemInfo(const NtpSystemInfo& info);
// The snapshot a request is answered from, with network:ntpqEnabled and loop:checkInterval
// from the configuration. The association table is only copied for control queries.
NtpServerState NtpCurrentState(bool withAssociations);
// log2 of the clock object's reading resolution, measured once.
int8_t NtpSystemPrecision();

// Registers the NTP handlers (the general one and the in-place fast path) with the protocol
// threads.
void NtpServerInstall();
