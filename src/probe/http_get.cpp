/*
 * Fetches one file over HTTP or HTTPS with libcurl and turns the outcome into a result code plus a
 * message on the caller's error stream. HttpGet resolves the host itself, drops duplicate
 * addresses and runs Perform once per address. Perform pins curl to that address, collects headers
 * and body into a Transfer through OnHeader and OnBody, and uses the socket callbacks to record
 * whether TCP ever connected. Only a socket that could not be made, or a connection that never
 * stood, moves on to the next address; every other outcome ends the call. A finished transfer is
 * rejoined and judged by SplitHttpReply, and StripTerminalControls cleans any server text before
 * it is printed.
 */
#include "probe/http_get.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/paths.h"
#include "daemon/version.h"

namespace {

// A UTF-8 continuation byte has the bit pattern 10xxxxxx, that is 0x80..0xBF.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of a well-formed UTF-8 sequence at text[i], 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  // Lead bytes 0x80..0xC1 and 0xF5..0xFF return 0, so two-byte forms from C0 or C1 and lead bytes
  // above F4 count as not UTF-8. Beyond that, only the lead byte and the continuation pattern are
  // checked.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  // A sequence cut off by the end of the text is not UTF-8: E2 82 as the last two bytes gives 0.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if (!IsContinuation(static_cast<unsigned char>(text[i + k]))) return 0;
  return n;
}

// Skips the body of a control string (OSC, DCS ...) that starts at i: up to and including
// BEL, ESC '\' or the 8-bit string terminator.
size_t SkipControlString(std::string_view t, size_t i) {
  // An unterminated string consumes everything to the end of the text, so nothing after an
  // unclosed OSC reaches the output.
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == 0x07) return i + 1;
    // An ESC that is not followed by '\' still ends the string and is consumed with it.
    if (c == 0x1B) return i + 1 < t.size() && t[i + 1] == '\\' ? i + 2 : i + 1;
    // The 8-bit string terminator arrives here in its UTF-8 form, C2 9C.
    if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x9C) return i + 2;
    ++i;
  }
  return i;
}

// Skips a CSI body starting at i: parameter and intermediate bytes, then one final byte.
size_t SkipCsi(std::string_view t, size_t i) {
  // Example: for ESC [ 3 1 m the body 3, 1, m is consumed. '3' and '1' lie in 0x30..0x3F, and 'm'
  // (0x6D) is the final byte.
  while (i < t.size() && static_cast<unsigned char>(t[i]) >= 0x20 &&
         static_cast<unsigned char>(t[i]) <= 0x3F)
    ++i;
  while (i < t.size() && static_cast<unsigned char>(t[i]) >= 0x20 &&
         static_cast<unsigned char>(t[i]) <= 0x2F)
    ++i;
  // Without a final byte, i stays where the parameters stopped, and the next character is handled
  // as ordinary text.
  if (i < t.size() && static_cast<unsigned char>(t[i]) >= 0x40 &&
      static_cast<unsigned char>(t[i]) <= 0x7E)
    ++i;
  return i;
}

// What follows a C1 introducer (given as the 7-bit final byte: '[' CSI, ']' OSC ...).
size_t SkipAfterIntroducer(std::string_view t, size_t i, char kind) {
  // Kind 0, which comes from a C1 control that has no body, skips nothing beyond the introducer
  // itself.
  switch (kind) {
    case '[': return SkipCsi(t, i);
    case ']': case 'P': case 'X': case '^': case '_': return SkipControlString(t, i);
    default: return i;
  }
}

}  // namespace

