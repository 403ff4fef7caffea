/*
 * Parses keys text, either from a file or from a string, into a map of numbered keys, keyword
 * settings and a set of trusted key numbers. It then swaps the result into the process-wide
 * KeyRing under its mutex. Trust is applied only after all the text is read. The PTP key settings
 * are kept only when they name a SHA256 or SHA512 key. Lookups copy secrets out under the same
 * mutex into a SecretBuffer or a caller's buffer, with the built-in key number served from the
 * identifier text. Old secrets are wiped as Key objects are destroyed, and the stdio buffers are
 * wiped after a file load.
 */
#include "security/key_ring.h"

#include <strings.h>

#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/hash.h"

namespace {
constexpr size_t kMaxLine = 1023;
constexpr size_t kMaxSecretText = 128;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// The next blank-separated token.
std::string_view NextToken(std::string_view& s) {
  SkipBlanks(s);
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Leading decimal digits of s as a number (saturating); false when s does not start with one.
bool LeadingNumber(std::string_view s, uint64_t* value) {
  if (s.empty() || !IsDigit(s.front())) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) break;
    v = v * 10 + uint64_t(c - '0');
    // Capping at 2^32 keeps v * 10 + 9 far inside 64 bits. Any such value exceeds every range
    // checked here (65535, 255), so "99999999999" is rejected rather than wrapping to a small
    // number.
    if (v > 0xFFFFFFFFULL) v = 0xFFFFFFFFULL + 1;  // far out of every range; stop growing
  }
  *value = v;
  return true;
}

