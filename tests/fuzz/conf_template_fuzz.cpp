// Template merging over texts in memory. Input: one mode byte, then the configuration text
// and the template text separated by the first 0xFF byte. Properties: no crash; the merged
// text reads back with the template's values; merging the same template again changes nothing.
#include <cstddef>
#include <strings.h>

#include <cstdint>
#include <string>

#include "config/conf_template.h"
#include "config/conf_values.h"

namespace {

bool IsList(const std::string& key) {
  for (const char* k : {"timesource", "ptp:multicastMaster", "ptp:telecomMaster", "qv2Security:allow"})
    if (strcasecmp(key.c_str(), k) == 0) return true;
  return false;
}

// Template lines the merge leaves out by rule: a named adapter (the machine's own choice), and
// what a manager may do. A key given twice takes its last line that is not left out.
bool LeftOut(const TemplateEntry& e, TemplateMode mode) {
  if (mode == TemplateMode::kRestore) return false;
  auto is = [&](const char* k) { return strcasecmp(e.key.c_str(), k) == 0; };
  if (is("network:adapterName")) return !e.value.empty();
  if (is("qv2Security:managerReadOnly"))
    return mode == TemplateMode::kApply || e.value.empty() ||
           (e.value[0] != 'f' && e.value[0] != 'F' && e.value[0] != '0');
  return mode == TemplateMode::kApply &&
         (is("qv2Security:managerUpgrade") || is("qv2Security:managerRestart"));
}

// Lines the configuration reader sees exactly as the merge does: short, no CR or NUL inside.
bool PlainText(const std::string& text) {
  size_t lineLen = 0;
  for (char c : text) {
    if (c == '\n') { lineLen = 0; continue; }
    if (c == '\r' || c == '\0' || ++lineLen > 400) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const TemplateMode mode = data[0] % 3 == 0 ? TemplateMode::kApply
                            : data[0] % 3 == 1 ? TemplateMode::kAddMissing
                                               : TemplateMode::kRestore;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\xFF');
  std::string conf = rest.substr(0, cut);
  std::string templ = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

  TemplateMergeResult first = MergeTemplateText(conf, templ, mode);
  // Nothing to change: every byte stays (a missing last line end is the only addition).
  if (first.changes == 0 &&
      first.text != (conf.empty() || conf.back() == '\n' ? conf : conf + "\n"))
    __builtin_trap();

  // Read back: every value the merge added or changed is the value in force.
  ConfValues templValues;
  for (const TemplateEntry& e : ParseTemplateText(templ))
    if (!IsList(e.key) && !LeftOut(e, mode)) templValues.map[e.key] = e.value;
  ConfValues merged;
  for (const TemplateEntry& e : ParseTemplateText(first.text)) merged.map[e.key] = e.value;
  for (const TemplateEntry& e : first.added) {
    if (IsList(e.key)) continue;
    const std::string* v = merged.Find(e.key);
    if (v == nullptr || *v != *templValues.Find(e.key)) __builtin_trap();
  }
  if (PlainText(first.text)) {
    ConfLists lists;
    ConfValues read;
    ConfParseText(first.text, &lists, &read);
    for (const TemplateEntry& e : first.added) {
      if (IsList(e.key) || e.value.empty()) continue;
      const std::string* v = read.Find(e.key);
      if (v == nullptr || *v != e.value) __builtin_trap();
    }
  }

  TemplateMergeResult second = MergeTemplateText(first.text, templ, mode);
  if (second.changes != 0 || second.text != first.text) __builtin_trap();
  return 0;
}