// Walks the text once. It copies printable ASCII and well-formed multi-byte UTF-8 and drops
// anything that could steer a terminal. Each input byte yields at most one output byte, so the
// reserve is enough.
std::string StripTerminalControls(std::string_view t, bool keepNewlines) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == 0x1B) {
      ++i;
      // An ESC at the very end of the text is dropped and the loop ends.
      if (i >= t.size()) break;
      const unsigned char k = static_cast<unsigned char>(t[i]);
      if (k == '[' || k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
        // i + 1 steps past the introducer byte, so the body skipper starts on the first parameter
        // byte.
        i = SkipAfterIntroducer(t, i + 1, char(k));
      } else {
        // Two-byte (or intermediate + final) escape: ESC ( B, ESC c, ESC 7 ...
        while (i < t.size() && static_cast<unsigned char>(t[i]) >= 0x20 &&
               static_cast<unsigned char>(t[i]) <= 0x2F)
          ++i;
        // Example: in ESC ( B, '(' is consumed as an intermediate and 'B' as the final byte; in
        // ESC c only 'c' is consumed.
        if (i < t.size() && static_cast<unsigned char>(t[i]) >= 0x30 &&
            static_cast<unsigned char>(t[i]) <= 0x7E)
          ++i;
      }
      continue;
    }
    // The remaining C0 controls and DEL are dropped. Tab is kept, LF only with keepNewlines, and
    // CR never.
    if (c < 0x20 || c == 0x7F) {
      if (c == '\t' || (keepNewlines && c == '\n')) out.push_back(char(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    const size_t n = Utf8Length(t, i);
    // The '?' keeps one visible mark in place of the byte instead of passing it through.
    if (n == 0) {  // not UTF-8: a lone 8-bit byte may be a C1 control to some terminals
      out.push_back('?');
      ++i;
      continue;
    }
    // Only C2 80..C2 9F are C1 controls. C2 A0 and above are ordinary characters and fall through
    // to be copied.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
      // C1 control as UTF-8 (U+0080..U+009F); CSI and the string introducers take their body.
      const unsigned char k = static_cast<unsigned char>(t[i + 1]);
      i += 2;
      // Example: C2 9B is CSI, so C2 9B 3 1 m vanishes entirely. C2 85 maps to kind 0, so only its
      // two bytes are dropped.
      const char kind = k == 0x9B ? '[' : k == 0x9D ? ']' : k == 0x90 ? 'P' : k == 0x98 ? 'X'
                        : k == 0x9E ? '^' : k == 0x9F ? '_' : 0;
      i = SkipAfterIntroducer(t, i, kind);
      continue;
    }
    // A well-formed sequence of two to four bytes is copied unchanged.
    out.append(t.substr(i, n));
    i += n;
  }
  return out;
}

// The reply is reset first, so on an error the caller sees only what was parsed before the failing
// check.
ResultCode SplitHttpReply(std::string_view raw, const std::string& file, const std::string& host,
                          HttpReply* reply, std::string* message) {
  *reply = HttpReply{};
  message->clear();
  // The header block ends at the first empty line (LF LF or LF CR LF).
  size_t headerEnd = std::string_view::npos, bodyStart = 0;
  // Example: for "HTTP/1.1 200 OK\r\n\r\nbody" the first LF is at 16 and is followed by CR LF, so
  // headerEnd is 17 and bodyStart is 19. For "HTTP/1.1 200 OK\n\nbody" the LF LF case gives 16 and
  // 17.
  for (size_t i = raw.find('\n'); i != std::string_view::npos; i = raw.find('\n', i + 1)) {
    if (i + 1 < raw.size() && raw[i + 1] == '\n') {
      headerEnd = i + 1;
      bodyStart = i + 2;
      break;
    }
    if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') {
      headerEnd = i + 1;
      bodyStart = i + 3;
      break;
    }
  }
  // A reply with no empty line, including an empty input, is reported as malformed with 42.
  if (headerEnd == std::string_view::npos) {
    *message = "Malformed HTTP response: Headers not terminated.\n";
    return 42;
  }
  // Splits [0, headerEnd) into lines; the blank separator line lies at or after headerEnd and is
  // not stored. headerEnd is at least 1, so at least one line is stored and front() below is
  // valid.
  size_t start = 0;
  while (start < headerEnd) {
    size_t nl = raw.find('\n', start);
    if (nl == std::string_view::npos || nl >= headerEnd) nl = headerEnd;
    std::string_view line = raw.substr(start, nl - start);
    // Lines ending in CR LF lose the CR; lines ending in a bare LF need nothing removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reply->headerLines.emplace_back(line);
    start = nl + 1;
  }
  const std::string& status = reply->headerLines.front();
  // Example: "HTTP/1.1 404 Not Found" gives 404. In "HTTP/1.1 2000" the fourth digit is neither
  // the end nor a space, so status stays 0.
  if (status.compare(0, 4, "HTTP") == 0) {
    size_t p = status.find(' ');
    if (p != std::string::npos) {
      while (p < status.size() && status[p] == ' ') ++p;
      unsigned code = 0, digits = 0;
      while (p < status.size() && digits < 3 && status[p] >= '0' && status[p] <= '9') {
        code = code * 10 + unsigned(status[p] - '0');
        ++p;
        ++digits;
      }
      if (digits == 3 && (p == status.size() || status[p] == ' ')) reply->status = code;
    }
  }
  // Every status other than 200, including 0, fails with 42. The message lists every non-empty
  // header line with its controls stripped, so header text cannot send escape sequences to the
  // terminal.
  if (reply->status != 200) {
    const char* what = reply->status == 301 || reply->status == 302
                           ? "has moved. See Location: below.\n\n"
                       : reply->status == 404 ? "not found.\n\n"
                       : reply->status == 500 ? "server error\n\n"
                                              : "not available.\n\n";
    *message = "Unexpected response code " + std::to_string(reply->status) + " from " + host +
               ": \n  File " + file + " " + what;
    for (const std::string& line : reply->headerLines)
      if (!line.empty()) *message += "  " + StripTerminalControls(line) + "\n";
    return 42;
  }
  // A 200 with nothing after the blank line is refused too.
  if (bodyStart >= raw.size()) {
    *message = "Malformed HTTP response: No body after headers.\n";
    return 42;
  }
  // The same limit is also enforced during the transfer; here it covers raw input that did not
  // come through it.
  if (raw.size() - bodyStart > kHttpBodyLimit) {
    *message = "File " + file + " is too large\n";
    return 105;
  }
  reply->body.assign(raw.substr(bodyStart));
  return rc::kOk;
}

