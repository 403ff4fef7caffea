// The authorized.managers reader shared by qvprobe and the daemon: any text parses without
// crashing, and what qvprobe writes back from it reads back as the same entries.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe/manager_tools.h"
#include "servers/manager_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ManagerMap entries;
  std::vector<std::string> ignored;
  ManagerFileCache::ParseText(text, &entries, &ignored);
  for (const auto& [address, hash] : entries)
    if (address.empty() || address.size() > 255 || hash.find_first_of("\r\n") != std::string::npos)
      abort();
  const std::string written = ManagerListText(entries);
  ManagerMap back;
  std::vector<std::string> ignoredBack;
  ManagerFileCache::ParseText(written, &back, &ignoredBack);
  if (!ignoredBack.empty() || back.size() != entries.size()) abort();
  for (auto a = entries.begin(), b = back.begin(); a != entries.end(); ++a, ++b)
    if (a->first != b->first || a->second != b->second) abort();
  return 0;
}
