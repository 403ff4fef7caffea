/*
 * Tests the update check piece by piece. ParseUpstream turns the user's upstream text into an
 * Upstream, and DownloadBase/UpstreamUrl rebuild URLs from it. SplitHttpReply separates a raw
 * reply into status and body, and ParseVersionFile turns that body into fields keyed by lowercased
 * name. RevisionFromVersion turns version text into a comparable number, and ReportUpdate prints
 * the verdict. StripTerminalControls is tested directly and through the report cases, because
 * upstream text reaches a terminal. Capture2 collects what each function writes to its out and err
 * streams.
 */
#include "probe/update_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/version.h"
#include "probe/http_get.h"

namespace {

// Runs a function that writes to two FILE*s (out, err) and returns what each got.
template <typename F>
std::pair<std::string, std::string> Capture2(F f) {
  // Both streams must be closed before the buffers are read, because open_memstream sets pointer
  // and size only on flush or close.
  char *ob = nullptr, *eb = nullptr;
  size_t os = 0, es = 0;
  FILE* out = open_memstream(&ob, &os);
  FILE* err = open_memstream(&eb, &es);
  f(out, err);
  std::fclose(out);
  std::fclose(err);
  std::pair<std::string, std::string> r{std::string(ob, os), std::string(eb, es)};
  std::free(ob);
  std::free(eb);
  return r;
}

// Accepted forms lowercase the scheme but keep the host's case. A missing port becomes 80 or 443,
// the path always ends in '/' ("/dir" → "/dir/"), and IPv6 brackets are removed. The shown line
// omits the port only when it is the scheme's default.
TEST(ParseUpstream, Table) {
  struct Case {
    const char* text;
    ResultCode code;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
    const char* shown;  // what a terminal shows (when the code is 0)
  };
  const Case cases[] = {
      {"http://host", 0, "http", "host", 80, "/", "Using alternate upstream: http://host\n/\n"},
      {"HTTP://Host.example:8080/dir", 0, "http", "Host.example", 8080, "/dir/",
       "Using alternate upstream: http://Host.example:8080\n/dir/\n"},
      {"https://127.0.0.1:8443/a/b/", 0, "https", "127.0.0.1", 8443, "/a/b/",
       "Using alternate upstream: https://127.0.0.1:8443\n/a/b/\n"},
      {"https://localhost/x", 0, "https", "localhost", 443, "/x/", "Using alternate upstream: https://localhost\n/x/\n"},
      {"https://localhost:80/", 0, "https", "localhost", 80, "/", "Using alternate upstream: https://localhost:80\n/\n"},
      {"http://[::1]:8080/d/", 0, "http", "::1", 8080, "/d/", "Using alternate upstream: http://::1:8080\n/d/\n"},
      {"http://[::1]/", 0, "http", "::1", 80, "/", nullptr},
      {"ftp://host/", 22, "", "", 0, "", nullptr},
      {"host/path", 22, "", "", 0, "", nullptr},
      {"http://", 22, "", "", 0, "", nullptr},
      {"http:///path", 22, "", "", 0, "", nullptr},
      {"http://host:/", 22, "", "", 0, "", nullptr},
      {"http://host:0/", 22, "", "", 0, "", nullptr},
      {"http://host:65536/", 22, "", "", 0, "", nullptr},
      {"http://host:8x/", 22, "", "", 0, "", nullptr},
      {"http://host:1:2/", 22, "", "", 0, "", nullptr},
      {"http://user@host/", 22, "", "", 0, "", nullptr},
      {"http://[::1/", 22, "", "", 0, "", nullptr},
      {"http://[::1]x/", 22, "", "", 0, "", nullptr},
      {"http://host/a b/", 22, "", "", 0, "", nullptr},
      {"http://host/a?q=1", 22, "", "", 0, "", nullptr},
      {"http://host/\x1b[2J/", 22, "", "", 0, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Upstream u;
    ResultCode r = 0;
    auto [out, err] = Capture2([&](FILE* o, FILE* e) { r = ParseUpstream(c.text, &u, true, o, e); });
    EXPECT_EQ(r, c.code);
    if (c.code == 0) {
      EXPECT_EQ(u.scheme, c.scheme);
      EXPECT_EQ(u.host, c.host);
      EXPECT_EQ(u.port, c.port);
      EXPECT_EQ(u.path, c.path);
      // Rows without a shown text only check the parsed fields.
      if (c.shown) {
        EXPECT_EQ(out, c.shown);
      }
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "Was expecting http://server[:port]/path/\n");
      EXPECT_EQ(out, "");
    }
  }
}

TEST(ParseUpstream, DefaultIsHttpsOn443AndQuietWhenRedirected) {
  Upstream u;
  // Empty text selects the built-in https upstream on 443 and, unlike an alternate, announces
  // nothing.
  auto [out, err] = Capture2([&](FILE* o, FILE* e) { EXPECT_EQ(ParseUpstream("", &u, true, o, e), 0); });
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.port, 443);
  EXPECT_EQ(u.path, "/tryout/quorvan/qvsyncd/");
  EXPECT_EQ(out, "");
  // With the terminal flag false even an alternate upstream is parsed silently.
  auto [out2, err2] = Capture2([&](FILE* o, FILE* e) { ParseUpstream("http://h:81/", &u, false, o, e); });
  EXPECT_EQ(out2, "");
}

