// ConfLoad: the key table, conversions, lists, folders, the sample file and bad input.
#include "config/conf_load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "common/paths.h"

namespace {

namespace fs = std::filesystem;

// Renders a field as text so every KeyRow compares against a string; doubles use default stream
// formatting, which yields "1e-07" and "0.5" in the table.
std::string Str(bool v) { return v ? "true" : "false"; }
std::string Str(int v) { return std::to_string(v); }
std::string Str(unsigned v) { return std::to_string(v); }
std::string Str(uint64_t v) { return std::to_string(v); }
std::string Str(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}
std::string Str(const std::string& v) { return v; }
std::string Str(const char* v) { return v; }

// Every field that ConfLoad sets, compared one by one so that a failure names the field.
void ExpectSameSettings(const Parms& a, const Parms& b, const std::string& what) {
// #f turns the field name into text for the failure message.
#define SAME(f) EXPECT_EQ(a.f, b.f) << what << ": " #f
  SAME(setAffinity); SAME(affinityEnabled); SAME(processorCount); SAME(cpuGeneral);
  SAME(cpuPtp); SAME(cpuIo); SAME(logLevel); SAME(logRetention); SAME(echoToSyslog);
  // logPath and driftPath are C strings, so they are compared by content rather than by pointer.
  EXPECT_STREQ(a.logPath, b.logPath) << what;
  EXPECT_STREQ(a.driftPath, b.driftPath) << what;
  SAME(ptpDomainNumber); SAME(ptpPortNumber); SAME(ptpSdoId); SAME(ptpDynamicDomain);
  SAME(ptpEnabled); SAME(ptpPortDSEnabled); SAME(ptpCrossCheckMs); SAME(ptpDuplicateCheck);
  SAME(ptpNetSyncMonitor); SAME(ptpDriftRecordsMPD); SAME(ptpProfile); SAME(ptpDelayTransport);
  SAME(utcOffsetOverrideSet); SAME(utcOffsetOverride); SAME(ptpTelecomLeaseSecs);
  SAME(ptpTelecomAnnounce); SAME(ptpTelecomSync); SAME(ptpTelecomDelay);
  SAME(ptpMeanPathDelayCap); SAME(ptpSecurityEnabled); SAME(ptpPreferSignedAnnounces);
  SAME(ptpSignOutgoingDelay); SAME(requiredSignatures); SAME(igmpRefresh);
  SAME(ntpServerEnabled); SAME(ntpqEnabled); SAME(multicastTTL); SAME(multicastLoopback);
  SAME(enableIPv6); SAME(port319dscp); SAME(port320dscp); SAME(useTimestamping);
  SAME(adapterName); SAME(sourcePortUDP); SAME(managerReadOnly); SAME(managerUpgrade);
  SAME(managerRestart); SAME(rtaEnabled); SAME(rtaSendToBoth); SAME(rtaTarget1);
  SAME(rtaTarget2); SAME(rtaAuditGroup); SAME(rtaAutoAdd); SAME(rtaAutoDrop); SAME(rtaUseTCP);
  SAME(checkInterval); SAME(errorInterval); SAME(checkAll); SAME(loopStatsEnabled);
  SAME(peerStatsEnabled); SAME(ptpStatsEnabled); SAME(filterPopcorn); SAME(filterStratum);
  SAME(filterDelay); SAME(filterDelta); SAME(filterMaxDelayMs); SAME(stepAfterReboot);
  SAME(fastSlewEnabled); SAME(stepFirstCorrection); SAME(stepSubsequentCorrections);
  SAME(stepOnCommandedSync); SAME(testModeEnabled); SAME(changeMonitorEnabled);
  SAME(kernelLeapSeconds); SAME(updateURL); SAME(timesources); SAME(telecomMasters);
  SAME(multicastMasters); SAME(allowEntries); SAME(hasActiveTimesource);
#undef SAME
}

class ConfLoadTest : public ::testing::Test {
 protected:
  // Each test gets its own mkdtemp root with paths:: redirected into it and the etc folder
  // created, so ConfLoad and StripComments only work inside it.
  void SetUp() override {
    char dir[] = "/tmp/qvconfloadXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    paths::SetRootForTests(root_);
    fs::create_directories(paths::EtcDir());
    // Hooks are reset on both setup and teardown because tests install lambdas that capture their
    // locals by reference; one left installed would keep references to a finished test's stack.
    TheConfLoadHooks() = ConfLoadHooks();
  }
  void TearDown() override {
    TheConfLoadHooks() = ConfLoadHooks();
    paths::SetRootForTests("");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Write(const std::string& text, const std::string& name = "qvsyncd.conf") {
    std::string path = paths::EtcDir() + name;
    // Binary mode keeps \r bytes exactly as written, which the CRLF and malformed inputs rely on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Loads `text` into a fresh settings object.
  void Load(const std::string& text, Parms& p) { ConfLoadInto(p, Write(text, "t.conf")); }

  std::string root_;
};

// One table row: the config text, a getter that renders one field, and the text that field must
// hold after loading.
struct KeyRow {
  const char* text;
  std::function<std::string(const Parms&)> get;
  const char* expected;
};
// Builds a KeyRow getter that renders the named field through Str.
#define GET(field) [](const Parms& p) { return Str(p.field); }

// The rows pin down general rules: key names ignore case; the last of duplicate keys wins; numbers
// clamp into each key's range (logLevel 9 gives 6, portNumber 0 gives 1); 0x hex is read as a
// number; logLevel also takes names, and text that is neither a number nor a known name, such as
// "+5", gives 3; booleans accept yes, y, t and 1, and other text is false; a "; comment" after a
// value is dropped.
const KeyRow kKeyRows[] = {
    {"misc:SetAffinity = false", GET(affinityEnabled), "false"},
    {"misc:SetAffinity = false", GET(setAffinity), "false"},
    {"LOG:LOGLEVEL = debug", GET(logLevel), "5"},
    {"log:logLevel = 9", GET(logLevel), "6"},
    {"log:logLevel = -1", GET(logLevel), "0"},
    {"log:logLevel = +5", GET(logLevel), "3"},  // '+' is not a digit: text, so Info
    {"log:logLevel = +debug", GET(logLevel), "3"},
    {"log:logLevel = verbose", GET(logLevel), "3"},
    {"log:logLevel = 0x4", GET(logLevel), "4"},
    {"log:logLevel = none", GET(logLevel), "0"},
    {"log:logLevel = Error", GET(logLevel), "1"},
    {"log:logLevel = warning", GET(logLevel), "2"},
    {"log:logLevel = trace", GET(logLevel), "4"},
    {"log:logLevel = Spew", GET(logLevel), "6"},
    {"log:logLevel = 2\nlog:logLevel = 4", GET(logLevel), "4"},
    {"log:logRetention = 400", GET(logRetention), "365"},
    {"log:logRetention = -2", GET(logRetention), "0"},
    {"log:logRetention = 30", GET(logRetention), "30"},
    {"log:echoToSyslog = yes", GET(echoToSyslog), "true"},
    {"log:echoToSyslog = maybe", GET(echoToSyslog), "false"},
    {"log:logPath = var//log/x?y", GET(logPath), "/var/log/x_y/"},
    {"log:logPath = /a", GET(logPath), "/var/log/quorvan/"},
    {"log:driftPath = /data/drift", GET(driftPath), "/data/drift/"},
    {"ptp:domainNumber = 240", GET(ptpDomainNumber), "239"},
    {"ptp:domainNumber = 24", GET(ptpDomainNumber), "24"},
    {"ptp:portNumber = 0", GET(ptpPortNumber), "1"},
    {"ptp:portNumber = 600", GET(ptpPortNumber), "512"},
    {"ptp:SdoId = 5000", GET(ptpSdoId), "4095"},
    {"ptp:SdoId = 0", GET(ptpSdoId), "0"},
    {"ptp:dynamicDomain = false", GET(ptpDynamicDomain), "false"},
    {"ptp:enabled = no", GET(ptpEnabled), "false"},
    {"ptp:portDSEnabled = 0", GET(ptpPortDSEnabled), "false"},
    {"ptp:crossCheckMs = 60000", GET(ptpCrossCheckMs), "50000"},
    {"ptp:duplicateCheck = f", GET(ptpDuplicateCheck), "false"},
    {"ptp:netSyncMonitor = n", GET(ptpNetSyncMonitor), "false"},
    {"ptp:driftRecordsMPD = y", GET(ptpDriftRecordsMPD), "true"},
    {"ptp:profile = Telecom\nptp:delayTransport = Multicast", GET(ptpProfile), "240"},
    {"ptp:profile = Telecom\nptp:delayTransport = Multicast", GET(ptpDelayTransport), "1"},
    {"ptp:profile = enterprise\nptp:delayTransport = any", GET(ptpProfile), "241"},
    {"ptp:profile = enterprise\nptp:delayTransport = any", GET(ptpDelayTransport), "1"},
    {"ptp:profile = P2P", GET(ptpProfile), "2"},
    {"ptp:profile = e2e", GET(ptpProfile), "1"},
    {"ptp:profile = common", GET(ptpProfile), "1"},
    {"ptp:profile = End-to-End", GET(ptpProfile), "1"},
    {"ptp:profile = Disabled", GET(ptpProfile), "254"},
    {"ptp:profile = ANY\nptp:delayTransport = any", GET(ptpProfile), "0"},
    {"ptp:profile = ANY\nptp:delayTransport = any", GET(ptpDelayTransport), "0"},
    {"ptp:delayTransport = Unicast", GET(ptpDelayTransport), "1"},
    {"ptp:delayTransport = mixed", GET(ptpDelayTransport), "3"},
    {"ptp:utcOffsetOverride = Auto", GET(utcOffsetOverrideSet), "false"},
    {"ptp:utcOffsetOverride = 70000", GET(utcOffsetOverrideSet), "false"},
    {"ptp:utcOffsetOverride = 99999999999999999999999", GET(utcOffsetOverrideSet), "false"},
    {"ptp:utcOffsetOverride = 37", GET(utcOffsetOverrideSet), "true"},
    {"ptp:utcOffsetOverride = 37", GET(utcOffsetOverride), "37"},
    {"ptp:utcOffsetOverride = -5", GET(utcOffsetOverride), "-5"},
    {"ptp:utcOffsetOverride = 40000", GET(utcOffsetOverride), "-25536"},
    {"ptp:utcOffsetOverride = -65536", GET(utcOffsetOverrideSet), "true"},
    {"ptp:utcOffsetOverride = -65537", GET(utcOffsetOverrideSet), "false"},
    {"ptp:telecomLeaseSecs = 10", GET(ptpTelecomLeaseSecs), "30"},
    {"ptp:telecomLeaseSecs = 2000", GET(ptpTelecomLeaseSecs), "1000"},
    {"ptp:telecomAnnounce = -5", GET(ptpTelecomAnnounce), "-3"},
    {"ptp:telecomAnnounce = -2", GET(ptpTelecomAnnounce), "-2"},
    {"ptp:telecomSync = 4", GET(ptpTelecomSync), "3"},
    {"ptp:telecomDelay = -1", GET(ptpTelecomDelay), "0"},
    {"ptp:meanPathDelayCap = 0x10000", GET(ptpMeanPathDelayCap), "65536"},
    {"ptpSecurity:enabled = 1", GET(ptpSecurityEnabled), "true"},
    {"ptpSecurity:preferSignedAnnounces = t", GET(ptpPreferSignedAnnounces), "true"},
    {"ptpSecurity:signOutgoingDelay = Y", GET(ptpSignOutgoingDelay), "true"},
    {"ptpSecurity:requireSignedAnnounces = 1", GET(requiredSignatures), "1"},
    {"ptpSecurity:requireSignedSyncs = 1\nptpSecurity:requireSignedDelayResp = 1",
     GET(requiredSignatures), "6"},
    {"network:igmpRefresh = 100000", GET(igmpRefresh), "86400"},
    {"network:ntpServerEnabled = 1", GET(ntpServerEnabled), "true"},
    {"network:ntpqEnabled = 1", GET(ntpqEnabled), "true"},
    {"network:multicastTTL = 0", GET(multicastTTL), "1"},
    {"network:multicastTTL = 0x10", GET(multicastTTL), "16"},
    {"network:multicastTTL = 99", GET(multicastTTL), "31"},
    {"network:multicastLoopback = 1", GET(multicastLoopback), "true"},
    {"network:enableIPv6 = 1", GET(enableIPv6), "true"},
    {"network:port319dscp = 300", GET(port319dscp), "224"},
    {"network:port320dscp = 46", GET(port320dscp), "46"},
    {"network:useTimestamping = false", GET(useTimestamping), "false"},
    {"network:adapterName = eth0 ; the NIC", GET(adapterName), "eth0"},
    {"network:sourcePortUDP = 70000", GET(sourcePortUDP), "65535"},
    {"network:sourcePortUDP = 1234", GET(sourcePortUDP), "1234"},
    {"qv2Security:managerReadOnly = 1", GET(managerReadOnly), "true"},
    {"qv2Security:managerUpgrade = 1", GET(managerUpgrade), "true"},
    {"qv2Security:managerRestart = 1", GET(managerRestart), "true"},
    {"realTimeAlert:auditGroup = 12", GET(rtaAuditGroup), "9"},
    {"realTimeAlert:useTCP = 1", GET(rtaUseTCP), "true"},
    {"realTimeAlert:autoAdd = 1", GET(rtaAutoAdd), "true"},
    {"realTimeAlert:autoAdd = 1\nrealTimeAlert:autoDrop = 1", GET(rtaAutoAdd), "false"},
    {"realTimeAlert:autoAdd = 1\nrealTimeAlert:autoDrop = 1", GET(rtaAutoDrop), "false"},
    {"loop:checkInterval = 1", GET(checkInterval), "5"},
    {"loop:checkInterval = 100000", GET(checkInterval), "86400"},
    {"loop:errorInterval = 10", GET(errorInterval), "15"},
    {"loop:checkAll = false", GET(checkAll), "false"},
    {"loop:loopStatsEnabled = 1", GET(loopStatsEnabled), "true"},
    {"loop:peerStatsEnabled = 1", GET(peerStatsEnabled), "true"},
    {"loop:ptpStatsEnabled = 1", GET(ptpStatsEnabled), "true"},
    {"filter:Popcorn = false", GET(filterPopcorn), "false"},
    {"filter:Stratum = 1", GET(filterStratum), "true"},
    {"filter:Delay = 1", GET(filterDelay), "true"},
    {"filter:Delta = 1", GET(filterDelta), "true"},
    {"filter:maxDelayMs = 200000", GET(filterMaxDelayMs), "100000"},
    {"clock:stepAfterReboot = false", GET(stepAfterReboot), "false"},
    {"clock:fastSlewEnabled = false", GET(fastSlewEnabled), "false"},
    {"clock:stepFirstCorrection = 0", GET(stepFirstCorrection), "0"},
    {"clock:stepFirstCorrection = 0.00000001", GET(stepFirstCorrection), "1e-07"},
    {"clock:stepFirstCorrection = letters", GET(stepFirstCorrection), "0"},
    {"clock:stepFirstCorrection = nan", GET(stepFirstCorrection), "0.5"},
    {"clock:stepSubsequentCorrections = 100000", GET(stepSubsequentCorrections), "86400"},
    {"clock:stepOnCommandedSync = 0.002", GET(stepOnCommandedSync), "0.002"},
    {"clock:testModeEnabled = 1", GET(testModeEnabled), "true"},
    {"clock:changeMonitorEnabled = 0", GET(changeMonitorEnabled), "false"},
    {"misc:KernelLeapSeconds = 0", GET(kernelLeapSeconds), "false"},
    {"misc:updateURL = ftp://example.com/", GET(updateURL), ""},
    {"misc:updateURL = example.com", GET(updateURL), ""},
    {"misc:updateURL = HTTPS://example.com/x", GET(updateURL), "HTTPS://example.com/x"},
    {"misc:updateURL = http://example.com", GET(updateURL), "http://example.com"},
};

// utcOffsetOverride is set only for accepted values: 70000 and the 23-digit value are refused
// while −65536 is taken, and the value is kept in 16 bits, so 40000 reads back as 40000 − 65536 =
// −25536. The requireSigned keys OR bits 1, 2 and 4 into requiredSignatures, and autoAdd together
// with autoDrop clears both.
TEST_F(ConfLoadTest, KeyTable) {
  // The Telecom and enterprise profiles end with delayTransport 1 whatever was asked, while the
  // ANY profile keeps "any" as 0. stepFirstCorrection gives 0 for letters, 0.5 for nan and rises
  // to 1e-07 for tiny values; updateURL keeps only an http or https scheme, in any letter case.
  for (const KeyRow& r : kKeyRows) {
    // A fresh Parms for each row keeps one row's keys out of the next.
    Parms p;
    Load(r.text, p);
    // The row text serves as the failure message, since many rows share a getter.
    EXPECT_EQ(r.get(p), r.expected) << r.text;
  }
}

// sendToBoth survives only with both targets set, a lone Target2 moves into target1, and enabled
// is dropped when no target remains.
TEST_F(ConfLoadTest, AlertConsistency) {
  struct Row {
    const char* text;
    const char* expected;  // target1|target2|sendToBoth|enabled
  } rows[] = {
      {"realTimeAlert:enabled = 1\nrealTimeAlert:sendToBoth = 1\nrealTimeAlert:Target2 = a2",
       "a2||false|true"},
      {"realTimeAlert:enabled = 1\nrealTimeAlert:sendToBoth = 1", "||false|false"},
      {"realTimeAlert:enabled = 1\nrealTimeAlert:sendToBoth = 1\nrealTimeAlert:Target1 = a1",
       "a1||false|true"},
      {"realTimeAlert:enabled = 1\nrealTimeAlert:sendToBoth = 1\nrealTimeAlert:Target1 = a1\n"
       "realTimeAlert:Target2 = a2",
       "a1|a2|true|true"},
  };
  for (const Row& r : rows) {
    Parms p;
    Load(r.text, p);
    EXPECT_EQ(p.rtaTarget1 + "|" + p.rtaTarget2 + "|" + Str(p.rtaSendToBoth) + "|" +
                  Str(p.rtaEnabled),
              r.expected)
        << r.text;
  }
}

TEST_F(ConfLoadTest, ListsAndActiveTimesource) {
  // Values keep their inner text but lose a trailing "; comment"; timesource lines are stored as
  // "timesource " followed by the value.
  const char* text =
      "timesource = 10.0.0.1 proto ntp\n"
      "timesource = disabled 10.0.0.2 proto ntp ; spare\n"
      "ptp:telecomMaster = 10.1.1.1 10.1.1.2 ; primary pair\n"
      "ptp:multicastMaster = 10.2.2.2\n"
      "qv2Security:allow = 10.3.0.0/16\n";
  Parms p;
  Load(text, p);
  ASSERT_EQ(p.timesources.size(), 2u);
  EXPECT_EQ(p.timesources[1], "timesource disabled 10.0.0.2 proto ntp");
  EXPECT_EQ(p.telecomMasters, std::vector<std::string>{"10.1.1.1 10.1.1.2"});
  EXPECT_EQ(p.multicastMasters, std::vector<std::string>{"10.2.2.2"});
  EXPECT_EQ(p.allowEntries, std::vector<std::string>{"10.3.0.0/16"});
  EXPECT_TRUE(p.hasActiveTimesource);

  // Without the timesource parser's hook, a disabled line does not count as active.
  Load("timesource = disabled 10.0.0.2 proto ntp\n", p);
  EXPECT_EQ(p.timesources.size(), 1u);
  EXPECT_FALSE(p.hasActiveTimesource);
  // Only a separate word "disabled" counts, so a host name that merely starts with it stays
  // active.
  Load("timesource = disabledhost proto ntp\n", p);
  EXPECT_TRUE(p.hasActiveTimesource);

  // With the hook installed, the hook decides.
  std::vector<std::string> seen;
  // The hook receives each stored line in order, and hasActiveTimesource is true when it accepts
  // any of them.
  TheConfLoadHooks().timesourceIsActive = [&seen](const std::string& line) {
    seen.push_back(line);
    return line.find("good") != std::string::npos;
  };
  Load("timesource = bad\ntimesource = good\n", p);
  EXPECT_TRUE(p.hasActiveTimesource);
  EXPECT_EQ(seen, (std::vector<std::string>{"timesource bad", "timesource good"}));
  Load("timesource = bad\n", p);
  EXPECT_FALSE(p.hasActiveTimesource);

  // A reload replaces every list and returns removed keys to their defaults.
  Load("", p);
  // The same Parms is reused here, so an empty file must clear every list the earlier loads
  // filled.
  EXPECT_TRUE(p.timesources.empty());
  EXPECT_TRUE(p.allowEntries.empty());
  EXPECT_FALSE(p.hasActiveTimesource);
}

TEST_F(ConfLoadTest, DaemonLoadHandsOverAllowListAndCreatesLogFolder) {
  int calls = 0;
  std::vector<std::string> got;
  // The hook is handed every allow entry as written, even one that does not parse; the test
  // expects qv2SecurityErrors to equal the 1 it returns.
  TheConfLoadHooks().applyAllowList = [&](const std::vector<std::string>& entries) {
    got = entries;
    return 1;
  };
  TheConfLoadHooks().afterLoadAsRoot = [&calls] { ++calls; };
  Write("qv2Security:allow = 10.0.0.0/8\nqv2Security:allow = nonsense\n"
        "log:logPath = /logs/here\n");
  // ConfLoad reads qvsyncd.conf into the global parms, hands the allow list to the hook and
  // creates the log folder under the test root.
  ConfLoad();
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "nonsense"}));
  EXPECT_EQ(parms.qv2SecurityErrors, 1);
  EXPECT_STREQ(parms.logPath, "/logs/here/");
  EXPECT_TRUE(fs::is_directory(root_ + "/logs/here"));
  // afterLoadAsRoot runs only when the effective user is root.
  EXPECT_EQ(calls, geteuid() == 0 ? 1 : 0);

