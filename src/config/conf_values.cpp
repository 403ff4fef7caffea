// The name=value reader and its typed accessors.
#include "config/conf_values.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Longest piece read at once; a longer line is handled as several lines.
constexpr size_t kPieceChars = 511;

// A line starting with a blank or any of these characters is never read as a setting, so an
// indented " logLevel=4" is ignored just like a comment or a section header.
bool IsSkippedFirstChar(char c) {
  return c == '\0' || c == ' ' || c == '\t' || std::strchr("/#';[\\]{}", c) != nullptr;
}

// An ordinary value ends at its first blank or comment character, so "eth0 eth1" yields only
// "eth0".
bool EndsOrdinaryValue(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '#' || c == ';' || c == '\'';
}

// timesource and ptp:telecomMaster keep blanks up to the comment character.
std::string TakeSpacedValue(const char* v) {
  // The value runs to the first '#', ';' or '\'' and then loses trailing blanks: "pool.example
  // prefer  # main" gives "pool.example prefer".
  size_t n = std::strcspn(v, "#;'");
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
  return std::string(v, n);
}

std::string TakeOrdinaryValue(const char* v) {
  size_t n = 0;
  while (!EndsOrdinaryValue(v[n])) ++n;
  return std::string(v, n);
}

// One piece as a C string (it stops at a NUL byte, as a line read by fgets does).
void ProcessPiece(char* line, ConfLists* lists, ConfValues* out) {
  // Removing CR and LF keeps Windows line ends out of values; a 511-character piece without a
  // newline is just cut, and the rest of that line becomes the next piece.
  line[std::strcspn(line, "\r\n")] = '\0';
  if (IsSkippedFirstChar(line[0])) return;
  char* eq = std::strchr(line, '=');
  if (eq == nullptr) return;

  // The name is everything before the first '=', cut at its first blank, so "logLevel x = 4" still
  // sets logLevel.
  std::string name(line, size_t(eq - line));
  size_t cut = name.find_first_of(" \t");
  if (cut != std::string::npos) name.resize(cut);
  if (name.empty()) return;

  const char* v = eq + 1;
  while (*v == ' ' || *v == '\t') ++v;

  // Without lists every key goes to the map, so repeated keys there keep only their last
  // occurrence.
  if (lists != nullptr) {
    std::vector<std::string>* list = nullptr;
    bool spaced = false;
    if (strcasecmp(name.c_str(), "timesource") == 0) {
      list = &lists->timesources;
      spaced = true;
    } else if (strcasecmp(name.c_str(), "ptp:telecomMaster") == 0) {
      list = &lists->telecomMasters;
      spaced = true;
    } else if (strcasecmp(name.c_str(), "ptp:multicastMaster") == 0) {
      list = &lists->multicastMasters;
    } else if (strcasecmp(name.c_str(), "qv2Security:allow") == 0) {
      list = &lists->allowEntries;
    }
    if (list != nullptr) {
      std::string value = spaced ? TakeSpacedValue(v) : TakeOrdinaryValue(v);
      // An empty list value adds nothing, so "timesource=" leaves the list unchanged.
      if (value.empty()) return;
      // Only timesource entries carry the key name; the other three lists hold the bare value.
      if (list == &lists->timesources) value = "timesource " + value;
      list->push_back(std::move(value));
      return;
    }
  }

  std::string value = TakeOrdinaryValue(v);
  if (value.empty()) return;
  out->map[name] = std::move(value);  // the last occurrence wins
}

}  // namespace

const std::string* ConfValues::Find(const std::string& name) const {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

bool ConfValues::GetBool(const std::string& name, bool def) const {
  const std::string* v = Find(name);
  if (v == nullptr || v->empty()) return def;
  // Only the first character counts: "yes" is true, "No" is false, and "on" or "off" give the
  // default.
  switch ((*v)[0]) {
    case '0': case 'F': case 'N': case 'f': case 'n': return false;
    case '1': case 'T': case 'Y': case 't': case 'y': return true;
    default: return def;
  }
}

bool ConfValues::GetFlag(const std::string& name) const {
  const std::string* v = Find(name);
  if (v == nullptr || v->empty()) return false;
  // Unlike GetBool, an unrecognised value reads as false rather than a default.
  return std::strchr("1TYty", (*v)[0]) != nullptr;
}

uint64_t ConfValues::GetU64(const std::string& name, uint64_t def) const {
  const std::string* v = Find(name);
  if (v == nullptr) return def;
  // Base 0 reads "0x10" as 16 and "010" as 8; text that is not a number gives 0, not `def`.
  return std::strtoull(v->c_str(), nullptr, 0);
}

uint16_t ConfValues::GetU16(const std::string& name, uint16_t min, uint16_t max,
                            uint16_t def) const {
  const std::string* v = Find(name);
  if (v == nullptr) return def;
  // strtoul turns "-1" into ULONG_MAX, which the clamp below lowers to `max`.
  unsigned long n = std::strtoul(v->c_str(), nullptr, 0);
  if (n < min) return min;
  if (n > max) return max;
  return uint16_t(n);
}

int32_t ConfValues::GetInt(const std::string& name, int32_t min, int32_t max,
                           int32_t def) const {
  const std::string* v = Find(name);
  if (v == nullptr) return def;
  // Clamped at full width so that a huge number reads as the maximum, not as its low bits.
  long n = std::strtol(v->c_str(), nullptr, 0);
  if (n < min) return min;
  if (n > max) return max;
  return int32_t(n);
}

double ConfValues::GetDouble(const std::string& name, double min, double max,
                             double def) const {
  const std::string* v = Find(name);
  if (v == nullptr) return def;
  double d = std::strtod(v->c_str(), nullptr);
  if (std::isnan(d)) return def;  // "nan" would slip through every comparison
  // Zero is returned as it is, even when `min` is above zero.
  if (d == 0) return 0;
  if (d < min) return min;
  if (d > max) return max;
  return d;
}

std::string ConfValues::GetString(const std::string& name, const std::string& def) const {
  const std::string* v = Find(name);
  return v == nullptr ? def : *v;
}

void ConfValues::GetFolder(const std::string& name, const char* def, char* buffer,
                           size_t size) const {
  if (buffer == nullptr || size == 0) return;
  const std::string* v = Find(name);
  const char* src = v != nullptr ? v->c_str() : (def != nullptr ? def : "");
  size_t n = std::strlen(src);
  // A value longer than the buffer is cut to size - 1 characters so the terminating NUL always
  // fits.
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, src, n);
  buffer[n] = '\0';
}

ResultCode ConfParseFile(const std::string& path, ConfLists* lists, ConfValues* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "r"), &std::fclose);
  // fopen may fail without setting errno, so EIO keeps the result from reading as success.
  if (!f) return errno != 0 ? errno : EIO;
  char piece[kPieceChars + 1];
  while (std::fgets(piece, sizeof piece, f.get()) != nullptr) ProcessPiece(piece, lists, out);
  return rc::kOk;
}

void ConfParseText(const std::string& text, ConfLists* lists, ConfValues* out) {
  // Cut the text exactly as fgets cuts a file, so both entries give the same result.
  char piece[kPieceChars + 1];
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = 0;
    // Each piece ends after a newline or at 511 characters: a 600-character line becomes pieces of
    // 511 and 89, as fgets would produce.
    while (n < kPieceChars && pos + n < text.size()) {
      if (text[pos + n++] == '\n') break;
    }
    std::memcpy(piece, text.data() + pos, n);
    piece[n] = '\0';
    pos += n;
    ProcessPiece(piece, lists, out);
  }
}
