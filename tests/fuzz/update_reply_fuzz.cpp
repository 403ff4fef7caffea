// Fuzzes what the update check takes from the network and the configuration: the HTTP reply
// splitter, the VERSION.txt parser with the revision numbers and the report, the terminal
// filter, and the upstream parser, all on the same input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe/http_get.h"
#include "probe/update_check.h"

namespace {
FILE* Null() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

void CheckClean(const std::string& in, const std::string& out) {
  if (out.size() > in.size()) abort();
  for (unsigned char c : out) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  HttpReply reply;
  std::string message;
  const ResultCode r = SplitHttpReply(text, "VERSION.txt", "host", &reply, &message);
  if (r == 0) {
    if (reply.status != 200 || reply.body.empty() || reply.body.size() > kHttpBodyLimit) abort();
    if (text.compare(text.size() - reply.body.size(), reply.body.size(), reply.body) != 0) abort();
  } else if (r != 42 && r != 105) {
    abort();
  }
  // Every header line that reaches the message has been filtered.
  for (const std::string& line : reply.headerLines) CheckClean(line, StripTerminalControls(line));
  CheckClean(text, StripTerminalControls(text));

  const VersionFields fields = ParseVersionFile(text);
  for (const auto& [name, value] : fields) {
    const uint64_t revision = RevisionFromVersion(value);
    if (revision != 0 && (revision < 3100000000ULL || revision > 9999999999ULL)) abort();
  }
  const Upstream u{"https", "host", 8443, "/dir/"};
  for (const char* kind : {"", "deb", "rpm"}) {
    const ResultCode report = ReportUpdate(fields, u, kind, size % 2 == 0, Null(), Null());
    if (report != 0 && report != 42) abort();
  }

  Upstream parsed;
  if (ParseUpstream(text, &parsed, true, Null(), Null()) == 0) {
    if (parsed.scheme != "http" && parsed.scheme != "https") abort();
    if (parsed.host.empty() || parsed.port == 0) abort();
    if (parsed.path.empty() || parsed.path.front() != '/' || parsed.path.back() != '/') abort();
    // Nothing that could break out of the URL, and no user name in front of the host.
    const std::string url = UpstreamUrl(parsed, "VERSION.txt");
    for (char c : url)
      if (static_cast<unsigned char>(c) <= 0x20 || c == '?' || c == '#') abort();
    const size_t authority = url.find("://") + 3;
    if (url.substr(authority, url.find('/', authority) - authority).find('@') != std::string::npos) abort();
  }
  return 0;
}