// A whole token that is a number in [lo, hi].
bool TokenNumber(std::string_view tok, uint64_t lo, uint64_t hi, uint64_t* value) {
  if (tok.empty()) return false;
  // Requiring every character to be a digit rejects tokens such as "12a", which LeadingNumber
  // alone would read as 12.
  for (char c : tok)
    if (!IsDigit(c)) return false;
  uint64_t v = 0;
  if (!LeadingNumber(tok, &v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads "<keyword> <number>": the value changes only for a number within [0, hi].
template <typename T>
void ReadKeywordValue(std::string_view rest, uint64_t hi, T* value) {
  SkipBlanks(rest);
  uint64_t v = 0;
  // Text after the digits is ignored, so "ptpSync 5x" sets 5. A missing or out-of-range number
  // leaves the previous value, which may be the value loaded before.
  if (LeadingNumber(rest, &v) && v <= hi) *value = T(v);
}

void ParseKeyDefinition(std::string_view line, std::map<uint16_t, Key>* keys) {
  uint64_t number = 0;
  if (!TokenNumber(NextToken(line), 1, 65535, &number)) return;
  std::string_view typeWord = NextToken(line);
  if (typeWord.empty()) return;
  uint8_t type;
  // Any word starting with M is MD5, and any other word starting with S that is not exactly SHA256
  // or SHA512 counts as SHA1. For example, "SHA384" gives SHA1.
  if (typeWord[0] == 'M' || typeWord[0] == 'm')
    type = kKeyMD5;
  else if (EqualsNoCase(typeWord, "SHA256"))
    type = kKeySHA256;
  else if (EqualsNoCase(typeWord, "SHA512"))
    type = kKeySHA512;
  else if (typeWord[0] == 'S' || typeWord[0] == 's')
    type = kKeySHA1;
  else
    return;
  SkipBlanks(line);
  size_t n = 0;
  while (n < line.size() && !IsBlank(line[n]) && line[n] != '#') ++n;
  std::string_view secret = line.substr(0, n < kMaxSecretText ? n : kMaxSecretText);
  if (type == kKeyMD5) {
    // MD5 secrets are free text of at least 4 characters. The other types need at least 20
    // characters, all of them hex digits.
    if (secret.size() < 4) return;
  } else {
    if (secret.size() < 20) return;
    for (char c : secret)
      if (HexValue(c) < 0) return;
  }
  if (keys->count(uint16_t(number))) return;  // the first definition stands
  Key& k = (*keys)[uint16_t(number)];
  k.number = uint16_t(number);
  k.type = type;
  memcpy(k.secretText, secret.data(), secret.size());
  k.secretText[secret.size()] = 0;
  k.secretTextLen = uint8_t(secret.size());
  if (type != kKeyMD5)
    for (size_t i = 0; i + 1 < secret.size() && i / 2 < sizeof k.secretBytes; i += 2)
      k.secretBytes[i / 2] = uint8_t(HexValue(secret[i]) << 4 | HexValue(secret[i + 1]));
}

using TrustedSet = std::bitset<65536>;

void ParseKeysLine(std::string_view line, std::map<uint16_t, Key>* keys,
                   KeyRingSettings* settings, TrustedSet* trusted) {
  // Anything from the first CR or LF onwards is cut off, so CRLF files parse the same as LF files.
  size_t cut = line.find_first_of("\r\n");
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  SkipBlanks(line);
  if (line.substr(0, 2) == "##") return;
  if (!line.empty() && (line[0] == '#' || line[0] == '\'')) {
    // Commented-out lines such as "# 1 MD5 secret" still count; only "##" is a comment.
    while (!line.empty() &&
           (line[0] == '#' || line[0] == '\'' || IsBlank(line[0])))
      line.remove_prefix(1);
  }
  if (line.empty()) return;

  struct Keyword {
    const char* name;
    uint16_t KeyRingSettings::*field;
  };
  static const Keyword kKeywords[] = {
      {"BroadcastKey", &KeyRingSettings::broadcastKey},
      {"ptpAnnounce", &KeyRingSettings::ptpAnnounceKey},
      {"ptpSync", &KeyRingSettings::ptpSyncKey},
      {"ptpDelayResp", &KeyRingSettings::ptpDelayRespKey},
      {"ptpPDelayResp", &KeyRingSettings::ptpPDelayRespKey},
      {"ptpDelayReq", &KeyRingSettings::ptpDelayReqKey},
      {"ptpPDelayReq", &KeyRingSettings::ptpPDelayReqKey},
  };
  if (StartsWithNoCase(line, "TrustedKey")) {
    std::string_view rest = line.substr(strlen("TrustedKey"));
    for (;;) {
      std::string_view tok = NextToken(rest);
      // Stops at the end of the line or at a comment marker. A token that is not a number in
      // 1-65535 is skipped without ending the list.
      if (tok.empty() || tok[0] == '#' || tok[0] == '\'' || tok[0] == ';') break;
      uint64_t n = 0;
      if (TokenNumber(tok, 1, 65535, &n)) trusted->set(size_t(n));
    }
    return;
  }
  if (StartsWithNoCase(line, "ptpSPP")) {
    ReadKeywordValue(line.substr(strlen("ptpSPP")), 255, &settings->ptpSPP);
    return;
  }
  for (const Keyword& kw : kKeywords) {
    if (StartsWithNoCase(line, kw.name)) {
      ReadKeywordValue(line.substr(strlen(kw.name)), 65535, &(settings->*kw.field));
      return;
    }
  }
  // Lines matching no keyword and not starting with a digit are ignored.
  if (IsDigit(line[0])) ParseKeyDefinition(line, keys);
}

void ApplyTrust(std::map<uint16_t, Key>* keys, const TrustedSet& trusted) {
  // Runs once after the whole text, so a TrustedKey line works whether it comes before or after
  // the key's definition.
  for (auto& [number, key] : *keys) key.trusted = trusted.test(number);
}

size_t HashSecretLength(const Key& k) {
  // MD5 uses its text bytes. SHA types use the decoded hex bytes, capped at 20 for SHA1 and 32
  // otherwise; for example, 100 hex digits give 50 bytes, trimmed to 32.
  if (k.type == kKeyMD5) return k.secretTextLen;
  size_t n = k.secretTextLen / 2u;
  size_t cap = k.type == kKeySHA1 ? 20 : 32;
  return n < cap ? n : cap;
}
}  // namespace

const char* KeyTypeName(int type) {
  switch (type) {
    case kKeyMD5: return "MD5";
    case kKeySHA1: return "SHA1";
    case kKeySHA256: return "SHA256";
    case kKeySHA512: return "SHA512";
    default: return "unknown";
  }
}

void SecretBuffer::Assign(const void* p, size_t n) {
  Clear();
  if (n > kCapacity) n = kCapacity;
  if (n) memcpy(bytes_, p, n);
  size_ = n;
}

void SecretBuffer::Clear() {
  SecureWipe(bytes_, sizeof bytes_);
  size_ = 0;
}

Key::Key(const Key& other) { *this = other; }
Key& Key::operator=(const Key& other) {
  if (this != &other) {
    number = other.number;
    trusted = other.trusted;
    type = other.type;
    // Whole arrays are copied, not just the used length, so a copy holds exactly the source's
    // bytes.
    memcpy(secretText, other.secretText, sizeof secretText);
    secretTextLen = other.secretTextLen;
    memcpy(secretBytes, other.secretBytes, sizeof secretBytes);
  }
  return *this;
}
// Every Key, including map nodes and temporary copies, zeroes its secret arrays when it dies.
Key::~Key() {
  SecureWipe(secretText, sizeof secretText);
  SecureWipe(secretBytes, sizeof secretBytes);
}

void ParseKeysText(const std::string& text, std::map<uint16_t, Key>* keys,
                   KeyRingSettings* settings) {
  TrustedSet trusted;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // Lines longer than 1023 characters keep only their first 1023, matching the file loader.
    if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
    ParseKeysLine(line, keys, settings, &trusted);
  }
  ApplyTrust(keys, trusted);
}

ResultCode KeyRing::LoadKeys(const std::string& path) {
  // The 'e' mode flag asks glibc to open the file close-on-exec. A failure with errno still 0 is
  // reported as ENOENT.
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return errno ? errno : ENOENT;
  // Our own stdio buffer, so that the file's secrets can be wiped from it afterwards.
  char ioBuffer[4096];
  setvbuf(f, ioBuffer, _IOFBF, sizeof ioBuffer);
  std::map<uint16_t, Key> keys;
  // Parsing starts from the current settings, so keywords the file does not mention keep their
  // present values.
  KeyRingSettings read = Settings();
  TrustedSet trusted;
  // 1023 characters plus '\n' plus NUL fit. A longer line comes back without its newline and is
  // cut to 1023 characters. A last line without a newline also arrives incomplete, and the skip
  // loop then just meets EOF.
  char line[kMaxLine + 2];
  while (fgets(line, sizeof line, f) != nullptr) {
    size_t len = strlen(line);
    bool complete = len > 0 && line[len - 1] == '\n';
    if (!complete && len > kMaxLine) len = kMaxLine;
    ParseKeysLine(std::string_view(line, len), &keys, &read, &trusted);
    if (!complete) {  // an overlong line: its tail is not a line of its own
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
  }
  fclose(f);
  SecureWipe(line, sizeof line);
  SecureWipe(ioBuffer, sizeof ioBuffer);
  ApplyTrust(&keys, trusted);
  SwapIn(keys, read);
  return rc::kOk;
}

void KeyRing::LoadKeysText(const std::string& text) {
  std::map<uint16_t, Key> keys;
  KeyRingSettings read = Settings();
  ParseKeysText(text, &keys, &read);
  SwapIn(keys, read);
}

void KeyRing::SwapIn(std::map<uint16_t, Key>& keys, const KeyRingSettings& read) {
  // A PTP key setting survives only if it names a SHA256 or SHA512 key in the new map; otherwise
  // it becomes 0. broadcastKey and ptpSPP pass through unchanged.
  auto usable = [&keys](uint16_t n) -> uint16_t {
    auto it = keys.find(n);
    return it != keys.end() && (it->second.type == kKeySHA256 || it->second.type == kKeySHA512)
               ? n
               : 0;
  };
  KeyRingSettings applied = read;
  applied.ptpAnnounceKey = usable(read.ptpAnnounceKey);
  applied.ptpSyncKey = usable(read.ptpSyncKey);
  applied.ptpDelayRespKey = usable(read.ptpDelayRespKey);
  applied.ptpPDelayRespKey = usable(read.ptpPDelayRespKey);
  applied.ptpDelayReqKey = usable(read.ptpDelayReqKey);
  applied.ptpPDelayReqKey = usable(read.ptpPDelayReqKey);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    keys_.swap(keys);
    settings_ = applied;
  }
  // After the swap, the caller's map holds the previous keys. Clearing it here, outside the lock,
  // runs their wiping destructors, and it leaves the caller's map empty.
  keys.clear();  // the old keys; their destructors zero the secrets
}

void KeyRing::SetIdentifier(uint32_t identifier) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Reassigning the same identifier leaves the text alone. Otherwise, for example, 0x12345678
  // becomes "1234-5678".
  if (identifierSet_ && identifier == identifier_) return;
  SecureWipe(identifierText_, sizeof identifierText_);
  snprintf(identifierText_, sizeof identifierText_, "%04X-%04X", unsigned(identifier >> 16),
           unsigned(identifier & 0xFFFF));
  identifier_ = identifier;
  identifierSet_ = true;
}

