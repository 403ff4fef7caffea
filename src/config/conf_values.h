// The case-insensitive name=value reader shared by the configuration, state and template
// files, and its typed accessors.
#pragma once
#include <strings.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

class ConfValues {
 public:
  std::map<std::string, std::string, CaseLess> map;

  bool Has(const std::string& name) const { return map.count(name) != 0; }
  const std::string* Find(const std::string& name) const;

  bool GetBool(const std::string& name, bool def) const;
  bool GetFlag(const std::string& name) const;
  uint64_t GetU64(const std::string& name, uint64_t def) const;
  uint16_t GetU16(const std::string& name, uint16_t min, uint16_t max, uint16_t def) const;
  int32_t GetInt(const std::string& name, int32_t min, int32_t max, int32_t def) const;
  double GetDouble(const std::string& name, double min, double max, double def) const;
  std::string GetString(const std::string& name, const std::string& def) const;
  void GetFolder(const std::string& name, const char* def, char* buffer, size_t size) const;
};

// The four keys that repeat; in list mode each occurrence appends to its list.
struct ConfLists {
  std::vector<std::string> timesources;       // each "timesource <value>"
  std::vector<std::string> telecomMasters;    // ptp:telecomMaster
  std::vector<std::string> multicastMasters;  // ptp:multicastMaster
  std::vector<std::string> allowEntries;      // qv2Security:allow
  void Clear() {
    timesources.clear(); telecomMasters.clear(); multicastMasters.clear(); allowEntries.clear();
  }
};

// Parses a file (lists != null selects list mode). 0 or the errno of the failed open.
ResultCode ConfParseFile(const std::string& path, ConfLists* lists, ConfValues* out);
// The same rules over text already in memory (tests, fuzzing, templates).
void ConfParseText(const std::string& text, ConfLists* lists, ConfValues* out);
