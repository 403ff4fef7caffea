// The name=value parser and its typed accessors.
#include "config/conf_values.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Runs the parser over a whole text into a fresh ConfValues; with lists left null the parser is
// not in list mode, so list keys land in the map like any other name.
ConfValues Parse(const std::string& text, ConfLists* lists = nullptr) {
  ConfValues v;
  ConfParseText(text, lists, &v);
  return v;
}

// Stores a value under the name "k" directly, skipping the parser, so the accessor tests see the
// value text exactly as written, blanks included.
ConfValues One(const std::string& value) {
  ConfValues v;
  v.map["k"] = value;
  return v;
}

// Only the first character decides: 0, f or n in either case read as false, and 1, t or y as true.
// Any other text, such as "maybe", "2" or "-1", gives the caller's default, which is why those
// rows differ between the two default columns.
TEST(ConfAccessors, BoolAndFlagByFirstCharacter) {
  struct Row {
    const char* value;
    bool boolDefFalse, boolDefTrue, flag;
  } rows[] = {
      {"0", false, false, false},   {"false", false, false, false}, {"No", false, false, false},
      {"n", false, false, false},   {"F", false, false, false},     {"1", true, true, true},
      {"true", true, true, true},   {"Yes", true, true, true},      {"T", true, true, true},
      {"y", true, true, true},      {"maybe", false, true, false},  {"2", false, true, false},
      {"-1", false, true, false},
  };
  for (const Row& r : rows) {
    ConfValues v = One(r.value);
    EXPECT_EQ(v.GetBool("k", false), r.boolDefFalse) << r.value;
    // The uppercase "K" finds the entry stored as "k" because lookups ignore case.
    EXPECT_EQ(v.GetBool("K", true), r.boolDefTrue) << r.value;
    // In every row GetFlag gives the same result as GetBool with a false default.
    EXPECT_EQ(v.GetFlag("k"), r.flag) << r.value;
  }
  // An absent name gives the default for GetBool and false for GetFlag.
  ConfValues empty;
  EXPECT_TRUE(empty.GetBool("k", true));
  EXPECT_FALSE(empty.GetBool("k", false));
  EXPECT_FALSE(empty.GetFlag("k"));
}

// The base follows the prefix, so "0x10" is 16 and "010" is octal 8, and reading stops at the
// first character that is not a digit, so "12abc" is 12. Text with no digits reads as 0 and is
// then clamped: "abc" gives 5 in the range 5 to 100 but 0 in -3 to 3, and never the default 77.
// Numbers beyond 32 bits saturate at the range limit instead of keeping their low bits.
TEST(ConfAccessors, IntegersParseWithBaseAndClamp) {
  struct Row {
    const char* value;
    int32_t min, max, expected;
  } rows[] = {
      {"42", 0, 100, 42},       {"0x10", 1, 31, 16},       {"010", 0, 100, 8},
      {"0", 1, 31, 1},          {"-5", -3, 3, -3},         {"500", 0, 224, 224},
      {"abc", 5, 100, 5},       {"abc", -3, 3, 0},         {"12abc", 0, 100, 12},
      {"99999999999", 0, 86400, 86400},   // larger than 32 bits: the maximum, not its low bits
      {"4294967301", 0, 365, 365},        // 2^32 + 5 must not read as 5
      {"-99999999999999999999", -3, 3, -3},
  };
  for (const Row& r : rows)
    EXPECT_EQ(One(r.value).GetInt("k", r.min, r.max, 77), r.expected) << r.value;
  // Only a missing name returns the default.
  EXPECT_EQ(ConfValues().GetInt("k", 0, 100, 77), 77);
}

// GetU16 clamps like GetInt, except that "-1" ends at the maximum 512 instead of the minimum, so
// negative text counts as too large. GetU64 takes no range: hex and octal prefixes apply ("017" is
// 15), and overflow saturates at UINT64_MAX.
TEST(ConfAccessors, U16AndU64) {
  struct Row {
    const char* value;
    uint16_t min, max, expected;
  } rows[] = {
      {"7", 1, 512, 7}, {"0", 1, 512, 1}, {"9999", 1, 512, 512}, {"0x200", 1, 512, 512},
      {"65535", 0, 65535, 65535}, {"70000", 0, 65535, 65535}, {"-1", 1, 512, 512},
  };
  for (const Row& r : rows)
    EXPECT_EQ(One(r.value).GetU16("k", r.min, r.max, 3), r.expected) << r.value;
  EXPECT_EQ(ConfValues().GetU16("k", 1, 512, 3), 3);

  EXPECT_EQ(One("0xdeadbeefcafe").GetU64("k", 1), 0xdeadbeefcafeULL);
  EXPECT_EQ(One("017").GetU64("k", 1), 15u);
  EXPECT_EQ(One("99999999999999999999999").GetU64("k", 1), UINT64_MAX);
  EXPECT_EQ(ConfValues().GetU64("k", 1500), 1500u);
}

