// External programs below a test root, and words handed to the shell.
#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/result.h"

namespace {

TEST(Paths, ExternalProgramPrefersAStandInBelowTheRoot) {
  char dir[] = "/tmp/qvpathsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  paths::SetRootForTests("");
  EXPECT_EQ(paths::ZipProgram(), "/usr/bin/zip");
  paths::SetRootForTests(root);
  EXPECT_EQ(paths::ZipProgram(), "/usr/bin/zip");  // no stand-in: the system's program
  std::filesystem::create_directories(root + "/usr/bin");
  std::ofstream(root + "/usr/bin/zip") << "#!/bin/sh\n";
  EXPECT_EQ(paths::ZipProgram(), "/usr/bin/zip");  // not executable: not a stand-in
  chmod((root + "/usr/bin/zip").c_str(), 0755);
  EXPECT_EQ(paths::ZipProgram(), root + "/usr/bin/zip");
  EXPECT_EQ(paths::SystemctlProgram(), "/usr/bin/systemctl");
  paths::SetRootForTests("");
  std::filesystem::remove_all(root);
}

TEST(ShellQuote, EveryWordStaysOneWord) {
  const char* words[] = {"plain", "with space", "it's", "$(touch /tmp/x)", "`id`", "a;b|c&d",
                         "'", "", "*", "new\nline"};
  for (const char* w : words) {
    // printf %s through the shell gives back the word exactly.
    std::string cmd = "printf %s " + ShellQuote(w);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << w;
    EXPECT_EQ(out, w);
  }
}

}  // namespace
