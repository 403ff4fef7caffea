// qvprobe's HTTP client for the update check: one GET of a file below the upstream's base path,
// over plain http or over https with certificate and host-name checks, redirects never
// followed. The transport is libcurl; the reply is judged by SplitHttpReply, a pure function.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Where the update files live: "http" or "https", host (without brackets for an IPv6
// literal), port and a base path that begins and ends with "/".
struct Upstream {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
};

// Replies larger than this are refused (105): VERSION.txt and CHANGELOG.txt are small texts.
constexpr size_t kHttpBodyLimit = 1024 * 1024;
// A reply that stays silent this long ends the transfer (110).
constexpr int kHttpReceiveTimeoutSeconds = 10;
// However slowly it trickles in, a transfer never takes longer than this (110).
constexpr int kHttpTotalTimeoutSeconds = 60;

struct HttpReply {
  unsigned status = 0;                   // 0 when the status line carries no number
  std::vector<std::string> headerLines;  // status line first, without line ends
  std::string body;
};

// Splits raw reply bytes (the header block as received, then the body) and judges them: 0 for
// a 200 with a body of at most kHttpBodyLimit bytes; otherwise 42 (or 105 for a body over the
// limit) with the message for standard error in *message. Header lines in the message have
// their control characters removed. `file` and `host` only name things in the message.
ResultCode SplitHttpReply(std::string_view raw, const std::string& file, const std::string& host,
                          HttpReply* reply, std::string* message);

// The URL of a file below the upstream ("https://[::1]:8443/dir/VERSION.txt").
std::string UpstreamUrl(const Upstream& u, const std::string& file);
// The default port of a scheme: 443 for https, else 80.
uint16_t DefaultPort(const std::string& scheme);

struct HttpOptions {
  int family = 0;         // AF_INET or AF_INET6 with -4/-6, else 0 (any)
  bool terminal = false;  // progress lines on out
  FILE* out = stdout;
  FILE* err = stderr;
};

// Fetches u.path + file. 0 with the body, or the result code after printing the message:
// resolver codes, 64 no address connected, 110 time-out, 105 too large, 42 a reply other than
// a 200 with a body, 20007 a certificate or host name that fails the checks, 71 another TLS
// failure. A TLS failure is final: no further address and never a plain retry.
ResultCode HttpGet(const Upstream& u, const std::string& file, const HttpOptions& o,
                   std::string* body);

// Upstream text made safe for a terminal: escape sequences (CSI, OSC and two-byte ones) and
// the other C0/C1 control characters removed; tab and, when keepNewlines, LF are kept.
std::string StripTerminalControls(std::string_view text, bool keepNewlines = false);
