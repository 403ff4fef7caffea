// Whole-file reads and writes on descriptors, for files in folders others may reach.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

// Writes all of p, carrying on after short writes and interruptions; 0 or the errno.
ResultCode WriteAllFd(int fd, const void* p, size_t size);

// Reads a regular file of at most `limit` bytes, never through a link. 0, or ENOENT (absent),
// ELOOP (a link), EINVAL (not a regular file), EFBIG (over the limit) or another errno.
ResultCode ReadRegularFile(const std::string& path, std::vector<uint8_t>* out, size_t limit);
