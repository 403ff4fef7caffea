// Loading qvsyncd.conf into parms, and the folder helpers of the configuration.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/conf_values.h"
#include "config/parms.h"

// Hooks that other subsystems install so that the loader does not depend on them.
struct ConfLoadHooks {
  // True when a timesource line parses and is not disabled (timesource grammar). Without
  // it, a line counts as active unless it holds the word "disabled".
  std::function<bool(const std::string& line)> timesourceIsActive;
  // Receives the qv2Security:allow entries; returns the number of bad entries.
  std::function<int(const std::vector<std::string>& entries)> applyAllowList;
  // Runs as root after the keys are read: manager password state, key ring reload.
  std::function<void()> afterLoadAsRoot;
};
ConfLoadHooks& TheConfLoadHooks();

// Reads every key of a configuration file into `into` (qvprobe, tests). No side effects:
// the allow list is not handed over, no folder is created, nothing runs as root.
void ConfLoadInto(Parms& into, const std::string& confPath);
// The daemon's load of qvsyncd.conf into parms: ConfLoadInto plus the allow-list hook, the
// log folder, and as root the afterLoadAsRoot hook and the file permission repair.
void ConfLoad();

// Log level from the text of log:logLevel (absent text → 3).
int ParseLogLevel(const std::string* text);
void ComputeCpuSets(Parms& p, bool setAffinity, int processorCount);

void NormalizeFolder(char* buffer, size_t size, const char* defaultFolder);
std::string NormalizeFolder(const std::string& value, const char* defaultFolder);
void MakeFolderPath(const std::string& path, mode_t mode, uid_t owner, gid_t group);
ResultCode StripComments();
