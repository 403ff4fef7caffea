// qvprobe -update and -changelog: where the upstream is, its VERSION.txt and revision numbers,
// the update report, and the change log. Nothing is downloaded or installed automatically.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"
#include "probe/command_line.h"
#include "probe/http_get.h"

// The built-in upstream, used when neither a target nor misc:updateURL names one.
inline constexpr const char* kDefaultUpstreamHost = "download.quorvan.com";
inline constexpr const char* kDefaultUpstreamPath = "/tryout/quorvan/qvsyncd/";

// Fills *u from text ("http[s]://host[:port][/path]"); empty text gives the built-in default
// (https, port 443). 0, or 22 after "Was expecting ..." on err. On a terminal the alternate
// upstream is shown on out.
ResultCode ParseUpstream(const std::string& text, Upstream* u, bool terminal, FILE* out, FILE* err);

// "5.3.a.20270101" → 5320270101: the digits around the first dot as a two-digit number N and,
// when N > 30, N × 100000000 plus the number after the last dot; 0 for anything else.
uint64_t RevisionFromVersion(std::string_view version);

// VERSION.txt: name → value, names lower-cased, a later line wins.
using VersionFields = std::map<std::string, std::string>;
VersionFields ParseVersionFile(std::string_view text);

// "scheme://host[:port]/path/": the port only when it is not the scheme's default.
std::string DownloadBase(const Upstream& u);

// The update report for a parsed VERSION.txt. kind is "deb", "rpm" or "tgz" (empty: tgz).
// 0, or 42 when a required field is missing.
ResultCode ReportUpdate(const VersionFields& fields, const Upstream& u, const std::string& kind,
                        bool terminal, FILE* out, FILE* err);

// The change log as it is shown: on a terminal line by line with the version lines in bold
// and control characters removed; otherwise the text as received.
void PrintChangelog(std::string_view text, const std::string& host, const std::string& when,
                    bool terminal, FILE* out);

ResultCode CheckUpdate(const ProbeSettings& s, const std::string& configuredUrl);
ResultCode ShowChangelog(const ProbeSettings& s, const std::string& configuredUrl);