// The comparison ignores case, so "HTTPS" also gives 443. Any other scheme, even an unknown one,
// gives 80.
uint16_t DefaultPort(const std::string& scheme) {
  return strcasecmp(scheme.c_str(), "https") == 0 ? 443 : 80;
}

std::string UpstreamUrl(const Upstream& u, const std::string& file) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.scheme + "://" + host + ":" + std::to_string(u.port) + u.path + file;
}

namespace {

// Per-attempt state shared by all curl callbacks of one Perform. HttpGet makes a fresh one for
// each address, so no flag carries over from an earlier address.
struct Transfer {
  std::string headers, body;
  bool tooLarge = false;
  bool connected = false;     // the request was about to go out
  bool tcpConnected = false;  // the TCP connection stood
  bool headersDone = false;   // the blank line after the headers has come
  int socketErrno = 0;
  const HttpOptions* options = nullptr;
  const std::string* file = nullptr;
};

// A chunk that would push the body past kHttpBodyLimit is refused rather than truncated, so the
// body is either whole or reported as too large.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kHttpBodyLimit) {
    t->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // An interim reply (100 Continue ...) is followed by the real one: keep only the last block.
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    t->headers.clear();
    t->headersDone = false;
  } else if (t->headersDone) {
    return n;  // trailers of a chunked body: the header block is complete
  }
  // The blank line is stored as well, so headers + body, rejoined in HttpGet, still contain the
  // empty line that SplitHttpReply looks for.
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n'))
    t->headersDone = true;
  // The header block is held to the same limit as the body.
  if (t->headers.size() + n > kHttpBodyLimit) {
    t->tooLarge = true;
    return 0;
  }
  t->headers.append(data, n);
  return n;
}

// Called once the connection (and TLS) is up, just before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // Perform also reads this flag as proof that a connection stood.
  t->connected = true;
  if (t->options->terminal) {
    std::fprintf(t->options->out, "Connected. Retrieving file %s.\n\n", t->file->c_str());
    std::fflush(t->options->out);
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(user);
  // SOCK_CLOEXEC keeps the socket out of any program this process later executes. A failure is
  // remembered so HttpGet can report the address family.
  const int fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) {
    t->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  // Two SYN retries: an address that does not answer is given up after about 7 s.
  int syncnt = 2;
  setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syncnt, sizeof syncnt);
  return fd;
}

// Whether the TCP connection stood is read off the socket as curl lets go of it: a time-out
// after it is a silent server (110), before it an address that did not answer.
int OnCloseSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // getpeername succeeds only on a socket whose connect completed. This separates a silent server
  // from an address that never answered.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) t->tcpConnected = true;
  return close(fd);
}

