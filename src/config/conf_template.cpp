// Template merging into qvsyncd.conf.
#include "config/conf_template.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

#include "common/crash_point.h"
#include "common/paths.h"
#include "config/conf_values.h"
#include "config/parms.h"
#include "daemon/version.h"
#include "logging/log.h"

namespace {

// Larger files are refused rather than read: the configuration is a few kilobytes.
constexpr size_t kMaxFileBytes = 4u << 20;
// Column widths beyond this come from an odd line, not from a layout worth copying.
constexpr size_t kMaxColumn = 64;
// A laid-out key column is never narrower than 15 characters, even when every key in the section
// is shorter.
constexpr size_t kMinKeyWidth = 15;

// SectionOf tries these in order, and its result indexes Layout::section. "timesource" has no
// colon, so it matches the timesource list key itself.
constexpr const char* kSections[] = {"log:",     "ptp:",           "ptpSecurity:", "timesource",
                                     "network:", "realTimeAlert:", "qv2Security:", "loop:",
                                     "filter:",  "clock:",         "misc:"};
constexpr size_t kSectionCount = sizeof kSections / sizeof kSections[0];
// These keys may appear many times. A merge treats each one as a whole list rather than as a
// single value.
constexpr const char* kListKeys[] = {"timesource", "ptp:multicastMaster", "ptp:telecomMaster",
                                     "qv2Security:allow"};
// Markers are found by exact text after trailing blanks are trimmed, and they anchor where lists
// and keys with no section go.
constexpr const char* kMarkerMisc = "##! Do not remove or alter this line (miscellaneous) !##";
constexpr const char* kMarkerTimesources = "##! Do not remove or alter this line (timesources) !##";
constexpr const char* kMarkerTop = "##! Do not remove or alter this line !##";

// Keys compare equal without regard to case, but only at equal length: "ptp:enabled" does not
// match "ptp:enabledX".
bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
bool BeginsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}
bool IsListKey(std::string_view key) {
  for (const char* k : kListKeys)
    if (SameKey(key, k)) return true;
  return false;
}
// Values of these keys may hold blanks; they end at the comment character (as when read).
bool IsSpacedKey(std::string_view key) {
  return SameKey(key, "timesource") || SameKey(key, "ptp:telecomMaster");
}
// Lines starting with one of these are never settings: blank or indented lines, comments, and
// section brackets.
bool IsSkippedFirstChar(char c) {
  return c == '\0' || c == ' ' || c == '\t' || std::strchr("/#';[\\]{}", c) != nullptr;
}
size_t SectionOf(std::string_view key) {
  for (size_t i = 0; i < kSectionCount; ++i)
    if (BeginsWith(key, kSections[i])) return i;
  return kSectionCount;  // keys of no known section share one set of widths
}

