/*
 * Administers two files for remote manager access: the list of authorized manager addresses with
 * their hashes, and the manager password file. ManageAuthList resolves the target to numeric
 * addresses, asks one of them for its serial number when authorizing, reads the current list and
 * applies additions, updates or revocations. It rewrites the whole file through ReplaceFile only
 * when something changed. SetManagerPassword demands the existing password when a valid one is
 * stored, takes the new one twice, writes or deletes the file and sends SIGHUP to a running
 * daemon.
 */
#include "probe/manager_tools.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/hash.h"
#include "common/scrambler.h"
#include "config/running_daemon.h"
#include "config/state_file.h"
#include "probe/console_input.h"
#include "probe/file_replace.h"
#include "probe/query.h"
#include "servers/manager_auth.h"
#include "servers/qv2_protocol.h"
#include "servers/status_layout.h"

// ManagerListText puts this text in full at the top of every rewrite, followed only by the
// entries, so other text added to the file by hand is not kept.
const char kManagerListComments[] =
    "#\n"
    "# qvsyncd authorized.managers\n"
    "#\n"
    "# This file limits which Quorvan Manager IPs are allowed to perform\n"
    "# upgrades, service restarts, or manage the keyring. The format is IP=hash\n"
    "# (no spaces or other punctuation allowed). One entry per line. If this file\n"
    "# is empty of IP=hash pairs, then any Manager machine that has permission to\n"
    "# talk to this node also has permission to upgrade or restart the service, and\n"
    "# can view/manage the keyring. You may limit overall permission to talk by\n"
    "# changing the qv2Security:allow entries in the /etc/opt/quorvan/qvsyncd.conf\n"
    "# file.\n"
    "#\n"
    "# If any IP=hash pairs exist in this file, then only those IPs will have\n"
    "# the special permissions listed above. Use sudo qvprobe -authorize Name-or-IP\n"
    "# to add entries, or sudo qvprobe -revokeAuth Name-or-IP to remove entries.\n"
    "# sudo qvprobe -authList will display the entries already in the list.\n"
    "#\n"
    "# The authorization process generates an SHA256 hash unique to the combination\n"
    "# of IP address and Manager's certificate. You may copy the authorized.managers\n"
    "# file to other machines.\n"
    "#\n"
    "# To remove an authorized Manager, either use qvprobe -revokeAuth as described\n"
    "# above, or edit this file and delete the line(s) that contains the IP=hash\n"
    "# value(s) for the Manager you want to remove. Note that if you authorize using\n"
    "# a DNS name rather than an IP address, then multiple entries may exist for a\n"
    "# Manager if the DNS lookup yields more than one IP address.\n"
    "#\n"
    "# If you want no authorized managers at all, then revoke all existing entries,\n"
    "# and manually edit this file to add the line 127.0.0.1=nohash at the end.\n"
    "#\n"
    "# You do not need to restart the qvsyncd service or reload its parameters\n"
    "# for changes to take effect.\n"
    "#\n"
    "\n";

namespace {
// Used only in printed messages; reads and writes go to AuthorizedManagersFile().
constexpr const char* kListName = "/opt/quorvan/authorized.managers";  // as the messages name it

bool Terminal() { return isatty(STDOUT_FILENO) == 1; }

// Reads a whole small file; 0 or errno (EINVAL for something that is not a regular file).
ResultCode ReadSmallFile(const std::string& path, std::string* text, size_t limit) {
  // O_NONBLOCK lets a FIFO or device at the path open without waiting, so fstat can reject it with
  // EINVAL.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return EINVAL;
  }
  char buf[4096];
  ResultCode r = 0;
  // Appends to *text without clearing it first; after EFBIG the bytes read so far remain. A read
  // interrupted by EINTR is retried.
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { r = errno; break; }
    if (n == 0) break;
    text->append(buf, size_t(n));
    // The check follows each read, so a file of exactly limit bytes passes.
    if (text->size() > limit) { r = EFBIG; break; }
  }
  close(fd);
  return r;
}

std::string NumericText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  // An empty string signals failure, and both callers reject or skip it.
  if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

