// qvprobe -backup and -restore: the configuration, key ring and state file copied to and from
// a backup folder.
#pragma once
#include <string>

#include "common/result.h"
#include "probe/command_line.h"

enum class FolderRule { kOk, kInvalid, kInsideProduct, kNoHome };

// The rules for a backup folder typed by the user. "~/" at the start is replaced by home
// (the invoking user's home folder; kNoHome when it is empty). productFolder is the product's
// own tree ("/opt/quorvan/" or its place below a test root), refused without regard to case.
// *folder gets the folder to use, ending with "/".
FolderRule CheckBackupFolder(const std::string& typed, const std::string& home,
                             const std::string& productFolder, std::string* folder);
// "~/" replaced by home; false when the text starts with "~/" and home is empty.
bool ExpandHomeFolder(const std::string& typed, const std::string& home, std::string* out);
// The home folder of the user who ran the program: under sudo the one of SUDO_UID, else the
// real user's, from the password database (never $HOME, which sudo may keep).
std::string InvokingUserHome();

ResultCode Backup(const ProbeSettings& s, bool root);
ResultCode Restore(const ProbeSettings& s, bool root);