// The line as the configuration reader sees it: up to the first CR, LF or NUL, tabs as blanks.
std::string ReadableText(std::string_view line) {
  // Stopping at the first CR, LF or NUL keeps positions the same as in the raw line, so
  // ParseLine's offsets can index the raw text.
  size_t end = 0;
  while (end < line.size() && line[end] != '\r' && line[end] != '\n' && line[end] != '\0') ++end;
  std::string s(line.substr(0, end));
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

void TrimRight(std::string* s) {
  while (!s->empty() && (s->back() == ' ' || s->back() == '\t')) s->pop_back();
}

// Parses one line; also reports where the comment starts (npos without one) and where the
// value starts, for measuring the file's columns.
bool ParseLine(std::string_view raw, TemplateEntry* out, size_t* eqPos, size_t* valuePos,
               size_t* commentPos) {
  // The key is the text before '=', cut at its first blank. "ptp:domainNumber  = 4  # note" gives
  // key "ptp:domainNumber", eq 18, value "4" at 20, and comment "# note" at 23.
  std::string line = ReadableText(raw);
  if (line.empty() || IsSkippedFirstChar(line[0])) return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  std::string key = line.substr(0, eq);
  size_t cut = key.find(' ');
  if (cut != std::string::npos) key.resize(cut);
  if (key.empty()) return false;

  size_t v = eq + 1;
  while (v < line.size() && line[v] == ' ') ++v;
  // For spaced keys the value runs to the first comment character. For other keys a blank also
  // ends it, so "ptp:profile = E2E extra" has value "E2E" and comment "extra".
  size_t end = IsSpacedKey(key) ? line.find_first_of("#;'", v) : line.find_first_of(" #;'", v);
  if (end == std::string::npos) end = line.size();
  std::string value = line.substr(v, end - v);
  TrimRight(&value);
  // A blank ends the value without being part of the comment; '#', ';' and '\'' stay with it.
  size_t c = end;
  while (c < line.size() && line[c] == ' ') ++c;
  std::string comment = line.substr(c);
  TrimRight(&comment);

  out->key = std::move(key);
  out->value = std::move(value);
  out->comment = std::move(comment);
  if (eqPos) *eqPos = eq;
  if (valuePos) *valuePos = v;
  // commentPos is npos when nothing follows the value, so Measure widens the value column only for
  // lines that have a comment.
  if (commentPos) *commentPos = out->comment.empty() ? std::string::npos : c;
  return true;
}

// Column widths of one section, or of the whole file; seen tells a section with no key lines from
// one whose widths happen to be 0.
struct Widths {
  size_t key = 0, value = 0;
  bool seen = false;
};

struct Layout {
  Widths section[kSectionCount + 1];
  Widths file;

  // Column widths as the line shows them: "key<pad> = value<pad> comment".
  void Measure(std::string_view raw) {
    TemplateEntry e;
    size_t eq, vpos, cpos;
    if (!ParseLine(raw, &e, &eq, &vpos, &cpos)) return;
    // The key column ends before one blank in front of '='. For "log:logLevel    = 3", '=' is at
    // 16, so the column is 15, wider than the 12-character key.
    size_t keyCol = std::max(e.key.size(), eq > 0 && raw[eq - 1] == ' ' ? eq - 1 : eq);
    size_t valueCol = e.value.size();
    // With a comment, the value column reaches the blank before it. For "log:logLevel    = 3
    // # info", the value is at 18 and the comment at 25, giving 6, so a rebuilt line puts its
    // comment back at 25.
    if (cpos != std::string::npos && cpos > vpos) valueCol = std::max(valueCol, cpos - 1 - vpos);
    keyCol = std::min(keyCol, kMaxColumn);
    valueCol = std::min(valueCol, kMaxColumn);
    // Every line widens both its own section's widths and the whole file's widths; each column is
    // capped at kMaxColumn.
    for (Widths* w : {&section[SectionOf(e.key)], &file}) {
      w->key = std::max(w->key, keyCol);
      w->value = std::max(w->value, valueCol);
      w->seen = true;
    }
  }
  // Sections the file does not show take the widest columns of the whole file.
  Widths For(std::string_view key) const {
    Widths w = section[SectionOf(key)];
    if (!w.seen) w = file;
    // The 15-character minimum applies after the fallback to the whole-file widths.
    w.key = std::max(w.key, kMinKeyWidth);
    return w;
  }
};

// The comment as a rebuilt line must write it: after an empty value, text that does not open
// with a comment character would read back as the value (and a second merge would change the
// line again).
std::string CommentText(const TemplateEntry& e) {
  // For an empty value with the comment "note", the rebuilt line ends "= ; note".
  if (e.value.empty() && !e.comment.empty() &&
      std::string_view("#;'").find(e.comment[0]) == std::string_view::npos)
    return "; " + e.comment;
  return e.comment;
}

// The unpadded form is stored as a rebuilt line's text, so BlockEnd and MarkerLine see the key at
// the start of the line. It is also written as is for list lines.
std::string PlainLine(const TemplateEntry& e) {
  std::string s = e.key + " = " + e.value;
  if (!e.comment.empty()) s.append(" ").append(CommentText(e));
  TrimRight(&s);
  return s;
}

// Key column 15 and key "log:logLevel" give three blanks of padding before " = ". The value is
// padded only when a comment follows, so lines without comments carry no trailing blanks.
std::string LaidOutLine(const TemplateEntry& e, const Widths& w) {
  std::string s = e.key;
  if (s.size() < w.key) s.append(w.key - s.size(), ' ');
  s += " = ";
  s += e.value;
  if (!e.comment.empty()) {
    if (e.value.size() < w.value) s.append(w.value - e.value.size(), ' ');
    s += " ";
    s += CommentText(e);
  }
  TrimRight(&s);
  return s;
}

// Lines of a list inserted by this merge are rebuilt but not laid out; ListSpot tells them apart
// from other lines by that pair of flags.
struct FileLine {
  std::string text;  // as read (without the line end), or the plain form of a rebuilt line
  bool cr = false;   // ended by CR LF
  bool rebuilt = false;
  bool laidOut = false;  // written in the section's columns
  bool isKey = false;    // holds a setting; `entry` is that setting (parsed once)
  TemplateEntry entry;
};

// A final newline does not add an empty last line, and a last line without one is still kept.
// "a\r\nb" gives two lines, the first marked cr.
std::vector<FileLine> SplitLines(const std::string& text) {
  std::vector<FileLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    FileLine l;
    l.text = text.substr(pos, end - pos);
    // A CR counts as a line end only before LF; a lone trailing CR on the last line stays in the
    // text.
    if (nl != std::string::npos && !l.text.empty() && l.text.back() == '\r') {
      l.text.pop_back();
      l.cr = true;
    }
    l.isKey = ParseLine(l.text, &l.entry, nullptr, nullptr, nullptr);
    lines.push_back(std::move(l));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

const TemplateEntry* LineKey(const FileLine& l) { return l.isKey ? &l.entry : nullptr; }

// Whatever its layout, a rebuilt line holds the plain form in text; the output step re-renders
// laid-out lines with the widths at the end of the merge.
FileLine MakeLine(const TemplateEntry& e, bool cr, bool laidOut) {
  FileLine l;
  l.entry = e;
  l.text = PlainLine(e);
  l.cr = cr;
  l.rebuilt = true;
  l.laidOut = laidOut;
  l.isKey = true;
  return l;
}

// Index of the last line of the first block of lines beginning with `prefix`, or -1.
long BlockEnd(const std::vector<FileLine>& lines, std::string_view prefix) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!BeginsWith(lines[i].text, prefix)) continue;
    // A block is a run of consecutive lines with the prefix; a blank or comment line ends it, and
    // only the first such run counts.
    size_t j = i;
    while (j + 1 < lines.size() && BeginsWith(lines[j + 1].text, prefix)) ++j;
    return long(j);
  }
  return -1;
}

