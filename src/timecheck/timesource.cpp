/*
 * Parses timesource configuration lines into TimesourceEntry values, turns entries back into text,
 * and keeps the candidate list of a check free of duplicates. ParseTimesource resets the entry,
 * splits the line on whitespace and walks keyword/value pairs, resolving the server through
 * getaddrinfo. It then applies defaults and final checks, asking a replaceable key lookup about
 * any key. FormatTimesource writes the same keyword language back, and AddSampleControlToList uses
 * it for trace lines. TimecheckInstallHooks wires the samplers, the key-ring lookup and the
 * configuration loader's active-line test, which parses with the key check skipped.
 */
#include "timecheck/timesource.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "config/conf_load.h"
#include "config/parms.h"
#include "logging/log.h"
#include "security/key_ring.h"
#include "timecheck/hyperv_client.h"
#include "timecheck/qv2_client.h"
#include "timecheck/timecheck.h"

namespace {

// Guards g_keyLookup. LookupKey holds this lock while the lookup runs, so a lookup must never call
// SetTimesourceKeyLookup, because the non-recursive mutex would already be held.
std::mutex g_keyLookupMutex;
TimesourceKeyLookup g_keyLookup;

// Keywords and protocol words match without regard to case, so "PROTO NTP" reads like "proto ntp".
bool Is(const std::string& token, const char* word) {
  return strcasecmp(token.c_str(), word) == 0;
}

// Splits on space, tab, CR and LF. Runs of separators give no empty tokens, and quotes are not
// honoured here (the comment keyword reassembles quoted text itself).
std::vector<std::string> Tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so clearing it is what guarantees the next
      // token starts empty.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Output longer than 511 characters is cut by snprintf, so a very long token appears truncated in
// the error text.
std::string Printf(const char* format, const std::string& arg) {
  char buffer[512];
  snprintf(buffer, sizeof buffer, format, arg.c_str());
  return buffer;
}

std::string Printf(const char* format, unsigned arg) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, format, arg);
  return buffer;
}

// Unsigned value of a count token; an unreadable token counts as 0 and a huge one as huge, so
// the caller's clamping decides.
unsigned long long ParseCount(const std::string& token) {
  // strtoull sets errno only on failure, so it is cleared first; otherwise a stale ERANGE would
  // turn a small count into the maximum.
  errno = 0;
  char* end = nullptr;
  const char* s = token.c_str();
  while (*s == ' ') ++s;
  // strtoull would accept "-5" and wrap it to a huge value. Returning 0 instead makes the caller
  // clamp it to its minimum.
  if (*s == '-') return 0;
  // Base 10 only, and trailing junk is ignored: "12x" reads as 12, and "abc" reads as 0.
  unsigned long long v = strtoull(s, &end, 10);
  if (errno == ERANGE) return ~0ULL;
  return v;
}

// Resolves the server: numeric text of either family first, then a name lookup restricted
// to the family the line asked for. Fills address and family; false when nothing usable.
bool Resolve(const std::string& name, int32_t family, std::string* addressText,
             int32_t* foundFamily) {
  addrinfo hints{};
  // The numeric pass uses AF_UNSPEC, so a literal address of either family is accepted even after
  // an IPv4 or IPv6 keyword. Only the name lookup honours that keyword.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) {
    // After a failed getaddrinfo the output pointer cannot be relied on, so it is reset before the
    // second attempt.
    result = nullptr;
    hints.ai_flags = 0;
    hints.ai_family = family == AF_INET || family == AF_INET6 ? family : AF_UNSPEC;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return false;
  }
  bool found = false;
  // Takes the first IPv4 or IPv6 address in the result list and skips other families. A list with
  // neither leaves found false.
  for (addrinfo* ai = result; ai != nullptr && !found; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                sizeof text);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    *addressText = text;
    *foundFamily = ai->ai_family;
    found = true;
  }
  freeaddrinfo(result);
  return found;
}

