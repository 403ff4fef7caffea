// Configuration and state text: parse in both modes and read keys through every accessor.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/conf_load.h"
#include "config/conf_values.h"

namespace {

// Calls every accessor on section:key names, bare state names and a one-letter name, whether or
// not the text set them.
void ReadAll(const ConfValues& v) {
  static const char* const kNames[] = {"log:logLevel", "loop:checkInterval", "ptp:portNumber",
                                       "clock:stepFirstCorrection", "log:logPath",
                                       "timesource", "lastLogRollDate", "a"};
  for (const char* name : kNames) {
    (void)v.GetBool(name, true);
    (void)v.GetFlag(name);
    (void)v.GetU64(name, 1);
    (void)v.GetU16(name, 1, 512, 1);
    (void)v.GetInt(name, -3, 86400, 7);
    double d = v.GetDouble(name, 0.0000001, 86400, 0.5);
    // d != d is true only for a NaN.
    if (d != d) __builtin_trap();  // a NaN must never come out of the accessor
    (void)v.GetString(name, "");
    char folder[256];
    v.GetFolder(name, "/var/log/quorvan/", folder, sizeof folder);
    NormalizeFolder(folder, sizeof folder, "/var/log/quorvan/");
    // Whatever the text gave, the folder after NormalizeFolder must start with '/'.
    if (folder[0] != '/') __builtin_trap();
    (void)ParseLogLevel(v.Find(name));
  }
  for (const auto& [name, value] : v.map) {
    // Every stored entry must have a name and a value.
    if (name.empty() || value.empty()) __builtin_trap();  // empty names or values are skipped
    (void)v.GetInt(name, 0, 10, 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ConfValues plain;
  // A null list pointer parses without list collection; the second parse collects lists, and each
  // timesource entry must keep its 11-character "timesource " prefix.
  ConfParseText(text, nullptr, &plain);
  ReadAll(plain);

  ConfLists lists;
  ConfValues listed;
  ConfParseText(text, &lists, &listed);
  ReadAll(listed);
  for (const std::string& entry : lists.timesources)
    if (entry.compare(0, 11, "timesource ") != 0) __builtin_trap();
  return 0;
}