long MarkerLine(const std::vector<FileLine>& lines, std::string_view marker) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t = lines[i].text;
    TrimRight(&t);
    if (t == marker) return long(i);
  }
  return -1;
}

// Where a key the file lacks goes: the insertion index.
size_t DesignatedSpot(const std::vector<FileLine>& lines, const std::string& key,
                      std::vector<TemplateNote>* notes) {
  // Fallbacks in order: the block of the key's own section; for qv2Security keys, the
  // realTimeAlert block; the block named by the key's text up to its colon; the misc block; the
  // misc marker. With loop lines at 40–45, "loop:new" goes to 46. Since rebuilt lines start with
  // their key, a second new loop key then follows the first.
  size_t section = SectionOf(key);
  long at = -1;
  if (section < kSectionCount) at = BlockEnd(lines, kSections[section]);
  if (at < 0 && BeginsWith(key, "qv2Security:")) at = BlockEnd(lines, "realTimeAlert:");
  if (at < 0) {
    size_t colon = key.find(':');
    if (colon != std::string::npos) at = BlockEnd(lines, std::string_view(key).substr(0, colon + 1));
  }
  if (at < 0) at = BlockEnd(lines, "misc:");
  if (at < 0) at = MarkerLine(lines, kMarkerMisc);
  if (at >= 0) return size_t(at) + 1;
  notes->push_back({kLogTrace, "Template value " + key + " does not have a designated spot"});
  // With no spot at all, the key goes in front of the first "# " line, or at the very top.
  for (size_t i = 0; i < lines.size(); ++i)
    if (BeginsWith(lines[i].text, "# ")) return i;
  return 0;
}

