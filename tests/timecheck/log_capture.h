// A temporary root with the daemon's log open (Debug by default), so tests can read what was
// logged.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/paths.h"
#include "config/parms.h"
#include "logging/log.h"

class LogCapture {
 public:
  // Makes a fresh directory under /tmp and points paths at it. Then it creates the log and state
  // directories and an empty state file, and opens the log at the given level. start_ is set to
  // the log's current size, so lines written while opening are hidden from Text.
  explicit LogCapture(int level = kLogDebug) {
    char tmpl[] = "/tmp/qvtimecheck.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
    paths::SetRootForTests(root_);
    std::string cmd = "mkdir -p " + root_ + "/var/log/quorvan " + root_ + "/var/opt/quorvan";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    std::ofstream(paths::StateFile()).flush();
    parms.logLevel = level;
    snprintf(parms.logPath, sizeof parms.logPath, "%s", "/var/log/quorvan/");
    LogOpen();
    start_ = Read().size();
  }
  // Closes the log before the directory is removed, then restores the root and log level for later
  // tests. The level is set to kLogInfo, not to whatever it was before.
  ~LogCapture() {
    LogClose();
    paths::SetRootForTests("");
    std::string cmd = "rm -rf " + root_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    parms.logLevel = kLogInfo;
  }
  // Everything logged since the capture started (or since the last Clear).
  std::string Text() const {
    std::string all = Read();
    // If the file is now shorter than start_, the result is empty rather than a substr past the
    // end.
    return all.size() > start_ ? all.substr(start_) : std::string();
  }
  bool Has(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }
  void Clear() { start_ = Read().size(); }

 private:
  // Reads the whole log file on each call; a file that cannot be opened gives an empty string.
  std::string Read() const {
    std::ifstream in(root_ + "/var/log/quorvan/qvsyncd.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string root_;
  size_t start_ = 0;
};
