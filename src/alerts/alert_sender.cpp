/*
 * Delivers one alert to one audit server and connects the daemon's single AlertQueue to its
 * parameters. SendAlert encodes the report and exchanges it over TCP or UDP on port 9909 with a
 * 3-second timeout. It then logs the server's status and maps it to deliver, give up or retry; any
 * failure to get a matching reply counts as a retry. g_queue, guarded by g_queueMutex, exists from
 * AlertsStart until AlertsStop.
 */
#include "alerts/alert_sender.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "alerts/alert_queue.h"
#include "common/clock.h"
#include "common/timeutil.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "logging/log.h"
#include "net/client_socket.h"
#include "ptp/ptp_engine.h"

namespace {
const char* const kTag = "_realTimeAlertSend";
constexpr uint16_t kAuditPort = 9909;
constexpr int kReplyTimeoutSeconds = 3;
}  // namespace

AlertSendResult SendAlert(const std::string& host, const Alert& a, const AlertSettings& s,
                          uint32_t serial) {
  namespace al = alert_layout;
  uint8_t report[al::kReportSize];
  // The alert number doubles as the packet number, which DecodeAlertReply checks in the reply.
  EncodeAlertReport(a, a.number, s, serial, report);
  uint8_t reply[512];
  ResultCode r = 0;
  ClientSocket sock;
  // A second round runs only after an interrupted call; any other error ends the loop at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    sock.Close();
    r = sock.Open(host, kAuditPort, s.useTCP, kReplyTimeoutSeconds);
    if (r == 0) r = sock.Exchange(report, sizeof report, reply, sizeof reply, al::kReplySize);
    if (r == 0) {
      uint32_t status = 0;
      if (!DecodeAlertReply(reply, sock.replyLength, a.number, &status)) {
        r = EPROTO;  // short or not ours: as if nothing came
      } else {
        switch (status) {
          case 0:
            QVLOG_TAG(kLogDebug, 0, kTag,
                      "Didud Odirud \"%s\" accepted real-time alert #%u for immediate processing",
                      host.c_str(), a.number);
            break;
          case 1:
            QVLOG_TAG(kLogDebug, 0, kTag,
                      "Didud Odirud \"%s\" accepted real-time alert #%u for deferred processing",
                      host.c_str(), a.number);
            break;
          case 2:
            QVLOG_TAG(kLogWarning, 0, kTag,
                      "Machine \"%s\" does not have Didud Odirud installed (or real-time alert "
                      "collection is disabled)",
                      host.c_str());
            break;
          case 3:
            QVLOG_TAG(kLogWarning, 0, kTag,
                      "Didud Odirud \"%s\" experienced an error while processing real-time "
                      "alert #%u",
                      host.c_str(), a.number);
            break;
          case 4:
            QVLOG_TAG(kLogWarning, 0, kTag,
                      "Didud Odirud \"%s\" refused real-time alert #%u notification; wrong "
                      "protocol",
                      host.c_str(), a.number);
            break;
          case 5:
            QVLOG_TAG(kLogWarning, 0, kTag,
                      "Didud Odirud \"%s\" does not support version 0x%02x real-time reports",
                      host.c_str(), unsigned(al::kReportVersion));
            break;
          case 6:
            QVLOG_TAG(kLogDebug, 0, kTag, "Didud Odirud \"%s\" refused real-time alert #%u",
                      host.c_str(), a.number);
            break;
          default:
            QVLOG_TAG(kLogError, 0, kTag, "Didud Odirud \"%s\" returned unexpected error %u:",
                      host.c_str(), status);
            break;
        }
        return ClassifyAlertStatus(status);
      }
    }
    if (r != EINTR) break;
  }
  QVLOG_TAG(kLogWarning, r, kTag,
            "Didud Odirud \"%s\" did not acknowledge real-time alert #%u; error %u: %s",
            host.c_str(), a.number, unsigned(r), ResultText(r));
  return AlertSendResult::kRetry;
}

// The daemon's queue.
namespace {
std::mutex g_queueMutex;
std::unique_ptr<AlertQueue> g_queue;

AlertEnvironment DaemonEnvironment() {
  AlertEnvironment env;
  env.settings = CurrentAlertSettings;
  env.serial = [] { return state.serialNumber; };
  env.early = [] { return BoottimeNs() <= int64_t(120) * 1000000000; };
  // Only portState is filled, so ptpValue and ptpDetail stay 0 in the daemon's alerts.
  env.ptpValues = [](Alert* a) { a->portState = Ptp().portState.load(); };
  env.filetimeNow = [] { return NsToFiletime(NowNs()); };
  env.sendAlert = [](const std::string& host, const Alert& a, const AlertSettings& s) {
    // The serial number is read at each attempt, not when the alert was queued.
    return SendAlert(host, a, s, state.serialNumber);
  };
  return env;
}
}  // namespace

void AlertsStart() {
  std::lock_guard<std::mutex> lock(g_queueMutex);
  // A repeated start keeps the running queue.
  if (g_queue) return;
  g_queue = std::make_unique<AlertQueue>(DaemonEnvironment());
  g_queue->Start();
}

void AlertsStop() {
  std::unique_ptr<AlertQueue> q;
  {
    std::lock_guard<std::mutex> lock(g_queueMutex);
    // The queue is taken out under the lock but flushed outside it, so AlertSend calls made during
    // the flush find no queue and return at once; the queue is destroyed when q leaves scope.
    q = std::move(g_queue);
  }
  if (q) q->Flush();
}

void AlertSend(int64_t correctionNs, uint32_t status, uint32_t count, bool isTimeCheck,
               uint8_t eventCode) {
  // Holding the lock through Send keeps AlertsStop from taking the queue mid-call; Send reads
  // settings under parms.mutex, so on this path this mutex is taken first.
  std::lock_guard<std::mutex> lock(g_queueMutex);
  if (g_queue) g_queue->Send(correctionNs, status, count, isTimeCheck, eventCode);
}

AlertSettings CurrentAlertSettings() {
  // Every field is copied under one hold of the parameter lock, so a reader never sees a
  // half-applied change.
  std::lock_guard<std::recursive_mutex> lock(parms.mutex);
  AlertSettings s;
  s.enabled = parms.rtaEnabled;
  s.sendToBoth = parms.rtaSendToBoth;
  s.useTCP = parms.rtaUseTCP;
  s.autoAdd = parms.rtaAutoAdd;
  s.autoDrop = parms.rtaAutoDrop;
  s.auditGroup = parms.rtaAuditGroup;
  s.target1 = parms.rtaTarget1;
  s.target2 = parms.rtaTarget2;
  return s;
}

void ApplyAlertSettings(const AlertSettings& s) {
  std::lock_guard<std::recursive_mutex> lock(parms.mutex);
  // Only the five fields target management can change are written back; autoAdd, autoDrop and
  // auditGroup keep their configured values.
  parms.rtaEnabled = s.enabled;
  parms.rtaSendToBoth = s.sendToBoth;
  parms.rtaUseTCP = s.useTCP;
  parms.rtaTarget1 = s.target1;
  parms.rtaTarget2 = s.target2;
}
