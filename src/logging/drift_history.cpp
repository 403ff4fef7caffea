/*
 * Keeps the three drift files in the drift folder as append-only binary files, each guarded by its
 * own DriftFile mutex. Records are encoded by EncodeDriftRecord and appended with pwrite and
 * fdatasync. IPv6 sources are entered into drift.qvex and referred to by their 1-based index. A
 * file that reaches kDriftTrimAt is cut to its newest kDriftTrimKeep bytes: a temporary copy is
 * made durable and renamed over it. Open, check-deleted, trim and move all end by reopening
 * through OpenAtLocked. PTP samples can go through one background writer thread fed by a fixed
 * ring, and the read-out functions copy whole units under the file's mutex.
 */
#include "logging/drift_history.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "common/crash_point.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "config/parms.h"
#include "logging/log.h"

// Each object starts closed; nothing reaches disk until DriftOpen gives it a path under the drift
// folder.
DriftFile driftQv("drift.qv", kDriftRecordSize);
DriftFile driftPtp("driftptp.qv", kDriftRecordSize);
DriftFile driftQvex("drift.qvex", kDriftAddressSize);

namespace {

constexpr mode_t kDriftFileMode = 0664;
constexpr mode_t kDriftFolderMode = 0775;
constexpr char kTmpSuffix[] = ".tmp";
// A measured delay of exactly 0 is recorded as this value, because EncodeDriftRecord reads
// pathDelayNs 0 as no delay and would then write type 52 instead of 53.
constexpr int64_t kPtpZeroDelayNs = 5000;
// A family number of the Windows heritage of the format; it never stands for a source here.
constexpr int kFamilyUnknownSource = 23;

using Lock = std::lock_guard<std::mutex>;

// Gives a file the owner and mode of the daemon's records whatever the umask.
void SetModes(int fd) {
  // Failures of fchmod and fchown are ignored; the file stays usable with the mode and owner that
  // open left it.
  if (fchmod(fd, kDriftFileMode) != 0) {}
  if (geteuid() == 0 && fchown(fd, 0, 0) != 0) {}
}

// Loops until all n bytes are written at offset `at`, retrying EINTR and advancing past short
// writes; a zero or failed write returns false and may leave a partial tail, which OpenAtLocked or
// DriftAppend cuts later.
bool WriteAll(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

// A read that reaches end of file returns 0 and counts as failure, so callers ask only for bytes
// inside a size they measured first.
bool ReadAll(int fd, uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    at += r;
  }
  return true;
}

// Size of the file rounded down to whole units (records or addresses); -1 on failure.
int64_t WholeSize(const DriftFile& f) {
  struct stat st;
  if (fstat(f.fd, &st) != 0) return -1;
  // For example, 47 bytes with 20-byte records gives 40, and 35 bytes with 16-byte addresses gives
  // 32.
  return int64_t(st.st_size) - int64_t(st.st_size) % int64_t(f.unitSize);
}

void SyncFolderOf(const std::string& path) {
  // Keeps everything up to and including the last '/'. A path without '/' gives an empty name,
  // open fails and nothing is synced.
  std::string dir = path.substr(0, path.rfind('/') + 1);
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return;
  // Syncing the folder makes the preceding rename durable, not only the file's content.
  fsync(d);
  close(d);
}

// Writes `size` bytes of `from` (starting at `offset`) into a temporary file beside `path`,
// makes it durable and renames it over `path`. A crash leaves either the old or the new file.
bool ReplaceWithCopy(int from, off_t offset, uint64_t size, const std::string& path,
                     const char* crashPoint) {
  // At least one byte is allocated so an empty copy still has a buffer; a failed allocation
  // returns false instead of throwing.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!buf || !ReadAll(from, buf.get(), size, offset)) return false;
  const std::string tmp = path + kTmpSuffix;
  // Removes a temporary left by an earlier failure so the O_EXCL open below can succeed.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDriftFileMode);
  if (fd < 0) return false;
  SetModes(fd);
  bool ok = WriteAll(fd, buf.get(), size, 0) && fsync(fd) == 0;
  close(fd);
  // The crash point sits after the copy is durable and before the rename, where a crash must leave
  // the original file untouched.
  if (ok && crashPoint != nullptr) CrashPoint(crashPoint);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

void CloseLocked(DriftFile& f) {
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
}

// Returns open's errno, otherwise 0, even when the tail cut below fails.
ResultCode OpenAtLocked(DriftFile& f, const std::string& folder) {
  CloseLocked(f);
  f.path = folder + f.name;
  // The rename of an interrupted trim or recreation never happened: the file itself is whole.
  unlink((f.path + kTmpSuffix).c_str());
  int fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kDriftFileMode);
  if (fd < 0) return errno;
  SetModes(fd);
  f.fd = fd;
  struct stat st;
  // For example, 47 bytes of 20-byte records keeps 40 and cuts 7.
  if (fstat(fd, &st) == 0 && st.st_size % off_t(f.unitSize) != 0) {
    // A crash during an append: readers reject a file that is not whole records.
    off_t keep = st.st_size - st.st_size % off_t(f.unitSize);
    if (ftruncate(fd, keep) == 0) fsync(fd);
    QVLOG_TAG(kLogWarning, 0, "DriftOpen", "Drift file %s ended in a partial entry; %lld bytes cut",
              f.path.c_str(), (long long)(st.st_size - keep));
  }
  return 0;
}

// The held file counts as unlinked when it has no links (or fstat fails), and as moved away when
// its path is gone (ENOENT) or names another inode (pathTaken). When pathTaken, the file found at
// the path is kept and simply reopened; otherwise the held content is first copied back to the
// path. Other stat errors return without action.
void CheckDeletedLocked(DriftFile& f) {
  if (f.fd < 0) return;
  struct stat held, atPath;
  bool unlinked = fstat(f.fd, &held) != 0 || held.st_nlink == 0;
  bool movedAway = false, pathTaken = false;
  if (!unlinked) {
    if (stat(f.path.c_str(), &atPath) != 0)
      movedAway = errno == ENOENT;
    else if (atPath.st_dev != held.st_dev || atPath.st_ino != held.st_ino)
      movedAway = pathTaken = true;
  }
  if (!unlinked && !movedAway) return;
  const std::string folder = f.path.substr(0, f.path.rfind('/') + 1);
  if (!pathTaken) {
    int64_t size = WholeSize(f);
    if (size < 0 || !ReplaceWithCopy(f.fd, 0, uint64_t(size), f.path, nullptr)) {
      QVLOG_TAG(kLogWarning, 0, "DriftCheckDeleted", "Could not recreate drift file %s",
                f.path.c_str());
      return;
    }
  }
  // Emptied only when no name is left: a copy moved elsewhere by someone stays intact.
  if (unlinked && ftruncate(f.fd, 0) != 0) {}
  QVLOG_TAG(kLogInfo, 0, "DriftCheckDeleted", "Drift file %s was %s; %s", f.path.c_str(),
            unlinked ? "deleted" : "moved away",
            pathTaken ? "using the file now at its path" : "recreated with its content");
  // Reopening switches f.fd to the file now at the path; the old descriptor is closed.
  OpenAtLocked(f, folder);
}

// Keeps the newest records of a full file: written beside, made durable, renamed into place,
// then the new file is opened (the caller holds the file's mutex).
void TrimLocked(DriftFile& f, int64_t size) {
  const std::string folder = f.path.substr(0, f.path.rfind('/') + 1);
  // Copies the last kDriftTrimKeep bytes: with size 1310700 it keeps bytes 327660 to 1310699, the
  // newest 49152 records.
  if (!ReplaceWithCopy(f.fd, off_t(size - int64_t(kDriftTrimKeep)), kDriftTrimKeep, f.path,
                       "drift-trim"))
    return;  // the file stays as it was; the next append tries again
  OpenAtLocked(f, folder);
}

// Scans drift.qvex linearly; entry i (0-based) yields token i + 1, so 0 stays free for averaged
// records.
uint32_t Ipv6Token(const uint8_t addr[16]) {
  Lock lock(driftQvex.mutex);
  if (driftQvex.fd < 0) return kDriftSourceUnknown;
  int64_t size = WholeSize(driftQvex);
  if (size < 0) return kDriftSourceUnknown;
  uint8_t entry[kDriftAddressSize];
  uint32_t count = uint32_t(size / int64_t(kDriftAddressSize));
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadAll(driftQvex.fd, entry, sizeof entry, off_t(i) * off_t(kDriftAddressSize)))
      return kDriftSourceUnknown;
    if (memcmp(entry, addr, kDriftAddressSize) == 0) return i + 1;
  }
  if (count + 1 > 0xFFFFFE) return kDriftSourceUnknown;  // would read as an IPv4 address
  // The new entry goes at the whole-entry size, overwriting any partial tail, and is synced before
  // its token is returned, so a record written later never points past the table on disk.
  if (!WriteAll(driftQvex.fd, addr, kDriftAddressSize, off_t(size)) || fdatasync(driftQvex.fd) != 0)
    return kDriftSourceUnknown;
  return count + 1;
}

}  // namespace