// Whether the tokens from `from` on select the Hyper-V protocol.
bool NamesHyperV(const std::vector<std::string>& tokens, size_t from) {
  // The k + 1 bound makes sure a protocol word follows the keyword. Only the first protocol
  // keyword decides, so "proto ntp proto hyperv" gives false.
  for (size_t k = from; k + 1 < tokens.size(); ++k) {
    if (Is(tokens[k], "protocol") || Is(tokens[k], "proto")) {
      return ProtocolFromWord(tokens[k + 1]) == kProtoHyperV;
    }
  }
  return false;
}

// Restores every default from TimesourceEntry's initialisers, such as protocol kProtoAny, samples
// 1 and delayMs 256.
void Reset(TimesourceEntry& e) { e = TimesourceEntry{}; }

}  // namespace

uint16_t DefaultPort(uint8_t protocol) {
  // Indexed by protocol number. Entries of 0 mean no default port, and protocols of 19 or above
  // also get 0.
  static const uint16_t kPorts[19] = {9909, 123, 0, 0, 0, 0, 0, 9909, 0, 0,
                                      0,    0,   0, 0, 0, 0, 0, 319,  320};
  return protocol < 19 ? kPorts[protocol] : 0;
}

uint8_t ProtocolFromWord(const std::string& word) {
  // Accepts aliases such as "sntp" or "ptpv2", but ParseTimesource afterwards admits only the
  // QV2-UDP, NTP, QV2-TCP and Hyper-V results.
  if (Is(word, "qv2") || Is(word, "qv2-udp")) return kProtoQV2UDP;
  if (Is(word, "qv2-tcp")) return kProtoQV2TCP;
  if (Is(word, "ntp") || Is(word, "ntp-udp") || Is(word, "sntp")) return kProtoNTP;
  if (Is(word, "hyperv") || Is(word, "hyper-v")) return kProtoHyperV;
  if (Is(word, "ptp") || Is(word, "ptpv2")) return kProtoPTPEvent;
  if (Is(word, "multiple") || Is(word, "mixed")) return kProtoMixed;
  if (Is(word, "any")) return kProtoAny;
  return kProtoUnknownWord;
}

const char* ProtocolDisplayName(uint8_t protocol, bool mixedForAny) {
  switch (protocol) {
    case kProtoQV2UDP: return "QV2-UDP";
    case kProtoNTP: return "NTP";
    case kProtoQV2TCP: return "QV2-TCP";
    // Both PTP port kinds display as "PTP".
    case kProtoPTPEvent:
    case kProtoPTPGeneral: return "PTP";
    case kProtoHyperV: return "HyperV";
    case kProtoMixed: return "Mixed";
    case kProtoAny: return mixedForAny ? "Mixed" : "any";
    default: return "";
  }
}

void SetTimesourceKeyLookup(TimesourceKeyLookup lookup) {
  std::lock_guard<std::mutex> lock(g_keyLookupMutex);
  g_keyLookup = std::move(lookup);
}

// With no lookup installed, every key reads as absent, so a keyed line fails with
// kAuthKeyNotFound.
static TimesourceKeyInfo LookupKey(uint32_t keyId) {
  std::lock_guard<std::mutex> lock(g_keyLookupMutex);
  if (!g_keyLookup) return TimesourceKeyInfo{};
  return g_keyLookup(keyId);
}