// The numeric addresses of the target: a numeric address as itself (in its canonical form,
// the one the daemon compares with), a name resolved to all its addresses of the family.
ResultCode TargetAddresses(const std::string& target, int family, std::vector<std::string>* out) {
  addrinfo hints{};
  // First the target is tried as a numeric address only, without any DNS lookup.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(target.c_str(), nullptr, &hints, &res) == 0) {
    // A literal whose family differs from the requested one fails with 22; it is not resolved as a
    // name.
    const bool sameFamily = res->ai_family == family;
    std::string text = NumericText(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (!sameFamily || text.empty()) {
      std::fprintf(stderr, "\"%s\" is not a properly formed IP address.\n", target.c_str());
      return 22;
    }
    out->push_back(text);
    return 0;
  }
  // Otherwise the name is resolved for the requested family, keeping each numeric text once in
  // resolver order.
  hints.ai_flags = 0;
  hints.ai_family = family;
  int g = getaddrinfo(target.c_str(), nullptr, &hints, &res);
  if (g == 0) {
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      std::string text = NumericText(a->ai_addr, a->ai_addrlen);
      bool seen = false;
      for (const std::string& t : *out) seen = seen || t == text;
      if (!text.empty() && !seen) out->push_back(text);
    }
    freeaddrinfo(res);
  }
  if (out->empty()) {
    std::fprintf(stderr, "Could not resolve \"%s\"\n", target.c_str());
    // Returns the resolver's code, or EAI_NONAME when the lookup succeeded without a usable
    // address.
    return g != 0 ? ResultCode(g) : ResultCode(EAI_NONAME);
  }
  // Example: two addresses print "Found 2 IP addresses" followed by lines numbered 1 and 2.
  std::printf("Found %zu IP address%s for \"%s\"\n", out->size(), out->size() == 1 ? "" : "es",
              target.c_str());
  for (size_t i = 0; i < out->size(); ++i) std::printf("  %zu:  %s\n", i + 1, (*out)[i].c_str());
  return 0;
}

// The serial number of the machine at one of the addresses (Stats with the request tag as
// its only payload); 40010 when none tells one, 40011 when it is no server.
ResultCode InspectManager(const std::vector<std::string>& addresses, int family, uint32_t* serial) {
  // The seed differs per run and per process, and every QueryClient below gets the same one.
  const uint64_t seed =
      uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) + uint64_t(getpid());
  for (const std::string& address : addresses) {
    QueryClient client(address, family, seed, stderr);
    uint8_t payload[4];
    // The payload holds only the client's tag, stored little-endian.
    PutLE32(payload, client.tag());
    uint8_t reply[status_layout::kExtendedSize] = {};
    size_t size = sizeof reply;
    // A failed query, a reply of 546 bytes or fewer, or a zero serial moves on to the next
    // address.
    if (client.SendQuery(kQV2Stats, payload, sizeof payload, reply, &size) != rc::kOk) continue;
    if (size <= 546) continue;
    const uint32_t s = GetLE32(reply + status_layout::kSerial);
    if (s == 0) continue;
    const uint32_t role = GetLE32(reply + status_layout::kRole);
    // Roles 1 to 3 are accepted. Any other role ends the search with kNotQVServer, even if
    // addresses remain.
    if (role < 1 || role > 3) return rc::kNotQVServer;
    *serial = s;
    return 0;
  }
  return rc::kMissingSerialNumber;
}
}  // namespace

std::string ManagerListText(const ManagerMap& entries) {
  std::string text = kManagerListComments;
  // One IP=hash line per entry, in the map's iteration order.
  for (const auto& [address, hash] : entries) text += address + "=" + hash + "\n";
  return text;
}

ResultCode ReadManagerList(const std::string& path, ManagerMap* out, FILE* err) {
  std::string text;
  // 16u << 20 is 16,777,216 bytes. A larger file returns EFBIG and nothing is parsed.
  ResultCode r = ReadSmallFile(path, &text, 16u << 20);
  if (r != 0) return r;
  std::vector<std::string> ignored;
  ManagerFileCache::ParseText(text, out, &ignored);
  // Entries the parser rejected produce only a warning; the next rewrite leaves them out.
  for (const std::string& a : ignored)
    std::fprintf(err, "Warning: Non-IP address \"%s\" found in file; ignoring\n", a.c_str());
  return 0;
}