// A trailing '/' is added so file names can be appended directly; an empty result becomes "/".
std::string DriftFolderOnDisk() {
  std::string folder = paths::Under(parms.DriftFolder());
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

ResultCode DriftOpen(DriftFile& f) {
  Lock lock(f.mutex);
  return OpenAtLocked(f, DriftFolderOnDisk());
}

void DriftClose(DriftFile& f) {
  Lock lock(f.mutex);
  CloseLocked(f);
}

void DriftCheckDeleted(DriftFile& f) {
  Lock lock(f.mutex);
  CheckDeletedLocked(f);
}

// Checks for deletion first so the current content is at its path, then closes, creates the target
// folder and renames. Equal paths skip the rename. A cross-device rename (EXDEV) falls back to a
// durable copy followed by unlinking the source. Other failures leave the old file where it is,
// and the reopen below opens or creates the file in the new folder.
void DriftMove(DriftFile& f, const std::string& oldFolder) {
  Lock lock(f.mutex);
  CheckDeletedLocked(f);
  CloseLocked(f);
  const std::string to = DriftFolderOnDisk();
  MakeFolderPath(to, kDriftFolderMode, 0, 0);
  std::string from = paths::Under(oldFolder);
  if (from.empty() || from.back() != '/') from += '/';
  from += f.name;
  const std::string target = to + f.name;
  if (from != target && rename(from.c_str(), target.c_str()) != 0 && errno == EXDEV) {
    int src = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (src >= 0 && fstat(src, &st) == 0 &&
        ReplaceWithCopy(src, 0, uint64_t(st.st_size), target, nullptr))
      unlink(from.c_str());
    if (src >= 0) close(src);
  }
  OpenAtLocked(f, to);
}

ResultCode DriftTruncate(DriftFile& f) {
  Lock lock(f.mutex);
  if (f.fd < 0) return ENOENT;
  if (ftruncate(f.fd, 0) != 0) return errno;
  fsync(f.fd);
  return 0;
}

uint32_t AddressToken(const sockaddr_storage* source) {
  if (source == nullptr) return kDriftSourceAveraged;
  if (source->ss_family == AF_INET) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(source)->sin_addr.s_addr);
  }
  if (source->ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(source)->sin6_addr;
    // A dual-stack socket reports IPv4 peers this way; they need no table entry.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      uint32_t v4;
      memcpy(&v4, a.s6_addr + 12, 4);
      return ntohl(v4);
    }
    return Ipv6Token(a.s6_addr);
  }
  if (source->ss_family == kFamilyUnknownSource) return kDriftSourceUnknown;
  return kDriftSourceAveraged;
}

