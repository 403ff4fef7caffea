/*
 * Descriptor-level helpers that write a whole buffer and read whole files under a byte limit,
 * retrying any call interrupted by EINTR.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

ResultCode WriteAllFd(int fd, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is reported as EIO. A negative return gives its
    // errno.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += size_t(n);
  }
  return 0;
}

ResultCode ReadRegularFile(const std::string& path, std::vector<uint8_t>* out, size_t limit) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  ResultCode r = 0;
  // A non-regular file, or one already over the limit, is rejected before any read. The size is
  // checked again while reading because the file may grow after fstat.
  if (fstat(fd, &st) != 0) r = errno;
  else if (!S_ISREG(st.st_mode)) r = EINVAL;
  else if (uint64_t(st.st_size) > limit) r = EFBIG;
  out->clear();
  uint8_t buf[65536];
  while (r == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = errno;
    // End of file or an error ends the loop. A chunk that would pass the limit sets EFBIG, which
    // stops the loop with out holding only the data that fit.
    if (n <= 0) break;
    if (out->size() + size_t(n) > limit) r = EFBIG;
    else out->insert(out->end(), buf, buf + n);
  }
  close(fd);
  return r;
}

ResultCode ReadSystemText(const std::string& path, std::string* out, size_t limit) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ResultCode r = 0;
  char buf[4096];
  while (out->size() < limit) {
    // Each read asks for no more than the bytes left under the limit, so out never exceeds limit
    // and the rest of the file stays unread.
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = errno;
    if (n <= 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return r;
}
