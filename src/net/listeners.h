// The daemon's listening sockets and the four protocol threads that serve them ("QV2 Handler",
// "TCP Handler", "NTP Handler", "PTP Handler"). This header is what the daemon core calls at
// start-up, on reload and at shutdown; the sockets themselves never leave net/.
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/protocol_kind.h"
#include "common/result.h"

// ---- adapters and timestamping (start-up step 13/15 and reload) ----

// Rebuilds the adapter list and maps network:adapterName onto it. Returns the errno of
// getifaddrs on failure (the previous list is kept).
ResultCode DiscoverAdapters();
// Runs the timestamping probe for network:adapterName (and honours network:useTimestamping).
ResultCode DetectTimestamping();
// Forgets the detected timestamping capabilities (network:useTimestamping switched off).
void ClearTimestampingCapabilities();
// "Disabled by config", "Hardware", "Software" or "None" for the start-up banner.
const char* TimestampingSummary();
// True when the system supports IPv6 sockets.
bool SystemHasIPv6();

// ---- threads ----

// Creates the four protocol threads (each detached and named). 0 when at least one thread
// runs, else the error of the last failed creation. Calling it while they run does nothing.
ResultCode StartThreads();
// Asks all four threads to stop and waits until every one has ended.
void StopThreads();
// Number of protocol threads currently running.
int RunningProtocolThreads();

// ---- listeners ----

// Opens every listener the configuration enables that is not already open. A second call with
// an unchanged configuration creates nothing and logs nothing.
void StartListeners();
// Closes the listeners of one kind whose localhostOnly flag matches and whose family matches
// (family 0 matches any).
void StopListeners(ProtocolKind kind, int family, bool localhostOnly);
void StopAllListeners();
// Reload helpers: the NTP listeners (both families), the PTP event and general listeners, and
// every IPv6 listener.
void StopNtpListeners();
void StopPtpListeners();
void StopIPv6Listeners();

// Drops and re-joins every multicast membership (network:igmpRefresh).
void RefreshMulticast();
// Applies a changed multicast loopback / TTL to the PTP listeners that joined a group. Return
// 0 or the errno of the first failure (the old value stays for that socket).
ResultCode SetMulticastLoop(bool loop);
ResultCode SetMulticastTTL(int ttl);
// Both of the above with the values of network:multicastLoopback and network:multicastTTL.
void ApplyMulticastSettings();

// Sends from the PTP listener whose family and port equal the destination's (event messages
// leave from 319, general ones from 320). A non-zero ifIndex different from the listener's
// switches the multicast interface for this one send. With sendTimeNs set, the send time is
// stored there: the kernel's transmit stamp when the socket stamps packets (waiting up to about
// 10 ms for it), else a clock read right after the send. Returns 14 (EFAULT) when no
// listener matches, else 0 or the errno of the send.
ResultCode SendFromListener(const sockaddr_storage& destination, int ifIndex, const uint8_t* data,
                            size_t length, int64_t* sendTimeNs = nullptr);

// What is open now (status displays and tests).
struct ListenerInfo {
  int id = -1;
  ProtocolKind kind = kProtoAny;
  int family = 0;
  bool localhostOnly = false;
  bool isTCP = false;
  uint16_t port = 0;           // host order
  std::string adapterName;
  int ifIndex = 0;
  int timestampingMode = 0;    // 0 none, 1 hardware, 2 SO_TIMESTAMPING, 3 NS, 4 usec
  bool joined = false;
  bool multicastLoop = false;
  uint32_t multicastTTL = 0;
};
std::vector<ListenerInfo> ListListeners();