// The range here is 0.0000001 to 86400 with a default of 0.5. Zero is left as it is although it
// lies below the minimum, and text that is not a number reads as zero, so it also stays 0. "-5"
// and 0.00000001 rise to the minimum, "1e9" and "inf" fall to the maximum, and only "nan" or a
// missing name gives the default.
TEST(ConfAccessors, DoubleZeroIsNotClampedAndNanIsDefault) {
  struct Row {
    const char* value;
    double expected;
  } rows[] = {
      {"0.25", 0.25}, {"0", 0}, {"letters", 0}, {"0.00000001", 0.0000001},
      {"1e9", 86400}, {"-5", 0.0000001}, {"inf", 86400}, {"nan", 0.5},
  };
  for (const Row& r : rows)
    EXPECT_DOUBLE_EQ(One(r.value).GetDouble("k", 0.0000001, 86400, 0.5), r.expected) << r.value;
  EXPECT_DOUBLE_EQ(ConfValues().GetDouble("k", 0, 1, 0.5), 0.5);
}

TEST(ConfAccessors, StringAndFolder) {
  ConfValues v = One("abc");
  EXPECT_EQ(v.GetString("K", "d"), "abc");
  EXPECT_EQ(ConfValues().GetString("k", "d"), "d");

  // GetFolder copies into a caller buffer of 5 bytes, so at most 4 characters fit plus the
  // terminator: "abc" fits whole, and the default "/default/" is cut to "/def".
  char buf[5];
  v.GetFolder("k", "/default/", buf, sizeof buf);
  EXPECT_STREQ(buf, "abc");
  ConfValues().GetFolder("k", "/default/", buf, sizeof buf);
  EXPECT_STREQ(buf, "/def");  // at most size-1 characters, terminated
  // With a one-byte buffer only the terminator fits, so the result is empty.
  One("").GetFolder("k", "x", buf, 1);
  EXPECT_STREQ(buf, "");
}

// Each row is one line parsed alone, and a null value means the map must stay empty. The value
// ends at the first blank, ';', '#' or apostrophe, a trailing '\r' is dropped, and a later '='
// stays in the value. The name ends at its first blank, and anything up to the '=' is skipped. A
// line with no '=', an empty name or an empty value stores nothing. So does any line that begins
// with a blank, tab, comment character, slash, backslash or bracket.
TEST(ConfParse, LineRules) {
  struct Row {
    const char* line;
    const char* name;
    const char* value;  // null: nothing stored
  } rows[] = {
      {"log:logLevel = 4", "log:logLevel", "4"},
      {"log:logLevel=4", "log:logLevel", "4"},
      {"LOG:LOGLEVEL \t=\t debug", "log:logLevel", "debug"},
      {"a:b = 5 ; comment", "a:b", "5"},
      {"a:b = 5# comment", "a:b", "5"},
      {"a:b = 5'comment", "a:b", "5"},
      {"a:b = two words", "a:b", "two"},
      {"a:b extra = 5", "a:b", "5"},  // the name ends at its first blank
      {"a:b = x=y", "a:b", "x=y"},
      {"a:b = 5\r", "a:b", "5"},
      {"a:b =", "a:b", nullptr},
      {"a:b = ; only a comment", "a:b", nullptr},
      {"=5", "", nullptr},
      {"a:b 5", "a:b", nullptr},
      {" a:b = 5", "a:b", nullptr},
      {"\ta:b = 5", "a:b", nullptr},
      {"#a:b = 5", "a:b", nullptr},
      {";a:b = 5", "a:b", nullptr},
      {"'a:b = 5", "a:b", nullptr},
      {"//a:b = 5", "a:b", nullptr},
      {"[a:b = 5]", "a:b", nullptr},
      {"\\a:b = 5", "a:b", nullptr},
      {"]a:b = 5", "a:b", nullptr},
      {"{a:b = 5", "a:b", nullptr},
      {"}a:b = 5", "a:b", nullptr},
      {"##! Do not remove or alter this line !##", "##!", nullptr},
  };
  for (const Row& r : rows) {
    ConfValues v = Parse(r.line);
    const std::string* got = v.Find(r.name);
    if (r.value == nullptr) {
      EXPECT_TRUE(v.map.empty()) << r.line;
    } else {
      ASSERT_NE(got, nullptr) << r.line;
      EXPECT_EQ(*got, r.value) << r.line;
      // Exactly one entry shows that no other part of the line was stored under a second name.
      EXPECT_EQ(v.map.size(), 1u) << r.line;
    }
  }
}

// The second line replaces the first although its name differs in case, and the section header is
// ignored. The last line's empty value stores nothing, so it does not erase the 5.
TEST(ConfParse, LastOccurrenceWinsAndNamesIgnoreCase) {
  ConfValues v = Parse("log:logLevel = 2\nLOG:LOGLEVEL = 5\n[section]\nlog:loglevel=\n");
  ASSERT_EQ(v.map.size(), 1u);
  EXPECT_EQ(v.GetString("Log:LogLevel", ""), "5");
}

