/*
 * Holds a fixed table from selector to path, get and put rule, install mode and follow-up action,
 * with lookups and display names built on it. For the free paths of selectors 4096 and 8192,
 * ResolveManagedPath first checks the text lexically. It then resolves the parent folder with
 * realpath below the optional file-system root from paths::Root. It accepts the path only when
 * that resolved folder lies inside an installation folder or an accepted log or drift folder, or
 * when the path is one of the manual pages. A last component that exists must be a regular file
 * and not a link. IsManagedPath runs the same check and discards the target.
 */
#include "servers/file_catalogue.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/paths.h"

namespace {
// Searched linearly by FindCatalogueEntry; entries 6, 16, 4096 and 8192 have no fixed path.
const std::vector<CatalogueEntry> kCatalogue = {
    {1, "/etc/opt/quorvan/qvsyncd.keys", GetRule::kAuthorized, PutRule::kAuthorized, 0660,
     Install::kText, AfterPut::kReloadKeys},
    {2, "/etc/opt/quorvan/qvsyncd.conf", GetRule::kYes, PutRule::kYes, 0664, Install::kText,
     AfterPut::kReloadConfig},
    {3, "/opt/quorvan/etc/qvsyncd.conf.sample", GetRule::kNo, PutRule::kUpgrade, 0664,
     Install::kText, AfterPut::kNothing},
    {4, "/opt/quorvan/bin/qvprobe", GetRule::kNo, PutRule::kUpgrade, 0775, Install::kProgram,
     AfterPut::kNothing},
    {5, "/opt/quorvan/bin/qvsyncd", GetRule::kNo, PutRule::kUpgrade, 0775, Install::kProgram,
     AfterPut::kRestart},
    {6, nullptr, GetRule::kBuilt, PutRule::kNo, 0, Install::kText, AfterPut::kNothing},
    {7, "/tmp/quorvan/adapters.bin", GetRule::kBuilt, PutRule::kNo, 0, Install::kText,
     AfterPut::kNothing},
    {8, "/tmp/quorvan/~template", GetRule::kNo, PutRule::kYes, 0664, Install::kTemplate,
     AfterPut::kApplyTemplate},
    {9, "/opt/quorvan/CHANGELOG.txt", GetRule::kNo, PutRule::kUpgrade, 0664, Install::kText,
     AfterPut::kNothing},
    {10, "/opt/quorvan/VERSION.txt", GetRule::kNo, PutRule::kUpgrade, 0664, Install::kText,
     AfterPut::kNothing},
    {11, "/opt/quorvan/update.sh", GetRule::kNo, PutRule::kUpgrade, 0771, Install::kText,
     AfterPut::kNothing},
    {12, "/opt/quorvan/UpdatingQVSyncd.html", GetRule::kNo, PutRule::kUpgrade, 0664,
     Install::kText, AfterPut::kNothing},
    {13, "/opt/quorvan/README.txt", GetRule::kNo, PutRule::kUpgrade, 0664, Install::kText,
     AfterPut::kNothing},
    {14, "/tmp/quorvan/service-status.txt", GetRule::kBuilt, PutRule::kNo, 0, Install::kText,
     AfterPut::kNothing},
    {15, "/opt/quorvan/FilesAndFolders.html", GetRule::kNo, PutRule::kUpgrade, 0664,
     Install::kText, AfterPut::kNothing},
    {16, nullptr, GetRule::kYes, PutRule::kNo, 0, Install::kText, AfterPut::kNothing},
    {kSelectorPutPath, nullptr, GetRule::kNo, PutRule::kUpgrade, 0664, Install::kText,
     AfterPut::kNothing},
    {kSelectorGetPath, nullptr, GetRule::kPath, PutRule::kNo, 0, Install::kText,
     AfterPut::kNothing},
};

// The installation's folders, as the system names them.
const char* const kFixedPrefixes[] = {"/var/run/quorvan/", "/var/opt/quorvan/",
                                      "/etc/opt/quorvan/", "/opt/quorvan/"};
// Matched whole, by file name and resolved folder, never as folder prefixes.
const char* const kManualPages[] = {"/usr/share/man/man8/qvsyncd.8.gz",
                                    "/usr/share/man/man3/qvprobe.3.gz"};

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Lexically sound: absolute, no "." or ".." component, no empty last component.
bool LexicallySound(const std::string& path) {
  // The PATH_MAX limit keeps later realpath calls within their PATH_MAX buffers; every byte below
  // 0x20 is refused.
  if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX) return false;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    const std::string part = path.substr(i, j - i);
    if (part == "." || part == "..") return false;
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20) return false;
    // Doubled slashes give empty components, which are allowed; only "." and ".." are refused.
    i = j + 1;
  }
  // A trailing slash is refused, so "/" itself never passes.
  return path.back() != '/';
}

// The root on disk with every link resolved ("" without a root).
std::string CanonicalRoot() {
  if (paths::Root().empty()) return "";
  char buf[PATH_MAX];
  // If the root cannot be resolved, its text is used as given.
  if (realpath(paths::Root().c_str(), buf) == nullptr) return paths::Root();
  std::string r = buf;
  // A root of "/" becomes empty, so root + logical stays "/opt/..." instead of "//opt/...".
  return r == "/" ? "" : r;
}

