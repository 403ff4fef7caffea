/*
 * Checks two file helpers. ForEachItem splits text at a separator and hands each item to a
 * callback, which stops the split by returning false. ReadSystemText reads a file into a string up
 * to a byte limit and returns 0 or an errno value.
 */
#include "common/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// The callback returns false once stopAfter items are held, so with stopAfter 2 on three lines
// "three" is never added.
std::vector<std::string> Items(const std::string& text, char sep, size_t stopAfter = 100) {
  std::vector<std::string> out;
  ForEachItem(text, sep, [&](const std::string& item) {
    out.push_back(item);
    return out.size() < stopAfter;
  });
  return out;
}
}  // namespace

// The settings lists (QUORVAN_CLOCK and the like) were cut with std::getline before: the same
// items, empty ones included, and nothing after a final separator.
TEST(ForEachItemTest, CutsLikeGetline) {
  struct Case {
    const char* text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b,", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {",", {""}},
      {"offset=1,freq=-2,status=/x", {"offset=1", "freq=-2", "status=/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Items(c.text, ','), c.items) << c.text;
  EXPECT_EQ(Items("one\ntwo\nthree\n", '\n', 2), (std::vector<std::string>{"one", "two"}));
}

TEST(ReadSystemTextTest, FollowsLinksStopsAtTheLimitAndReportsErrors) {
  // mkdtemp replaces the XXXXXX in place, so the array must be writable and later holds the real
  // directory name.
  char dir[] = "/tmp/qvfileioXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/os-release", link = std::string(dir) + "/link";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("NAME=x\nPRETTY_NAME=\"X 1\"\n", f);
  std::fclose(f);
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

  std::string text;
  EXPECT_EQ(ReadSystemText(link, &text, 1000), 0);
  EXPECT_EQ(text, "NAME=x\nPRETTY_NAME=\"X 1\"\n");
  // A limit of 4 cuts the 25-byte file to its first four bytes, "NAME", and the call still counts
  // as a success.
  EXPECT_EQ(ReadSystemText(file, &text, 4), 0);
  EXPECT_EQ(text, "NAME");
  // /proc files report a size of 0 but have content.
  EXPECT_EQ(ReadSystemText("/proc/self/comm", &text, 64), 0);
  EXPECT_FALSE(text.empty());
  // The failed read returns ENOENT directly and empties the output, so text from the earlier read
  // does not survive the failure.
  EXPECT_EQ(ReadSystemText(std::string(dir) + "/missing", &text, 64), ENOENT);
  EXPECT_TRUE(text.empty());

  // The link and the file go first because rmdir only removes an empty directory.
  unlink(link.c_str());
  unlink(file.c_str());
  rmdir(dir);
}
