/*
 * Installs files received from a manager. Each file is written to a staging name in its target
 * folder, synced, and renamed over the target, and the folder is then synced. Before replacing a
 * file, a copy of the old content is kept in the archives folder. Every outcome is appended to
 * updatelog.txt, which is renamed to updatelog.old once it grows past kUpdateLogLimit. Text files
 * are compared with the current content and skipped when equal. Programs arrive gzip-compressed;
 * they are inflated, checked for an ELF header, archived under a revisioned name and installed
 * with mode 0775, and their SHA-256 is added to hashes.txt. RemoveStagingLeftovers deletes staging
 * files left by interrupted transfers.
 */
#include "servers/manager_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/clock.h"
#include "common/crash_point.h"
#include "common/file_io.h"
#include "common/hash.h"
#include "common/paths.h"
#include "common/timeutil.h"
#include "daemon/version.h"
#include "logging/log.h"

namespace {
// Serializes rollover and appends, so lines from concurrent transfers do not interleave or race
// the rename.
std::mutex g_updateLogMutex;

std::string LastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void ChownRoot(int fd) {
  // Only a process running as root can give the file to root; a failure is ignored.
  if (geteuid() == 0 && fchown(fd, 0, 0) != 0) { /* the mode still keeps others out */ }
}
}  // namespace

std::string ArchiveFolder() { return paths::OptDir() + "archives/"; }
std::string UpdateLogFile() { return ArchiveFolder() + "updatelog.txt"; }

void UpdateLogLine(const std::string& name, uint64_t size, const std::string& who,
                   const std::string& what) {
  std::lock_guard<std::mutex> lock(g_updateLogMutex);
  const std::string path = UpdateLogFile();
  struct stat st {};
  // Once over the limit, the log is renamed over any earlier updatelog.old, and the open below
  // starts a new file.
  if (lstat(path.c_str(), &st) == 0 && uint64_t(st.st_size) > kUpdateLogLimit) {
    CrashPoint("update-log-roll");
    if (rename(path.c_str(), (ArchiveFolder() + "updatelog.old").c_str()) != 0)
      QVLOG_TAG(kLogWarning, errno, "UpdateLog", "Could not roll over %s", path.c_str());
  }
  const TimeFields t = TimeFieldsFromNs(NowNs(), true);
  char line[512];
  // The line's layout is "%04u-%02u-%02u %02u:%02u:%02u %-35s % 8lu % 15s %s\n"; the space
  // flags do nothing for unsigned and text conversions, so they are left out here.
  int n = std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u %-35s %8lu %15s %s\n",
                        t.year, t.month, t.day, t.hour, t.minute, t.second,
                        LastComponent(name).c_str(), static_cast<unsigned long>(size), who.c_str(),
                        what.c_str());
  if (n <= 0) return;
  // snprintf returns the length it wanted, so a line of 600 characters is cut to 511 with
  // line[510] set to '\n'; line[511] already holds the terminator.
  if (size_t(n) >= sizeof line) {
    n = int(sizeof line - 1);
    line[n - 1] = '\n';
  }
  // O_NOFOLLOW refuses a link at the log's path, and O_APPEND places each line at the end.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    QVLOG_TAG(kLogWarning, errno, "UpdateLog", "Could not open %s", path.c_str());
    return;
  }
  // Sets the mode explicitly, since the umask can narrow it at creation and an existing file keeps
  // its old mode.
  fchmod(fd, 0664);
  ChownRoot(fd);
  WriteAllFd(fd, reinterpret_cast<const uint8_t*>(line), size_t(n));
  fsync(fd);
  close(fd);
}

// Example: "qvsyncd.conf" is staged as "~qvsyncd.conf.incoming", a form RemoveStagingLeftovers
// recognizes.
std::string StagingName(const std::string& name) { return "~" + name + ".incoming"; }