ResultCode ManageAuthList(const ProbeSettings& s, bool root) {
  const bool revoke = s.command == ProbeCommand::kRevokeAuth;
  const bool list = s.command == ProbeCommand::kAuthList;
  const char* who = revoke ? "Revoke" : "Authorize";
  // Every variant, listing included, requires root.
  if (!root) {
    std::fprintf(stderr, "%s requires root or sudo\n", who);
    return 13;
  }
  if (list && !s.target.empty()) {
    std::fprintf(stderr, "Authlist takes no parameters.\n");
    return 22;
  }
  if (!list && s.target.empty()) {
    std::fprintf(stderr, "%s requires a name or IP address\n", who);
    return 22;
  }
  if (Terminal() && !list)
    std::printf("Attempting to %s \"%s\"\n", revoke ? "revoke" : "authorize", s.target.c_str());

  std::vector<std::string> addresses;
  if (!list) {
    // The list is keyed by numeric address, so a name that resolves to several addresses adds or
    // removes one entry per address.
    ResultCode r = TargetAddresses(s.target, s.family, &addresses);
    if (r != 0) return r;
  }
  uint32_t serial = 0;
  // Only authorization needs the serial, because the hash combines address and serial; revoking
  // never contacts the target.
  if (s.command == ProbeCommand::kAuthorize) {
    if (Terminal()) std::printf("Inspecting %s\n", s.target.c_str());
    std::fflush(stdout);
    ResultCode r = InspectManager(addresses, s.family, &serial);
    if (r != 0) {
      std::fprintf(stderr, "Cannot authorize %s\n", s.target.c_str());
      return r;
    }
  }

  const std::string path = AuthorizedManagersFile();
  ManagerMap entries;
  ResultCode r = ReadManagerList(path, &entries, stderr);
  // Only a missing file starts an empty list: a list that exists but cannot be read must not
  // be rewritten with the new entry alone.
  if (r != 0 && (list || r != ENOENT)) {
    std::fprintf(stderr, "Could not open %s", path.c_str());
    return r;
  }
  if (list) {
    if (entries.empty()) {
      std::fprintf(stderr, "File %s: no entries.\n", kListName);
    } else {
      std::printf("File %s: %zu %s.\n\n", kListName, entries.size(),
                  entries.size() == 1 ? "entry" : "entries");
      for (const auto& e : entries) std::printf("%s\n", e.first.c_str());
    }
    return 0;
  }

  unsigned additions = 0, revocations = 0, updates = 0;
  // Each address is handled on its own. Revoking an absent address or finding the same hash
  // changes no counter.
  for (const std::string& address : addresses) {
    auto it = entries.find(address);
    if (revoke) {
      if (it == entries.end()) {
        std::printf("%s not in list; cannot revoke it\n", address.c_str());
      } else {
        entries.erase(it);
        std::printf("%s revoked\n", address.c_str());
        ++revocations;
      }
      continue;
    }
    // An empty hash ends the run before any write, so a partly applied list is never saved.
    const std::string hash = ManagerHash(address, serial);
    if (hash.empty()) {
      std::fprintf(stderr, "Cannot authorize %s: the crypto library could not be loaded\n",
                   address.c_str());
      return ELIBACC;
    }
    if (it == entries.end()) {
      entries[address] = hash;
      std::printf("%s added\n", address.c_str());
      ++additions;
    } else if (it->second != hash) {
      it->second = hash;
      std::printf("%s updated\n", address.c_str());
      ++updates;
    } else {
      std::printf("%s already in list\n", address.c_str());
    }
  }
  // Nothing is written when all counters stay at zero, so an unchanged list keeps its file as it
  // was.
  const bool changed = additions + revocations + updates > 0;
  if (changed) {
    const std::string text = ManagerListText(entries);
    ReplaceOptions options;
    // 0660 in place of the default 0664 gives others no read access; the other options keep their
    // defaults.
    options.mode = 0660;
    r = ReplaceFile(path, text.data(), text.size(), options);
    if (r != 0) {
      std::fprintf(stderr, "Could not open %s for write.", path.c_str());
      return r;
    }
  }
  if (Terminal())
    std::printf("\nFile %s %s.\n\n  Additions:    %u\n  Revocations:  %u\n  Updates:      %u\n"
                "  IPs in list:  %zu\n%s",
                kListName, changed ? "rewritten" : "unchanged", additions, revocations, updates,
                entries.size(), entries.empty() ? "" : "\n");
  return 0;
}

