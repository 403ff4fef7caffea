/*
 * Replaces a file within its folder by writing the new bytes to a hidden temporary beside the
 * target. The temporary is given its mode, owner and time, synced, then renamed over the name, so
 * readers see either the old file or the new one whole. ReplaceFile opens the folder for a path,
 * while ReplaceFileAt does the work against a folder descriptor. ReplaceFileAt first deletes
 * temporaries an interrupted run left behind. CopyToFileAt reads a source descriptor to its end
 * and feeds that to ReplaceFileAt.
 */
#include "probe/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/crash_point.h"
#include "common/file_io.h"

int OpenFolder(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens name in dirFd for reading only when it is a regular file, without following a final
// symlink. *err is the open's errno, EINVAL for any other kind of file, and 0 on success.
int OpenRegularAt(int dirFd, const char* name, int* err) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *err = EINVAL;
    return -1;
  }
  *err = 0;
  return fd;
}

namespace {
// Names the temporary ".<name>.<12 lowercase hex digits>" from random bytes. O_EXCL makes creation
// fail on an existing name, which is retried up to 16 times before returning -1 with EEXIST.
int CreateTemporary(int dirFd, const char* name, mode_t mode, std::string* tmpName) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[6];
    if (getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) return -1;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4],
                  r[5]);
    *tmpName = std::string(".") + name + "." + suffix;
    int fd = openat(dirFd, tmpName->c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

constexpr size_t kSuffixLength = 12;

// Matches the shape CreateTemporary produces. For "keys", ".keys.0a1b2c3d4e5f" passes, but
// uppercase hex or a suffix of another length does not.
bool IsTemporaryOf(const char* entry, const char* name) {
  const size_t n = std::strlen(name), e = std::strlen(entry);
  if (e != 1 + n + 1 + kSuffixLength || entry[0] != '.' || std::strncmp(entry + 1, name, n) != 0 ||
      entry[1 + n] != '.')
    return false;
  for (const char* p = entry + 2 + n; *p; ++p)
    if (!std::isxdigit(static_cast<unsigned char>(*p)) || std::isupper(static_cast<unsigned char>(*p)))
      return false;
  return true;
}

ResultCode ReadAll(int fd, std::vector<uint8_t>* out) {
  // Reads to end of file in 64 KiB pieces and returns EFBIG once the total would pass 64 MiB.
  constexpr size_t kLimit = 64u << 20;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (out->size() + size_t(n) > kLimit) return EFBIG;
    out->insert(out->end(), buf, buf + n);
  }
}
}  // namespace

void RemoveStaleTemporaries(int dirFd, const char* name, int minAgeSeconds) {
  int scanFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scanFd < 0) return;
  DIR* dir = fdopendir(scanFd);
  if (dir == nullptr) {
    close(scanFd);
    return;
  }
  const time_t now = time(nullptr);
  std::vector<std::string> stale;
  // Names are collected first and removed after the scan, so the directory is not changed while
  // readdir walks it.
  while (dirent* e = readdir(dir)) {
    if (!IsTemporaryOf(e->d_name, name)) continue;
    struct stat st {};
    // Only a regular file of our own that nobody has written to for a while: a writer that is
    // still at work keeps its file, and another user's files in a shared folder are theirs.
    if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || st.st_mtime > now - minAgeSeconds)
      continue;
    stale.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string& s : stale) unlinkat(dirFd, s.c_str(), 0);
}

ResultCode ReplaceFileAt(int dirFd, const char* name, const void* data, size_t size,
                         const ReplaceOptions& options) {
  // A run killed between creating its temporary file and the rename left it behind.
  RemoveStaleTemporaries(dirFd, name, kStaleTemporarySeconds);
  std::string tmp;
  int fd = CreateTemporary(dirFd, name, options.mode, &tmp);
  if (fd < 0) return errno;
  ResultCode r = WriteAllFd(fd, static_cast<const uint8_t*>(data), size);
  // The mode is set explicitly: the umask must not decide who may read a key ring.
  if (r == 0 && fchmod(fd, options.mode) != 0) r = errno;
  // Ownership goes to root only when asked and when running as root; otherwise the file keeps its
  // creator as owner.
  if (r == 0 && options.rootOwner && geteuid() == 0 && fchown(fd, 0, 0) != 0) r = errno;
  if (r == 0 && options.touch && futimens(fd, nullptr) != 0) r = errno;
  // The data is synced before the rename, so the name never points at a file whose contents a
  // crash could still lose.
  if (r == 0 && fsync(fd) != 0) r = errno;
  // close is always called; its failure counts only when nothing failed earlier.
  if (close(fd) != 0 && r == 0) r = errno;
  if (r == 0) {
    CrashPoint("probe-replace");
    if (renameat(dirFd, tmp.c_str(), dirFd, name) != 0) r = errno;
  }
  // Any failure removes the temporary, leaving the old file as it was.
  if (r != 0) {
    unlinkat(dirFd, tmp.c_str(), 0);
    return r;
  }
  fsync(dirFd);  // the rename itself survives a crash
  return 0;
}

ResultCode CopyToFileAt(int srcFd, int dirFd, const char* name, const ReplaceOptions& options) {
  std::vector<uint8_t> data;
  ResultCode r = ReadAll(srcFd, &data);
  if (r != 0) return r;
  return ReplaceFileAt(dirFd, name, data.data(), data.size(), options);
}

ResultCode ReplaceFile(const std::string& path, const void* data, size_t size,
                       const ReplaceOptions& options) {
  // "a/b/keys" splits into folder "a/b/" and name "keys"; a bare name uses the current folder.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirFd = OpenFolder(folder);
  if (dirFd < 0) return errno;
  ResultCode r = ReplaceFileAt(dirFd, name.c_str(), data, size, options);
  close(dirFd);
  return r;
}
