/*
 * Runs one qvprobe command and gathers the local identity that reports print. ProbeSystemInfo
 * fills the host, domain and operating-system text from the host name, the domain name and
 * /etc/os-release. ProbeRun::Dispatch first runs the clock monitor if asked, then hands the
 * command to its handler. Network queries go through Query, which builds one QV2 request with
 * QueryClient, prints a title and passes the reply to the matching Report function with a
 * ReportContext built from the run's settings. Drift reports go through DriftCommand, and the
 * other commands go to their own tools, whose ResultCode is returned as it is.
 */
#include "probe/probe_queries.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/clock.h"
#include "common/paths.h"
#include "config/parms.h"
#include "probe/backup.h"
#include "probe/adapters_report.h"
#include "probe/clock_monitor.h"
#include "probe/dhcp_test.h"
#include "probe/drift_report.h"
#include "probe/manager_tools.h"
#include "probe/query.h"
#include "probe/reports.h"
#include "probe/update_check.h"
#include "servers/qv2_protocol.h"
#include "servers/status_layout.h"
#include "ptp/status_layout.h"

// Writes only the outputs it finds. Example: a host name "alpha.lan.local" gives host "alpha" and
// domain "lan.local". A name with no dot leaves *domain as the caller passed it, so the
// getdomainname fallback below runs only if that was empty.
void ProbeSystemInfo(std::string* host, std::string* domain, std::string* os) {
  char name[256] = {};
  // One byte less than the buffer is passed, so the zero-filled last byte always ends the string
  // even when the name was cut.
  if (gethostname(name, sizeof name - 1) == 0) {
    std::string full = name;
    size_t dot = full.find('.');
    *host = full.substr(0, dot);
    if (dot != std::string::npos) *domain = full.substr(dot + 1);
  }
  // Used only when the host name had no domain part. The system domain name is skipped when it is
  // empty or reads "(none)".
  if (domain->empty()) {
    char d[256] = {};
    if (getdomainname(d, sizeof d - 1) == 0 && d[0] && std::strcmp(d, "(none)") != 0) *domain = d;
  }
  std::ifstream in("/etc/os-release");
  std::string line;
  // Every PRETTY_NAME line is taken, so the last one in the file wins. One pair of surrounding
  // double quotes is stripped: PRETTY_NAME="Some OS 1" gives Some OS 1.
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string v = line.substr(12);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      *os = v;
    }
  }
  utsname u{};
  // The kernel release is appended only when an OS name was found, giving text such as "Some OS 1
  // 6.1.0"; with no os-release entry *os stays empty.
  if (uname(&u) == 0 && !os->empty()) *os += std::string(" ") + u.release;
}

namespace {
// Names the feature group of a command this build does not handle, for the message in Dispatch's
// default case.
const char* LaterIssueText(ProbeCommand c) {
  switch (c) {
    case ProbeCommand::kCsv: case ProbeCommand::kTxt: return "drift-file reports";
    case ProbeCommand::kBackup: case ProbeCommand::kRestore: return "configuration backup and restore";
    case ProbeCommand::kAuthorize: case ProbeCommand::kRevokeAuth: case ProbeCommand::kAuthList:
    case ProbeCommand::kSetPassword: return "manager authorisation tools";
    default: return "this command";
  }
}
}  // namespace

