// Template merging: golden tables over texts, the file handling around the merge, and the
// restoring of comments.
#include "config/conf_template.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "config/conf_values.h"

namespace {

namespace fs = std::filesystem;

// Opens in binary mode so carriage returns reach the comparison unchanged; a path that cannot be
// opened yields an empty string, which the sample-file test treats as a failure to find its data.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A small configuration laid out the way the sample is.
const std::string kConf =
    "##! Do not remove or alter this line !##\n"
    "# qvsyncd configuration\n"
    "\n"
    "# Logging\n"
    "log:logLevel              = Info               ; None .. Spew\n"
    "log:logRetention          = 3                  ; days\n"
    "\n"
    "##! Do not remove or alter this line (timesources) !##\n"
    "timesource = 10.0.0.1 proto ntp samples 8\n"
    "timesource = 10.0.0.2 proto ntp   ; spare\n"
    "timesource = 10.0.0.3 proto qv2\n"
    "\n"
    "# Network\n"
    "network:adapterName       = eth0               ; Specify an Ethernet adapter name\n"
    "network:multicastTTL      = 8                  ; 1-31\n"
    "\n"
    "# Real-time alerts\n"
    "realTimeAlert:enabled     = false              ; send alerts\n"
    "\n"
    "qv2Security:managerReadOnly = false            ; managers may only read\n"
    "\n"
    "# Time checks\n"
    "loop:checkInterval        = 120                ; seconds between time checks\n"
    "loop:checkIntervalSlow    = 7                  ; a key that begins like another\n"
    "loop:errorInterval        = 60                 ; seconds\n"
    "\n"
    "##! Do not remove or alter this line (miscellaneous) !##\n"
    "misc:SetAffinity          = true               ; place threads\n";

// Replaces only the first occurrence of from; if from is absent the test is marked failed but
// keeps running, and the text comes back unchanged.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) ADD_FAILURE() << "fixture lacks: " << from;
  else text.replace(at, from.size(), to);
  return text;
}
// Deletes the first copy of a whole line together with its trailing newline, so the line must be
// followed by "\n" in the text.
std::string Remove(const std::string& text, const std::string& line) {
  return Replace(text, line + "\n", "");
}

// One golden row: the file text and template text fed to the merge, the mode, the exact text
// expected back, the count of changes the merge must report and at most one note it must raise.
struct Case {
  const char* name;
  std::string conf, templ;
  TemplateMode mode;
  std::string expected;
  // Counts settings changed, not lines touched: replacing three timesource lines with two is one
  // change.
  unsigned changes;
  std::string note;  // a message the merge must report ("" for none)
};