size_t ListSpot(const std::vector<FileLine>& lines, const std::string& key,
                std::vector<TemplateNote>* notes) {
  // Lists go below the timesources marker, or else below the top marker, and only then to a key's
  // designated spot.
  long at = MarkerLine(lines, kMarkerTimesources);
  if (at < 0) at = MarkerLine(lines, kMarkerTop);
  if (at < 0) return DesignatedSpot(lines, key, notes);
  // Below the lists this merge already put there, so the lists keep the template's order.
  size_t spot = size_t(at) + 1;
  while (spot < lines.size() && lines[spot].rebuilt && !lines[spot].laidOut) ++spot;
  return spot;
}

// A list is recorded even when all its template values are empty, which lets a template clear the
// list.
struct ListChange {
  std::string key;
  std::vector<TemplateEntry> entries;  // non-empty values only; none clears the list
};

}  // namespace

bool ParseTemplateLine(std::string_view line, TemplateEntry* out) {
  return ParseLine(line, out, nullptr, nullptr, nullptr);
}

std::vector<TemplateEntry> ParseTemplateText(const std::string& text) {
  std::vector<TemplateEntry> entries;
  for (FileLine& l : SplitLines(text))
    if (l.isKey) entries.push_back(std::move(l.entry));
  return entries;
}