bool ParseTimesource(TimesourceEntry& entry, const std::string& text, bool skipKeyCheck) {
  // The reset makes the result independent of whatever the entry held before, including an earlier
  // line's comment or key.
  Reset(entry);
  bool samplesGiven = false;
  std::string error;
  ResultCode code = 0;
  // Every syntax error goes through fail with kInvalidParameter. The loop stops once error is set,
  // so the first error is the one reported.
  auto fail = [&](const std::string& message) {
    code = rc::kInvalidParameter;
    error = message;
  };

  const std::vector<std::string> tokens = Tokenize(text);
  size_t i = 0;
  // Consumes the keyword's value. It returns false at the end of the line, which callers turn into
  // a "not followed by" error.
  auto next = [&](std::string* out) {
    if (i >= tokens.size()) return false;
    *out = tokens[i++];
    return true;
  };

  bool stop = false;
  while (!stop && error.empty() && i < tokens.size()) {
    const std::string keyword = tokens[i++];
    std::string value;
    if (Is(keyword, "timesource") || Is(keyword, "server")) {
      if (!next(&value)) {
        fail("Keyword \"timesource\" not followed by a server name or IP");
        break;
      }
      // The order matters: "disabled" must come before IPv4/IPv6, because in "timesource IPv6
      // disabled host" the word "disabled" would be taken as the server name.
      if (Is(value, "disabled")) {
        entry.disabled = true;
        if (!next(&value)) {
          fail("No timesource following keyword \"disabled\"");
          break;
        }
      }
      if (Is(value, "IPV4")) {
        entry.family = AF_INET;
        entry.familyGiven = true;
        if (!next(&value)) {
          fail("No timesource following keyword IPv4");
          break;
        }
      } else if (Is(value, "IPV6")) {
        entry.family = AF_INET6;
        entry.familyGiven = true;
        if (!next(&value)) {
          fail("No timesource following keyword IPv6");
          break;
        }
      }
      // "localhost" is not numeric, so this steers its name lookup to IPv4 unless the line asked
      // for IPv6.
      if (Is(value, "localhost") && entry.family == 0) entry.family = AF_INET;
      // A dhcp line skips resolution and targets the IPv4 broadcast address. The family is forced
      // to AF_INET even after an IPv6 keyword.
      if (Is(value, "dhcp")) {
        entry.serverName = value;
        entry.address = "255.255.255.255";
        entry.family = AF_INET;
        continue;
      }
      std::string addressText;
      int32_t foundFamily = 0;
      if (!Resolve(value, entry.family, &addressText, &foundFamily)) {
        // A Hyper-V line names the host's clock device, not a network server
        // ("timesource hyperv proto hyperv"): its name need not resolve.
        if (NamesHyperV(tokens, i)) {
          entry.serverName = value;
          continue;
        }
        // Unresolvable: the final check reports the missing server name.
        code = rc::kInvalidParameter;
        entry.serverName.clear();
        // Sets stop and code but no error text. The final check then reports "Server name not
        // specified", because serverName was cleared.
        stop = true;
        break;
      }
      entry.serverName = value;
      entry.address = addressText;
      entry.family = foundFamily;
      // The server fields stay filled, but the error makes the entry invalid.
      if (foundFamily == AF_INET6 && !parms.enableIPv6) {
        fail("IPv6 timesource found but IPv6 disabled");
      }
    } else if (Is(keyword, "protocol") || Is(keyword, "proto")) {
      if (!next(&value)) {
        fail("Keyword \"protocol\" not followed by a protocol name");
        break;
      }
      entry.protocol = ProtocolFromWord(value);
      // Words that map to PTP, Mixed, any or nothing are all refused here.
      if (entry.protocol != kProtoQV2UDP && entry.protocol != kProtoNTP &&
          entry.protocol != kProtoQV2TCP && entry.protocol != kProtoHyperV) {
        fail(Printf("Unknown protocol \"%s\" specified", value));
      }
    } else if (Is(keyword, "key")) {
      if (!next(&value)) {
        fail("The word \"key\" must be followed by a key number");
        break;
      }
      errno = 0;
      char* end = nullptr;
      // Base 0 also reads hex and octal: "0x10" is key 16 and "010" is key 8. The whole token must
      // be numeric and within 1 to 65535.
      long long key = strtoll(value.c_str(), &end, 0);
      if (end == value.c_str() || *end != '\0' || errno == ERANGE || key < 1 || key > 65535) {
        // An unreadable key leaves the line unusable; it must not read as success.
        fail(Printf("Key %s not understood", value));
      } else {
        entry.keyId = static_cast<uint32_t>(key);
        // authType 2 marks a symmetric key. It is what later triggers the key-ring check and the "
        // key N" part of the text form.
        entry.authType = 2;
      }
    } else if (Is(keyword, "samples") || Is(keyword, "reps") || Is(keyword, "count")) {
      samplesGiven = true;
      if (!next(&value)) {
        fail("The word \"samples\" must be followed by the number of samples desired");
        break;
      }
      unsigned long long n = ParseCount(value);
      // Clamped to 1 to 32: "0" or "abc" gives 1, and "100" gives 32.
      entry.samples = static_cast<uint8_t>(n < 1 ? 1 : n > 32 ? 32 : n);
    } else if (Is(keyword, "delay") || Is(keyword, "pause") || Is(keyword, "wait")) {
      if (!next(&value)) {
        fail(
            "The word \"delay\" must be followed by the number of milliseconds to pause "
            "between samples");
        break;
      }
      unsigned long long n = ParseCount(value);
      // Clamped to 16 to 1024 ms: "0" gives 16, "15" gives 16, "16" stays 16, and "5000" gives
      // 1024.
      entry.delayMs = static_cast<int32_t>(n <= 15 ? 16 : n > 1024 ? 1024 : n);
    } else if (Is(keyword, "port")) {
      // The text form writes " port N" for a non-default port, so lines may carry it too.
      if (!next(&value)) {
        fail("The word \"port\" must be followed by a port number");
        break;
      }
      errno = 0;
      char* end = nullptr;
      // Same rules as the key: base 0, the whole token must be numeric, and the value must be 1 to
      // 65535.
      long long port = strtoll(value.c_str(), &end, 0);
      if (end == value.c_str() || *end != '\0' || errno == ERANGE || port < 1 || port > 65535) {
        fail(Printf("Port %s not understood", value));
      } else {
        entry.port = static_cast<uint16_t>(port);
      }
    } else if (Is(keyword, "comment")) {
      if (i >= tokens.size()) {
        // A bare trailing "comment" ends parsing without error and leaves the comment empty.
        stop = true;
        break;
      }
      std::string comment;
      bool first = true;
      while (i < tokens.size()) {
        std::string piece = tokens[i++];
        // Joins tokens up to and including the first one holding a quote, cutting that token at
        // the quote. For example, "comment \"lab  clock\" proto ntp" gives "lab clock", and
        // parsing resumes at "proto". Inner whitespace collapses to one space, and without any
        // quote the rest of the line is swallowed.
        if (first && !piece.empty() && piece[0] == '"') piece.erase(0, 1);
        size_t quote = piece.find('"');
        bool last = quote != std::string::npos;
        if (last) piece.erase(quote);
        if (!first) comment += ' ';
        comment += piece;
        first = false;
        if (last) break;
      }
      entry.comment = comment;
    } else {
      // Anything outside the known keywords, including a stray value, fails the whole line.
      fail(Printf("Unknown keyword \"%s\" found in string", keyword));
    }
  }

  if (error.empty()) {
    // A port given on the line is kept. Otherwise the protocol's default applies, which may be 0
    // for protocols without a table entry.
    if (entry.port == 0 && entry.protocol != kProtoAny) entry.port = DefaultPort(entry.protocol);
    if (entry.serverName.empty()) {
      fail("Server name not specified");
    } else if (entry.protocol == kProtoAny) {
      fail("Protocol name not specified");
    } else if (entry.authType == 2 && !skipKeyCheck) {
      TimesourceKeyInfo key = LookupKey(entry.keyId);
      entry.keyType = key.type;
      bool suitable = key.type >= 1 && key.type <= 4;
      if (!key.found) {
        code = rc::kAuthKeyNotFound;
        error = Printf("Key %u is not in the keyring", entry.keyId);
      } else if (!suitable) {
        code = rc::kAuthKeyNotTrusted;
        char buffer[160];
        snprintf(buffer, sizeof buffer, "Key %u is in the keyring, but not %s", entry.keyId,
                 "suitable for NTP or QV2");
        error = buffer;
      } else if (!key.trusted) {
        code = rc::kAuthKeyNotTrusted;
        char buffer[160];
        snprintf(buffer, sizeof buffer, "Key %u is in the keyring, but not %s", entry.keyId,
                 "trusted");
        error = buffer;
      }
    }
    if (entry.port == 0) entry.port = DefaultPort(entry.protocol);
  }
  // Applied even when the line failed, so a Hyper-V entry without a samples keyword always shows
  // 25 samples.
  if (!samplesGiven && entry.protocol == kProtoHyperV) entry.samples = 25;
  entry.errorCode = code;
  entry.errorText = error;
  // valid depends only on the error text. errorCode is nonzero only together with a non-empty
  // error.
  entry.valid = error.empty();
  return entry.valid;
}

