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

// Reads up to `limit` bytes of a system file whose name may be a link (/proc, /etc/os-release);
// what is beyond the limit is left unread. 0 or the errno.
ResultCode ReadSystemText(const std::string& path, std::string* out, size_t limit);

// Calls each(item) for every piece of text between separators, as std::getline would cut it
// (no item after a final separator); stops early when each returns false.
template <typename F>
void ForEachItem(const std::string& text, char separator, F&& each) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (!each(text.substr(start, end - start))) return;
    start = end + 1;
  }
}
template <typename F>
void ForEachLine(const std::string& text, F&& each) {
  ForEachItem(text, '\n', each);
}