TemplateMergeResult MergeTemplateText(const std::string& confText,
                                      const std::string& templateText, TemplateMode mode) {
  TemplateMergeResult result;
  // Both the measuring and the later line search use the configuration as it was read; widths are
  // not updated for lines this merge inserts.
  std::vector<FileLine> lines = SplitLines(confText);
  size_t crLines = 0;
  Layout layout;
  for (const FileLine& l : lines) {
    crLines += l.cr ? 1 : 0;
    layout.Measure(l.text);
  }
  // New lines use CR LF only when more than half the lines have it: 3 of 5 do, 2 of 4 do not. An
  // empty file gets LF.
  const bool newLinesCr = !lines.empty() && crLines * 2 > lines.size();

  // Choose the entries that take part. A key given twice keeps its last value (as the
  // configuration reader does), at the place it was first given.
  std::vector<TemplateEntry> singles;
  std::map<std::string, size_t, CaseLess> singleIndex;
  std::vector<ListChange> lists;
  for (FileLine& raw : SplitLines(templateText)) {
    if (!raw.isKey) continue;
    TemplateEntry e = std::move(raw.entry);
    // In add-missing mode the template's own lines also widen the columns, since the lines added
    // come from the template.
    if (mode == TemplateMode::kAddMissing) layout.Measure(raw.text);
    if (IsListKey(e.key)) {
      // Adding missing keys never touches lists.
      if (mode == TemplateMode::kAddMissing) continue;
      auto it = std::find_if(lists.begin(), lists.end(),
                             [&](const ListChange& c) { return SameKey(c.key, e.key); });
      if (it == lists.end()) it = lists.insert(lists.end(), ListChange{e.key, {}});
      // Empty values are not kept as entries. A template line "timesource =" alone records the key
      // with no entries and so clears the list.
      if (!e.value.empty()) it->entries.push_back(std::move(e));
      continue;
    }
    // Outside restore mode some keys are filtered. network:adapterName passes only with an empty
    // value. managerReadOnly never passes in apply mode and otherwise passes only with a value
    // starting f, F or 0. managerUpgrade and managerRestart are dropped in apply mode.
    if (mode != TemplateMode::kRestore) {
      if (SameKey(e.key, "network:adapterName") && !e.value.empty()) continue;
      if (SameKey(e.key, "qv2Security:managerReadOnly") &&
          (mode == TemplateMode::kApply || e.value.empty() || std::strchr("fF0", e.value[0]) == nullptr))
        continue;
      // What a manager may do is not the manager's to change.
      if (mode == TemplateMode::kApply && (SameKey(e.key, "qv2Security:managerUpgrade") ||
                                           SameKey(e.key, "qv2Security:managerRestart")))
        continue;
    }
    // emplace returns the index already held for a repeated key, so the later line overwrites
    // value and comment in the first slot.
    auto [at, fresh] = singleIndex.emplace(e.key, singles.size());
    if (fresh) {
      singles.push_back(std::move(e));
    } else {
      singles[at->second].value = std::move(e.value);
      singles[at->second].comment = std::move(e.comment);
    }
  }

  for (const TemplateEntry& e : singles) {
    // The last line of a key is the one in force when the file is read.
    long found = -1;
    TemplateEntry current;
    // The search runs from the end, so the last line of the key is the one changed and earlier
    // copies stay as they are.
    for (size_t i = lines.size(); i-- > 0;) {
      const TemplateEntry* le = LineKey(lines[i]);
      if (le != nullptr && SameKey(le->key, e.key)) {
        found = long(i);
        current = *le;
        break;
      }
    }
    if (found >= 0) {
      // Add-missing mode never changes a value the file has. An equal value counts as no change
      // even when the comments differ.
      if (mode == TemplateMode::kAddMissing || current.value == e.value) continue;
      // The file's spelling of the key is kept. A template comment replaces the file's comment
      // only when it is not empty.
      TemplateEntry rebuilt{current.key, e.value, e.comment.empty() ? current.comment : e.comment};
      lines[size_t(found)] = MakeLine(rebuilt, lines[size_t(found)].cr, true);
      ++result.changes;
      continue;
    }
    // Apply mode changes only keys the file already has; an unknown key produces just a warning
    // note.
    if (mode == TemplateMode::kApply) {
      result.notes.push_back({kLogWarning, "Conf value " + e.key + " = " + e.value +
                                               " does not exist; ignoring this line"});
      continue;
    }
    size_t at = DesignatedSpot(lines, e.key, &result.notes);
    lines.insert(lines.begin() + long(at), MakeLine(e, newLinesCr, true));
    result.added.push_back(e);
    ++result.changes;
  }

  // Lists are compared as ordered sequences of non-empty values, so a reordering counts as a
  // change and rewrites the list.
  for (const ListChange& change : lists) {
    std::vector<std::string> oldValues;
    long first = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
      const TemplateEntry* le = LineKey(lines[i]);
      if (le == nullptr || !SameKey(le->key, change.key)) continue;
      if (first < 0) first = long(i);
      if (!le->value.empty()) oldValues.push_back(le->value);
    }
    std::vector<std::string> newValues;
    for (const TemplateEntry& e : change.entries) newValues.push_back(e.value);
    if (oldValues == newValues) continue;

    size_t at = 0;
    bool cr = newLinesCr;
    if (first >= 0) {
      // Every line of the key is removed and the new entries go where the first one was, with its
      // line ending. All removed lines were at or after that index, so it still points to the same
      // place.
      at = size_t(first);
      cr = lines[at].cr;
      std::vector<FileLine> kept;
      for (size_t i = 0; i < lines.size(); ++i) {
        const TemplateEntry* le = LineKey(lines[i]);
        if (le != nullptr && SameKey(le->key, change.key)) continue;
        kept.push_back(std::move(lines[i]));
      }
      lines = std::move(kept);
    } else {
      at = ListSpot(lines, change.key, &result.notes);
    }
    for (const TemplateEntry& e : change.entries) {
      // List lines are not laid out; they are written in the plain "key = value" form.
      lines.insert(lines.begin() + long(at++), MakeLine(e, cr, false));
    }
    // Only restore mode reports list entries as added; in apply mode a list change counts only in
    // changes.
    if (mode == TemplateMode::kRestore) {
      for (const TemplateEntry& e : change.entries) result.added.push_back(e);
    }
    ++result.changes;
  }

  // Each line keeps its own ending; laid-out lines are re-rendered with their section's final
  // widths.
  for (const FileLine& l : lines) {
    result.text += l.laidOut ? LaidOutLine(l.entry, layout.For(l.entry.key)) : l.text;
    result.text += l.cr ? "\r\n" : "\n";
  }
  return result;
}