// Every row runs in apply mode, and each expected text is derived from kConf by a narrow Replace,
// so any other byte of difference fails. Replacing "= 120    " with "= 300    " keeps the same
// width, which checks that the value and comment columns of the file survive. Where the template
// carries its own comment, that comment and its terminator ('#', ';' or a quote) take the old
// one's place, and the value is padded back to the file's value column.
std::vector<Case> ApplyCases() {
  // A short alias keeps the rows readable; each row's mode must still be given explicitly.
  const TemplateMode A = TemplateMode::kApply;
  return {
      {"one value, columns and comment kept", kConf, "loop:checkInterval = 300\n", A,
       Replace(kConf, "loop:checkInterval        = 120    ",
               "loop:checkInterval        = 300    "),
       1, ""},
      {"hash comment keeps its terminator", kConf, "loop:checkInterval = 30 # half a minute\n", A,
       Replace(kConf, "loop:checkInterval        = 120                ; seconds between time checks",
               "loop:checkInterval        = 30                 # half a minute"),
       1, ""},
      {"semicolon comment keeps its terminator", kConf, "loop:checkInterval=30;fast\n", A,
       Replace(kConf, "loop:checkInterval        = 120                ; seconds between time checks",
               "loop:checkInterval        = 30                 ;fast"),
       1, ""},
      {"quote comment keeps its terminator", kConf, "loop:checkInterval = 30 'fast\n", A,
       Replace(kConf, "loop:checkInterval        = 120                ; seconds between time checks",
               "loop:checkInterval        = 30                 'fast"),
       1, ""},
      {"clone template empties the adapter and keeps its comment", kConf,
       "network:adapterName = ; Specify an Ethernet adapter name\n", A,
       Replace(kConf, "network:adapterName       = eth0               ;",
               "network:adapterName       =                    ;"),
       1, ""},
      {"a named adapter is never applied", kConf, "network:adapterName = eth9\n", A, kConf, 0, ""},
      {"managerReadOnly is never applied", kConf, "qv2Security:managerReadOnly = true\n", A, kConf, 0, ""},
      {"same value: no change", kConf, "loop:checkInterval = 120 ; other words\n", A, kConf, 0, ""},
      {"key missing from the file is ignored", kConf, "loop:checkAll = false\n", A, kConf, 0,
       "Conf value loop:checkAll = false does not exist; ignoring this line"},
      {"a key is its whole name, not a prefix", kConf, "loop:check = 5\n", A, kConf, 0,
       "Conf value loop:check = 5 does not exist; ignoring this line"},
      {"a longer key is not the shorter one", kConf, "loop:checkIntervalSlow = 9\n", A,
       Replace(kConf, "loop:checkIntervalSlow    = 7 ", "loop:checkIntervalSlow    = 9 "), 1, ""},
      {"keys differing only in case match; the file's spelling stays", kConf,
       "LOOP:CHECKINTERVAL = 300\n", A,
       Replace(kConf, "loop:checkInterval        = 120    ", "loop:checkInterval        = 300    "),
       1, ""},
      {"two timesources replace three, in their place", kConf,
       "timesource = 10.9.9.1 proto ntp\ntimesource = 10.9.9.2 proto qv2 samples 4 ; new\n", A,
       Replace(kConf,
               "timesource = 10.0.0.1 proto ntp samples 8\n"
               "timesource = 10.0.0.2 proto ntp   ; spare\n"
               "timesource = 10.0.0.3 proto qv2\n",
               "timesource = 10.9.9.1 proto ntp\n"
               "timesource = 10.9.9.2 proto qv2 samples 4 ; new\n"),
       1, ""},
      {"the same timesources are no change", kConf,
       "timesource = 10.0.0.1 proto ntp samples 8\ntimesource = 10.0.0.2 proto ntp\n"
       "timesource = 10.0.0.3 proto qv2\n",
       A, kConf, 0, ""},
      {"an empty list entry clears the list", kConf, "timesource =\n", A,
       Replace(kConf,
               "timesource = 10.0.0.1 proto ntp samples 8\n"
               "timesource = 10.0.0.2 proto ntp   ; spare\n"
               "timesource = 10.0.0.3 proto qv2\n",
               ""),
       1, ""},
      {"a new list goes below the timesources marker", kConf, "qv2Security:allow = 10.1.0.0/16\n", A,
       Replace(kConf, "(timesources) !##\n", "(timesources) !##\nqv2Security:allow = 10.1.0.0/16\n"),
       1, ""},
      {"without that marker, below the first marker",
       Remove(kConf, "##! Do not remove or alter this line (timesources) !##"),
       "ptp:multicastMaster = 10.2.2.2\n", A,
       Replace(Remove(kConf, "##! Do not remove or alter this line (timesources) !##"),
               "this line !##\n", "this line !##\nptp:multicastMaster = 10.2.2.2\n"),
       1, ""},
      {"tabs in the file and the template",
       Replace(kConf, "loop:errorInterval        = 60                 ; seconds",
               "loop:errorInterval\t=\t60\t; seconds"),
       "loop:errorInterval\t=\t90\t;\tlonger\n", A,
       Replace(kConf, "loop:errorInterval        = 60                 ; seconds",
               "loop:errorInterval        = 90                 ; longer"),
       1, ""},
      {"tabs around an unchanged value are no change",
       Replace(kConf, "loop:errorInterval        = 60 ", "loop:errorInterval\t=\t60\t"),
       "loop:errorInterval = 60\n", A,
       Replace(kConf, "loop:errorInterval        = 60 ", "loop:errorInterval\t=\t60\t"), 0, ""},
      {"the last of two lines is the one in force",
       kConf + "loop:checkInterval = 240\n", "loop:checkInterval = 300\n", A,
       kConf + "loop:checkInterval        = 300\n", 1, ""},
      // Text after a value that opens with no comment character is the line's comment as
      // long as a value stands before it; once the value is empty it would read back as the
      // value, and every merge would change the line again.
      {"an emptied value keeps what followed it as a comment",
       Replace(kConf, "loop:errorInterval        = 60                 ; seconds",
               "loop:errorInterval        = 60 = sixty ; seconds"),
       "loop:errorInterval =\n", A,
       Replace(kConf, "loop:errorInterval        = 60                 ; seconds",
               "loop:errorInterval        =                    ; = sixty ; seconds"),
       1, ""},
      {"a key given twice in the template: the last value", kConf,
       "loop:checkInterval = 60\nloop:checkInterval = 300\n", A,
       Replace(kConf, "loop:checkInterval        = 120    ", "loop:checkInterval        = 300    "),
       1, ""},
  };
}