// Chooses the handler for s_.command and returns its ResultCode.
ResultCode ProbeRun::Dispatch() {
  ProbeCommand c = s_.command;
  if (s_.clockMonitor || c == ProbeCommand::kClockMonitor) {
    // Ends only when the user interrupts the program.
    ClockMonitor(TheClock(), host_, stdout, -1, [] { sleep(1); });
  }
  // Commands that follow the single request/reply pattern go to Query, with the command passed as
  // an int. kNone and kHelp succeed here without doing anything.
  switch (c) {
    case ProbeCommand::kSync: case ProbeCommand::kNoop: case ProbeCommand::kPtpStats:
    case ProbeCommand::kResetTimings: case ProbeCommand::kPtpMasters: case ProbeCommand::kResetStats:
    case ProbeCommand::kStats: case ProbeCommand::kAuditData: case ProbeCommand::kVersion:
      return Query(int(c));
    case ProbeCommand::kNone: case ProbeCommand::kHelp:
      return rc::kOk;
    case ProbeCommand::kDhcpTest:
      return DhcpTest();
    case ProbeCommand::kUpdate:
      return CheckUpdate(s_, parms.updateURL);
    case ProbeCommand::kChangelog:
      return ShowChangelog(s_, parms.updateURL);
    case ProbeCommand::kAdapters:
      // The first argument tells ShowAdapters whether either the effective or the real user id is
      // root.
      return ShowAdapters(geteuid() == 0 || getuid() == 0, host_, stdout, stderr);
    case ProbeCommand::kCsv: case ProbeCommand::kTxt:
      return DriftCommand();
    case ProbeCommand::kBackup:
      return Backup(s_, s_.root);
    case ProbeCommand::kRestore:
      return Restore(s_, s_.root);
    case ProbeCommand::kSetPassword:
      return SetManagerPassword(s_.root);
    case ProbeCommand::kAuthorize: case ProbeCommand::kRevokeAuth: case ProbeCommand::kAuthList:
      return ManageAuthList(s_, s_.root);
    // Any command without a case here prints its feature group and fails with rc::kNotSupported.
    default:
      std::fprintf(stderr, "-%s (%s) is not available in this build of qvprobe.\n", CommandName(c),
                   LaterIssueText(c));
      return rc::kNotSupported;
  }
}