// The sample becomes the base and the configuration's settings are merged over it in restore mode.
// The result has the sample's comments and layout with the saved values, and keys only the
// configuration has are added at their designated spots.
TemplateMergeResult RestoreCommentsText(const std::string& sampleText, const std::string& confText) {
  // The saved settings, as a template: every key line of the configuration.
  std::string templ;
  for (const TemplateEntry& e : ParseTemplateText(confText)) templ += PlainLine(e) + "\n";
  return MergeTemplateText(sampleText, templ, TemplateMode::kRestore);
}

// ---- File handling ----------------------------------------------------------------------

namespace {

// Sends messages either to the console or to the log under the "ConfApplyTemplate" tag, depending
// on the output chosen at construction.
class Reporter {
 public:
  explicit Reporter(TemplateOutput output) : console_(output == TemplateOutput::kConsole) {}
  bool console() const { return console_; }

  void Say(int level, ResultCode code, const char* format, ...) __attribute__((format(printf, 4, 5))) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (console_) {
      // Levels up to kLogWarning go to stderr and all others to stdout; vsnprintf cuts any message
      // longer than 1023 characters.
      std::fprintf(level <= kLogWarning ? stderr : stdout, "%s\n", text);
    } else {
      WriteLog(level, true, code, "ConfApplyTemplate", __LINE__, "%s", text);
    }
  }
  // Messages that only go to the log, never to the console.
  void LogOnly(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    if (console_) return;
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    WriteLog(level, true, 0, "ConfApplyTemplate", __LINE__, "%s", text);
  }

 private:
  bool console_;
};

// Reads are retried on EINTR. A file over kMaxFileBytes (4194304 bytes) stops with EFBIG. On any
// error, out may hold the part read so far.
ResultCode ReadWholeFile(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // open reporting failure with errno 0 still yields a nonzero code, EIO.
  if (fd < 0) return errno != 0 ? errno : EIO;
  out->clear();
  char buf[16384];
  ResultCode r = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = errno;
      break;
    }
    if (n == 0) break;
    if (out->size() + size_t(n) > kMaxFileBytes) {
      r = EFBIG;
      break;
    }
    out->append(buf, size_t(n));
  }
  close(fd);
  return r;
}

// kOpen covers every failure before the rename: open, write, fsync and close. kRename means the
// finished temporary file could not replace the target.
enum class WriteStep { kDone, kOpen, kRename };
struct WriteResult {
  WriteStep step = WriteStep::kDone;
  ResultCode code = 0;
};

