/*
 * Places the fixed system paths below an optional root read once from QUORVAN_ROOT into a
 * function-local static, with trailing slashes removed. SetRootForTests overwrites that root in
 * the same way. Every named path builder goes through Under, which adds the root unless the path
 * already lies below it. ExternalProgram prefers an executable copy under the root and otherwise
 * returns the system path.
 */
#include "common/paths.h"

#include <unistd.h>

#include <cstdlib>

namespace paths {
namespace {
std::string& RootRef() {
  static std::string root = [] {
    const char* r = std::getenv("QUORVAN_ROOT");
    std::string s = r ? r : "";
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }();
  return root;
}
}  // namespace

const std::string& Root() { return RootRef(); }
void SetRootForTests(const std::string& root) {
  // Trailing slashes are stripped so that joining never doubles the separator and the prefix test
  // in Under lines up with a component boundary.
  RootRef() = root;
  while (!RootRef().empty() && RootRef().back() == '/') RootRef().pop_back();
}

std::string Under(const std::string& absolutePath) {
  if (Root().empty()) return absolutePath;
  // The prefix must end at a slash or at the end of the string. With root /r, /r/etc is left alone
  // but /rx/etc becomes /r/rx/etc.
  if (!absolutePath.empty() && absolutePath.compare(0, Root().size(), Root()) == 0 &&
      (absolutePath.size() == Root().size() || absolutePath[Root().size()] == '/'))
    return absolutePath;  // already below the root
  // A relative path gets a slash inserted. With root /r, both etc/x and /etc/x become /r/etc/x.
  return Root() + (absolutePath.empty() || absolutePath[0] != '/' ? "/" : "") + absolutePath;
}

std::string EtcDir() { return Under("/etc/opt/quorvan/"); }
std::string VarDir() { return Under("/var/opt/quorvan/"); }
std::string OptDir() { return Under("/opt/quorvan/"); }
std::string LogDir() { return Under("/var/log/quorvan/"); }
std::string TmpDir() { return Under("/tmp/quorvan/"); }
std::string RunDir() { return Under("/var/run/quorvan/"); }
std::string ConfFile() { return EtcDir() + "qvsyncd.conf"; }
std::string KeysFile() { return EtcDir() + "qvsyncd.keys"; }
std::string StateFile() { return VarDir() + "qvsyncd.dat"; }
std::string StateTmpFile() { return VarDir() + "qvsyncd.dat.tmp"; }
std::string PidFile() { return RunDir() + "qvsyncd.pid"; }
std::string DaemonProgram() { return OptDir() + "bin/qvsyncd"; }
std::string ProbeProgram() { return OptDir() + "bin/qvprobe"; }
std::string ConfSample() { return OptDir() + "etc/qvsyncd.conf.sample"; }
std::string TemplateFile() { return TmpDir() + "~template"; }
std::string UsrBin() { return Under("/usr/bin/"); }
std::string SysClassPtp() { return Under("/sys/class/ptp/"); }
std::string DevPtp(int n) { return Under("/dev/ptp" + std::to_string(n)); }
std::string ExternalProgram(const std::string& absolutePath) {
  if (Root().empty()) return absolutePath;
  std::string standIn = Under(absolutePath);
  // X_OK requires the copy under the root to be executable. When it is absent or not executable,
  // the unrooted system path is returned.
  return access(standIn.c_str(), X_OK) == 0 ? standIn : absolutePath;
}
std::string ZipProgram() { return ExternalProgram("/usr/bin/zip"); }
std::string SystemctlProgram() { return ExternalProgram("/usr/bin/systemctl"); }
std::string CaBundleFile() { return Under("/etc/ssl/certs/ca-certificates.crt"); }
std::string OsRelease() { return Under("/etc/os-release"); }
}  // namespace paths