ResultCode StageAndRename(const std::string& folder, const std::string& name, const void* data,
                          size_t size, mode_t mode, const char* stagingName, const char* crashPoint) {
  // Working relative to one directory descriptor keeps the staging file, the rename and the sync
  // in the same folder.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const std::string staging = stagingName != nullptr ? stagingName : StagingName(name);
  // A leftover staging file is removed first so that O_EXCL can succeed.
  unlinkat(dir, staging.c_str(), 0);
  // O_EXCL and O_NOFOLLOW make sure a fresh file is created and never a link or existing file
  // written through.
  int fd = openat(dir, staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    close(dir);
    return e;
  }
  ResultCode r = WriteAllFd(fd, static_cast<const uint8_t*>(data), size);
  if (r == ENOSPC || r == EFBIG) r = EIO;  // a short write
  if (r == 0 && fchmod(fd, mode) != 0) r = errno;
  if (r == 0) ChownRoot(fd);
  if (r == 0 && fsync(fd) != 0) r = errno;
  if (close(fd) != 0 && r == 0) r = errno;
  // The data is synced before the rename, so the target holds either its old content or the
  // complete new content; CrashPoint takes the name the caller chose.
  if (r == 0) {
    CrashPoint(crashPoint);
    if (renameat(dir, staging.c_str(), dir, name.c_str()) != 0) r = errno;
  }
  // On any failure the staging file is removed, and the target is left as it was.
  if (r != 0) unlinkat(dir, staging.c_str(), 0);
  else fsync(dir);  // the rename itself survives a crash
  close(dir);
  return r;
}

ResultCode ArchiveCopy(const std::string& folder, const std::string& name,
                       const std::string& archiveName) {
  std::vector<uint8_t> old;
  // Errors such as ENOENT are returned as they are, so callers can tell a first install from a
  // real failure.
  ResultCode r = ReadRegularFile(folder + name, &old, kMaxProgramImage);
  if (r != 0) return r;
  struct stat st {};
  mode_t mode = 0664;
  // Keeps only the old file's permission bits within 0775.
  if (lstat((folder + name).c_str(), &st) == 0) mode = st.st_mode & 0775;
  return StageAndRename(ArchiveFolder(), archiveName, old.data(), old.size(), mode, nullptr,
                        "manager-archive-rename");
}

ResultCode EmplaceTextFile(const std::vector<uint8_t>& data, const std::string& folder,
                           const std::string& name, mode_t mode, const std::string& peer) {
  const bool script = name.size() >= 3 && name.compare(name.size() - 3, 3, ".sh") == 0;
  std::vector<uint8_t> current;
  const ResultCode readResult = ReadRegularFile(folder + name, &current, 64u << 20);
  // Identical content writes nothing, archives nothing and returns kFilesNotDifferent.
  if (readResult == 0 && current == data) {
    QVLOG_TAG(kLogInfo, 0, "EmplaceTextFile", "%s %s received from %s%s", script ? "Script" : "File",
              name.c_str(), peer.c_str(), " (no changes)");
    UpdateLogLine(name, data.size(), peer, "unchanged");
    return rc::kFilesNotDifferent;
  }
  // Only an existing, readable file is archived; a failed archive copy is logged and the install
  // goes on.
  if (readResult == 0) {
    // A file that shares its name with the update log is kept under another name.
    const bool logName = name == "updatelog.txt" || name == "updatelog.old";
    ResultCode a = ArchiveCopy(folder, name, logName ? name + ".bak" : name);
    if (a != 0) QVLOG_TAG(kLogWarning, a, "EmplaceTextFile", "Could not keep a copy of %s", name.c_str());
  }
  ResultCode r = StageAndRename(folder, name, data.data(), data.size(), mode);
  if (r != 0) {
    UpdateLogLine(name, data.size(), peer, ResultText(r));
    return r;
  }
  QVLOG_TAG(kLogInfo, 0, "EmplaceTextFile", "%s %s received from %s%s", script ? "Script" : "File",
            name.c_str(), peer.c_str(), "");
  UpdateLogLine(name, data.size(), peer, "updated");
  return 0;
}

ResultCode InflateImage(const std::vector<uint8_t>& gzip, std::vector<uint8_t>* image) {
  image->clear();
  z_stream z{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return rc::kInvalidImage;
  z.next_in = const_cast<Bytef*>(gzip.data());
  z.avail_in = uInt(gzip.size());
  uint8_t buf[65536];
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END) break;
    const size_t produced = sizeof buf - z.avail_out;
    // Output beyond kMaxProgramImage aborts the inflate, and the image is then cleared as invalid.
    if (image->size() + produced > kMaxProgramImage) {
      ret = Z_MEM_ERROR;
      break;
    }
    image->insert(image->end(), buf, buf + produced);
    // With no input left and no output made, the stream ended without its end marker.
    if (ret == Z_OK && produced == 0 && z.avail_in == 0) {
      ret = Z_BUF_ERROR;  // truncated stream
      break;
    }
  }
  inflateEnd(&z);
  // Only a stream that reached Z_STREAM_END is accepted; any other end clears the image.
  if (ret != Z_STREAM_END) {
    image->clear();
    return rc::kInvalidImage;
  }
  return 0;
}

