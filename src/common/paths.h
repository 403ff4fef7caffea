// Every fixed path of the system is built here. With QUORVAN_ROOT set in the environment all
// of them live below that folder (tests run the real programs in a temporary root).
#pragma once
#include <string>

namespace paths {
// The root prefix ("" in production). Read once from QUORVAN_ROOT; tests may override it.
const std::string& Root();
void SetRootForTests(const std::string& root);

// Any absolute system path moved below the root.
std::string Under(const std::string& absolutePath);

std::string EtcDir();        // /etc/opt/quorvan/
std::string VarDir();        // /var/opt/quorvan/
std::string OptDir();        // /opt/quorvan/
std::string LogDir();        // /var/log/quorvan/
std::string TmpDir();        // /tmp/quorvan/
std::string RunDir();        // /var/run/quorvan/
std::string ConfFile();      // /etc/opt/quorvan/qvsyncd.conf
std::string KeysFile();      // /etc/opt/quorvan/qvsyncd.keys
std::string StateFile();     // /var/opt/quorvan/qvsyncd.dat
std::string StateTmpFile();  // /var/opt/quorvan/qvsyncd.dat.tmp
std::string PidFile();       // /var/run/quorvan/qvsyncd.pid
std::string DaemonProgram(); // /opt/quorvan/bin/qvsyncd
std::string ProbeProgram();  // /opt/quorvan/bin/qvprobe
std::string ConfSample();    // /opt/quorvan/etc/qvsyncd.conf.sample
std::string TemplateFile();  // /tmp/quorvan/~template
std::string UsrBin();        // /usr/bin/
std::string SysClassPtp();   // /sys/class/ptp/
std::string DevPtp(int n);   // /dev/ptpN
// An external program named by its absolute path. Below a test root a stand-in at the same
// path under the root takes its place when it exists; otherwise the system's program.
std::string ExternalProgram(const std::string& absolutePath);
std::string ZipProgram();        // /usr/bin/zip
std::string SystemctlProgram();  // /usr/bin/systemctl
// The system's CA bundle below the root (only consulted when a root is set).
std::string CaBundleFile();  // /etc/ssl/certs/ca-certificates.crt
std::string OsRelease();     // /etc/os-release
// The default log folder as the configuration names it (always the production text; the
// root is applied when a folder is opened, see LogFolderOnDisk).
inline constexpr const char* kDefaultLogFolder = "/var/log/quorvan/";
}  // namespace paths
