/*
 * Implements the probe's update check and changelog display against an upstream web server.
 * ParseUpstream turns a user-given or configured URL into an Upstream (scheme, host, port,
 * directory path), and HttpGet fetches one file from that directory. CheckUpdate reads VERSION.txt
 * into key/value fields, and ReportUpdate compares the upstream revision with the built-in one.
 * ShowChangelog fetches CHANGELOG.txt, and PrintChangelog prints it. Whether stdout is a terminal
 * decides between friendly text and script-friendly output (a bare download link, or the raw
 * changelog).
 */
#include "probe/update_check.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "common/timeutil.h"
#include "daemon/version.h"

namespace {

bool ValidHostName(const std::string& h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

// Only the characters are checked, not the colon structure; dots are allowed so an embedded IPv4
// tail passes.
bool ValidIPv6Literal(const std::string& h) {
  if (h.empty()) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return true;
}

// A path goes into a URL as it is: printable characters without blanks, query or fragment.
bool ValidPath(const std::string& p) {
  for (char c : p) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control bytes, space, DEL, non-ASCII bytes and backslash are all rejected along with '?' and
    // '#'.
    if (u <= 0x20 || u >= 0x7F || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Field(const VersionFields& f, const char* name) {
  auto it = f.find(name);
  // Absent fields come back empty, so callers treat a missing key and an empty value the same.
  return it == f.end() ? std::string() : StripTerminalControls(it->second);
}

// The version prefix that starts a release heading in the change log ("5.2.b.").
std::string ReleasePrefix() {
  std::string v = kVersionString;
  size_t dots = 0;
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == '.' && ++dots == 3) return v.substr(0, i + 1);
  return v;
}

}  // namespace

// On success *u is overwritten; on any error it is left untouched and 22 is returned after a usage
// message on err. An empty text selects the default https upstream on port 443.
ResultCode ParseUpstream(const std::string& text, Upstream* u, bool terminal, FILE* out, FILE* err) {
  if (text.empty()) {
    *u = Upstream{"https", kDefaultUpstreamHost, 443, kDefaultUpstreamPath};
    return rc::kOk;
  }
  auto bad = [&] {
    std::fprintf(err, "Was expecting http://server[:port]/path/\n");
    return 22;
  };
  Upstream r;
  size_t rest = 0;
  if (strncasecmp(text.c_str(), "http://", 7) == 0) {
    r.scheme = "http";
    rest = 7;
  } else if (strncasecmp(text.c_str(), "https://", 8) == 0) {
    r.scheme = "https";
    rest = 8;
  } else {
    return bad();
  }
  const size_t slash = text.find('/', rest);
  const std::string hostPart = text.substr(rest, slash == std::string::npos ? std::string::npos : slash - rest);
  // Without a path the directory is "/"; a trailing slash is always ensured so that file names can
  // be appended directly.
  r.path = slash == std::string::npos ? "/" : text.substr(slash);
  if (r.path.back() != '/') r.path += '/';
  std::string portText;
  bool portGiven = false;
  if (!hostPart.empty() && hostPart[0] == '[') {  // [IPv6 literal][:port]
    const size_t close = hostPart.find(']');
    if (close == std::string::npos) return bad();
    r.host = hostPart.substr(1, close - 1);
    if (!ValidIPv6Literal(r.host)) return bad();
    if (close + 1 < hostPart.size()) {
      if (hostPart[close + 1] != ':') return bad();
      portText = hostPart.substr(close + 2);
      portGiven = true;
    }
  } else {
    // An unbracketed host is split at its first colon, so a bare IPv6 address without brackets
    // fails the host-name check.
    const size_t colon = hostPart.find(':');
    r.host = hostPart.substr(0, colon);
    if (colon != std::string::npos) {
      portText = hostPart.substr(colon + 1);
      portGiven = true;
    }
    if (!ValidHostName(r.host)) return bad();
  }
  r.port = DefaultPort(r.scheme);
  if (portGiven) {
    // Limiting the text to five digits keeps the accumulation below overflow before the range
    // check rejects 0 and values above 65535.
    if (portText.empty() || portText.size() > 5) return bad();
    unsigned long p = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return bad();
      p = p * 10 + unsigned(c - '0');
    }
    if (p == 0 || p > 65535) return bad();
    r.port = uint16_t(p);
  }
  if (!ValidPath(r.path)) return bad();
  if (terminal) {
    std::fprintf(out, "Using alternate upstream: %s://%s", r.scheme.c_str(), r.host.c_str());
    if (r.port != DefaultPort(r.scheme)) std::fprintf(out, ":%hu", r.port);
    std::fprintf(out, "\n%s\n", r.path.c_str());
  }
  *u = std::move(r);
  return rc::kOk;
}

uint64_t RevisionFromVersion(std::string_view v) {
  const size_t dot = v.find('.');
  // The revision needs a digit on each side of the first dot. For "5.3.x.1234", a='5' and b='3'
  // give n=53, the tail after the last dot is "1234", and the result is 5300001234. Values of n at
  // 30 or below yield 0, which means invalid.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= v.size()) return 0;
  const char a = v[dot - 1], b = v[dot + 1];
  if (!std::isdigit(static_cast<unsigned char>(a)) || !std::isdigit(static_cast<unsigned char>(b)))
    return 0;
  const uint64_t n = uint64_t(a - '0') * 10 + uint64_t(b - '0');
  if (n <= 30) return 0;
  const std::string_view tail = v.substr(v.rfind('.') + 1);
  // The date part must stay below the N digits, or 5.2 with a long tail would pass 5.3.
  if (tail.empty() || tail.size() > 8) return 0;
  uint64_t date = 0;
  for (char c : tail) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    date = date * 10 + uint64_t(c - '0');
  }
  return n * 100000000ULL + date;
}

