// Reloading the key ring whenever the configuration is loaded as root.
#include <cerrno>

#include "common/hash.h"
#include "common/paths.h"
#include "config/conf_load.h"
#include "logging/log.h"
#include "security/key_ring.h"

namespace {
void ReloadKeyRing() {
  std::string path = paths::KeysFile();
  ResultCode code = TheKeyRing().LoadKeys(path);
  if (code == ENOENT)
    QVLOG_TAG(kLogDebug, code, "LoadKeys", "No keys file %s", path.c_str());
  else if (code != rc::kOk)
    QVLOG_TAG(kLogWarning, code, "LoadKeys", "Could not read keys file %s", path.c_str());
  // With a keys file the crypto library is opened now rather than at the first signed packet, so
  // that the first reply is not late by a library load and a missing library is told at once.
  if (code == rc::kOk && !HashLibraryAvailable())
    QVLOG_TAG(kLogError, ELIBACC, "LoadKeys", "Could not load the crypto library; signed packets cannot be checked");
}
}  // namespace

void SecurityInstallHooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  ConfLoadHooks& hooks = TheConfLoadHooks();
  auto previous = hooks.afterLoadAsRoot;
  hooks.afterLoadAsRoot = [previous] {
    if (previous) previous();
    ReloadKeyRing();
  };
}
