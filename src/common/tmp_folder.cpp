/*
 * Prepares the working folder under the temp directory and makes and recognises files in it.
 * EnsureTmpFolder creates the folder if needed, then refuses it when it is a link, not a folder,
 * not owned by the effective user, or writable by others. IsOwnTmpFile runs those checks before
 * accepting a path. CreateTmpFile removes any leftover name first, then creates the file with
 * O_EXCL and O_NOFOLLOW.
 */
#include "common/tmp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.h"

namespace {
void MakeParents(const std::string& path) {
  // The parent is /tmp itself in production; only a test root may lack it.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // Each prefix up to, but not including, the last component is made, and the walk stops at the
    // first failure other than EEXIST; for "/tmp/qv" only "/tmp" is tried.
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}
}  // namespace

ResultCode EnsureTmpFolder(std::string* dir) {
  std::string path = paths::TmpDir();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  MakeParents(path);
  // Our own mkdir, never a chown or chmod through whatever a name in /tmp points at.
  if (mkdir(path.c_str(), 0775) == 0) {
    // The mode is set through a descriptor opened with O_NOFOLLOW, so it lands on this folder and
    // is not narrowed by the umask.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (fchmod(fd, 0775) != 0) {}
      close(fd);
    }
  } else if (errno != EEXIST) {
    return errno;
  }
  // By now the name has no trailing slash; lstat on "dir/" would resolve a link to a folder and
  // check its target instead of the link.
  if (lstat(path.c_str(), &st) != 0) return errno;
  // A group-writable folder passes only when its group is gid 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0))
    return EPERM;
  *dir = path + "/";
  return 0;
}

int CreateTmpFile(const std::string& path, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0 && fchmod(fd, mode) != 0) {}
  return fd;
}

bool IsOwnTmpFile(const std::string& path) {
  std::string dir;
  if (EnsureTmpFolder(&dir) != 0) return false;
  // The path must be strictly longer than the folder, start with it and contain no further slash:
  // with "/tmp/qv/", "/tmp/qv/a" passes and "/tmp/qv/a/b" does not.
  if (path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0 ||
      path.find('/', dir.size()) != std::string::npos)
    return false;
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}
