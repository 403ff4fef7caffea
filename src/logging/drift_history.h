// The binary drift history files in the drift folder (log:driftPath): drift.qv (one record
// per time check), driftptp.qv (one per PTP Sync sample) and drift.qvex (the IPv6 source
// table both refer to). Record layout and reading rules: logging/drift_record.h.
//
// Each file object has its own mutex. DriftAppend takes the drift.qvex mutex (for the source
// token) and releases it before it takes the record file's mutex.
#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "logging/drift_record.h"

struct DriftFile {
  explicit DriftFile(const char* fileName, size_t unit) : name(fileName), unitSize(unit) {}
  std::mutex mutex;
  int fd = -1;           // -1 when closed
  std::string path;      // drift folder on disk + name
  const char* name;      // "drift.qv", "driftptp.qv", "drift.qvex"
  size_t unitSize;       // 20 for records, 16 for the address table
};

extern DriftFile driftQv;     // drift.qv
extern DriftFile driftPtp;    // driftptp.qv
extern DriftFile driftQvex;   // drift.qvex

// The drift folder on disk (log:driftPath under the file-system root), ending in '/'.
std::string DriftFolderOnDisk();

// Closes the object if open and opens drift folder + its name read-write (created with mode
// 0664; a symlink is not followed). A torn tail (size not a whole number of records or
// addresses) is cut back and a leftover temporary file of an interrupted trim is removed.
// Returns the errno on failure, else 0.
ResultCode DriftOpen(DriftFile& f);
void DriftClose(DriftFile& f);
// Recreates the file at its path with its content when it was deleted or moved away while
// open. The old file is emptied only when nothing links to it any more (a moved copy stays).
void DriftCheckDeleted(DriftFile& f);
// Moves the file from oldFolder (as configured, e.g. "/var/log/quorvan/") to the current
// drift folder and reopens it there.
void DriftMove(DriftFile& f, const std::string& oldFolder);
// Empties the file. Returns the errno on failure (ENOENT when not open).
ResultCode DriftTruncate(DriftFile& f);

// Source field of a record (see DriftRecordInput::source): an IPv4 address (also an
// IPv4-mapped IPv6 one); an IPv6 address becomes its 1-based index in drift.qvex (appended
// when new); family 0 or any other: 0 (averaged); family 23 or a failure: 0xFFFFFFFF.
uint32_t AddressToken(const sockaddr_storage* source);

// Builds and appends one record, first trimming a full file (65535 records) to its newest
// 49152 records. pathDelayNs 0: none. source null: averaged (no single source).
void DriftAppend(DriftFile& f, int64_t deltaNs, uint32_t timeSeconds, bool set, uint8_t reason,
                 const sockaddr_storage* source, double frequencyPpb, uint8_t stratum,
                 int64_t pathDelayNs);

// The PTP servo's record on driftptp.qv for one Sync sample: offset D, master seconds,
// whether the clock was stepped, the reason code (255 first sample, then 24 / 18), the
// parent's address, the frequency correction (ppb), stepsRemoved (low 4 bits kept) and the
// mean path delay when ptp:driftRecordsMPD is on (a delay of 0 is written as 5000 ns).
void DriftAppendPtp(int64_t offsetNs, uint32_t masterSeconds, bool stepped, uint8_t reason,
                    const sockaddr_storage* parent, double frequencyPpb, uint16_t stepsRemoved,
                    bool recordMeanPathDelay, int64_t meanPathDelayNs);
// The PTP records go through a writer thread while it runs, so that the servo's real-time
// thread never waits for fsync: DriftAppendPtp then only copies the sample into a bounded
// queue (samples beyond kDriftPtpQueueSize waiting are dropped and counted). Without the
// thread it appends directly. Start and stop from a normal thread (the writer inherits the
// caller's scheduling); stop writes what is queued first.
inline constexpr size_t kDriftPtpQueueSize = 1024;
void DriftPtpWriterStart();
void DriftPtpWriterStop();
// Waits until every sample queued so far is on disk (tests, history read-out).
void DriftPtpWriterFlush();
uint64_t DriftPtpDropped();
// The path delay the PTP record carries: none when not recorded, 5000 ns for a zero delay.
int64_t DriftPtpPathDelay(bool recordMeanPathDelay, int64_t meanPathDelayNs);

// Read-out for the manager's history transfer; the caller sends the bytes.
// Appends the whole of drift.qvex to *out; returns the number of entries (0 when closed).
uint32_t DriftSendAddresses(std::vector<uint8_t>* out);
// Appends every record whose time field is greater than sinceSeconds, in file order; with
// maxRecords > 0 only the newest maxRecords of them. *count gets the number of records,
// *bytes the number of bytes appended. ENOENT when the file is not open.
ResultCode DriftSendSince(DriftFile& f, uint32_t sinceSeconds, uint32_t maxRecords,
                          std::vector<uint8_t>* out, uint32_t* count, uint64_t* bytes);

// Limits of the trim (also used by tests).
inline constexpr uint64_t kDriftTrimAt = 1310700;    // 65535 records
inline constexpr uint64_t kDriftTrimKeep = 983040;   // 49152 records