// Parameterized over Case so that every golden row becomes its own named test.
class ConfTemplateMerge : public ::testing::TestWithParam<Case> {};

// Checks the exact text, the change count and the notes, then feeds the result back with the same
// template, so each row also proves the merge reaches a fixed point.
TEST_P(ConfTemplateMerge, GoldenText) {
  const Case& c = GetParam();
  TemplateMergeResult r = MergeTemplateText(c.conf, c.templ, c.mode);
  EXPECT_EQ(r.text, c.expected);
  EXPECT_EQ(r.changes, c.changes);
  if (c.note.empty()) {
    // The streamed message is evaluated only when the expectation fails, and then notes holds at
    // least one entry, so reading its first element is in range.
    EXPECT_TRUE(r.notes.empty()) << r.notes[0].text;
  } else {
    // ASSERT rather than EXPECT: if no note came back, reading its first element on the next line
    // would be out of range.
    ASSERT_EQ(r.notes.size(), 1u);
    EXPECT_EQ(r.notes[0].text, c.note);
  }
  // Applying the same template again finds nothing to do.
  TemplateMergeResult again = MergeTemplateText(r.text, c.templ, c.mode);
  // A second pass that still counted changes would mean the first pass wrote text that parses back
  // differently from the template.
  EXPECT_EQ(again.changes, 0u);
  EXPECT_EQ(again.text, r.text);
}

