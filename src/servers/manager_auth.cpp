/*
 * Decides whether a manager may act, using the authorized.managers file of "address=hash" lines,
 * and loads the manager password into the key ring. ManagerFileCache re-reads the file only when
 * its size or modification time changes. On re-reading it clears the parsed entries and the set of
 * addresses already verified. A missing or empty file, or one with no usable lines, authorizes
 * every peer; otherwise the peer's address must be listed and ManagerHash of its address and
 * serial must equal the stored text. UpdateManagerPassword follows the same stamp-caching pattern
 * for manager.password, under its own mutex and globals.
 */
#include "servers/manager_auth.h"

#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/hash.h"
#include "common/paths.h"
#include "common/scrambler.h"
#include "config/state_file.h"
#include "logging/log.h"
#include "security/key_ring.h"

std::string AuthorizedManagersFile() { return paths::OptDir() + "authorized.managers"; }
std::string ManagerPasswordFile() { return paths::OptDir() + "manager.password"; }


// The address text is hashed first, then the serial text, both through Digest2 in one digest.
std::string ManagerHash(const std::string& addressText, uint32_t managerSerial) {
  std::string serial = SerialText(managerSerial);
  uint8_t digest[32];
  // Without the crypto library there is no hash: an empty text, which matches no stored one.
  if (!Digest2(HashAlgo::kSHA256, addressText.data(), addressText.size(), serial.data(),
               serial.size(), digest))
    return "";
  return ToHex(digest, sizeof digest);
}


// AI_NUMERICHOST keeps getaddrinfo from any name lookup; an embedded NUL is refused because c_str
// would cut the text there.
static bool IsNumericAddress(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0) return false;
  freeaddrinfo(res);
  return true;
}

void ManagerFileCache::ParseText(const std::string& text,
                                 std::map<std::string, std::string, CaseLess>* out,
                                 std::vector<std::string>* ignored) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Each line is cut to 255 characters before anything else, so longer lines lose their tail.
    std::string line = text.substr(pos, std::min<size_t>(end - pos, 255));
    pos = end + 1;
    // Removes the '\r' of a CRLF line ending.
    size_t cr = line.find_first_of("\r\n");
    if (cr != std::string::npos) line.resize(cr);
    if (line.empty() || line[0] == '#' || line[0] == '\'' || line[0] == ';') continue;
    size_t eq = line.find('=');
    std::string addr = line.substr(0, eq);
    // Without '=', addr is the whole line and the line is skipped; a later line for an address
    // that the map's CaseLess order treats as equal replaces an earlier one.
    if (eq == std::string::npos || !IsNumericAddress(addr)) {
      if (ignored) ignored->push_back(addr);
      continue;
    }
    (*out)[addr] = line.substr(eq + 1);
  }
}

ResultCode ManagerFileCache::IsAuthorized(uint32_t managerSerial, const std::string& peerText) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st {};
  // A missing or empty file authorizes every peer and leaves the cache untouched.
  if (stat(path_.c_str(), &st) != 0 || st.st_size == 0) return rc::kOk;
  // Nanosecond modification times are compared, so a rewrite within the same second with the same
  // size is still noticed.
  if (!loaded_ || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
      st.st_mtim.tv_nsec != mtime_.tv_nsec) {
    entries_.clear();
    verified_.clear();
    // The stamp is recorded before reading, so an unchanged file is not read again on later calls.
    loaded_ = true;
    size_ = st.st_size;
    mtime_ = st.st_mtim;
    // Plain reads: a directory or an unreadable file must be an error, never an exception.
    std::string text;
    int err = 0;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
    } else {
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) { err = errno; break; }
        if (n == 0) break;
        text.append(buf, size_t(n));
        // Reading stops once the text passes 1 MiB; only what was read is parsed.
        if (text.size() > (1u << 20)) break;  // far beyond any list of managers
      }
      close(fd);
    }
    if (err != 0) {
      QVLOG_TAG(kLogWarning, err, "IsAuthorized", "Could not read the authorized.managers file; %s",
                std::strerror(err));
    } else {
      ParseText(text, &entries_);
    }
  }
  if (entries_.empty()) return rc::kOk;
  // Verified peers skip hashing until the next reload; the set is keyed by address text alone.
  if (verified_.count(peerText)) return rc::kOk;
  auto it = entries_.find(peerText);
  if (it == entries_.end()) return 126;
  std::string hash = ManagerHash(peerText, managerSerial);
  // Lengths are compared first because memcmp needs two buffers of the same size.
  if (hash.size() != it->second.size() ||
      std::memcmp(hash.data(), it->second.data(), hash.size()) != 0)
    return 129;
  verified_.insert(peerText);
  return rc::kOk;
}

ResultCode IsAuthorized(uint32_t managerSerial, const std::string& peerText) {
  // Created on first call; later calls share its cache and its mutex.
  static ManagerFileCache cache(AuthorizedManagersFile());
  return cache.IsAuthorized(managerSerial, peerText);
}

namespace {
std::mutex g_passwordMutex;
bool g_passwordCached = false;
timespec g_passwordMtime{};
}  // namespace

void ResetManagerPasswordCache() {
  std::lock_guard<std::mutex> lock(g_passwordMutex);
  g_passwordCached = false;
}

bool UpdateManagerPassword() {
  std::lock_guard<std::mutex> lock(g_passwordMutex);
  KeyRing& ring = TheKeyRing();
  const std::string path = ManagerPasswordFile();
  struct stat st {};
  // Only a regular file of exactly kPasswordFileSize bytes is read; anything else clears the
  // password below.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(kPasswordFileSize)) {
    // An unchanged stamp returns the key ring's current state without reading the file.
    if (g_passwordCached && st.st_mtim.tv_sec == g_passwordMtime.tv_sec &&
        st.st_mtim.tv_nsec == g_passwordMtime.tv_nsec)
      return ring.HasManagerPassword();
    uint8_t image[kPasswordFileSize];
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // A short read counts as failure.
    bool ok = f && std::fread(image, 1, sizeof image, f) == sizeof image;
    if (f) std::fclose(f);
    char text[kPasswordBytes];
    size_t length = 0;
    if (ok && ParsePasswordFile(image, text, &length)) {
      ring.SetManagerPassword(text, length);
      // The plain password and the file image are wiped once the key ring has been given the
      // password.
      SecureWipe(text, sizeof text);
      SecureWipe(image, sizeof image);
      g_passwordCached = true;
      g_passwordMtime = st.st_mtim;
      QVLOG_TAG(kLogSpew, 0, "UpdateQVSyncdPassword", "Manager password set");
      return true;
    }
    SecureWipe(image, sizeof image);
  }
  // Reached for a missing, odd-sized, unreadable or unparsable file; dropping the cached stamp
  // makes the next call read the file again.
  g_passwordCached = false;
  if (ring.HasManagerPassword())
    QVLOG_TAG(kLogSpew, 0, "UpdateQVSyncdPassword", "Manager password cleared");
  ring.ClearManagerPassword();
  return false;
}