uint32_t KeyRing::Identifier() {
  std::lock_guard<std::mutex> lk(mutex_);
  return identifier_;
}

std::string KeyRing::IdentifierText() {
  std::lock_guard<std::mutex> lk(mutex_);
  return identifierText_;
}

// The caller must hold mutex_. Key number 0 and numbers above 65535 never match.
const Key* KeyRing::FindLocked(uint32_t keyNumber) const {
  if (keyNumber == 0 || keyNumber > 65535) return nullptr;
  auto it = keys_.find(uint16_t(keyNumber));
  return it == keys_.end() ? nullptr : &it->second;
}

ResultCode KeyRing::GetKeySecret(uint32_t keyNumber, SecretBuffer* secret, int* type) {
  // Cleared before anything else, so every failure path leaves the buffer empty.
  secret->Clear();
  std::lock_guard<std::mutex> lk(mutex_);
  // The built-in key is MD5, and its secret is the identifier text. While that text is empty, the
  // key reports not found.
  if (keyNumber == kBuiltInKeyNumber) {
    if (type) *type = kKeyMD5;
    size_t n = strlen(identifierText_);
    if (n == 0) return rc::kAuthKeyNotFound;
    secret->Assign(identifierText_, n);
    return rc::kOk;
  }
  const Key* k = FindLocked(keyNumber);
  // The type is reported even when the key then fails as untrusted.
  if (type) *type = k ? k->type : 0;
  if (k == nullptr) return rc::kAuthKeyNotFound;
  if (!k->trusted) return rc::kAuthKeyNotTrusted;
  size_t n = HashSecretLength(*k);
  if (n == 0) return rc::kAuthKeyNotFound;
  secret->Assign(k->type == kKeyMD5 ? static_cast<const void*>(k->secretText) : k->secretBytes,
                 n);
  return rc::kOk;
}