std::string FormatTimesource(const TimesourceEntry& entry) {
  std::string text = entry.disabled ? "disabled " : "";
  const char* prefix = "";
  if (entry.familyGiven && entry.protocol != kProtoHyperV) {
    prefix = entry.family == AF_INET6 ? "IPv6 " : entry.family == AF_INET ? "IPv4 " : "";
  }
  char buffer[512];
  snprintf(buffer, sizeof buffer, "timesource %s%s proto %s", prefix, entry.serverName.c_str(),
           ProtocolDisplayName(entry.protocol, true));
  text += buffer;
  // Writes the port only when it differs from the protocol default, matching the port keyword the
  // parser accepts.
  if (entry.port != DefaultPort(entry.protocol)) {
    snprintf(buffer, sizeof buffer, " port %hu", entry.port);
    text += buffer;
  }
  // Hyper-V lines show samples without delay. For other protocols the delay is written alongside,
  // because the parser clamps and defaults it separately.
  if (entry.samples != 1) {
    if (entry.protocol == kProtoHyperV) {
      snprintf(buffer, sizeof buffer, " samples %u", unsigned(entry.samples));
    } else {
      snprintf(buffer, sizeof buffer, " samples %u delay %u", unsigned(entry.samples),
               unsigned(entry.delayMs));
    }
    text += buffer;
  }
  if (entry.authType == 2) {
    snprintf(buffer, sizeof buffer, " key %u", entry.keyId);
    text += buffer;
  }
  // The parser cuts a comment at its first quote, so wrapping it in quotes reads back as the same
  // comment.
  if (!entry.comment.empty()) text += " comment \"" + entry.comment + "\"";
  return text;
}