// Codes listed here become EPROTO in HttpGet. Failed peer verification is tested separately there
// because it gets its own code.
bool IsTlsFailure(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR: case CURLE_SSL_ENGINE_NOTFOUND: case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE: case CURLE_SSL_SHUTDOWN_FAILED: case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: case CURLE_SSL_CLIENTCERT: case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// What HttpGet needs from one Perform once the curl handle is gone: curl's code, whether TCP
// stood, the OS errno and curl's error text.
struct Attempt {
  CURLcode code = CURLE_OK;
  bool tcpConnected = false;
  long osErrno = 0;
  char error[CURL_ERROR_SIZE] = "";
};

// One transfer pinned to one address of the host.
Attempt Perform(const Upstream& u, const std::string& file, const std::string& address,
                Transfer* t) {
  Attempt a;
  // A handle that cannot be created is reported as out of memory and handled like any other final
  // error.
  CURL* curl = curl_easy_init();
  if (!curl) {
    a.code = CURLE_OUT_OF_MEMORY;
    return a;
  }
  const std::string url = UpstreamUrl(u, file);
  const std::string agent = std::string("qvprobe/") + kVersionString;
  // "Connection: close" together with FORBID_REUSE gives each attempt a fresh connection of its
  // own.
  curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
  headers = curl_slist_append(headers, "Accept:");  // no header of curl's own choosing
  curl_slist* resolve = nullptr;
  in6_addr probe{};
  // A literal host needs no pinning, since curl connects to that address anyway. probe only serves
  // as scratch space large enough for either family.
  const bool numeric = inet_pton(AF_INET, u.host.c_str(), &probe) == 1 ||
                       inet_pton(AF_INET6, u.host.c_str(), &probe) == 1;
  if (!numeric) {
    // The CURLOPT_RESOLVE entry host:port:address makes curl connect to this address while it
    // keeps the name for the Host header and the certificate check. An IPv6 address is bracketed,
    // so example.org, 443 and ::1 give example.org:443:[::1].
    const std::string pin = u.host + ":" + std::to_string(u.port) + ":" +
                            (address.find(':') != std::string::npos ? "[" + address + "]" : address);
    resolve = curl_slist_append(nullptr, pin.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 301 or 302 reaches SplitHttpReply, which reports it and lists
  // the Location header.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // never through a proxy named in the environment
  // Keeps curl from using signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Below a test root the root's CA bundle is the only trust store.
  if (!paths::Root().empty()) {
    const std::string bundle = paths::CaBundleFile();
    struct stat st{};
    // If the bundle is missing or is not a regular file, curl's default trust store stays in
    // effect.
    if (stat(bundle.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
  }
  // The connect may take kHttpReceiveTimeoutSeconds, and the transfer may stay below 1 byte/s for
  // no longer than that. The whole attempt ends after kHttpTotalTimeoutSeconds.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(kHttpReceiveTimeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(kHttpReceiveTimeoutSeconds));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(kHttpTotalTimeoutSeconds));
  // curl refuses early when the announced size is over the limit; OnBody covers replies that
  // announce no size.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kHttpBodyLimit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, t);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, a.error);
  a.code = curl_easy_perform(curl);
  // The OS errno is read before cleanup, while the handle still exists.
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &a.osErrno);
  // If curl left the error buffer empty, its generic text for the code is put there.
  if (!a.error[0]) std::snprintf(a.error, sizeof a.error, "%s", curl_easy_strerror(a.code));
  curl_easy_cleanup(curl);  // closes the socket, if curl still holds it
  // Either sign is enough: the prerequest callback shows the request was about to go out, and
  // getpeername shows the TCP connect had completed.
  a.tcpConnected = t->tcpConnected || t->connected;
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return a;
}

}  // namespace

// The host is resolved here rather than inside curl, so each address can be tried in turn and a
// failure can be reported per address.
ResultCode HttpGet(const Upstream& u, const std::string& file, const HttpOptions& o,
                   std::string* body) {
  static std::once_flag init;
  // Global curl setup runs once per process, before the first handle is created.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  body->clear();

  addrinfo hints{};
  // Any other value of o.family asks for both families.
  hints.ai_family = o.family == AF_INET || o.family == AF_INET6 ? o.family : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int g = getaddrinfo(u.host.c_str(), nullptr, &hints, &res);
  if (g != 0 || !res) {
    std::fprintf(o.err, "Could not resolve %s. Make sure this machine has Internet available.\n",
                 u.host.c_str());
    // EAI_SYSTEM returns the OS error. A success with an empty list is treated as EAI_NONAME.
    return g == EAI_SYSTEM ? errno : g != 0 ? g : EAI_NONAME;
  }
  std::vector<std::string> addresses;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* bytes = a->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Only IPv4 and IPv6 entries are kept, in resolver order and each text once, because
    // getaddrinfo can list one address several times.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
        inet_ntop(a->ai_family, bytes, text, sizeof text)) {
      bool seen = false;
      for (const std::string& s : addresses) seen = seen || s == text;
      if (!seen) addresses.emplace_back(text);
    }
  }
  freeaddrinfo(res);

  // If no address survives, the loop is skipped and the call ends with 64.
  for (const std::string& address : addresses) {
    if (o.terminal) {
      std::fprintf(o.out, "Connecting to %s (%s)\n", u.host.c_str(), address.c_str());
      std::fflush(o.out);
    }
    Transfer t;
    t.options = &o;
    t.file = &file;
    const Attempt a = Perform(u, file, address, &t);
    // A socket that could not be made is not final; the next address, which may be of the other
    // family, is tried.
    if (t.socketErrno) {
      std::fprintf(o.err, "Could not create %s TCP socket to connect to %s (%s).\n",
                   address.find(':') != std::string::npos ? "IPv6" : "IPv4", u.host.c_str(),
                   address.c_str());
      if (o.family == 0) std::fprintf(o.err, "Try again using -4 or -6 to force IPv4 or IPv6.\n");
      continue;
    }
    // A refused or timed-out connect that never reached TCP moves on to the next address. A
    // time-out after TCP stood means a silent server and is final further down.
    if (!a.tcpConnected && (a.code == CURLE_COULDNT_CONNECT || a.code == CURLE_OPERATION_TIMEDOUT)) {
      if (o.terminal) {
        // The reason shown is a time-out if that occurred, otherwise the OS errno curl saw,
        // otherwise connection refused.
        const ResultCode why = a.code == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT
                               : a.osErrno ? ResultCode(a.osErrno) : ECONNREFUSED;
        std::fprintf(o.err, "Connection attempt failed: %s\n", ResultText(why));
      }
      continue;
    }
    // CURLE_GOT_NOTHING also goes to SplitHttpReply: with no header data stored the input has no
    // LF, which gives the not-terminated message and 42.
    if (a.code == CURLE_OK || a.code == CURLE_GOT_NOTHING) {
      HttpReply reply;
      std::string message;
      // Headers and body are rejoined because SplitHttpReply expects the reply as it was received.
      const ResultCode r = SplitHttpReply(t.headers + t.body, file, u.host, &reply, &message);
      if (r != rc::kOk) {
        std::fputs(message.c_str(), o.err);
        return r;
      }
      *body = std::move(reply.body);
      return rc::kOk;
    }
    // This comes before the other checks because OnBody's refusal surfaces as a curl write error,
    // not as a size error.
    if (t.tooLarge || a.code == CURLE_FILESIZE_EXCEEDED) {
      std::fprintf(o.err, "File %s is too large\n", file.c_str());
      return 105;
    }
    if (a.code == CURLE_OPERATION_TIMEDOUT) {
      std::fprintf(o.err, "Failure getting response from %s.\n", u.host.c_str());
      return ETIMEDOUT;
    }
    // A TLS failure ends the call at once; neither another address nor plain http is tried.
    if (a.code == CURLE_PEER_FAILED_VERIFICATION || IsTlsFailure(a.code)) {
      std::fprintf(o.err, "Secure connection to %s failed: %s\n", u.host.c_str(),
                   StripTerminalControls(a.error).c_str());
      return a.code == CURLE_PEER_FAILED_VERIFICATION ? rc::kAuthenticationFailed : EPROTO;
    }
    if (a.code == CURLE_SEND_ERROR) {
      std::fprintf(o.err, "Failure sending request to %s.\n", u.host.c_str());
      return a.osErrno ? ResultCode(a.osErrno) : EPIPE;
    }
    if (a.code == CURLE_WEIRD_SERVER_REPLY || a.code == CURLE_UNSUPPORTED_PROTOCOL) {
      std::fprintf(o.err, "Malformed HTTP response from %s: %s\n", u.host.c_str(),
                   StripTerminalControls(a.error).c_str());
      return 42;
    }
    // Any other code is final as well. For receive errors and partial bodies only this first line
    // is printed, without curl's text.
    std::fprintf(o.err, "Failure getting response from %s.\n", u.host.c_str());
    if (a.code != CURLE_RECV_ERROR && a.code != CURLE_PARTIAL_FILE)
      std::fprintf(o.err, "  %s\n", StripTerminalControls(a.error).c_str());
    // Returns the OS errno if curl saw one, otherwise ECONNRESET.
    if (a.code == CURLE_RECV_ERROR) return a.osErrno ? ResultCode(a.osErrno) : ECONNRESET;
    if (a.code == CURLE_PARTIAL_FILE) return EIO;
    return EPROTO;
  }
  // Reached when every address either failed to connect before TCP stood or could not get a
  // socket, or when no address was left after resolving.
  std::fprintf(o.err, "Could not connect to %s on port %u.\n", u.host.c_str(), unsigned(u.port));
  return 64;
}