ResultCode KeyRing::FindPTPKey(uint32_t keyNumber, int typeIndex, uint8_t spp, uint8_t* secret,
                               size_t capacity, size_t* length) {
  *length = 0;
  std::lock_guard<std::mutex> lk(mutex_);
  // A ptpSPP of 0 accepts any spp value in the message.
  if (settings_.ptpSPP != 0 && settings_.ptpSPP != spp) return rc::kAuthSppMismatch;
  const Key* k = FindLocked(keyNumber);
  if (k == nullptr) return rc::kAuthKeyNotFound;
  if (k->type != typeIndex) return rc::kAuthAlgoUnknown;
  if (!k->trusted) return rc::kAuthKeyNotTrusted;
  // HMAC takes a key of any length: a SHA256 key is used with all its bytes (up to the 64
  // the file holds), as other PTP implementations do; SHA1 keeps its 20.
  size_t bytes = k->secretTextLen / 2u;
  // MD5 keys have no hex bytes, so they succeed with length 0. For example, a SHA1 key of 64 hex
  // digits gives 32 bytes, cut to 20.
  size_t limit = k->type == kKeySHA1 ? 20 : k->type == kKeyMD5 ? 0 : sizeof k->secretBytes;
  if (bytes > limit) bytes = limit;
  if (bytes > capacity) bytes = capacity;
  if (bytes) memcpy(secret, k->secretBytes, bytes);
  // The length is always what was copied: never key bytes that were not.
  *length = bytes;
  return rc::kOk;
}