VersionFields ParseVersionFile(std::string_view text) {
  VersionFields fields;
  size_t start = 0;
  while (start < text.size()) {
    // CR and LF each end a line, so CRLF produces an empty line in between; it has no separator
    // and is skipped.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    size_t sep = line.find(':');
    // ':' is preferred; '=' is used only when the line has no colon at all.
    if (sep == std::string_view::npos) sep = line.find('=');
    if (sep == std::string_view::npos) continue;
    std::string_view name = line.substr(0, sep);
    const size_t blank = name.find_first_of(" \t");
    if (blank != std::string_view::npos) name = name.substr(0, blank);
    if (name.empty()) continue;
    std::string_view value = line.substr(sep + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Keys are lowercased and the name is cut at its first blank; a later duplicate key replaces
    // an earlier one.
    fields[Lower(std::string(name))] = std::string(value);
  }
  return fields;
}

std::string DownloadBase(const Upstream& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (u.port != DefaultPort(u.scheme)) host.append(":").append(std::to_string(u.port));
  return u.scheme + "://" + host + u.path;
}

ResultCode ReportUpdate(const VersionFields& fields, const Upstream& u, const std::string& kindIn,
                        bool terminal, FILE* out, FILE* err) {
  const std::string kind = kindIn.empty() ? "tgz" : kindIn;
  const std::string version = Field(fields, "version");
  const std::string distributor = Field(fields, "distributor");
  const std::string location = Field(fields, "location");
  const std::string deb = Field(fields, "deb"), rpm = Field(fields, "rpm"),
                    filename = Field(fields, "filename");
  // The package kind picks the field to check: "deb" and "rpm" use their own fields, and anything
  // else, including the default "tgz", uses filename.
  const std::string& package = kind == "deb" ? deb : kind == "rpm" ? rpm : filename;
  const uint64_t revision = RevisionFromVersion(version);

  // Every missing field is collected before failing, so a single message lists them all and the
  // run returns 42.
  std::string missing;
  if (distributor.empty()) missing += "  Distributor name not present\n";
  if (package.empty() && location.empty()) {
    missing += kind == "deb"   ? "  No DEB package available.\n"
               : kind == "rpm" ? "  No RPM package available\n"
                               : "  Filename and location not present\n";
  }
  if (version.empty()) missing += "  Version not present\n";
  else if (revision == 0) missing += "  Revision invalid\n";
  if (!missing.empty()) {
    std::fprintf(err, "File VERSION.txt does not contain all required fields.\n%s", missing.c_str());
    return 42;
  }

  // Only a strictly greater revision counts as an update; an equal revision reports "No".
  const bool newer = revision > kRevisionNumber;
  const std::string base = DownloadBase(u);
  if (terminal) {
    std::fprintf(out, "Installed version: %s\n", kVersionString);
    std::fprintf(out, "Upstream version:  %s\n", version.c_str());
    std::fprintf(out, "Distributor:       %s\n", distributor.c_str());
    std::fprintf(out, "Update available:  %s\n", newer ? "Yes" : "No");
    if (!newer) {
      std::fprintf(out, "You already have the latest version.\n");
    } else if (!location.empty()) {
      std::fprintf(out, "Please visit:      %s\n", location.c_str());
    } else {
      // On a terminal, every non-empty package name gets a link, not just the one matching the
      // requested kind.
      for (const std::string* name : {&deb, &rpm, &filename})
        if (!name->empty()) std::fprintf(out, "Download link:     %s%s\n", base.c_str(), name->c_str());
    }
    return rc::kOk;
  }
  // Off a terminal, only the download URL goes to out, so a script can capture it; all other
  // messages go to err.
  if (!newer) {
    std::fprintf(err, "You already have the latest version.\n");
  } else if (!location.empty()) {
    std::fprintf(err,
                 "A newer version (%s) is available, but cannot be automatically\n"
                 "downloaded or installed. Please visit:\n%s\n",
                 version.c_str(), location.c_str());
  } else {
    // package is non-empty here, because the check above fails when both package and location are
    // empty.
    std::fprintf(out, "%s%s\n", base.c_str(), package.c_str());
  }
  return rc::kOk;
}

void PrintChangelog(std::string_view text, const std::string& host, const std::string& when,
                    bool terminal, FILE* out) {
  // Non-terminal output is the body unaltered, without stripping control sequences, followed by a
  // blank line.
  if (!terminal) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputs("\n\n", out);
    return;
  }
  std::fprintf(out, "Downloaded %u bytes from %s on %s\n\n", unsigned(text.size()), host.c_str(),
               when.c_str());
  static const std::string kTitle = "Quorvan for Linux";
  const std::string release = ReleasePrefix();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = StripTerminalControls(text.substr(start, end - start));
    start = end + 1;
    // A CR directly followed by LF is consumed as a single line break, so CRLF text gets no extra
    // blank lines.
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    // Lines starting with the product title, or with the installed release's version prefix, are
    // highlighted in bold using ANSI escape codes; for release headings only the first word is
    // bold.
    if (line.compare(0, kTitle.size(), kTitle) == 0) {
      std::fprintf(out, "\033[1m%s\033[0m\n", line.c_str());
    } else if (line.compare(0, release.size(), release) == 0) {
      const size_t blank = line.find(' ');
      const std::string head = line.substr(0, blank);
      const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
      std::fprintf(out, "\033[1m%s\033[0m %s\n", head.c_str(), rest.c_str());
    } else {
      std::fprintf(out, "%s\n", line.c_str());
    }
  }
}