TEST(DownloadBase, PortOnlyWhenNotTheSchemeDefault) {
  // DownloadBase drops the default port and re-adds IPv6 brackets; UpstreamUrl below always keeps
  // the port.
  EXPECT_EQ(DownloadBase({"http", "h", 80, "/d/"}), "http://h/d/");
  EXPECT_EQ(DownloadBase({"http", "h", 8080, "/d/"}), "http://h:8080/d/");
  EXPECT_EQ(DownloadBase({"https", "h", 443, "/"}), "https://h/");
  EXPECT_EQ(DownloadBase({"https", "h", 80, "/"}), "https://h:80/");
  EXPECT_EQ(DownloadBase({"http", "::1", 8080, "/"}), "http://[::1]:8080/");
  EXPECT_EQ(UpstreamUrl({"https", "::1", 443, "/x/"}, "VERSION.txt"), "https://[::1]:443/x/VERSION.txt");
}

TEST(RevisionFromVersion, Table) {
  // The revision joins the digit before the first dot, the digit after it and the date padded to 8
  // digits: "3.1.a.1" → 31 and 00000001 → 3100000001. The letter field is ignored, and a leading
  // pair of digits below 31 gives 0.
  const std::pair<const char*, uint64_t> cases[] = {
      {"5.2.b.20260302", 5220260302ULL},
      {"5.3.a.20270101", 5320270101ULL},
      {"3.1.a.1", 3100000001ULL},
      {"3.0.a.20270101", 0},    // N = 30 is not above 30
      {"2.9.z.20270101", 0},
      {"5.2.b.x", 0},
      {"5.2.b.", 0},
      {"5.2.b.123456789", 0},   // a date that would reach into the N digits
      {"52", 0},
      {"", 0},
      {".5.2", 0},
      {"5.", 0},
      {"a.2.b.1", 0},
      {"15.2.b.20260302", 5220260302ULL},  // the digit before the first dot
  };
  for (const auto& [text, revision] : cases) EXPECT_EQ(RevisionFromVersion(text), revision) << text;
  // The built version string must map to the built revision number, tying the two constants
  // together.
  EXPECT_EQ(RevisionFromVersion(kVersionString), kRevisionNumber);
}

TEST(ParseVersionFile, NamesValuesAndOrder) {
  // Names are lowercased and cut at their first blank. Values are trimmed, and CRLF, LF and bare
  // CR all end a line. Lines with no separator or an empty name are dropped, and a repeated name
  // keeps its last value.
  const VersionFields f = ParseVersionFile(
      "Version: 5.3.a.20270101\r\n"
      "distributor\t= Example Co: the first colon splits\n"  // no ':' before '=' → split at ':'
      "DEB=qvsyncd_5.3.deb\n"
      "RPM extra words: qvsyncd-5.3.rpm  \r"
      "no separator here\n"
      ": empty name\n"
      "Filename:first.tgz\n"
      "FILENAME :  second.tgz\n"
      "Location=\n");
  EXPECT_EQ(f.at("version"), "5.3.a.20270101");
  EXPECT_EQ(f.at("distributor"), "the first colon splits") << "split at the first ':'";
  EXPECT_EQ(f.at("deb"), "qvsyncd_5.3.deb");
  EXPECT_EQ(f.at("rpm"), "qvsyncd-5.3.rpm");
  EXPECT_EQ(f.at("filename"), "second.tgz");
  EXPECT_EQ(f.at("location"), "");
  EXPECT_EQ(f.count(""), 0u);
  EXPECT_EQ(f.count("no"), 0u);
}

TEST(ParseVersionFile, NameCutAtBlankBeforeColon) {
  // Without a colon the first '=' splits, so later '=' signs stay in the value.
  const VersionFields f = ParseVersionFile("Distributor Name: Example\nKey = v=1\n");
  EXPECT_EQ(f.at("distributor"), "Example");
  EXPECT_EQ(f.at("key"), "v=1");
}