void AddSampleControlToList(const TimesourceEntry& entry, CandidateList& list) {
  // Port, key and samples are not compared. A second line differing only in those is dropped, and
  // the first one listed wins.
  for (const TimesourceEntry& listed : list) {
    if (listed.protocol == entry.protocol && listed.family == entry.family &&
        listed.disabled == entry.disabled && listed.serverName == entry.serverName) {
      // Checking the level first avoids formatting the entry when trace logging is off.
      if (LogLevelEnabled(kLogTrace)) {
        WriteLog(kLogTrace, true, 0, "AddSampleControlToList", __LINE__, "Skipping duplicate %s",
                 FormatTimesource(entry).c_str());
      }
      return;
    }
  }
  list.push_back(entry);
  if (LogLevelEnabled(kLogTrace)) {
    WriteLog(kLogTrace, true, 0, "AddSampleControlToList", __LINE__, "Adding candidate %s",
             FormatTimesource(entry).c_str());
  }
}

void TimecheckInstallHooks() {
  InstallClockCorrection();
  // Both QV2 transports share one sampler. The sampler is chosen by the entry's protocol number.
  SetSampler(kProtoQV2UDP, [](TimeCheckContext& c, const TimesourceEntry& e, SampleList& s) {
    return TakeSamplesQV2(c, e, s);
  });
  SetSampler(kProtoQV2TCP, [](TimeCheckContext& c, const TimesourceEntry& e, SampleList& s) {
    return TakeSamplesQV2(c, e, s);
  });
  SetSampler(kProtoHyperV, [](TimeCheckContext& c, const TimesourceEntry& e, SampleList& s) {
    return TakeSamplesHyperV(c, e, s);
  });
  SetTimesourceKeyLookup([](uint32_t keyId) {
    TimesourceKeyInfo info;
    int type = 0;
    info.found = TheKeyRing().KeyExists(keyId);
    // trusted is KeyInfo's return value, and the same call fills the key type that ParseTimesource
    // checks against 1 to 4.
    info.trusted = TheKeyRing().KeyInfo(keyId, &type);
    info.type = type;
    return info;
  });
  // The configuration loader counts a line as active when it parses and is not disabled. The key
  // check is skipped, so keys missing from the ring do not matter here.
  TheConfLoadHooks().timesourceIsActive = [](const std::string& line) {
    TimesourceEntry entry;
    return ParseTimesource(entry, line, true) && !entry.disabled;
  };
}