// Names each instance after its row description.
INSTANTIATE_TEST_SUITE_P(Apply, ConfTemplateMerge, ::testing::ValuesIn(ApplyCases()),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character becomes '_': "same value: no change" turns into
                           // "same_value__no_change".
                           std::string n = info.param.name;
                           // The cast to unsigned char keeps isalnum away from negative char
                           // values, for which its behaviour is undefined.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Builds a CRLF copy of the fixture and checks that a change neither drops nor doubles the
// carriage returns.
TEST(ConfTemplateMerge, CrLfFileKeepsItsLineEnds) {
  std::string crlf;
  // Inserts '\r' before each '\n', so every line of kConf ends in "\r\n".
  for (char ch : kConf) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  // The template ends its line in CRLF too; its '\r' must not leak into the value.
  TemplateMergeResult r = MergeTemplateText(crlf, "loop:checkInterval = 300\r\n", TemplateMode::kApply);
  // The replaced fragment holds no line end, so the same Replace gives the expected CRLF text.
  std::string expected = Replace(crlf, "loop:checkInterval        = 120    ", "loop:checkInterval        = 300    ");
  EXPECT_EQ(r.text, expected);
  EXPECT_EQ(r.changes, 1u);
  // Added keys take the file's line end too.
  TemplateMergeResult add = MergeTemplateText(crlf, "loop:checkAll = true\n", TemplateMode::kAddMissing);
  // The template line ends in a bare "\n", yet the added line must end in "\r\n" and be padded to
  // the file's key column.
  EXPECT_NE(add.text.find("loop:checkAll             = true\r\n"), std::string::npos) << add.text;
}

// Lines of several hundred characters, each hiding a key=value pair in its comment, must be read
// as single lines on both sides of the merge.
TEST(ConfTemplateMerge, LongLinesAreWholeLines) {
  // Longer than any piece a line reader might use: no tail may become an entry of its own.
  std::string value = "h" + std::string(300, 'x') + "=1";
  // If this line were split, the tail "log:logLevel=Spew" would be read as a setting of its own.
  std::string conf = kConf + "timesource = " + std::string(280, 'a') + " proto ntp ; " +
                     std::string(260, 'c') + " log:logLevel=Spew\n";
  // Restore mode adds the missing misc:updateURL; its comment ends in "loop:checkInterval=5",
  // which must not be applied.
  TemplateMergeResult r = MergeTemplateText(
      conf, "misc:updateURL = " + value + " ; " + std::string(270, 'z') + " loop:checkInterval=5\n",
      TemplateMode::kRestore);
  EXPECT_EQ(r.changes, 1u);
  ASSERT_EQ(r.added.size(), 1u);
  EXPECT_EQ(r.added[0].value, value);
  // The checkInterval line keeps its offset, so nothing above it changed and its value is still
  // 120.
  EXPECT_EQ(r.text.find("loop:checkInterval        = 120"), kConf.find("loop:checkInterval        = 120"));
  // Exactly one more entry parses out of the result than out of the input, so no fragment of the
  // long lines became an entry.
  ASSERT_EQ(ParseTemplateText(r.text).size(), ParseTemplateText(conf).size() + 1);

  // The template side: one long line is one entry.
  std::vector<TemplateEntry> entries =
      ParseTemplateText("loop:checkInterval = 9 ;" + std::string(600, 'q') + "x:y=1\n");
  // The 600 characters after the ';' and the trailing "x:y=1" all stay in the comment of the
  // single entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "9");
}

// Table of single-line parses. The rows show that trailing blanks are trimmed from the comment,
// text after a value with no comment character counts as its comment, a tab-separated "; c" comes
// back with a single space, an empty value has an empty comment and a trailing CRLF is stripped.
// Comment lines, a leading blank, section headers, lines without '=' and lines with an empty key
// are all rejected.
TEST(ConfTemplateParse, Lines) {
  struct Row {
    const char* line;
    bool ok;
    const char* key;
    const char* value;
    const char* comment;
  } rows[] = {
      {"a:b = 1 ; c", true, "a:b", "1", "; c"},
      {"a:b=1#c", true, "a:b", "1", "#c"},
      {"a:b = 1 'c  ", true, "a:b", "1", "'c"},
      {"a:b = 1 words", true, "a:b", "1", "words"},
      {"a:b\t=\t1\t;\tc", true, "a:b", "1", "; c"},
      {"a:b =", true, "a:b", "", ""},
      {"a:b = ; Specify an Ethernet adapter name", true, "a:b", "", "; Specify an Ethernet adapter name"},
      {"timesource = 10.0.0.1 proto ntp  ; main", true, "timesource", "10.0.0.1 proto ntp", "; main"},
      {"ptp:telecomMaster = 10.0.0.1 10.0.0.2", true, "ptp:telecomMaster", "10.0.0.1 10.0.0.2", ""},
      {"a:b = 1\r\n", true, "a:b", "1", ""},
      {"# a:b = 1", false, "", "", ""},
      {" a:b = 1", false, "", "", ""},
      {"[section]", false, "", "", ""},
      {"no equals", false, "", "", ""},
      {"= 1", false, "", "", ""},
  };
  for (const Row& r : rows) {
    TemplateEntry e;
    // ASSERT ends the test at the first wrong accept or reject, because the field checks below
    // would mean nothing then.
    ASSERT_EQ(ParseTemplateLine(r.line, &e), r.ok) << r.line;
    // A rejected line leaves the entry's fields unspecified, so they are not compared.
    if (!r.ok) continue;
    EXPECT_EQ(e.key, r.key) << r.line;
    EXPECT_EQ(e.value, r.value) << r.line;
    EXPECT_EQ(e.comment, r.comment) << r.line;
  }
}

// ---- add-missing ---------------------------------------------------------------------

TEST(ConfTemplateAddMissing, KeysGoAfterTheirSectionInOrder) {
  // Of the ten sample keys, five are already in kConf and must be left alone. managerReadOnly
  // stays false although the sample says true, because add-missing mode never changes an existing
  // value.
  const std::string sample =
      "log:logLevel = Info ; level\n"
      "log:echoToSyslog = false ; copy to syslog\n"
      "log:logPath = /var/log/quorvan/ ; folder\n"
      "timesource = 10.0.0.1 proto ntp\n"
      "network:adapterName = eth0 ; named adapters are never added\n"
      "network:enableIPv6 = false\n"
      "qv2Security:managerReadOnly = true ; only added as false\n"
      "qv2Security:managerUpgrade = false\n"
      "loop:checkInterval = 120\n"
      "misc:updateURL =\n";
  TemplateMergeResult r = MergeTemplateText(kConf, sample, TemplateMode::kAddMissing);
  // Added keys are reported in the order they appear in the sample.
  ASSERT_EQ(r.added.size(), 5u);
  EXPECT_EQ(r.added[0].key, "log:echoToSyslog");
  EXPECT_EQ(r.added[1].key, "log:logPath");
  EXPECT_EQ(r.added[2].key, "network:enableIPv6");
  EXPECT_EQ(r.added[3].key, "qv2Security:managerUpgrade");
  EXPECT_EQ(r.added[4].key, "misc:updateURL");  // an empty value is added too
  EXPECT_EQ(r.changes, 5u);
  // Each added line lands right after the last existing line of its own section and is padded to
  // that section's columns; the qv2Security line follows the wider managerReadOnly key instead of
  // the columns of the other sections.
  std::string expected = Replace(
      kConf, "log:logRetention          = 3                  ; days\n",
      "log:logRetention          = 3                  ; days\n"
      "log:echoToSyslog          = false              ; copy to syslog\n"
      "log:logPath               = /var/log/quorvan/  ; folder\n");
  // A line without a comment gets no padding after its value.
  expected = Replace(expected, "network:multicastTTL      = 8                  ; 1-31\n",
                     "network:multicastTTL      = 8                  ; 1-31\n"
                     "network:enableIPv6        = false\n");
  expected = Replace(expected, "qv2Security:managerReadOnly = false            ; managers may only read\n",
                     "qv2Security:managerReadOnly = false            ; managers may only read\n"
                     "qv2Security:managerUpgrade  = false\n");
  expected = Replace(expected, "misc:SetAffinity          = true               ; place threads\n",
                     "misc:SetAffinity          = true               ; place threads\n"
                     "misc:updateURL            =\n");
  EXPECT_EQ(r.text, expected);
  // The second pass finds every key present, so it must add nothing.
  TemplateMergeResult again = MergeTemplateText(r.text, sample, TemplateMode::kAddMissing);
  EXPECT_EQ(again.changes, 0u);
  EXPECT_EQ(again.text, r.text);
}

// Each row holds a file with no line of the key's section, or only a partial one, and checks the
// fallback spot where the key is placed. spotNote marks the rows where no spot exists and a note
// must be raised.
TEST(ConfTemplateAddMissing, DesignatedSpots) {
  const std::string misc = "##! Do not remove or alter this line (miscellaneous) !##";
  struct Row {
    const char* name;
    std::string conf, key;
    std::string expected;
    bool spotNote;
  } rows[] = {
      {"qv2Security without its block: after the alerts",
       "realTimeAlert:enabled = false\nloop:a = 1\n", "qv2Security:managerUpgrade",
       "realTimeAlert:enabled = false\nqv2Security:managerUpgrade = x\nloop:a = 1\n", false},
      {"unknown section with a block", "foo:a = 1\nfoo:b = 2\n\nmisc:a = 1\n", "foo:c",
       "foo:a = 1\nfoo:b = 2\nfoo:c           = x\n\nmisc:a = 1\n", false},
      {"no block: after the misc block", "# x\nmisc:a = 1\n\nlast\n", "foo:c",
       "# x\nmisc:a = 1\nfoo:c           = x\n\nlast\n", false},
      {"no misc block: after the misc marker", "# x\n" + misc + "\nlast\n", "foo:c",
       "# x\n" + misc + "\nfoo:c = x\nlast\n", false},
      {"no spot: before the first comment line", "top\n# x\n", "foo:c", "top\nfoo:c = x\n# x\n", true},
      {"no spot and no comment: at the top", "top\n", "foo:c", "foo:c = x\ntop\n", true},
  };
  for (const Row& r : rows) {
    // The template is one line, the row's key set to x.
    TemplateMergeResult m = MergeTemplateText(r.conf, r.key + " = x\n", TemplateMode::kAddMissing);
    // Column widths depend on the file; compare the words of each line.
    auto squeeze = [](std::string s) {
      std::string out;
      for (char ch : s)
        if (ch != ' ' || (out.size() && out.back() != ' ')) out += ch;
      return out;
    };
    EXPECT_EQ(squeeze(m.text), squeeze(r.expected)) << r.name;
    EXPECT_EQ(m.changes, 1u) << r.name;
    // A note must appear exactly when the row expects the no-spot case.
    EXPECT_EQ(!m.notes.empty(), r.spotNote) << r.name;
    if (r.spotNote && !m.notes.empty()) {
      EXPECT_EQ(m.notes[0].text, "Template value foo:c does not have a designated spot");
    }
  }
}

// Padding of lines whose section the file barely holds, or does not hold at all.
TEST(ConfTemplateAddMissing, UnseenSectionsTakeTheWidestColumnsOfTheFile) {
  std::string conf = "log:a = 1\nnetwork:longerName      = somevalue   ; c\n";
  // Apply mode changes only keys the file already holds, so clock:x is not added and the count
  // stays zero.
  TemplateMergeResult m = MergeTemplateText(conf, "clock:x = 2 ; d\n", TemplateMode::kApply);
  EXPECT_EQ(m.changes, 0u);
  conf += "clock:x = 1 ; c\n";
  m = MergeTemplateText(conf, "clock:x = 2 ; d\n", TemplateMode::kApply);
  // clock: appears once, narrowly; its own columns: 15 (the minimum) and the value's width.
  EXPECT_NE(m.text.find("clock:x         = 2 ; d\n"), std::string::npos) << m.text;
  // A section the file does not hold at all: the file's widest columns.
  m = MergeTemplateText(conf, "filter:Delay = true ; e\n", TemplateMode::kRestore);
  // Restore mode adds the line, padding it to the widest columns in the file, which here come from
  // the network line: the key field "filter:Delay" is padded to 24 characters, as
  // "network:longerName" is, and "true" to 12, as "somevalue" is.
  EXPECT_NE(m.text.find("filter:Delay            = true        ; e\n"), std::string::npos) << m.text;
}

// ---- restoring comments ---------------------------------------------------------------

TEST(ConfTemplateRestore, KeepsEverySetting) {
  // QV_TEST_DATA, when set, overrides where the tests directory is looked for.
  const char* env = std::getenv("QV_TEST_DATA");
  // The fallback is two levels above this source file: the folder holding config, that is, the
  // tests folder.
  std::string tests = env != nullptr ? env : std::filesystem::path(__FILE__).parent_path().parent_path().string();
  std::string sampleFile = tests + "/../packaging/qvsyncd.conf.sample";
  // The packaged sample is read from disk; an empty read means it was not found.
  std::string sample = ReadFile(sampleFile);
  ASSERT_FALSE(sample.empty()) << sampleFile;
  const std::string conf =
      "log:logLevel=Trace\n"
      "network:adapterName = eth3\n"
      "qv2Security:managerReadOnly = true\n"
      "loop:checkInterval = 64 ; mine\n"
      "timesource = 10.0.0.1 proto ntp samples 4\n"
      "timesource = 10.0.0.2 proto qv2\n"
      "qv2Security:allow = 10.7.0.0/16\n"
      "ptp:telecomMaster = 10.0.0.21 10.0.0.22\n"
      "custom:setting = kept\n";
  // The sample supplies the layout and comments, and conf supplies every setting.
  TemplateMergeResult r = RestoreCommentsText(sample, conf);
  ConfLists beforeLists, afterLists;
  ConfValues before, after;
  ConfParseText(conf, &beforeLists, &before);
  ConfParseText(r.text, &afterLists, &after);
  // Every scalar setting of the input must read back with the same value; the "<missing>" default
  // turns a dropped key into a visible mismatch.
  for (const auto& [key, value] : before.map) EXPECT_EQ(after.GetString(key, "<missing>"), value) << key;
  // List-valued settings are compared as whole lists, so their order and their count both matter.
  EXPECT_EQ(afterLists.timesources, beforeLists.timesources);
  EXPECT_EQ(afterLists.allowEntries, beforeLists.allowEntries);
  EXPECT_EQ(afterLists.telecomMasters, beforeLists.telecomMasters);
  // The sample's comments are back; settings equal to the sample keep its lines untouched.
  EXPECT_NE(r.text.find("# qvsyncd configuration\n"), std::string::npos);
  EXPECT_NE(r.text.find("loop:errorInterval        = 60                 ; seconds before retrying"),
            std::string::npos);
  // The user's own comment survives, and the value is placed in the sample's columns.
  EXPECT_NE(r.text.find("loop:checkInterval        = 64                 ; mine\n"), std::string::npos);
  // The adapter value comes from the user's file, but the comment comes from the sample's line.
  EXPECT_NE(r.text.find("network:adapterName       = eth3               ; Specify"), std::string::npos);
  // Restoring again from the result changes nothing.
  EXPECT_EQ(RestoreCommentsText(sample, r.text).text, r.text);
}

// ---- the file handling ------------------------------------------------------------------

class ConfTemplateFiles : public ::testing::Test {
 protected:
  // Each test gets a fresh directory tree and a 0600 configuration holding kConf, with all paths
  // redirected into the tree.
  void SetUp() override {
    // mkdtemp rewrites the trailing X characters in place, so the template must be a writable
    // array.
    char dir[] = "/tmp/qvtmplXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    paths::SetRootForTests(root_);
    fs::create_directories(paths::EtcDir());
    fs::create_directories(paths::TmpDir());
    fs::create_directories(paths::OptDir() + "etc");
    Write(paths::ConfFile(), kConf);
    // Starting at 0600 means a later 0664 mode can only come from the apply, not from the old
    // file.
    chmod(paths::ConfFile().c_str(), 0600);
  }
  // Undoes the path redirection before deleting the tree.
  void TearDown() override {
    paths::SetRootForTests("");
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing if the tree cannot be removed.
    fs::remove_all(root_, ec);
  }
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next call reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root_;
};

// Checks one write with a backup, the mode and the absence of a leftover temporary file, and then
// that a second apply that changes nothing leaves the file untouched.
TEST_F(ConfTemplateFiles, ApplyWritesOnceAndLeavesAnUnchangedFileAlone) {
  Write(paths::TemplateFile(), "loop:checkInterval = 300\n");
  // Set to a value that cannot be right, so the check below proves the call wrote the count.
  unsigned changes = 99;
  ASSERT_EQ(ConfApplyTemplate(paths::TemplateFile(), TemplateMode::kApply, TemplateOutput::kConsole, &changes), 0);
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(ReadFile(paths::ConfFile() + ".bak"), kConf);
  // "= 120    " occurs only on the checkInterval line of kConf, so exactly that value changes.
  EXPECT_EQ(ReadFile(paths::ConfFile()), Replace(kConf, "= 120    ", "= 300    "));
  EXPECT_FALSE(fs::exists(paths::EtcDir() + "~tmp"));
  struct stat st {};
  ASSERT_EQ(stat(paths::ConfFile().c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0664u);

  // Pretend the file is old, then apply again: nothing is written, the time stays.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets both the access and modification times back to a fixed value; any rewrite would move the
  // modification time.
  ASSERT_EQ(utimensat(AT_FDCWD, paths::ConfFile().c_str(), old, 0), 0);
  ino_t inode = st.st_ino;
  ASSERT_EQ(ConfApplyTemplate(paths::TemplateFile(), TemplateMode::kApply, TemplateOutput::kConsole, &changes), 0);
  EXPECT_EQ(changes, 0u);
  ASSERT_EQ(stat(paths::ConfFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // An unchanged inode shows the file was not replaced by another file either.
  EXPECT_EQ(st.st_ino, inode);
}

// Add-missing run on the console: one line per added key, numbered out of the total, with an empty
// value printed as {blank}.
TEST_F(ConfTemplateFiles, AddMissingOnTheConsole) {
  Write(paths::ConfSample(), "loop:checkInterval = 120\nloop:checkAll = true ; all\nmisc:updateURL = ; url\n");
  unsigned changes = 0;
  testing::internal::CaptureStdout();
  ASSERT_EQ(ConfApplyTemplate(paths::ConfSample(), TemplateMode::kAddMissing, TemplateOutput::kConsole, &changes), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1 of 2: loop:checkAll=true\n2 of 2: misc:updateURL={blank}\n");
  EXPECT_EQ(changes, 2u);
  EXPECT_FALSE(fs::exists(paths::ConfFile() + ".bak"));  // only apply mode keeps one
  testing::internal::CaptureStdout();
  // The keys are present now, so the second run prints nothing and counts nothing.
  ASSERT_EQ(ConfApplyTemplate(paths::ConfSample(), TemplateMode::kAddMissing, TemplateOutput::kConsole, &changes), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(changes, 0u);
}

// Covers a template that cannot be opened and a temporary file that cannot be written; the second
// must not touch the configuration.
TEST_F(ConfTemplateFiles, FailuresLeaveTheFile) {
  unsigned changes = 5;
  testing::internal::CaptureStderr();
  // The count preset to 5 must be reset to zero on failure.
  EXPECT_EQ(ConfApplyTemplate(paths::TmpDir() + "absent", TemplateMode::kApply, TemplateOutput::kConsole, &changes), ENOENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not open "), std::string::npos);
  EXPECT_EQ(changes, 0u);
  // The temporary name is taken by a folder: the write fails, the configuration stays.
  fs::create_directories(paths::EtcDir() + "~tmp/x");
  Write(paths::TemplateFile(), "loop:checkInterval = 300\n");
  testing::internal::CaptureStderr();
  // Only a nonzero result is required; the exact error code is left open.
  EXPECT_NE(ConfApplyTemplate(paths::TemplateFile(), TemplateMode::kApply, TemplateOutput::kConsole, &changes), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("~tmp for write"), std::string::npos);
  EXPECT_EQ(ReadFile(paths::ConfFile()), kConf);
}

// Sample lines take the settings from the configuration. Sample keys the configuration lacks keep
// the sample's values, and keys the sample lacks are appended after its last line.
TEST_F(ConfTemplateFiles, RestoreCommentsWritesTheSampleWithTheSettings) {
  Write(paths::ConfSample(),
        "# sample\nloop:checkInterval = 120 ; seconds\nloop:checkAll = true ; all\nmisc:SetAffinity = true\n");
  Write(paths::ConfFile(), "loop:checkInterval=30\nnetwork:adapterName=eth1\n");
  ASSERT_EQ(RestoreComments(), 0);
  EXPECT_EQ(ReadFile(paths::ConfFile()),
            "# sample\nloop:checkInterval = 30   ; seconds\nloop:checkAll = true ; all\n"
            "misc:SetAffinity = true\nnetwork:adapterName = eth1\n");
  // The template file is not left behind after the restore.
  EXPECT_FALSE(fs::exists(paths::TemplateFile()));
  // No sample: an error, and the configuration as it was.
  fs::remove(paths::ConfSample());
  testing::internal::CaptureStderr();
  EXPECT_EQ(RestoreComments(), ENOENT);
  // Drains the captured error output; its text is not checked here.
  testing::internal::GetCapturedStderr();
  // rfind with position 0 is a starts-with test: the file still begins as the first restore left
  // it.
  EXPECT_EQ(ReadFile(paths::ConfFile()).rfind("# sample\n", 0), 0u);
}

}  // namespace

// A template (the manager's file 8, or a configuration put) cannot widen what managers may do.
TEST(TemplateMerge, ManagerRightsAreNeverApplied) {
  // Upgrade and restart rights start off; the template tries to turn them on with two spellings,
  // "true" and "1".
  const std::string conf =
      "qv2Security:managerUpgrade = false\nqv2Security:managerRestart = false\nloop:checkInterval = 60\n";
  const TemplateMergeResult r = MergeTemplateText(
      conf, "qv2Security:managerUpgrade = true\nqv2Security:managerRestart = 1\nloop:checkInterval = 61\n",
      TemplateMode::kApply);
  // Only the checkInterval line counts as a change; both rights lines are skipped without a change
  // being counted.
  EXPECT_EQ(r.changes, 1u);
  EXPECT_EQ(r.text, "qv2Security:managerUpgrade = false\nqv2Security:managerRestart = false\nloop:checkInterval = 61\n");
}