bool KeyRing::KeyExists(uint32_t keyNumber) {
  // The built-in key always exists. Trust is not considered here, unlike in KeyInfo.
  if (keyNumber == kBuiltInKeyNumber) return true;
  std::lock_guard<std::mutex> lk(mutex_);
  return FindLocked(keyNumber) != nullptr;
}

bool KeyRing::KeyInfo(uint32_t keyNumber, int* type) {
  if (keyNumber == kBuiltInKeyNumber) {
    if (type) *type = kKeyMD5;
    return true;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  const Key* k = FindLocked(keyNumber);
  if (type) *type = k ? k->type : 0;
  // True only for a known key that is also trusted; the type is filled in either way.
  return k != nullptr && k->trusted;
}

uint16_t KeyRing::PTPKeyUsable(uint32_t keyNumber) {
  std::lock_guard<std::mutex> lk(mutex_);
  const Key* k = FindLocked(keyNumber);
  // Uses the same SHA256/SHA512 rule that SwapIn applies to the PTP key settings.
  return k && (k->type == kKeySHA256 || k->type == kKeySHA512) ? uint16_t(keyNumber) : 0;
}

KeyRingSettings KeyRing::Settings() {
  std::lock_guard<std::mutex> lk(mutex_);
  return settings_;
}

void KeyRing::SetManagerPassword(const char* text, size_t length) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Wiping first leaves every byte past the copied text zero, so the stored password is always
  // NUL-terminated within the buffer.
  SecureWipe(managerPassword_, sizeof managerPassword_);
  if (length > sizeof managerPassword_ - 1) length = sizeof managerPassword_ - 1;
  memcpy(managerPassword_, text, length);
  hasManagerPassword_ = true;
}

void KeyRing::ClearManagerPassword() {
  std::lock_guard<std::mutex> lk(mutex_);
  SecureWipe(managerPassword_, sizeof managerPassword_);
  hasManagerPassword_ = false;
}

bool KeyRing::HasManagerPassword() {
  std::lock_guard<std::mutex> lk(mutex_);
  return hasManagerPassword_;
}

bool KeyRing::GetManagerPassword(SecretBuffer* out) {
  out->Clear();
  std::lock_guard<std::mutex> lk(mutex_);
  if (!hasManagerPassword_) return false;
  // The length is taken up to the first NUL, so a password holding a NUL byte is returned
  // shortened.
  out->Assign(managerPassword_,
              strnlen(reinterpret_cast<const char*>(managerPassword_), sizeof managerPassword_));
  return true;
}

void KeyRing::Reset() {
  std::map<uint16_t, Key> old;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // The keys move into old, which is destroyed at the end of the function after the lock is
    // released; their destructors wipe the secrets.
    keys_.swap(old);
    settings_ = KeyRingSettings{};
    SecureWipe(managerPassword_, sizeof managerPassword_);
    hasManagerPassword_ = false;
  }
}

KeyRing& TheKeyRing() {
  // A function-local static is built once, on first use, and C++ makes that thread-safe.
  static KeyRing ring;
  return ring;
}
