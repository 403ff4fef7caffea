// The files a Quorvan Manager may get (command 207) and put (command 208): one table from
// selector to path, the rule for each direction, the mode a put is installed with and what
// follows it; and the check for the free paths of selectors 4096 and 8192.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

enum class GetRule : uint8_t {
  kNo,          // 95
  kYes,
  kAuthorized,  // IsAuthorized and a manager (not a local user)
  kBuilt,       // made on request (6, 7, 14)
  kPath,        // 8192: the path at offset 36, checked
};
enum class PutRule : uint8_t {
  kNo,          // 13
  kYes,
  kAuthorized,  // IsAuthorized
  kUpgrade,     // qv2Security:managerUpgrade (else 40013) and IsAuthorized
};
enum class Install : uint8_t { kText, kTemplate, kProgram };
enum class AfterPut : uint8_t { kNothing, kReloadKeys, kReloadConfig, kApplyTemplate, kRestart };

struct CatalogueEntry {
  uint32_t selector;
  const char* path;  // production path; null for 6 (built), 16 (chosen), 4096, 8192
  GetRule get;
  PutRule put;
  mode_t mode;
  Install install;
  AfterPut after;
};

constexpr uint32_t kSelectorProblemReport = 6;
constexpr uint32_t kSelectorAdapters = 7;
constexpr uint32_t kSelectorServiceStatus = 14;
constexpr uint32_t kSelectorUnitFile = 16;
constexpr uint32_t kSelectorPutPath = 4096;
constexpr uint32_t kSelectorGetPath = 8192;
constexpr size_t kPutPathOffset = 44;
constexpr size_t kGetPathOffset = 36;

// The entry of a selector; null for selectors not in the table.
const CatalogueEntry* FindCatalogueEntry(uint32_t selector);
const std::vector<CatalogueEntry>& FileCatalogue();

// The name used in messages: the last path component, "ClientSettings.zip" for 6, the given
// path for 4096/8192, "Unsupported file" for selectors outside the table.
std::string CatalogueName(uint32_t selector, const std::string& givenPath);

// The install mode of a free path (4096): 0771 for scripts (".sh"), else 0664.
mode_t FreePathMode(const std::string& path);

// Where a managed path lives once checked: the canonical folder on disk (ending in '/') and
// the last component, which is never a link.
struct ManagedTarget {
  std::string folder;   // on disk, below the file-system root
  std::string logical;  // the canonical folder as the system names it (without the root)
  std::string name;
};

// Folders that count as managed besides the installation's own: log:logPath and
// log:driftPath as configured. They count only when they lie below /var/log/ (not /var/log
// itself) or inside an installation folder, so that a configuration put cannot make "/"
// managed.
struct ManagedFolders {
  std::string logFolder;
  std::string driftFolder;
};

// IsManagedPath: an absolute path without "." or ".." components whose parent folder, with
// every link resolved, lies (case-sensitively, on a folder boundary) inside /var/run/quorvan/,
// /var/opt/quorvan/, /etc/opt/quorvan/, /opt/quorvan/ or an accepted log or drift folder, or
// that is one of the two manual pages; its last component must not be a link or anything but
// a regular file when it exists. 0 and *out filled, or EACCES.
ResultCode ResolveManagedPath(const std::string& path, const ManagedFolders& folders,
                              ManagedTarget* out);
bool IsManagedPath(const std::string& path, const ManagedFolders& folders);