// On a terminal the report prints a labelled summary. Otherwise it prints only the one link chosen
// by kind (tgz by default), or sends the notice to err. A Location field replaces the download
// links. Missing fields return 42 with one reason per line.
TEST(ReportUpdate, Table) {
  const Upstream u{"http", "h", 8080, "/dir/"};
  struct Case {
    const char* file;
    const char* kind;
    bool terminal;
    ResultCode code;
    const char* out;
    const char* err;
  };
  // A complete newer file, with one package name for each kind.
  const char* kNewer = "Version: 5.3.a.20270101\nDistributor: Example\nDEB: a.deb\nRPM: a.rpm\nFilename: a.tgz\n";
  const Case cases[] = {
      {kNewer, "", true, 0,
       "Installed version: 5.2.b.20260302\nUpstream version:  5.3.a.20270101\nDistributor:       Example\n"
       "Update available:  Yes\nDownload link:     http://h:8080/dir/a.deb\n"
       "Download link:     http://h:8080/dir/a.rpm\nDownload link:     http://h:8080/dir/a.tgz\n",
       ""},
      {kNewer, "deb", false, 0, "http://h:8080/dir/a.deb\n", ""},
      {kNewer, "", false, 0, "http://h:8080/dir/a.tgz\n", ""},
      {"Version: 5.2.b.20260302\nDistributor: E\nFilename: a.tgz\n", "", true, 0,
       "Installed version: 5.2.b.20260302\nUpstream version:  5.2.b.20260302\nDistributor:       E\n"
       "Update available:  No\nYou already have the latest version.\n",
       ""},
      {"Version: 5.2.b.20260302\nDistributor: E\nFilename: a.tgz\n", "", false, 0, "",
       "You already have the latest version.\n"},
      {"Version: 5.3.a.20270101\nDistributor: E\nLocation: http://web/page\nDEB: a.deb\n", "deb", true, 0,
       "Installed version: 5.2.b.20260302\nUpstream version:  5.3.a.20270101\nDistributor:       E\n"
       "Update available:  Yes\nPlease visit:      http://web/page\n",
       ""},
      // -deb without a DEB line but with a web page: the page is reported.
      {"Version: 5.3.a.20270101\nDistributor: E\nLocation: http://web/page\n", "deb", false, 0, "",
       "A newer version (5.3.a.20270101) is available, but cannot be automatically\n"
       "downloaded or installed. Please visit:\nhttp://web/page\n"},
      {"", "", true, 42, "",
       "File VERSION.txt does not contain all required fields.\n  Distributor name not present\n"
       "  Filename and location not present\n  Version not present\n"},
      {"Version: 5.3.a.20270101\nDistributor: E\nFilename: a.tgz\n", "deb", true, 42, "",
       "File VERSION.txt does not contain all required fields.\n  No DEB package available.\n"},
      {"Version: 5.3.a.20270101\nDistributor: E\nFilename: a.tgz\n", "rpm", false, 42, "",
       "File VERSION.txt does not contain all required fields.\n  No RPM package available\n"},
      {"Version: 2.9.a.1\nDistributor: E\nFilename: a.tgz\n", "", true, 42, "",
       "File VERSION.txt does not contain all required fields.\n  Revision invalid\n"},
      // Control characters of the upstream never reach the terminal.
      {"Version: 5.3.a.20270101\nDistributor: E\x1b]0;title\x07vil\x1b[2J\nFilename: a\x9b.tgz\n", "", true, 0,
       "Installed version: 5.2.b.20260302\nUpstream version:  5.3.a.20270101\nDistributor:       Evil\n"
       "Update available:  Yes\nDownload link:     http://h:8080/dir/a?.tgz\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ResultCode r = -1;
    auto [out, err] = Capture2(
        [&](FILE* o, FILE* e) { r = ReportUpdate(ParseVersionFile(c.file), u, c.kind, c.terminal, o, e); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST(SplitHttpReply, Table) {
  // Headers end at the first blank line, CRLF or LF. An empty body is an error. A status that is
  // not three digits fails, and the reason phrase is optional.
  struct Case {
    std::string raw;
    ResultCode code;
    unsigned status;
    const char* body;
    const char* message;
  };
  // One byte over kHttpBodyLimit, so the limit itself is what returns 105.
  const std::string big(kHttpBodyLimit + 1, 'x');
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\nVersion: 1\n", 0, 200, "Version: 1\n", ""},
      {"HTTP/1.0 200 OK\n\nbody", 0, 200, "body", ""},
      {"HTTP/1.1 200 OK\r\n\r\nA\r\n\r\nB", 0, 200, "A\r\n\r\nB", ""},  // only the first blank line ends headers
      {"HTTP/1.1 200 OK\r\nServer: s\r\n", 42, 0, "", "Malformed HTTP response: Headers not terminated.\n"},
      {"", 42, 0, "", "Malformed HTTP response: Headers not terminated.\n"},
      {"HTTP/1.1 200 OK\r\n\r\n", 42, 200, "", "Malformed HTTP response: No body after headers.\n"},
      {"HTTP/1.1 404 Not Found\r\nServer: s\r\n\r\ngone", 42, 404, "",
       "Unexpected response code 404 from h: \n  File F not found.\n\n  HTTP/1.1 404 Not Found\n  Server: s\n"},
      {"HTTP/1.1 301 Moved\r\nLocation: http://x/\r\n\r\n", 42, 301, "",
       "Unexpected response code 301 from h: \n  File F has moved. See Location: below.\n\n"
       "  HTTP/1.1 301 Moved\n  Location: http://x/\n"},
      {"HTTP/1.1 302 Found\r\n\r\n", 42, 302, "",
       "Unexpected response code 302 from h: \n  File F has moved. See Location: below.\n\n  HTTP/1.1 302 Found\n"},
      {"HTTP/1.1 500 Oops\r\n\r\nx", 42, 500, "",
       "Unexpected response code 500 from h: \n  File F server error\n\n  HTTP/1.1 500 Oops\n"},
      {"HTTP/1.1 503 Busy\r\nX: \x1b[31mred\r\n\r\nx", 42, 503, "",
       "Unexpected response code 503 from h: \n  File F not available.\n\n  HTTP/1.1 503 Busy\n  X: red\n"},
      {"FTP 200 OK\r\n\r\nx", 42, 0, "", nullptr},
      {"HTTP/1.1 20 OK\r\n\r\nx", 42, 0, "", nullptr},
      {"HTTP/1.1 2000 OK\r\n\r\nx", 42, 0, "", nullptr},
      {"HTTP/1.1 200\r\n\r\nx", 0, 200, "x", ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + big, 105, 200, "", "File F is too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    HttpReply reply;
    std::string message;
    const ResultCode r = SplitHttpReply(c.raw, "F", "h", &reply, &message);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(StripTerminalControls, Table) {
  // CSI, OSC (ended by BEL or ESC \\), two-byte escapes, C0 controls other than tab, DEL and
  // UTF-8-encoded C1 controls are removed, while printable UTF-8 stays. A raw 0x9b byte becomes
  // '?' but its parameters remain, and an unterminated sequence drops the rest of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"tab\tkept", "tab\tkept"},
      {"a\x1b[1;31mred\x1b[0m", "ared"},
      {"x\x1b]0;window title\x07y", "xy"},
      {"x\x1b]8;;http://evil\x1b\\link\x1b]8;;\x1b\\y", "xlinky"},
      {"clear\x1b" "c", "clear"},
      {"\x1b(Bz", "z"},
      {"bell\x07 bs\x08 cr\r del\x7f", "bell bs cr del"},
      {"utf8 \xc3\xa9t\xc3\xa9 \xe2\x82\xac", "utf8 \xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
      {"c1 \xc2\x9b" "2Jz", "c1 z"},
      {"c1 \xc2\x85next", "c1 next"},
      {"raw \x9b" "2J", "raw ?2J"},
      {"trailing esc\x1b", "trailing esc"},
      {"unterminated \x1b]0;title", "unterminated "},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripTerminalControls(in), want) << in;
  // Newlines are kept only when the second argument is true.
  EXPECT_EQ(StripTerminalControls("a\nb", true), "a\nb");
  EXPECT_EQ(StripTerminalControls("a\nb"), "ab");
}

TEST(PrintChangelog, TerminalAndRedirected) {
  const std::string text =
      "Quorvan for Linux\r\n\r\n5.2.b.20260302 First release\rplain \x1b[2Jline\n5.2.b.x\n";
  // On a terminal, a header line reports the byte count, host and time. The first line is bolded
  // whole, and a leading version token is bolded on its line. CR and CRLF become line breaks, and
  // controls are removed.
  auto [out, err] = Capture2([&](FILE* o, FILE*) { PrintChangelog(text, "h", "Mon Dec 07 2026 04:02:23", true, o); });
  EXPECT_EQ(out,
            "Downloaded " + std::to_string(text.size()) + " bytes from h on Mon Dec 07 2026 04:02:23\n\n"
            "\033[1mQuorvan for Linux\033[0m\n\n"
            "\033[1m5.2.b.20260302\033[0m First release\n"
            "plain line\n"
            "\033[1m5.2.b.x\033[0m \n");
  auto [raw, err2] = Capture2([&](FILE* o, FILE*) { PrintChangelog(text, "h", "t", false, o); });
  // Redirected output is the text unchanged plus two newlines.
  EXPECT_EQ(raw, text + "\n\n");
}

}  // namespace