void DriftAppend(DriftFile& f, int64_t deltaNs, uint32_t timeSeconds, bool set, uint8_t reason,
                 const sockaddr_storage* source, double frequencyPpb, uint8_t stratum,
                 int64_t pathDelayNs) {
  DriftRecordInput in;
  in.deltaNs = deltaNs;
  in.timeSeconds = timeSeconds;
  in.set = set;
  in.reason = reason;
  // The token is resolved before f.mutex is taken, so the two mutexes are never held together.
  in.source = AddressToken(source);  // takes and releases the drift.qvex mutex
  in.frequencyPpb = frequencyPpb;
  in.stratum = stratum;
  in.pathDelayNs = pathDelayNs;
  uint8_t record[kDriftRecordSize];
  EncodeDriftRecord(in, record);

  Lock lock(f.mutex);
  if (f.fd < 0) return;
  struct stat st;
  if (fstat(f.fd, &st) != 0) return;
  int64_t size = int64_t(st.st_size) - int64_t(st.st_size) % int64_t(kDriftRecordSize);
  // If the copy fails, the file is unchanged and this record is still appended past the limit; the
  // next append tries the trim again.
  if (uint64_t(size) >= kDriftTrimAt) {
    TrimLocked(f, size);
    if (f.fd < 0) return;
    size = WholeSize(f);
    if (size < 0) return;
  } else if (size != st.st_size) {
    // Someone left a partial record: the new one replaces it so the file stays whole.
    if (ftruncate(f.fd, size) != 0) return;
  }
  // Each record is synced on its own; a failed write skips the sync and leaves a tail for the next
  // append or open to cut.
  if (WriteAll(f.fd, record, sizeof record, off_t(size))) fdatasync(f.fd);
}