namespace {

HttpOptions OptionsFor(const ProbeSettings& s, bool terminal) {
  HttpOptions o;
  // When no family is given, 0 is passed; a given value of 10 selects AF_INET6 and any other given
  // value selects AF_INET.
  o.family = s.familyGiven ? (s.family == 10 ? AF_INET6 : AF_INET) : 0;
  o.terminal = terminal;
  return o;
}

}  // namespace

ResultCode CheckUpdate(const ProbeSettings& s, const std::string& configuredUrl) {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (terminal) std::printf("Checking for update\n");
  Upstream u;
  // An explicit target on the command line overrides the configured URL; a parse error ends the
  // run with its code.
  ResultCode r = ParseUpstream(s.target.empty() ? configuredUrl : s.target, &u, terminal, stdout, stderr);
  if (r != rc::kOk) return r;
  std::string body;
  r = HttpGet(u, "VERSION.txt", OptionsFor(s, terminal), &body);
  if (r != rc::kOk) return r;
  return ReportUpdate(ParseVersionFile(body), u, s.packageKind, terminal, stdout, stderr);
}

ResultCode ShowChangelog(const ProbeSettings& s, const std::string& configuredUrl) {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  if (terminal) std::printf("Checking upstream changelog\n");
  Upstream u;
  ResultCode r = ParseUpstream(s.target.empty() ? configuredUrl : s.target, &u, terminal, stdout, stderr);
  if (r != rc::kOk) return r;
  std::string body;
  r = HttpGet(u, "CHANGELOG.txt", OptionsFor(s, terminal), &body);
  if (r != rc::kOk) return r;
  // The header shows the local time of the download.
  PrintChangelog(body, u.host, FormatTimeFields(GetTimeFields(true)), terminal, stdout);
  std::printf("---End of File---\n");
  return rc::kOk;
}