// A folder as the system names it, resolved on disk below the root and named again without
// the root; empty when it does not exist or leaves the root.
std::string CanonicalFolder(const std::string& root, const std::string& logical) {
  char buf[PATH_MAX];
  // Example: root "/srv/r" and "/opt/quorvan/" resolve to "/srv/r/opt/quorvan", which is named
  // again as "/opt/quorvan/".
  const std::string onDisk = root + logical;
  if (realpath(onDisk.c_str(), buf) == nullptr) return "";
  std::string c = buf;
  if (!root.empty()) {
    if (c == root) return "/";
    // Comparing with root + "/" keeps "/srv/rx/..." from counting as inside "/srv/r".
    if (!StartsWith(c, root + "/")) return "";
    c = c.substr(root.size());
  }
  return WithSlash(c);
}

// A configured log or drift folder counts when it lies below /var/log/ or inside one of the
// installation's folders.
bool AcceptableExtraFolder(const std::string& folder) {
  const std::string f = WithSlash(folder);
  // The trailing slash is removed first because LexicallySound refuses it.
  if (!LexicallySound(f.substr(0, f.size() - 1))) return false;
  // "/var/log/" itself is refused; a folder below it is needed.
  if (StartsWith(f, "/var/log/") && f.size() > std::string("/var/log/").size()) return true;
  for (const char* p : kFixedPrefixes)
    if (StartsWith(f, p)) return true;
  return false;
}
}  // namespace

const std::vector<CatalogueEntry>& FileCatalogue() { return kCatalogue; }

const CatalogueEntry* FindCatalogueEntry(uint32_t selector) {
  for (const CatalogueEntry& e : kCatalogue)
    if (e.selector == selector) return &e;
  return nullptr;
}

std::string CatalogueName(uint32_t selector, const std::string& givenPath) {
  if (selector == kSelectorPutPath || selector == kSelectorGetPath) return givenPath;
  if (selector == kSelectorProblemReport) return "ClientSettings.zip";
  if (selector == kSelectorUnitFile) return "qvsyncd.service";
  const CatalogueEntry* e = FindCatalogueEntry(selector);
  if (e == nullptr || e->path == nullptr) return "Unsupported file";
  std::string p = e->path;
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is returned; every
  // table path does contain a slash.
  return p.substr(p.rfind('/') + 1);
}

mode_t FreePathMode(const std::string& path) {
  // Example: "fix.sh" gives 0771, while "fix.shx" and "sh" give 0664.
  return path.size() >= 3 && path.compare(path.size() - 3, 3, ".sh") == 0 ? 0771 : 0664;
}

ResultCode ResolveManagedPath(const std::string& path, const ManagedFolders& folders,
                              ManagedTarget* out) {
  if (!LexicallySound(path)) return EACCES;
  const size_t slash = path.rfind('/');
  // LexicallySound guarantees a leading '/' and no trailing one, so slash is found and name is
  // non-empty; "/opt/quorvan/update.sh" splits into "/opt/quorvan/" and "update.sh".
  const std::string parent = path.substr(0, slash + 1), name = path.substr(slash + 1);
  const std::string root = CanonicalRoot();
  const std::string canonicalParent = CanonicalFolder(root, parent);
  // A parent that does not exist or resolves outside the root is refused.
  if (canonicalParent.empty()) return EACCES;

  bool managed = false;
  for (const char* page : kManualPages) {
    const std::string p = page;
    const size_t s = p.rfind('/');
    if (name == p.substr(s + 1) && canonicalParent == CanonicalFolder(root, p.substr(0, s + 1)))
      managed = true;
  }
  std::vector<std::string> prefixes(std::begin(kFixedPrefixes), std::end(kFixedPrefixes));
  // Log and drift folders are added only when set and accepted by AcceptableExtraFolder.
  for (const std::string* f : {&folders.logFolder, &folders.driftFolder})
    if (!f->empty() && AcceptableExtraFolder(*f)) prefixes.push_back(WithSlash(*f));
  for (const std::string& p : prefixes) {
    if (managed) break;
    // Both sides are resolved and end in '/', so StartsWith only matches on a folder boundary even
    // when a fixed folder is itself a link.
    const std::string c = CanonicalFolder(root, p);
    // A managed folder that resolves to the top (a link to "/") manages nothing.
    if (!c.empty() && c != "/" && StartsWith(canonicalParent, c)) managed = true;
  }
  if (!managed) return EACCES;

  // The last component: a link (to anywhere) or anything but a regular file is refused.
  struct stat st {};
  const std::string onDiskFolder = root + canonicalParent;
  // AT_SYMLINK_NOFOLLOW examines a link itself rather than its target; a last component that does
  // not exist passes, so a put can create it.
  if (fstatat(AT_FDCWD, (onDiskFolder + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(st.st_mode))
    return EACCES;
  out->folder = onDiskFolder;
  out->logical = canonicalParent;
  out->name = name;
  return 0;
}

bool IsManagedPath(const std::string& path, const ManagedFolders& folders) {
  ManagedTarget t;
  return ResolveManagedPath(path, folders, &t) == 0;
}
