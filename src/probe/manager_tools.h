// qvprobe -authorize, -revokeAuth, -authList (the authorized.managers list) and -setpassword
// (the manager password file).
#pragma once
#include <cstdio>
#include <map>
#include <string>

#include "common/result.h"
#include "config/conf_values.h"  // CaseLess
#include "probe/command_line.h"

// Address text → hash text, ordered by address without regard to case.
using ManagerMap = std::map<std::string, std::string, CaseLess>;

// The comment block at the top of every authorized.managers the tool writes.
extern const char kManagerListComments[];
// The whole file: the comment block, then "address=hash" per entry in map order.
std::string ManagerListText(const ManagerMap& entries);
// Reads the list file (same rules as the daemon's reader); a line without a numeric address
// prints "Warning: Non-IP address ..." to err. Returns 0 or the errno of the open or read.
ResultCode ReadManagerList(const std::string& path, ManagerMap* out, FILE* err);

// authorize, revokeAuth and authList (s.command tells which).
ResultCode ManageAuthList(const ProbeSettings& s, bool root);
// Sets, changes or clears manager.password; entries are read from inFd.
ResultCode SetManagerPassword(bool root, int inFd = 0);