bool IsElfImage(const std::vector<uint8_t>& image) {
  // The ELF magic, then class 2 (64-bit) and data encoding 1 (little-endian).
  return image.size() >= 16 && image[0] == 0x7F && image[1] == 'E' && image[2] == 'L' &&
         image[3] == 'F' && image[4] == 2 && image[5] == 1;
}

ResultCode EmplaceExecutable(const std::vector<uint8_t>& gzip, const std::string& folder,
                             const std::string& name, const std::string& peer) {
  std::vector<uint8_t> image;
  ResultCode r = InflateImage(gzip, &image);
  if (r == 0 && !IsElfImage(image)) r = rc::kInvalidImage;
  if (r != 0) {
    UpdateLogLine(name, gzip.size(), peer, ResultText(r));
    return r;
  }
  char revisioned[300];
  std::snprintf(revisioned, sizeof revisioned, "%s.%llu", name.c_str(),
                static_cast<unsigned long long>(kRevisionNumber));
  ResultCode a = ArchiveCopy(folder, name, revisioned);
  // ENOENT means there was no earlier program to keep, so it is not warned about.
  if (a != 0 && a != ENOENT)
    QVLOG_TAG(kLogWarning, a, "EmplaceExecutable", "Could not keep a copy of %s", name.c_str());
  r = StageAndRename(folder, name, image.data(), image.size(), 0775, kStagingElf);
  if (r != 0) {
    UpdateLogLine(name, image.size(), peer, ResultText(r));
    return r;
  }
  // hashes.txt: one "sha256  name" line per installed program (qvprobe starts a new list).
  uint8_t digest[32];
  if (Digest(HashAlgo::kSHA256, image.data(), image.size(), digest)) {
    std::vector<uint8_t> hashes;
    // When reading fails, the list starts empty with this program's line.
    if (name != "qvprobe") ReadRegularFile(folder + "hashes.txt", &hashes, 1u << 20);
    const std::string line = ToHex(digest, sizeof digest) + "  " + name + "\n";
    hashes.insert(hashes.end(), line.begin(), line.end());
    // hashes.txt is replaced in the same staged, synced way as the program.
    if (StageAndRename(folder, "hashes.txt", hashes.data(), hashes.size(), 0664) == 0)
      UpdateLogLine("hashes.txt", hashes.size(), "internal", "updated " + name);
  } else {
    // The program is in place; only its line in the list of hashes is missing.
    UpdateLogLine("hashes.txt", 0, "internal", "not updated for " + name + ": no crypto library");
  }
  QVLOG_TAG(kLogInfo, 0, "EmplaceExecutable", "Program %s revision %llu received from %s",
            name.c_str(), static_cast<unsigned long long>(kRevisionNumber), peer.c_str());
  // Logged under the revisioned name, which is also the archive name of this revision once it is
  // replaced.
  UpdateLogLine(revisioned, image.size(), peer, "updated");
  return 0;
}

void RemoveStagingLeftovers(const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) continue;
    // Names are collected first and unlinked after closedir, so deleting does not disturb the
    // directory scan.
    std::vector<std::string> doomed;
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // The size check needs at least one character between '~' and ".incoming", as in
      // "~a.incoming" (11 characters).
      const bool staging = (n.size() > 10 && n[0] == '~' && n.compare(n.size() - 9, 9, ".incoming") == 0) ||
                           n.rfind(kStagingElf, 0) == 0 || n.rfind("QVHistory-", 0) == 0 || n == "incoming";
      if (staging) doomed.push_back(n);
    }
    closedir(d);
    for (const std::string& n : doomed) {
      // The folder must end in '/', because the name is appended to it directly.
      if (unlink((folder + n).c_str()) == 0)
        QVLOG_TAG(kLogTrace, 0, "main", "Removed %s left by an interrupted transfer", (folder + n).c_str());
    }
  }
}