// Temporary file beside the target, forced to disk, owner and mode set, then renamed over it:
// a failure or a crash leaves the old file whole.
WriteResult ReplaceWhole(const std::string& tmp, const std::string& target, const std::string& text,
                         const char* crashPoint) {
  WriteResult w;
  unlink(tmp.c_str());  // a leftover from a crash; O_EXCL below refuses anything else
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) return {WriteStep::kOpen, errno};
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      w = {WriteStep::kOpen, n < 0 ? errno : EIO};
      break;
    }
    done += size_t(n);
  }
  if (w.step == WriteStep::kDone) {
    // The owner is set to root only when running as root, and the 0664 mode is applied through the
    // descriptor so the umask cannot narrow it.
    if (geteuid() == 0 && fchown(fd, 0, 0) != 0) {}
    if (fchmod(fd, 0664) != 0) {}
    if (fsync(fd) != 0) w = {WriteStep::kOpen, errno};
  }
  if (close(fd) != 0 && w.step == WriteStep::kDone) w = {WriteStep::kOpen, errno};
  if (w.step != WriteStep::kDone) {
    unlink(tmp.c_str());
    return w;
  }
  // CrashPoint runs with the given name after the temporary file is complete and on disk, and
  // before the rename.
  if (crashPoint != nullptr) CrashPoint(crashPoint);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    w = {WriteStep::kRename, errno};
    unlink(tmp.c_str());
    return w;
  }
  // The folder is synced so the rename itself reaches the disk. A target with no slash gives an
  // empty folder name (npos + 1 is 0) and syncs ".".
  std::string dir = target.substr(0, target.find_last_of('/') + 1);
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return w;
}

// Writes the configuration; reports with the merge's messages.
ResultCode WriteConf(const std::string& text, Reporter& rep) {
  const std::string conf = paths::ConfFile();
  const std::string tmp = paths::EtcDir() + "~tmp";
  WriteResult w = ReplaceWhole(tmp, conf, text, "conf-template-rename");
  if (w.step == WriteStep::kOpen) {
    rep.Say(kLogWarning, w.code, "Could not open %s for write", tmp.c_str());
  } else if (w.step == WriteStep::kRename) {
    rep.Say(kLogError, w.code, "Could not rename %s to %s", tmp.c_str(), conf.c_str());
  }
  return w.code;
}

const char* Plural(unsigned n) { return n == 1 ? "" : "s"; }

}  // namespace

ResultCode ConfApplyTemplate(const std::string& templatePath, TemplateMode mode,
                             TemplateOutput output, unsigned* changes) {
  // The count is zeroed first, so every early return reports no changes.
  if (changes != nullptr) *changes = 0;
  Reporter rep(output);
  const std::string conf = paths::ConfFile();
  std::string templText, confText;
  ResultCode r = ReadWholeFile(templatePath, &templText);
  if (r != 0) {
    rep.Say(kLogWarning, r, "Could not open %s for read", templatePath.c_str());
    return r;
  }
  r = ReadWholeFile(conf, &confText);
  if (r != 0) {
    rep.Say(kLogWarning, r, "Could not open %s for read", conf.c_str());
    return r;
  }
  if (mode == TemplateMode::kApply) {
    // Only apply mode saves a backup. A failed backup is reported and the merge still goes ahead.
    WriteResult b = ReplaceWhole(paths::EtcDir() + "~bak", conf + ".bak", confText, nullptr);
    if (b.step != WriteStep::kDone)
      rep.Say(kLogWarning, b.code, "Could not save %s.bak", conf.c_str());
  }

  TemplateMergeResult m;
  try {
    m = MergeTemplateText(confText, templText, mode);
  } catch (const std::exception& e) {
    // Both exception paths return 65 and write nothing.
    rep.Say(kLogError, 65, "Exception merging template: %s", e.what());
    return 65;
  }
  for (const TemplateNote& n : m.notes) rep.Say(n.level, 0, "%s", n.text.c_str());

  // A stored revision of 0 selects the messages that name only the running revision.
  const unsigned long long running = kRevisionNumber, stored = parms.oldRevision;
  // With no changes the file is not rewritten and 0 is returned, whatever the mode.
  if (m.changes == 0) {
    if (mode == TemplateMode::kAddMissing) {
      if (stored != 0)
        rep.LogOnly(kLogInfo, "Upgrade from %llu to %llu found no new conf file settings", stored,
                    running);
      else
        rep.LogOnly(kLogInfo, "Upgrade to revision %llu found no new conf file settings", running);
    } else {
      rep.LogOnly(kLogInfo, "Template contained no changes to current settings");
    }
    return 0;
  }

  try {
    r = WriteConf(m.text, rep);
  } catch (const std::exception& e) {
    rep.Say(kLogError, 65, "Exception writing template to %s: %s", conf.c_str(), e.what());
    return 65;
  }
  if (r != 0) return r;

  if (mode == TemplateMode::kAddMissing) {
    const unsigned total = unsigned(m.added.size());
    // The summary line goes only to the log; the per-setting lines below go to the console as
    // well.
    if (!rep.console()) {
      if (stored != 0)
        rep.Say(kLogInfo, 0, "Upgrade from %llu to %llu added %u new conf file setting%s", stored,
                running, total, Plural(total));
      else
        rep.Say(kLogInfo, 0, "Upgrade to %llu added %u new conf file setting%s", running, total,
                Plural(total));
    }
    for (unsigned i = 0; i < total; ++i) {
      const TemplateEntry& e = m.added[i];
      rep.Say(kLogInfo, 0, "%u of %u: %s=%s", i + 1, total, e.key.c_str(),
              e.value.empty() ? "{blank}" : e.value.c_str());
    }
  } else {
    rep.LogOnly(kLogInfo, "Template successfully applied; %u change%s", m.changes,
                Plural(m.changes));
  }
  // The count is reported only after the file has been written.
  if (changes != nullptr) *changes = m.changes;
  return 0;
}