  // The reader used by qvprobe has no side effects.
  Parms p;
  Write("log:logPath = /other/place\n", "t.conf");
  got.clear();
  // ConfLoadInto must neither call applyAllowList nor create the log folder.
  ConfLoadInto(p, paths::EtcDir() + "t.conf");
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(fs::exists(root_ + "/other"));
}

TEST_F(ConfLoadTest, RootRepairsFilePermissions) {
  // Changing files to root ownership needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string conf = Write("loop:checkInterval = 60\n");
  std::string keys = Write("", "qvsyncd.keys");
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  ASSERT_EQ(chmod(keys.c_str(), 0644), 0);
  // The keys file gets a wrong owner and a loose mode so the repair has something to undo.
  ASSERT_EQ(chown(keys.c_str(), 1, 1), 0);
  ConfLoad();
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  // ConfLoad sets the conf file to 0664 and the keys file to 0660, owned by root:root.
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(ConfLoadTest, MissingFileGivesDefaultsAndEmptyLists) {
  // A missing file must load exactly like an empty one, with every list empty.
  Parms empty, missing, builtIn;
  Load("", empty);
  ConfLoadInto(missing, root_ + "/no/such/file");
  ExpectSameSettings(missing, empty, "missing file");
  EXPECT_TRUE(missing.timesources.empty());
  EXPECT_FALSE(missing.hasActiveTimesource);
  // The built-in values already equal the defaults (apart from what depends on the machine).
  ComputeCpuSets(builtIn, true, missing.processorCount);
  ExpectSameSettings(builtIn, empty, "built-in values");
}

TEST_F(ConfLoadTest, MalformedFilesLoadWithDefaultsAndClamps) {
  Parms defaults;
  Load("", defaults);

  // A fixed seed makes the random bytes identical on every run.
  std::mt19937 rng(1234);
  std::string garbage(64 * 1024, '\0');
  for (char& c : garbage) c = char(rng());
  // A 10000-character line with no '=', a line of only '=', and a logPath far longer than the 255
  // characters that are kept.
  std::string longLines = std::string(10000, 'x') + "\n" + std::string(10000, '=') + "\n" +
                          "log:logPath = /" + std::string(10000, 'p') + "\n";
  const std::string inputs[] = {
      garbage,
      longLines,
      "loop:checkInterval 300\nptp:domainNumber\n= 5\n==\n",
      "=\n:\nlog:\n\n\n\r\n\r\r\n",
  };
  for (const std::string& text : inputs) {
    Parms p;
    Load(text, p);
    // Garbage may by chance form a key; nothing else may differ, and the log folder must
    // still be a clean absolute folder.
    EXPECT_EQ(p.logPath[0], '/');
    EXPECT_EQ(p.logPath[strlen(p.logPath) - 1], '/');
    // Garbage and longLines may change settings, so only the other inputs must match the defaults
    // field by field.
    if (&text != &inputs[0] && &text != &inputs[1]) ExpectSameSettings(p, defaults, "malformed");
  }
  Parms p;
  Load(longLines, p);
  EXPECT_EQ(strlen(p.logPath), 255u);  // the long folder is cut but keeps its closing slash

  Parms huge;
  // Values too large for any integer type must saturate at each key's limit rather than wrap: huge
  // positives reach the maximum and a huge negative retention becomes 0.
  Load("loop:checkInterval = 999999999999999999999999\n"
       "ptp:portNumber = 99999999999999999999\n"
       "ptp:meanPathDelayCap = 99999999999999999999999\n"
       "clock:stepFirstCorrection = 1e999\n"
       "log:logLevel = 99999999999999999999\n"
       "log:logRetention = -99999999999999999999\n",
       huge);
  EXPECT_EQ(huge.checkInterval, 86400);
  EXPECT_EQ(huge.ptpPortNumber, 512);
  EXPECT_EQ(huge.ptpMeanPathDelayCap, UINT64_MAX);
  // 1e999 is beyond a double's range, yet stepFirstCorrection still ends at its 86400 limit.
  EXPECT_EQ(huge.stepFirstCorrection, 86400);
  EXPECT_EQ(huge.logLevel, 6);
  EXPECT_EQ(huge.logRetention, 0);
}

// Covers both overloads: the std::string form returns the new path, and the buffer form rewrites
// in place within its size.
TEST(NormalizeFolder, Table) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"var//log/x?y", "/var/log/x_y/"},
      {"/a", "/var/log/quorvan/"},
      {"", "/var/log/quorvan/"},
      {"/var/log/quorvan/", "/var/log/quorvan/"},
      {"\\data\\logs", "/data/logs/"},
      {"/a/../../etc", "/a/././etc/"},
      {"/a/..../b", "/a/./b/"},
      {"/x y\t\"'*+:;<>?`z", "/x_y___________z/"},
      {"/ab\x7f\xc3\xa9", "/ab___/"},
      {"///", "/var/log/quorvan/"},
      {"////ab///cd", "/ab/cd/"},
  };
  // Backslashes become slashes, repeated slashes merge, ".." and longer dot runs become ".",
  // characters outside the allowed set and each non-ASCII byte become '_', and a closing slash is
  // added; results such as "/a", "" or "///" give the default.
  for (const Row& r : rows) {
    EXPECT_EQ(NormalizeFolder(r.in, "/var/log/quorvan/"), r.out) << r.in;
    // 256 bytes hold every row's input.
    char buf[256];
    snprintf(buf, sizeof buf, "%s", r.in);
    NormalizeFolder(buf, sizeof buf, "/var/log/quorvan/");
    EXPECT_STREQ(buf, r.out) << r.in;
  }
  // An 8-byte buffer holds 7 characters, so the last letter is dropped to make room for the
  // closing slash.
  char small[8] = "/abcdef";
  NormalizeFolder(small, sizeof small, "/d/");
  EXPECT_STREQ(small, "/abcde/");
}