// Requires root. Any stored password must be confirmed before the new one is taken twice, and an
// empty entry deletes the file.
ResultCode SetManagerPassword(bool root, int inFd) {
  std::printf("Set Manager Password\n");
  if (!root) {
    std::fflush(stdout);
    std::fprintf(stderr, "SetPassword requires root or sudo\n");
    return 13;
  }
  const std::string path = ManagerPasswordFile();
  {
    std::string image;
    SecretText stored;
    bool have = false;
    // Only a file of exactly kPasswordFileSize bytes that parses counts as a stored password. A
    // missing, short, larger or unparsable file skips the confirmation.
    if (ReadSmallFile(path, &image, kPasswordFileSize) == 0 && image.size() == kPasswordFileSize)
      have = ParsePasswordFile(reinterpret_cast<const uint8_t*>(image.data()), stored.text,
                               &stored.length);
    // The raw image is wiped whether or not it parsed.
    SecureWipe(image);
    if (have) {
      std::printf("Before you can change or clear the password, you must first enter the\n"
                  "existing password.\n");
      bool matched = false;
      // After three wrong entries the call returns kInvalidPassword before anything is changed.
      for (int attempt = 0; attempt < 3 && !matched; ++attempt) {
        SecretText typed;
        ReadMasked("Enter existing password:", &typed, inFd);
        typed.Trim();
        matched = typed.Equals(stored);
        if (!matched) {
          std::fflush(stdout);
          std::fprintf(stderr, "Incorrect. Try again\n\n");
        }
      }
      if (!matched) return rc::kInvalidPassword;
    }
  }
  std::printf("This function sets a password for Manager to use when getting or sending\n"
              "files. If you want to remove the password, hit enter by itself on the\n"
              "two password prompts below. Otherwise, enter the password you want to use.\n\n"
              "Passwords may be up to %u characters in length, and should include a\n"
              "mixture of lower case, upper case, numbers, and punctuation. You may have\n"
              "embedded spaces, but not leading or trailing spaces.\n\n",
              unsigned(kPasswordMaxChars));
  SecretText first, second;
  bool same = false;
  // Each attempt asks for both entries again; after three mismatches nothing is written.
  for (int attempt = 0; attempt < 3 && !same; ++attempt) {
    ReadMasked("Enter password: ", &first, inFd);
    ReadMasked("Repeat password:", &second, inFd);
    first.Trim();
    second.Trim();
    same = first.Equals(second);
    if (!same) {
      std::fflush(stdout);
      std::fprintf(stderr, "You must enter the same password twice. Try again.\n\n");
    }
  }
  if (!same) return rc::kInvalidPassword;
  // A password that is empty after trimming means the password is to be cleared.
  if (first.length > 0) {
    uint8_t image[kPasswordFileSize];
    // Each new file image gets a fresh random value; its layout is up to BuildPasswordFile.
    BuildPasswordFile(Random32(), first.text, first.length, image);
    ReplaceOptions options;
    options.mode = 0660;
    ResultCode r = ReplaceFile(path, image, sizeof image, options);
    // The image is wiped right after the write, before the result is checked, so the failure path
    // also leaves no copy in the buffer.
    SecureWipe(image, sizeof image);
    if (r != 0) {
      std::fflush(stdout);
      std::fprintf(stderr, "Could not open %s", path.c_str());
      return r;
    }
    std::printf("\nPassword set successfully.\n");
  } else {
    // A file that is already absent counts as cleared.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      std::fflush(stdout);
      std::fprintf(stderr, "Could not delete %s\n", path.c_str());
      return e;
    }
    std::printf("\nPassword cleared successfully.\n");
  }
  std::fflush(stdout);
  // The running daemon, if one is found, is sent SIGHUP only after the file has been written or
  // deleted.
  if (pid_t pid = FindRunningDaemon(); pid != 0) kill(pid, SIGHUP);
  return 0;
}