ResultCode RestoreComments() {
  const std::string conf = paths::ConfFile();
  const std::string sample = paths::ConfSample();
  std::string confText, sampleText;
  if (ResultCode r = ReadWholeFile(conf, &confText); r != 0) {
    std::fprintf(stderr, "Could not open %s for read\n", conf.c_str());
    return r;
  }
  if (ResultCode r = ReadWholeFile(sample, &sampleText); r != 0) {
    std::fprintf(stderr, "Could not open %s for read\n", sample.c_str());
    return r;
  }
  TemplateMergeResult m;
  try {
    m = RestoreCommentsText(sampleText, confText);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Exception merging template: %s\n", e.what());
    return 65;
  }
  Reporter rep(TemplateOutput::kConsole);
  for (const TemplateNote& n : m.notes) rep.Say(n.level, 0, "%s", n.text.c_str());
  // When the merge leaves the text as it was, neither a backup nor a new file is written.
  if (m.text == confText) return 0;
  // The settings as they were stay beside the file, as a template apply leaves them.
  WriteResult b = ReplaceWhole(paths::EtcDir() + "~bak", conf + ".bak", confText, nullptr);
  if (b.step != WriteStep::kDone) rep.Say(kLogWarning, b.code, "Could not save %s.bak", conf.c_str());
  return WriteConf(m.text, rep);
}

// For each of the three manager keys whose flag differs between the new text and the current one,
// a line with the current value (or "false" when it is absent or empty) is pinned. These lines are
// merged into the new text in restore mode, which skips the key filter. Current managerRestart =
// true against false in the new text puts "qv2Security:managerRestart = true" into the result.
std::string KeepManagerSettings(const std::string& newText, const std::string& currentText) {
  ConfValues now, next;
  ConfParseText(currentText, nullptr, &now);
  ConfParseText(newText, nullptr, &next);
  std::string pinned;
  for (const char* key : {"qv2Security:managerReadOnly", "qv2Security:managerUpgrade",
                          "qv2Security:managerRestart"}) {
    if (now.GetFlag(key) == next.GetFlag(key)) continue;
    const std::string* v = now.Find(key);
    pinned += std::string(key) + " = " + (v != nullptr && !v->empty() ? *v : "false") + "\n";
  }
  // When all three flags agree, the new text is returned unchanged, without a merge.
  if (pinned.empty()) return newText;
  return MergeTemplateText(newText, pinned, TemplateMode::kRestore).text;
}