TEST(ComputeCpuSets, Table) {
  // Builds a CpuSet from a list of CPU numbers.
  auto S = [](std::initializer_list<int> bits) {
    CpuSet s;
    for (int b : bits) s.set(size_t(b));
    return s;
  };
  struct Row {
    int n;
    bool enabled;
    CpuSet general, ptp, io;
  } rows[] = {
      {1, false, S({0}), S({0}), S({0})},
      {2, true, S({0}), S({1}), S({0})},
      {3, true, S({0}), S({1}), S({2})},
      {4, true, S({0, 1}), S({2}), S({3})},
      {5, true, S({0, 1}), S({2}), S({3, 4})},
      {6, true, S({0, 1}), S({2, 3}), S({4, 5})},
      {8, true, S({0, 1, 2, 3}), S({4, 5}), S({6, 7})},
  };
  // With affinity wanted, one CPU turns it off and puts everything on CPU 0; from two up the CPUs
  // split into general, PTP and I/O sets as the rows show, e.g. 8 CPUs give 0–3, 4–5 and 6–7.
  for (const Row& r : rows) {
    Parms p;
    ComputeCpuSets(p, true, r.n);
    EXPECT_EQ(p.affinityEnabled, r.enabled) << r.n;
    EXPECT_EQ(p.cpuGeneral, r.general) << r.n;
    EXPECT_EQ(p.cpuPtp, r.ptp) << r.n;
    EXPECT_EQ(p.cpuIo, r.io) << r.n;
  }
  Parms p;
  // With affinity not wanted, the general and I/O sets cover every CPU.
  ComputeCpuSets(p, false, 4);
  EXPECT_FALSE(p.affinityEnabled);
  EXPECT_EQ(p.cpuGeneral, S({0, 1, 2, 3}));
  EXPECT_EQ(p.cpuIo, S({0, 1, 2, 3}));
  // All 1024 CPUs that fit land in the general set, leaving PTP and I/O empty, while
  // processorCount still reports 2000.
  ComputeCpuSets(p, true, 2000);  // bits at or above 1024 are never set
  EXPECT_EQ(p.processorCount, 2000);
  EXPECT_EQ(p.cpuGeneral.count(), 1024u);
  EXPECT_TRUE(p.cpuPtp.none());
  EXPECT_TRUE(p.cpuIo.none());
}