// For example, (true, 0) gives 5000, (true, 812) gives 812, and (false, anything) gives 0.
int64_t DriftPtpPathDelay(bool recordMeanPathDelay, int64_t meanPathDelayNs) {
  if (!recordMeanPathDelay) return 0;
  return meanPathDelayNs == 0 ? kPtpZeroDelayNs : meanPathDelayNs;
}

namespace {

// Holds all arguments by value, including the parent address, so a queued sample never refers to
// the caller's memory.
struct PtpSample {
  int64_t offsetNs;
  uint32_t masterSeconds;
  bool stepped;
  uint8_t reason;
  bool hasParent;
  sockaddr_storage parent;
  double frequencyPpb;
  uint8_t stratum;
  int64_t pathDelayNs;
};

void WritePtpSample(const PtpSample& s) {
  DriftAppend(driftPtp, s.offsetNs, s.masterSeconds, s.stepped, s.reason,
              s.hasParent ? &s.parent : nullptr, s.frequencyPpb, s.stratum, s.pathDelayNs);
}

// A fixed ring: the producer (PTP thread) never allocates.
struct PtpWriter {
  std::mutex mutex;
  std::condition_variable wake, drained;
  PtpSample ring[kDriftPtpQueueSize];
  size_t head = 0, count = 0;  // head: next to write out
  uint64_t queued = 0, written = 0;
  bool running = false, stopping = false;
  std::thread thread;
  std::atomic<uint64_t> dropped{0};
};

// A function-local static, constructed on first use.
PtpWriter& Writer() {
  static PtpWriter w;
  return w;
}

// Leaves only when stopping and the ring is empty, so Stop drains everything queued. The mutex is
// released during the disk write so the producer can keep enqueueing.
void WriterLoop() {
  PtpWriter& w = Writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&w] { return w.count > 0 || w.stopping; });
    if (w.count == 0 && w.stopping) break;
    PtpSample s = w.ring[w.head];
    w.head = (w.head + 1) % kDriftPtpQueueSize;
    --w.count;
    lock.unlock();
    WritePtpSample(s);
    lock.lock();
    ++w.written;
    w.drained.notify_all();
  }
}

}  // namespace

// A second start while running does nothing.
void DriftPtpWriterStart() {
  PtpWriter& w = Writer();
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.running) return;
  w.stopping = false;
  w.running = true;
  w.thread = std::thread(WriterLoop);
}

