// Telecom unicast negotiation: the unicast master table built from ptp:telecomMaster, the
// lease requests, renewals and cancels sent to those masters (Signaling REQUEST/CANCEL
// _UNICAST_TRANSMISSION), and the handling of their GRANT, CANCEL and ACKNOWLEDGE_CANCEL.
//
// Threads: the tick (signal thread), the receive path (listener thread) and the lifecycle
// calls (main thread) share the table under its own small mutex. Messages are never sent under
// that mutex: they are queued and sent after it is released, because a send takes the PTP
// listener's lock, which the listener holds while it waits for the table on a receive. Calls
// made under the engine's bmcMutex only queue; the next tick sends.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ptp/ptp_engine.h"

enum TelecomKind : int { kLeaseAnnounce = 0, kLeaseSync = 1, kLeaseDelay = 2, kLeaseKinds = 3 };

struct TelecomLease {
  int32_t remaining = 0;    // seconds left of the grant; 0 = none
  int32_t outstanding = 0;  // requests sent without a grant since the last grant
  int8_t granted = 0;       // logInterMessagePeriod the master granted
  int32_t denied = 0;       // set after a denial at an interval above 3
  uint8_t retries = 0;      // denial retries
  bool requested = false;   // asked for since the last cancel (lease failure check)
};

struct TelecomMaster {
  PtpPortIdentity identity;  // all ones until the first grant
  sockaddr_storage address{};  // port 320; family 0 = unused
  int32_t position = 0;        // in ptp:telecomMaster; the lower wins the Telecom order
  uint8_t domain = 0;
  uint8_t minorVersionPTP = 0, majorSdoId = 0, minorSdoId = 0;
  int8_t requestedInterval[kLeaseKinds]{};
  int32_t wait = 0;
  bool denialHandled = false;  // a denial was handled; cleared when the wait ends or on a grant
  TelecomLease lease[kLeaseKinds];
  bool InUse() const { return address.ss_family != 0; }
  bool IdentityKnown() const;
};

constexpr int kTelecomMasters = 16;

struct TelecomMasterTable {
  bool disabled = true;
  bool subscribeAll = false;
  uint8_t domain = 0;
  int32_t leaseSecs = 300;
  int8_t defaults[kLeaseKinds] = {1, 1, 1};
  uint64_t clockId = 0;
  uint16_t portNumber = 0;
  std::vector<std::string> list;
  int count = 0;
  TelecomMaster entries[kTelecomMasters];
};

// What the receive filter and the best-master order need of one entry.
struct TelecomLookupResult {
  int32_t position = 0;
  uint8_t domain = 0;
  int8_t granted[kLeaseKinds]{};
  bool leaseFailure = false;
  bool syncOrDelayInForce = false;
};

// Parses one ptp:telecomMaster entry: an IPv4 or IPv6 address (IPv6 in brackets when a
// domain follows), then optionally "," or ":" and a domain 0-239. False when malformed.
bool TelecomParseMaster(const std::string& text, uint8_t defaultDomain, sockaddr_storage* address,
                        uint8_t* domain);

// (Re)builds the table from the list with the current configuration and engine identity.
void TelecomLoad(const std::vector<std::string>& list);
// True when the list or the engine's domain differs from what the table was built for.
bool TelecomCompare(const std::vector<std::string>& list);
// Lookup by address; a domain of 255 matches any entry of that address (an exact domain match
// is preferred).
bool TelecomLookup(const sockaddr_storage& address, uint8_t domain, TelecomLookupResult* out);
// Index of the entry whose master has this portIdentity, or -1.
int TelecomFindByIdentity(const PtpPortIdentity& identity);

// The per-second work (engine tick): subscribe-all, lease countdowns and renewals; then sends
// whatever is queued.
void TelecomTick();
// Cancels every lease of every master and disables the table until the next load (profile
// change away from Telecom, shutdown). Sends at once: never call under bmcMutex.
void TelecomCancelAll();
// Queues cancels of the Sync and Delay_Resp leases held from the master at this address (BMC,
// under bmcMutex; sent at the next tick).
void TelecomQueueCancelSyncDelay(const sockaddr_storage& address);

// Signaling receive. True when a grant in the message was processed.
bool TelecomOnSignaling(PtpRxMessage& rec, const char* sourceText);

// The Telecom filter of the receive path (only while the profile is Telecom): multicast
// Announces, unknown senders, the entry's domain, the granted interval substituted into the
// record and the lease-failure code for Announces. `code` is the header verdict so far.
void TelecomFilter(PtpRxMessage& rec, uint8_t* code, bool* domainOK);

// A copy of the table (tests, status).
TelecomMasterTable TelecomSnapshot();
// Test access: runs `f` on the table under its lock.
void TelecomWithTable(void (*f)(TelecomMasterTable&, void*), void* context);