TEST_F(ConfLoadTest, MakeFolderPath) {
  std::string deep = root_ + "/m/n/o/";
  // Creates every missing level of a path that ends in '/'.
  MakeFolderPath(deep, 0750, geteuid(), getegid());
  struct stat st;
  ASSERT_EQ(stat((root_ + "/m/n/o").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  MakeFolderPath(deep, 0700, geteuid(), getegid());  // exists: mode set again
  ASSERT_EQ(stat((root_ + "/m/n/o").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A relative path is ignored: nothing appears in the working directory.
  MakeFolderPath("ab", 0700, 0, 0);
  EXPECT_FALSE(fs::exists("ab"));
}

// The rewritten file's mode is the program's, not the umask's: run by a user with a umask of
// 0 the new file was writable by everyone.
TEST_F(ConfLoadTest, StripCommentsModeDoesNotDependOnTheUmask) {
  // One key line and one comment line, so a completed rewrite is visible in the content.
  const std::string conf = Write("a = 1\n; dropped\n");
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    // The child runs as another user: it must reach the folder and write in it.
    for (const std::string& d : {root_, root_ + "/etc", root_ + "/etc/opt"}) chmod(d.c_str(), 0755);
    // The child's new user owns the etc folder so it can create the rewrite's temporary file
    // there.
    ASSERT_EQ(chown(paths::EtcDir().c_str(), 65534, 65534), 0);
  }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 2 marks a failed switch to the other user, apart from StripComments failing with
    // 1.
    if (asRoot && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    // With a umask of 0 nothing masks the mode, so the 0664 checked below has to come from
    // StripComments itself.
    umask(0);
    _exit(StripComments() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A nonzero status means the child could not drop privileges or StripComments failed.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  std::ifstream in(conf);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "a = 1\n");
}

TEST_F(ConfLoadTest, StripComments) {
  // A key line longer than 300 characters must come through whole.
  std::string longKey = "timesource = " + std::string(300, 'h') + " proto ntp";
  Write("##! Do not remove or alter this line !##\n"
        "\n"
        "# Logging\n"
        "[log]\n"
        "log:logLevel = 4 ; comment stays on key lines\n"
        "\n"
        "; dropped\n"
        "\n"
        "  indented dropped\n"
        "' dropped\n"
        "// dropped\n"
        "\\ dropped\n"
        "{\n"
        "}\n"
        "]\n"
        "\tdropped\n"
        "\n" +
        longKey + "\r\n");
  // The expected text shows what survives: the marker line, '#' lines, key lines with their
  // comments and the blank lines shown; lines starting with ';', a quote, "//", a backslash,
  // braces, brackets or whitespace do not, and the CRLF ending comes back as LF.
  ASSERT_EQ(StripComments(), 0);
  std::ifstream in(paths::ConfFile());
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got,
            "##! Do not remove or alter this line !##\n"
            "\n"
            "# Logging\n"
            "\n"
            "log:logLevel = 4 ; comment stays on key lines\n"
            "\n" +
                longKey + "\n");
  // The rewrite's ~tmp file must not remain in the etc folder.
  EXPECT_FALSE(fs::exists(paths::EtcDir() + "~tmp"));

  fs::remove(paths::ConfFile());
  // stderr is captured to check the exact message for a missing file.
  testing::internal::CaptureStderr();
  // A missing file returns ENOENT, prints one message and still leaves no ~tmp behind.
  EXPECT_EQ(StripComments(), ENOENT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not open " + paths::ConfFile() + " for read\n");
  EXPECT_FALSE(fs::exists(paths::EtcDir() + "~tmp"));
}

// The shipped sample names every key with its default value.
TEST_F(ConfLoadTest, SampleFileParsesToTheDefaults) {
  // QV_TEST_DATA can name the tests folder; otherwise it is two levels above this source file.
  const char* data = getenv("QV_TEST_DATA");
  std::string tests = data != nullptr ? data : fs::path(__FILE__).parent_path().parent_path();
  std::string sample = tests + "/../packaging/qvsyncd.conf.sample";
  std::ifstream in(sample);
  ASSERT_TRUE(in.good()) << sample;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  Parms fromSample, fromEmpty;
  ConfLoadInto(fromSample, sample);
  Load("", fromEmpty);
  // Every setting read from the sample must equal what an empty file gives.
  ExpectSameSettings(fromSample, fromEmpty, "sample");

  // The sample must carry each of the three marker lines.
  for (const char* marker : {"##! Do not remove or alter this line !##\n",
                             "##! Do not remove or alter this line (timesources) !##\n",
                             "##! Do not remove or alter this line (miscellaneous) !##\n"})
    EXPECT_NE(text.find(marker), std::string::npos) << marker;

  const char* keys[] = {
      "misc:SetAffinity", "log:logLevel", "log:logRetention", "log:echoToSyslog",
      "log:logPath", "log:driftPath", "ptp:domainNumber", "ptp:portNumber", "ptp:SdoId",
      "ptp:dynamicDomain", "ptp:enabled", "ptp:portDSEnabled", "ptp:crossCheckMs",
      "ptp:duplicateCheck", "ptp:netSyncMonitor", "ptp:driftRecordsMPD", "ptp:profile",
      "ptp:delayTransport", "ptp:utcOffsetOverride", "ptp:telecomLeaseSecs",
      "ptp:telecomAnnounce", "ptp:telecomSync", "ptp:telecomDelay", "ptp:meanPathDelayCap",
      "ptpSecurity:enabled", "ptpSecurity:preferSignedAnnounces",
      "ptpSecurity:signOutgoingDelay", "ptpSecurity:requireSignedAnnounces",
      "ptpSecurity:requireSignedSyncs", "ptpSecurity:requireSignedDelayResp",
      "network:igmpRefresh", "network:ntpServerEnabled", "network:ntpqEnabled",
      "network:multicastTTL", "network:multicastLoopback", "network:enableIPv6",
      "network:port319dscp", "network:port320dscp", "network:useTimestamping",
      "network:adapterName", "network:sourcePortUDP", "qv2Security:managerReadOnly",
      "qv2Security:managerUpgrade", "qv2Security:managerRestart", "realTimeAlert:enabled",
      "realTimeAlert:sendToBoth", "realTimeAlert:Target1", "realTimeAlert:Target2",
      "realTimeAlert:auditGroup", "realTimeAlert:autoAdd", "realTimeAlert:autoDrop",
      "realTimeAlert:useTCP", "loop:checkInterval", "loop:errorInterval", "loop:checkAll",
      "loop:loopStatsEnabled", "loop:peerStatsEnabled", "loop:ptpStatsEnabled",
      "filter:Popcorn", "filter:Stratum", "filter:Delay", "filter:Delta", "filter:maxDelayMs",
      "clock:stepAfterReboot", "clock:fastSlewEnabled", "clock:stepFirstCorrection",
      "clock:stepSubsequentCorrections", "clock:stepOnCommandedSync", "clock:testModeEnabled",
      "clock:changeMonitorEnabled", "misc:KernelLeapSeconds", "misc:updateURL",
  };
  // The key must start a line and be followed by at least one space and then '='; "key=" fails
  // because eq equals n, and so does a longer key with the same start.
  for (const char* key : keys) {
    // A line "key<blanks>= value", so that a merge of the sample finds every key.
    bool found = false;
    std::istringstream lines(text);
    // The loop stops at the first matching line.
    for (std::string line; std::getline(lines, line) && !found;) {
      size_t n = strlen(key);
      if (line.compare(0, n, key) != 0) continue;
      size_t eq = line.find_first_not_of(' ', n);
      found = eq != std::string::npos && eq > n && line[eq] == '=';
    }
    EXPECT_TRUE(found) << key;
  }
}

}  // namespace
