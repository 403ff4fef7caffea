// Writing files into folders that someone else may control (root writes backups into a
// folder the invoking user chose). The folder is held open as a descriptor, the temporary
// file is created exclusively and never through a link, synced and renamed over the
// destination: a crash leaves the old or the new file, and a link planted under the
// destination name is replaced, never followed.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/result.h"

// Opens a folder for the *At calls below (O_DIRECTORY); -1 with errno set on failure.
int OpenFolder(const std::string& path);

// Opens a regular file in the folder for reading without following a link. Returns the
// descriptor, or -1 with *err = ENOENT (absent), ELOOP (a link) or EINVAL (not a regular file).
int OpenRegularAt(int dirFd, const char* name, int* err);

struct ReplaceOptions {
  mode_t mode = 0664;
  bool rootOwner = true;  // chown 0:0 when running as root
  bool touch = true;      // access and modification time set to now explicitly
};

// Temporary files are named ".<name>.<12 hex digits>". Removes such files of name that are
// regular, ours and unchanged for at least minAgeSeconds (left by a run that was killed).
// ReplaceFileAt does this first with kStaleTemporarySeconds.
constexpr int kStaleTemporarySeconds = 600;
void RemoveStaleTemporaries(int dirFd, const char* name, int minAgeSeconds);

// Writes data under a temporary name in the folder, fsyncs, renames it to name and syncs the
// folder. Returns 0 or the errno of the failing step (the temporary file is removed).
ResultCode ReplaceFileAt(int dirFd, const char* name, const void* data, size_t size,
                         const ReplaceOptions& options);
// The same with the contents read from srcFd (at most 64 MiB: these are small text files).
ResultCode CopyToFileAt(int srcFd, int dirFd, const char* name, const ReplaceOptions& options);
// ReplaceFileAt for a full path (the parent folder is opened for the call).
ResultCode ReplaceFile(const std::string& path, const void* data, size_t size,
                       const ReplaceOptions& options);
