// The working folder below /tmp (paths::TmpDir): a fixed name in a folder everyone may write.
// Root writes into it only after checking that it is a real folder of its own that others
// cannot write, and creates files there only exclusively and never through a link.
#pragma once
#include <sys/types.h>

#include <string>

#include "common/result.h"

// Makes the folder when it is missing (0775, ours). Returns 0 and the folder with its slash in
// *dir, or EPERM when what is there is a link, not a folder, not ours or writable by others.
ResultCode EnsureTmpFolder(std::string* dir);

// Creates name in that folder for writing: a leftover of that name is removed first (a link is
// removed, not followed), then the file is made with O_EXCL | O_NOFOLLOW. Returns the
// descriptor, or -1 with errno set.
int CreateTmpFile(const std::string& path, mode_t mode);

// Whether path names a regular file of ours (not a link) directly in that folder, and the
// folder passes the checks of EnsureTmpFolder: what someone else could have put there (a
// template after the folder was removed and made again by another user) is never read as ours.
bool IsOwnTmpFile(const std::string& path);