// In list mode each timesource line is kept whole as "timesource " plus its value: the comment and
// trailing blanks are cut, inner blanks are kept, and an empty value adds nothing. A telecomMaster
// line keeps its whole blank-separated list as one entry, whereas a multicastMaster line keeps
// only its first word. Every allow line adds one entry.
TEST(ConfParse, ListModeCollectsTheFourListKeys) {
  ConfLists lists;
  ConfValues v = Parse(
      "timesource = 10.0.0.1 proto ntp  \t; first\n"
      "TimeSource = pool.example proto qv2 samples 4#c\n"
      "timesource =   \n"
      "ptp:telecomMaster = 10.1.1.1 10.1.1.2 ; two masters\n"
      "ptp:multicastMaster = 10.2.2.2 10.2.2.3\n"
      "qv2Security:allow = 192.168.0.0/16 ; lab\n"
      "qv2Security:allow = fe80::1\n"
      "ptp:domainNumber = 4\n",
      &lists);
  ASSERT_EQ(lists.timesources.size(), 2u);
  EXPECT_EQ(lists.timesources[0], "timesource 10.0.0.1 proto ntp");
  EXPECT_EQ(lists.timesources[1], "timesource pool.example proto qv2 samples 4");
  ASSERT_EQ(lists.telecomMasters.size(), 1u);
  EXPECT_EQ(lists.telecomMasters[0], "10.1.1.1 10.1.1.2");
  ASSERT_EQ(lists.multicastMasters.size(), 1u);
  EXPECT_EQ(lists.multicastMasters[0], "10.2.2.2");
  ASSERT_EQ(lists.allowEntries.size(), 2u);
  EXPECT_EQ(lists.allowEntries[0], "192.168.0.0/16");
  EXPECT_EQ(lists.allowEntries[1], "fe80::1");
  ASSERT_EQ(v.map.size(), 1u);  // list keys do not reach the map in list mode
  EXPECT_EQ(v.GetInt("ptp:domainNumber", 0, 239, 0), 4);

  // Outside list mode they are ordinary keys: last wins, value ends at the first blank.
  ConfValues plain = Parse("timesource = a proto ntp\ntimesource = b proto ntp\n");
  EXPECT_EQ(plain.GetString("timesource", ""), "b");
}

TEST(ConfParse, LongLinesAreReadInPiecesOf511) {
  // The 511-character piece ends inside the long value; the rest of the line is a new piece
  // that here forms a key line of its own.
  std::string longValue(511 - 4, 'x');
  // The value is 507 characters, so "a:b=" plus the value fills exactly 511, and "c:d=7" begins
  // the next piece.
  std::string text = "a:b=" + longValue + "c:d=7\n";
  ConfValues v = Parse(text);
  EXPECT_EQ(v.GetString("a:b", ""), longValue);
  EXPECT_EQ(v.GetInt("c:d", 0, 10, 0), 7);

  std::string huge(10000, 'q');
  // The 10000-character line stores only its first 507 characters. Its later pieces have no '='
  // and store nothing, and the next real line is still read.
  v = Parse("a:b=" + huge + "\nc:d=3\n");
  EXPECT_EQ(v.GetString("a:b", "").size(), 507u);
  EXPECT_EQ(v.GetInt("c:d", 0, 10, 0), 3);
}

TEST(ConfParse, NulBytesEndTheLine) {
  // Everything after the NUL up to the newline is dropped, and parsing resumes on the next line.
  std::string text = std::string("a:b=12") + '\0' + "34\nc:d=5\n";
  ConfValues v = Parse(text);
  EXPECT_EQ(v.GetString("a:b", ""), "12");
  EXPECT_EQ(v.GetInt("c:d", 0, 10, 0), 5);
}

TEST(ConfParse, FileAndTextGiveTheSameResult) {
  char dir[] = "/tmp/qvconfXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f.conf";
  // The text mixes a comment, a CRLF line, a 900-character name longer than one piece, a
  // 600-character value, a NUL inside a line and a last line without a newline. Reading a file and
  // reading a string must treat each of these alike, both in and out of list mode.
  std::string text = "# c\nx:a = 1\r\ntimesource = h proto ntp ; c\n" + std::string(900, 'z') +
                     "=4\nqv2Security:allow=1.2.3.4\nx:b=" + std::string(600, 'y') +
                     "\n" + std::string("x:c=1") + '\0' + "x\nlast:key=9";
  { std::ofstream(path, std::ios::binary) << text; }
  for (bool listMode : {false, true}) {
    ConfLists fromFileLists, fromTextLists;
    ConfValues fromFile, fromText;
    ASSERT_EQ(ConfParseFile(path, listMode ? &fromFileLists : nullptr, &fromFile), 0);
    ConfParseText(text, listMode ? &fromTextLists : nullptr, &fromText);
    EXPECT_EQ(fromFile.map, fromText.map);
    EXPECT_EQ(fromFileLists.timesources, fromTextLists.timesources);
    EXPECT_EQ(fromFileLists.allowEntries, fromTextLists.allowEntries);
    EXPECT_EQ(fromText.GetInt("last:key", 0, 10, 0), 9);
  }
  // A missing file returns the errno value ENOENT, even with both outputs null.
  EXPECT_EQ(ConfParseFile(std::string(dir) + "/missing", nullptr, nullptr), ENOENT);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