// The thread is moved out under the mutex and joined outside it, because WriterLoop needs that
// mutex to finish. While stopping is set, new samples bypass the ring and are appended directly.
void DriftPtpWriterStop() {
  PtpWriter& w = Writer();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (!w.running) return;
    w.stopping = true;
    w.wake.notify_all();
    t = std::move(w.thread);
  }
  t.join();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.running = false;
  w.stopping = false;
  w.drained.notify_all();
}

// Waits only for samples queued before the call, and returns at once when no writer runs.
void DriftPtpWriterFlush() {
  PtpWriter& w = Writer();
  std::unique_lock<std::mutex> lock(w.mutex);
  const uint64_t target = w.queued;
  w.drained.wait(lock, [&w, target] { return !w.running || w.written >= target; });
}

uint64_t DriftPtpDropped() { return Writer().dropped.load(); }

void DriftAppendPtp(int64_t offsetNs, uint32_t masterSeconds, bool stepped, uint8_t reason,
                    const sockaddr_storage* parent, double frequencyPpb, uint16_t stepsRemoved,
                    bool recordMeanPathDelay, int64_t meanPathDelayNs) {
  // stepsRemoved goes into the stratum field with only its low 4 bits, so 18 becomes 2.
  PtpSample s{offsetNs, masterSeconds, stepped, reason, parent != nullptr, {}, frequencyPpb,
              uint8_t(stepsRemoved & 0x0F), DriftPtpPathDelay(recordMeanPathDelay, meanPathDelayNs)};
  if (parent != nullptr) s.parent = *parent;
  PtpWriter& w = Writer();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.running && !w.stopping) {
      // When the ring is full the new sample is dropped, not an older one.
      if (w.count == kDriftPtpQueueSize) {
        w.dropped.fetch_add(1);
        return;
      }
      w.ring[(w.head + w.count) % kDriftPtpQueueSize] = s;
      ++w.count;
      ++w.queued;
      w.wake.notify_one();
      return;
    }
  }
  // Without a running writer, the sample is written on the caller's thread, including the fsync.
  WritePtpSample(s);
}

// Appends after whatever *out already holds; on a read failure *out is restored to its old size.
uint32_t DriftSendAddresses(std::vector<uint8_t>* out) {
  Lock lock(driftQvex.mutex);
  if (driftQvex.fd < 0) return 0;
  int64_t size = WholeSize(driftQvex);
  if (size <= 0) return 0;
  size_t at = out->size();
  out->resize(at + size_t(size));
  if (!ReadAll(driftQvex.fd, out->data() + at, size_t(size), 0)) {
    out->resize(at);
    return 0;
  }
  return uint32_t(size / int64_t(kDriftAddressSize));
}

// Reads the whole file into memory under its mutex and checks only each record's time field, with
// a strict comparison. With 10 matching records and maxRecords 4, first is 6, so records 6 to 9
// are appended.
ResultCode DriftSendSince(DriftFile& f, uint32_t sinceSeconds, uint32_t maxRecords,
                          std::vector<uint8_t>* out, uint32_t* count, uint64_t* bytes) {
  *count = 0;
  *bytes = 0;
  Lock lock(f.mutex);
  if (f.fd < 0) return ENOENT;
  int64_t size = WholeSize(f);
  if (size < 0) return errno;
  std::vector<uint8_t> all(static_cast<size_t>(size));
  if (size > 0 && !ReadAll(f.fd, all.data(), all.size(), 0)) return EIO;
  std::vector<size_t> picked;
  for (size_t off = 0; off < all.size(); off += kDriftRecordSize) {
    if (DriftRecordTime(all.data() + off) > sinceSeconds) picked.push_back(off);
  }
  size_t first = (maxRecords != 0 && picked.size() > maxRecords) ? picked.size() - maxRecords : 0;
  for (size_t i = first; i < picked.size(); ++i)
    out->insert(out->end(), all.begin() + ptrdiff_t(picked[i]),
                all.begin() + ptrdiff_t(picked[i] + kDriftRecordSize));
  *count = uint32_t(picked.size() - first);
  *bytes = uint64_t(*count) * kDriftRecordSize;
  return 0;
}