// Builds one request for the command, sends it and reports the reply. The seed mixes wall-clock
// ticks with the process id, so two runs started in the same tick still draw different request ids
// and tags.
ResultCode ProbeRun::Query(int command) {
  const ProbeCommand c = ProbeCommand(command);
  std::string target = s_.target;
  int family = s_.family;
  const uint64_t seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count()) + uint64_t(getpid());
  QueryClient client(target, family, seed, stderr);
  ReportContext ctx;
  ctx.target = target;
  ctx.hostName = host_;
  ctx.domainName = domain_;
  ctx.noExpired = s_.noExpired;

  // The payload is zero-filled, so any bytes skipped between fields are sent as zeros. capacity is
  // the reply buffer size: 32 unless a command needs more or less.
  uint8_t payload[16] = {};
  size_t payloadLength = 0;
  uint8_t cmd = 0;
  size_t capacity = 32;
  const uint32_t tag = client.tag();
  const char* title = "";
  switch (c) {
    case ProbeCommand::kSync: cmd = kQV2Sync; title = "Sync on %s\n"; break;
    case ProbeCommand::kNoop: cmd = kQV2Noop; title = "Quorvan NOOP command on %s\n"; break;
    case ProbeCommand::kVersion: cmd = kQV2GetVersion; capacity = 64; title = "Quorvan Version command on %s\n"; break;
    // Reset timings is a 16-byte message: the message command word, then the 12 characters of
    // "resettimings" without a terminator. Room is left only for a 4-byte status reply.
    case ProbeCommand::kResetTimings:
      cmd = kQV2Message; capacity = 4; title = "Reset Clock Timings on %s\n";
      PutLE32(payload, kMessageCommand);
      std::memcpy(payload + 4, "resettimings", 12);
      payloadLength = 16;
      break;
    // Stats and reset-stats send the same request. It holds the client's tag at offset 0 and the
    // extended-stats selector at offset 8, with bytes 4 to 7 left zero, 12 bytes in all, and the
    // buffer has room for the extended reply.
    case ProbeCommand::kResetStats:
    case ProbeCommand::kStats:
      cmd = c == ProbeCommand::kStats ? kQV2Stats : kQV2ResetStats;
      capacity = status_layout::kExtendedSize;
      title = c == ProbeCommand::kStats ? "Stats on %s\n" : "Reset Statistics on %s\n";
      PutLE32(payload, tag);
      PutLE32(payload + 8, kStatsExtended);
      payloadLength = 12;
      break;
    // Both PTP commands first ask for the PTP summary. The masters list needs a second request,
    // which is sent further down.
    case ProbeCommand::kPtpStats:
    case ProbeCommand::kPtpMasters:
      cmd = kQV2Stats; capacity = kPtpStatusBlockSize; title = "PTP Stats on %s\n";
      PutLE32(payload, tag);
      PutLE32(payload + 4, kStatsPtpSummary);
      payloadLength = 8;
      break;
    // The audit request carries the tag and one more than kAuditDataMinimum, 8 bytes in all.
    case ProbeCommand::kAuditData:
      cmd = kQV2AuditDataRequest; capacity = audit_layout::kSize; title = "Audit stamp from %s\n";
      PutLE32(payload, tag);
      PutLE32(payload + 4, kAuditDataMinimum + 1);
      payloadLength = 8;
      break;
    default: return rc::kNotSupported;
  }
  // The title is printed before sending, so it shows even when resolution, sending or the wait
  // fails.
  std::printf(title, target.c_str());
  std::vector<uint8_t> reply(capacity);
  // size goes in as the buffer capacity and comes back as the number of bytes received. A failed
  // SendQuery returns at once without printing a response line.
  size_t size = capacity;
  sockaddr_storage sender{};
  ResultCode r = client.SendQuery(cmd, payload, payloadLength, reply.data(), &size, &sender);
  if (r != rc::kOk) return r;
  std::printf("Response from %s\n\n", SenderText(sender).c_str());
  switch (c) {
    case ProbeCommand::kSync: return ReportAck(ctx, reply.data(), size, true);
    case ProbeCommand::kNoop: return ReportAck(ctx, reply.data(), size, false);
    case ProbeCommand::kVersion: return ReportVersion(ctx, reply.data(), size);
    case ProbeCommand::kResetTimings: return ReportReset(ctx, reply.data(), size, true);
    case ProbeCommand::kResetStats: return ReportReset(ctx, reply.data(), size, false);
    case ProbeCommand::kStats: return ReportStats(ctx, reply.data(), size);
    case ProbeCommand::kAuditData: return ReportAudit(ctx, reply.data(), size);
    case ProbeCommand::kPtpStats: {
      bool running = false;
      return ReportPtpStats(ctx, reply.data(), size, true, &running);
    }
    // The masters table is requested only after a good summary that shows PTP enabled and running;
    // otherwise the summary's result is returned. The payload buffer is reused with the
    // foreign-masters selector and its argument, 12 bytes, and the sender is not recorded.
    case ProbeCommand::kPtpMasters: {
      bool running = false;
      r = ReportPtpStats(ctx, reply.data(), size, false, &running);
      if (r != rc::kOk || !running) return r;
      PutLE32(payload, tag);
      PutLE32(payload + 4, kStatsForeignMasters);
      PutLE32(payload + 8, kStatsForeignMastersArg);
      std::vector<uint8_t> table(kPtpObservedTableSize);
      size = table.size();
      r = client.SendQuery(kQV2Stats, payload, 12, table.data(), &size);
      if (r != rc::kOk) return r;
      return ReportPtpMasters(ctx, table.data(), size);
    }
    default: return rc::kNotSupported;
  }
}

// Fills a DriftReportContext and runs the CSV or text drift report for s_.target. The drift folder
// is set only when parms.driftPath is non-empty. The node name is host.domain, or the host alone
// when no domain is known, and the current time is whole seconds taken from NowNs.
ResultCode ProbeRun::DriftCommand() {
  DriftReportContext c;
  if (parms.driftPath[0]) c.driftFolder = paths::Under(parms.driftPath);
  c.noHeaders = s_.noHeaders;
  c.nodeName = domain_.empty() ? host_ : host_ + "." + domain_;
  c.nowSeconds = NowNs() / 1000000000;
  c.productBlock = isatty(STDOUT_FILENO) != 1;  // else main's header has shown it
  return s_.command == ProbeCommand::kCsv ? DriftToCsv(c, s_.target) : DriftReport(c, s_.target);
}
