// Merging a template of settings into qvsyncd.conf, keeping its comments and order.
//
// The merge itself is a pure function of two texts (MergeTemplateText); ConfApplyTemplate and
// RestoreComments wrap it with the file handling: read, .bak, "~tmp" + fsync + rename, owner
// and mode, messages to the log or the console.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

enum class TemplateMode {
  kApply,       // change values of keys present, replace whole lists, ignore unknown keys
  kAddMissing,  // only add the keys the file lacks (upgrade, --add-missing)
  kRestore,     // put saved settings back into the sample: keep every setting, add unknown ones
};
enum class TemplateOutput { kLog, kConsole };

// One template line: key = value comment. The comment keeps its '#', ';' or '\'' so that a
// rebuilt line never turns comment words into a value.
struct TemplateEntry {
  std::string key, value, comment;
};

// False for lines that hold no setting (comments, section headers, no '=', empty name).
bool ParseTemplateLine(std::string_view line, TemplateEntry* out);
std::vector<TemplateEntry> ParseTemplateText(const std::string& text);

struct TemplateNote {
  int level;  // log level of the message (console: 1-2 go to stderr, the rest to stdout)
  std::string text;
};
struct TemplateMergeResult {
  std::string text;                  // the configuration after the merge
  unsigned changes = 0;              // changed values, changed lists and added keys
  std::vector<TemplateEntry> added;  // keys inserted, in order
  std::vector<TemplateNote> notes;   // warnings met on the way
};

// The whole merge over texts in memory; no file is touched.
TemplateMergeResult MergeTemplateText(const std::string& confText,
                                      const std::string& templateText, TemplateMode mode);

// A configuration received from a manager with qv2Security:managerReadOnly, managerUpgrade and
// managerRestart kept at their values in `currentText` (unchanged when they already agree).
std::string KeepManagerSettings(const std::string& newText, const std::string& currentText);

// The configuration text of `sampleText` carrying every setting of `confText`.
TemplateMergeResult RestoreCommentsText(const std::string& sampleText, const std::string& confText);

// Merges the template file into qvsyncd.conf (kApply or kAddMissing). `changes` (may be null)
// receives the count; the file is rewritten only when it is not 0.
ResultCode ConfApplyTemplate(const std::string& templatePath, TemplateMode mode,
                             TemplateOutput output, unsigned* changes);

// --restore-comments: the sample's text with the current settings, written once. Console.
ResultCode RestoreComments();
