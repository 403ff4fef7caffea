/*
 * Drives DoTimeCheck, CollectSamples, the time-check and reload request calls and the sample-line
 * texts against fakes rather than real network or clock access. The fixture installs a FakePtp as
 * the PTP sample source, registers a FakeSampler for NTP, and captures alerts and reports through
 * the alert hooks; TearDown removes every hook so the next test starts with none. Collection asks
 * PTP first, then walks the configured timesource lines through the sampler and fills ctx.samples
 * and ctx.summary; DoTimeCheck runs the collect hook, then the correct-time hook, then reports.
 * The global parms and TheTimeCheckState persist across tests, so SetUp resets them and several
 * tests snapshot counters before acting.
 */
#include "timecheck/timecheck.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "common/clock.h"
#include "config/parms.h"
#include "log_capture.h"
#include "timecheck/ptp_samples.h"
#include "timecheck/source_reach.h"
#include "timecheck/summarize.h"

namespace {

// Deltas and latencies are in nanoseconds: 2 * kMs is 2,000,000 ns, which the sample log prints as
// +0.002000000 seconds.
constexpr int64_t kMs = 1000000;

// A PTP engine whose port state, readiness and queued samples the test decides.
class FakePtp : public PtpSampleSource {
 public:
  bool EngineRunning() override { return running; }
  // Any value other than kPtpPortStateSlave reads as not slave; 1 is used for that.
  uint8_t PortState() override { return slave ? kPtpPortStateSlave : 1; }
  // Appends one sample per queued delta and leaves earlier entries in the list; each call counts
  // as a drain and reports the test's readiness flag through isReady.
  uint32_t PTPSamples(SampleList& samples, bool* isReady) override {
    *isReady = ready;
    ++drains;
    for (int64_t d : deltas) {
      TimeSample s;
      s.serverName = "001122-fffe-334455.1";
      s.protocol = kProtoPTPEvent;
      s.delta = d;
      s.latency = kMs;
      s.stratum = 1;
      s.version = 3;
      s.mode = 3;
      samples.push_back(s);
    }
    return uint32_t(deltas.size());
  }
  std::string ReferenceText() override { return "PTP"; }
  std::string AuthenticationText() override { return "Auth N/A"; }
  // Engine off, not slave and ready by default; each test sets what it needs.
  bool running = false, slave = false, ready = true;
  std::vector<int64_t> deltas;
  int drains = 0;
};

// A sampler that records the order of the sources asked and answers per server.
struct FakeSampler {
  std::vector<std::string> asked;
  std::map<std::string, ResultCode> results;  // absent: success
  int64_t delta = 2 * kMs;
  // Unlisted servers succeed with one stratum-2 sample of the current delta and 1 ms latency;
  // listed servers return their code and add no sample. The asked list keeps duplicates, so it
  // shows order and count.
  ResultCode operator()(TimeCheckContext&, const TimesourceEntry& e, SampleList& samples) {
    asked.push_back(e.serverName);
    auto it = results.find(e.serverName);
    if (it != results.end()) return it->second;
    TimeSample s;
    s.serverName = e.serverName;
    s.protocol = e.protocol;
    s.delta = delta;
    s.latency = kMs;
    s.stratum = 2;
    samples.push_back(s);
    return 0;
  }
};

class TimeCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the real clock correction here: these tests run on the machine's clock.
    SetCorrectTimeHook({});
    InstallPtpSampleSource(&ptp_);
    parms.checkInterval = 120;
    parms.errorInterval = 60;
    parms.ptpEnabled = false;
    parms.checkAll = true;
    parms.ptpCrossCheckMs = 25;
    parms.hasActiveTimesource = false;
    parms.timesources.clear();
    parms.checkReason = kReasonScheduled;
    parms.busyCount = 0;
    parms.shutdownRequested.Clear();
    parms.filterPopcorn = true;
    // Only the popcorn filter is on by default.
    parms.filterStratum = parms.filterDelay = parms.filterDelta = false;
    parms.filterMaxDelayMs = 0;
    TheTimeCheckState().training = false;
    TheTimeCheckState().settled = false;
    // std::ref keeps calls going to sampler_ itself, so its asked list and results stay visible to
    // the test instead of living in a copy.
    SetSampler(kProtoNTP, std::ref(sampler_));
    // The first hook records per-check alerts, the second the correction report; both feed alerts_
    // and reports_.
    SetTimeCheckAlertHooks({[this](int kind, int value, int64_t amount, uint8_t protocol,
                                   const std::string& source) {
                              alerts_.push_back({kind, value, amount, protocol, source});
                            },
                            [this](int64_t correction, uint32_t status, uint32_t count) {
                              reports_.push_back({correction, status, count});
                            }});
  }
  void TearDown() override {
    InstallPtpSampleSource(nullptr);
    SetSampler(kProtoNTP, {});
    SetCollectHook({});
    SetCorrectTimeHook({});
    SetDhcpQuery({});
    SetTimeCheckAlertHooks({});
    parms.timesources.clear();
    parms.hasActiveTimesource = false;
    parms.busyCount = 0;
  }
  // hasActiveTimesource follows whether any line was given.
  void Timesources(std::vector<std::string> lines) {
    parms.timesources = std::move(lines);
    parms.hasActiveTimesource = !parms.timesources.empty();
  }

  struct Alert {
    int kind, value;
    int64_t amount;
    uint8_t protocol;
    std::string source;
  };
  struct Report {
    int64_t correction;
    uint32_t status, count;
  };
  FakePtp ptp_;
  FakeSampler sampler_;
  std::vector<Alert> alerts_;
  std::vector<Report> reports_;
  TimeCheckContext ctx_;
};

// ---- outcomes of a check ----

TEST_F(TimeCheckTest, OutcomeTable) {
  // Each row fixes the collect result and PTP settings and states the code DoTimeCheck returns,
  // the next interval, whether it counts as failed and which alert fires.
  const struct {
    const char* name;
    ResultCode collected;
    bool ptpEnabled, engineRunning;
    ResultCode returned;
    // nextCheckInterval is preset to 999 below, so 999 means the check left it alone; 60 and 120
    // are the errorInterval and checkInterval set in SetUp.
    uint32_t next;  // 999: unchanged
    bool failure;   // counted as failed (else waiting)
    int alertKind;  // -1: none
    uint8_t alertProtocol;
    const char* logged;
  } cases[] = {
      {"syntonizing", 30009, true, true, 30009, 60, false, -1, 0,
       "Could not steer the clock: Waiting for PTP syntonization"},
      {"no timesources, engine runs", 30005, true, true, 30008, 60, false, 4, 17,
       "Could not steer the clock: Waiting for PTP to acquire master"},
      {"no timesources, no engine", 30005, false, false, 30005, 120, true, 6, 255,
       "Could not steer the clock: No timesources configured"},
      {"waiting for master", 30008, true, true, 30008, 999, false, -1, 0, "Could not steer"},
      {"time not set", 30003, false, false, 30003, 60, true, 3, 1, "Could not steer"},
      {"lost master", 30006, true, true, 30006, 60, true, 3, 1, "Could not steer"},
      {"no samples, PTP off", 30004, false, false, 30004, 120, true, 4, 255, "Could not steer"},
      {"no samples, PTP on", 30004, true, false, 30004, 60, true, 4, 255, "Could not steer"},
      {"generic", 30000, false, false, 30000, 120, true, 6, 255, "Could not steer"},
      {"none discovered", 30001, true, false, 30001, 60, true, 6, 255, "Could not steer"},
      {"interrupted", 30002, false, false, 30002, 999, true, -1, 0,
       "Timecheck interrupted by shutdown"},
      {"other code", 30007, false, false, 30007, 999, true, -1, 0, "Could not steer"},
      {"errno", 111, false, false, 111, 999, true, -1, 0, "Could not steer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    alerts_.clear();
    reports_.clear();
    parms.ptpEnabled = c.ptpEnabled;
    ptp_.running = c.engineRunning;
    parms.nextCheckInterval = 999;
    // The hook replaces collection entirely and fills the summary fields that the alert carries.
    SetCollectHook([&](TimeCheckContext& ctx, bool) {
      ctx.summary.protocol = 1;
      ctx.summary.sourceName = "10.0.0.1";
      return c.collected;
    });
    TimeCheckState& st = TheTimeCheckState();
    // Counters are global and keep growing, so each case checks the increase from its own
    // snapshot.
    const uint64_t failed = st.checksFailed, started = st.checksStarted;
    EXPECT_EQ(DoTimeCheck(ctx_), c.returned);
    EXPECT_EQ(parms.nextCheckInterval.load(), c.next);
    EXPECT_EQ(st.checksStarted, started + 1);
    EXPECT_EQ(st.checksFailed, failed + (c.failure ? 1 : 0));
    EXPECT_EQ(st.checkInProgress, 0);
    // Only failed checks produce a report, with zero correction and the status derived from the
    // returned code.
    EXPECT_EQ(reports_.size(), c.failure ? 1u : 0u);
    if (c.failure && !reports_.empty()) {
      EXPECT_EQ(reports_[0].correction, 0);
      EXPECT_EQ(reports_[0].status, PeerStatusCode(c.returned));
    }
    if (c.alertKind < 0) {
      EXPECT_TRUE(alerts_.empty());
    } else {
      ASSERT_EQ(alerts_.size(), 1u);
      EXPECT_EQ(alerts_[0].kind, c.alertKind);
      EXPECT_EQ(alerts_[0].protocol, c.alertProtocol);
    }
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
  }
}

// With the slave port, a 30 s interval is raised to 60 and a 900 s one capped at 600; training
// overrides both with 3 s and the training reason.
TEST_F(TimeCheckTest, SuccessIntervalsAndTraining) {
  const struct {
    const char* name;
    int checkInterval;
    bool slave, training;
    uint32_t next;
    uint8_t nextReason;
  } cases[] = {
      {"plain", 120, false, false, 120, kReasonScheduled},
      {"slave raises a short interval", 30, true, false, 60, kReasonScheduled},
      {"slave caps a long interval", 900, true, false, 600, kReasonScheduled},
      {"not slave keeps a long interval", 900, false, false, 900, kReasonScheduled},
      {"training", 900, true, true, 3, kReasonTraining},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parms.checkInterval = c.checkInterval;
    ptp_.slave = c.slave;
    ptp_.ready = false;  // the slave has nothing to offer: the timesource decides
    SetCollectHook([](TimeCheckContext& ctx, bool) {
      ctx.summary.delta = 3 * kMs;
      ctx.summary.protocol = 1;
      ctx.summary.sourceName = "10.0.0.1";
      return rc::kOk;
    });
    int corrections = 0;
    // Stands in for the clock correction: counts calls and sets the training flag this case asks
    // for.
    SetCorrectTimeHook([&](TimeCheckContext& ctx, bool* training) {
      EXPECT_EQ(ctx.summary.delta, 3 * kMs);
      ++corrections;
      *training = c.training;
    });
    // Cleared each case so the training row cannot carry over into the next one.
    TheTimeCheckState().training = false;
    const int32_t succeeded = TheTimeCheckState().checksSucceeded;
    alerts_.clear();
    reports_.clear();
    EXPECT_EQ(DoTimeCheck(ctx_), 0);
    EXPECT_EQ(corrections, 1);
    EXPECT_EQ(parms.nextCheckInterval.load(), c.next);
    EXPECT_EQ(NextCheckReason(), c.nextReason);
    EXPECT_EQ(TheTimeCheckState().checksSucceeded, succeeded + 1);
    // The check counts as settled exactly when the correction did not ask for training.
    EXPECT_EQ(TheTimeCheckState().settled.load(), !c.training);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].kind, 0);
    EXPECT_EQ(alerts_[0].value, 1);
    EXPECT_EQ(alerts_[0].amount, 3 * kMs);
    EXPECT_EQ(alerts_[0].source, "10.0.0.1");
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].correction, 3 * kMs);
    EXPECT_EQ(reports_[0].status, 0u);
    // The report's count is the running success total, one more than the snapshot.
    EXPECT_EQ(reports_[0].count, uint32_t(succeeded + 1));
  }
}

// Each step flips training or the protocol; only a change of state produces a fast-slew log line.
TEST_F(TimeCheckTest, TrainingChangesAreLogged) {
  uint8_t protocol = 1;
  SetCollectHook([&](TimeCheckContext& ctx, bool) {
    ctx.summary.protocol = protocol;
    return rc::kOk;
  });
  bool next = true;
  SetCorrectTimeHook([&](TimeCheckContext&, bool* training) { *training = next; });
  const struct {
    bool training;
    uint8_t protocol;
    const char* logged;
  } steps[] = {
      {true, 1, "Drift exceeds 1ms; engaging fast slew (training)"},
      {false, 1, "Fast slew complete"},
      {true, 1, "engaging fast slew"},
      {false, 17, "Fast slew cancelled by start of PTP samples"},
  };
  for (const auto& s : steps) {
    LogCapture log;
    next = s.training;
    protocol = s.protocol;
    EXPECT_EQ(DoTimeCheck(ctx_), 0);
    EXPECT_TRUE(log.Has(s.logged)) << log.Text();
  }
  // Staying in the same state logs nothing about fast slew.
  LogCapture log;
  EXPECT_EQ(DoTimeCheck(ctx_), 0);
  // "ast slew" matches both "Fast slew" and "fast slew" messages.
  EXPECT_FALSE(log.Has("ast slew"));
}

// SetUp leaves no correction hook, so the real collection runs through FakeSampler and the check
// only logs; the logged delta and latency are the sampler's 2 ms and 1 ms.
TEST_F(TimeCheckTest, WithoutClockCorrectionASuccessOnlyLogs) {
  LogCapture log;
  Timesources({"timesource 10.0.0.1 proto ntp"});
  EXPECT_EQ(DoTimeCheck(ctx_), 0);
  EXPECT_TRUE(log.Has("1 sample (1 of 1); delta +0.002000000 seconds, latency 0.001000, protocol NTP"))
      << log.Text();
  EXPECT_FALSE(TheTimeCheckState().training);
}

// Each collection records its force flag, showing how many attempts each check reason makes and
// whether they are forced.
TEST_F(TimeCheckTest, RetriesAndForcedChecks) {
  const struct {
    const char* name;
    uint8_t reason;
    std::vector<bool> forces;  // force flag of each collection
    const char* logged;
  } cases[] = {
      {"startup retries forced", kReasonStartup, {false, true}, "Could not steer the clock"},
      {"sync trigger retries forced", kReasonSyncTrigger, {false, true}, "Could not steer"},
      {"scheduled does not retry", kReasonScheduled, {false}, "Could not steer the clock"},
      {"clock change is forced", kReasonClockChange, {true, true}, "PTP recalibrating"},
      {"power resume is forced", kReasonPowerResume, {true, true}, "PTP recalibrating"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    parms.checkReason = c.reason;
    std::vector<bool> forces;
    SetCollectHook([&](TimeCheckContext&, bool force) {
      forces.push_back(force);
      return rc::kWaitingForPtpSyntonization;
    });
    EXPECT_EQ(DoTimeCheck(ctx_), rc::kWaitingForPtpSyntonization);
    // Clock change and power resume are forced already, so their retry is the same forced
    // collection; only Startup and Sync Trigger retry.
    std::vector<bool> expected = c.forces;
    if (c.reason == kReasonClockChange || c.reason == kReasonPowerResume) expected = {true};
    EXPECT_EQ(forces, expected);
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
  }
}

// While busyCount is nonzero the request waits about one second, then gives up and returns false;
// the 950–2000 ms bounds leave room for scheduling.
TEST_F(TimeCheckTest, RequestsWaitForABusyMainThread) {
  parms.busyCount = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RequestTimeCheck("manager", kReasonSyncTrigger, 1));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));

  parms.busyCount = 0;
  // Countdown is the delay in seconds times 1000, except a zero delay gives 1 ms rather than 0: 10
  // s gives 10000.
  const struct {
    const char* requester;
    uint8_t reason;
    uint32_t delay;
    int64_t countdown;
  } cases[] = {{"10.0.0.5", kReasonSyncTrigger, 1, 1000},
               {"audit", kReasonAuditSignal, 0, 1},
               {"PTP servo lock", kReasonPTPFirstTimestamp, 10, 10000}};
  for (const auto& c : cases) {
    EXPECT_TRUE(RequestTimeCheck(c.requester, c.reason, c.delay));
    EXPECT_EQ(parms.checkCountdownMs.load(), c.countdown);
    EXPECT_EQ(parms.checkReason.load(), c.reason);
    // checkRequester is shared with other threads, so it is read under requesterMutex.
    std::lock_guard<std::mutex> lock(parms.requesterMutex);
    EXPECT_EQ(parms.checkRequester, c.requester);
  }
  parms.checkRequester.clear();
}

TEST_F(TimeCheckTest, ReloadRequestSignalsTheProcess) {
  // In a child: SIGHUP blocked there, as in every daemon thread, and taken with sigtimedwait
  // the way the signal thread takes it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    // Blocking keeps SIGHUP pending instead of its default action ending the child, so
    // sigtimedwait can take it.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    parms.busyCount = 0;
    // Each distinct exit code tells the parent which step failed; only 0 passes.
    if (!RequestReload("manager 10.0.0.5", kReasonControlPanel)) _exit(2);
    timespec wait{2, 0};
    if (sigtimedwait(&set, nullptr, &wait) != SIGHUP) _exit(3);
    if (parms.checkReason.load() != kReasonControlPanel) _exit(4);
    if (parms.checkRequester != "manager 10.0.0.5") _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  parms.busyCount = 1;
  EXPECT_FALSE(RequestReload("manager", kReasonControlPanel));  // dropped: nothing is sent
  parms.busyCount = 0;
}

// ---- sample collection ----

TEST_F(TimeCheckTest, PtpSamplesDecideOrGiveWay) {
  // With cross-checking on and an active timesource, a PTP delta whose size reaches the limit
  // hands the decision to the timesources: 24.999999 ms stays under 25, while -25 ms trips, so the
  // comparison uses magnitude and the limit itself trips.
  const struct {
    const char* name;
    int crossCheckMs;
    bool activeTimesource;
    int64_t ptpDelta;
    bool ptpDecides;
  } cases[] = {
      {"cross-check trips", 25, true, 30 * kMs, false},
      {"cross-check off", 0, true, 30 * kMs, true},
      {"no active timesource", 25, false, 30 * kMs, true},
      {"within the limit", 25, true, 24 * kMs + 999999, true},
      {"negative beyond the limit", 25, true, -25 * kMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ptp_.slave = ptp_.ready = true;
    ptp_.deltas = {c.ptpDelta, c.ptpDelta, c.ptpDelta};
    parms.ptpCrossCheckMs = c.crossCheckMs;
    // Set directly rather than through Timesources so each case can choose hasActiveTimesource on
    // its own.
    parms.timesources = {"timesource 10.0.0.1 proto ntp"};
    parms.hasActiveTimesource = c.activeTimesource;
    sampler_.asked.clear();
    EXPECT_EQ(CollectSamples(ctx_, false), 0);
    if (c.ptpDecides) {
      EXPECT_TRUE(sampler_.asked.empty());
      EXPECT_EQ(ctx_.summary.protocol, kProtoPTPEvent);
      EXPECT_EQ(ctx_.summary.delta, c.ptpDelta);
      EXPECT_TRUE(log.Has("Local clock alignment of ")) << log.Text();
      EXPECT_TRUE(log.Has("Time samples (3) from 001122-fffe-334455.1 using PTP"));
    } else {
      EXPECT_EQ(sampler_.asked, std::vector<std::string>{"10.0.0.1"});
      EXPECT_EQ(ctx_.summary.protocol, kProtoNTP);
      EXPECT_EQ(ctx_.summary.delta, 2 * kMs);
      EXPECT_TRUE(log.Has("exceeds crossCheck limit of 25 milliseconds; checking other sources"))
          << log.Text();
    }
  }
}

TEST_F(TimeCheckTest, PtpNotReadyOrEmpty) {
  Timesources({"timesource 10.0.0.1 proto ntp"});
  ptp_.slave = true;

  // With popcorn filtering off, every sample below counts as conforming.
  parms.filterPopcorn = false;
  ptp_.ready = false;
  ptp_.deltas = {2 * kMs, 2 * kMs};
  // Not ready and not forced: collection waits for PTP and asks no timesource.
  EXPECT_EQ(CollectSamples(ctx_, false), rc::kWaitingForPtpSyntonization);
  EXPECT_TRUE(sampler_.asked.empty());

  // Forced: the conforming PTP samples stay and the timesources add theirs.
  EXPECT_EQ(CollectSamples(ctx_, true), 0);
  EXPECT_EQ(sampler_.asked.size(), 1u);
  EXPECT_EQ(ctx_.samples.size(), 3u);
  EXPECT_EQ(ctx_.summary.conforming, 3u);
  // Two PTP samples plus one NTP sample give three conforming samples of mixed protocol, shown as
  // kProtoAny.
  EXPECT_EQ(ctx_.summary.protocol, kProtoAny);

  // Ready but nothing queued: a warning, then the timesources.
  LogCapture log;
  ptp_.ready = true;
  ptp_.deltas.clear();
  sampler_.asked.clear();
  EXPECT_EQ(CollectSamples(ctx_, false), 0);
  EXPECT_TRUE(log.Has("PTP is running, but no time samples are available"));
  EXPECT_EQ(sampler_.asked.size(), 1u);
  EXPECT_EQ(ctx_.summary.protocol, kProtoNTP);
}

TEST_F(TimeCheckTest, WalksTimesourcesInOrder) {
  const struct {
    const char* name;
    bool checkAll;
    std::map<std::string, ResultCode> results;
    std::vector<std::string> asked;
    // Without checkAll the walk stops at the first source that gives samples; with it every valid
    // source is asked, and only when all fail is the result kNoTimeSamples.
    ResultCode expected;
  } cases[] = {
      {"first fails, second decides", false, {{"10.0.0.1", rc::kReplyTimedOut}},
       {"10.0.0.1", "10.0.0.2"}, 0},
      {"first decides", false, {}, {"10.0.0.1"}, 0},
      {"check all", true, {{"10.0.0.2", rc::kRequestRefused}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       0},
      {"all fail", true,
       {{"10.0.0.1", rc::kReplyTimedOut}, {"10.0.0.2", rc::kReplyTimedOut},
        {"10.0.0.3", rc::kReplyTimedOut}},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, rc::kNoTimeSamples},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Timesources({"timesource 10.0.0.1 proto ntp", "timesource disabled 10.0.0.9 proto ntp",
                 "timesource 10.0.0.1 proto ntp port 9999", "timesource 10.0.0.2 proto ntp",
                 "timesource 10.0.0.7", "timesource 10.0.0.3 proto ntp"});
    parms.checkAll = c.checkAll;
    sampler_.asked.clear();
    sampler_.results = c.results;
    EXPECT_EQ(CollectSamples(ctx_, false), c.expected);
    EXPECT_EQ(sampler_.asked, c.asked);
    EXPECT_TRUE(log.Has("Skipping disabled timesource 10.0.0.9 proto NTP")) << log.Text();
    EXPECT_TRUE(log.Has("Skipping invalid timesource 10.0.0.7; Protocol name not specified"));
    EXPECT_TRUE(log.Has("Skipping duplicate timesource 10.0.0.1 proto NTP port 9999"));
    if (!c.results.empty()) {
      EXPECT_TRUE(log.Has("10.0.0.1 failed; Reply timed out") ||
                  log.Has("10.0.0.2 failed; Request refused"));
    }
  }
}

// Each check shifts the reach register of every source it asked: 1 when samples came, 0 when
// the source failed; sources a check did not reach keep theirs.
TEST_F(TimeCheckTest, CollectionKeepsReachRegisters) {
  // Each register shifts left and takes the new bit: 0x01 then success gives 0x03, failure gives
  // 0x02; 0x03 with failure gives 0x06, 0x06 with success gives 0x0D.
  ReachReset();
  Timesources({"timesource 10.0.0.1 proto ntp", "timesource 10.0.0.2 proto ntp"});
  parms.checkAll = true;
  const struct {
    bool checkAll;
    std::map<std::string, ResultCode> results;
    uint8_t reach1, reach2;
  } checks[] = {
      {true, {}, 0x01, 0x01},
      {true, {{"10.0.0.2", rc::kReplyTimedOut}}, 0x03, 0x02},
      {true, {{"10.0.0.1", rc::kRequestRefused}}, 0x06, 0x05},
      {false, {}, 0x0D, 0x05},  // the first source decides; the second is not asked
  };
  for (const auto& c : checks) {
    parms.checkAll = c.checkAll;
    sampler_.results = c.results;
    CollectSamples(ctx_, false);
    std::vector<SourceReach> reach = ReachSnapshot();
    ASSERT_EQ(reach.size(), 2u);
    EXPECT_EQ(reach[0].serverName, "10.0.0.1");
    EXPECT_EQ(reach[0].reach, c.reach1);
    EXPECT_EQ(reach[1].reach, c.reach2);
  }
  ReachReset();
}

// An empty list with no PTP slave gives kNoTimesourcesConfigured before anything is asked.
TEST_F(TimeCheckTest, DhcpAndEmptyLists) {
  // No timesource and no PTP slave.
  parms.timesources.clear();
  parms.hasActiveTimesource = false;
  EXPECT_EQ(CollectSamples(ctx_, false), rc::kNoTimesourcesConfigured);

  // A DHCP line whose answer lists two NTP servers.
  Timesources({"timesource dhcp proto ntp samples 2"});
  uint8_t option = 0;
  // The fake returns the first two addresses as NTP servers and writes the third into the
  // answering server, which shows up in the log line.
  SetDhcpQuery([&](uint8_t code, std::vector<sockaddr_storage>* addresses,
                   sockaddr_storage* server) {
    option = code;
    for (const char* text : {"192.0.2.5", "192.0.2.6", "10.231.0.1"}) {
      sockaddr_storage a{};
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, text, &in->sin_addr);
      (addresses->size() < 2 ? addresses->push_back(a) : void(*server = a));
    }
    return 0;
  });
  {
    LogCapture log;
    EXPECT_EQ(CollectSamples(ctx_, false), 0);
    EXPECT_EQ(option, 42);
    // Each DHCP address becomes a candidate carrying the DHCP comment and the samples count from
    // the line.
    ASSERT_EQ(ctx_.candidates.size(), 2u);
    EXPECT_EQ(ctx_.candidates[0].serverName, "192.0.2.5");
    EXPECT_EQ(ctx_.candidates[1].address, "192.0.2.6");
    EXPECT_EQ(ctx_.candidates[1].comment, "DHCP");
    EXPECT_EQ(ctx_.candidates[1].samples, 2);
    EXPECT_TRUE(log.Has("DHCP server 10.231.0.1 returned 2 option 042 NTP servers")) << log.Text();
  }

  // QV2 lines ask for option 4.
  Timesources({"timesource dhcp proto qv2"});
  CollectSamples(ctx_, false);
  EXPECT_EQ(option, 4);

  // Without a DHCP answer the line is skipped.
  SetDhcpQuery({});
  LogCapture log;
  Timesources({"timesource dhcp proto ntp"});
  EXPECT_EQ(CollectSamples(ctx_, false), rc::kNoTimesourcesConfigured);
  EXPECT_TRUE(log.Has("DHCP query failed: ")) << log.Text();
}

TEST_F(TimeCheckTest, ShutdownDuringCollection) {
  Timesources({"timesource 10.0.0.1 proto ntp", "timesource 10.0.0.2 proto ntp"});
  // The sampler raises the shutdown flag and reports shutdown; collection turns that into
  // kCheckInterrupted without going on to the second source.
  SetSampler(kProtoNTP, [](TimeCheckContext&, const TimesourceEntry&, SampleList&) {
    parms.shutdownRequested.Set();
    return rc::kShutdownInProgress;
  });
  EXPECT_EQ(CollectSamples(ctx_, false), rc::kCheckInterrupted);
  // Cleared here because the flag is global and would stop later tests.
  parms.shutdownRequested.Clear();
}

TEST_F(TimeCheckTest, SampleLineTexts) {
  LogCapture log;
  TimesourceEntry e;
  // Parsing the line supplies the entry text in parentheses after the server name.
  ASSERT_TRUE(ParseTimesource(e, "timesource 10.0.0.1 proto qv2", true));
  TimeSample s;
  s.serverName = "10.0.0.1";
  s.protocol = kProtoQV2UDP;
  s.delta = -1500000;
  s.latency = 250000;
  s.stratum = 4;
  s.leap = 2;
  // The serial prints as two four-digit hex halves, 1234-5678, and leap 2 prints as 59; these
  // fields give no stratum text.
  s.serialNumber = 0x12345678;
  SaySuccessfulSample(s, e);
  EXPECT_TRUE(log.Has("Time sample from 10.0.0.1 (10.0.0.1) using QV2-UDP, serial 1234-5678 "
                      "(Auth N/A); delta -0.001500000 seconds, latency 0.000250, leap 59\n"))
      << log.Text();
  s.stratum = 3;
  s.refId = 0;
  // A zero serial drops the serial text, and the auth fields show as a key description with key id
  // 9; stratum 3 is now printed.
  s.serialNumber = 0;
  s.authType = 2;
  s.authState = 3;
  s.keyId = 9;
  SaySuccessfulSample(s, e);
  EXPECT_TRUE(log.Has("using QV2-UDP (Windows auth key 9); delta -0.001500000 seconds, latency "
                      "0.000250, leap 59, stratum 3\n"))
      << log.Text();
  const struct {
    uint8_t leap;
    const char* text;
  } leaps[] = {{0, "None"}, {1, "61"}, {2, "59"}, {3, "Alarm"}, {4, "Unknown"}};
  // Leap codes 0 to 3 have names; 4 gives Unknown.
  for (const auto& l : leaps) EXPECT_STREQ(LeapText(l.leap), l.text);
}

}  // namespace

// The protocol threads hand requests over without waiting: kept while the main thread is busy
// and taken by the signal thread's tick once it is free.
TEST_F(TimeCheckTest, PostedRequestsNeverWaitAndAreNotLost) {
  // Busy main thread with a far countdown, so any hand-over shows as a change of checkCountdownMs.
  parms.busyCount = 1;
  parms.checkCountdownMs = 600000;
  auto start = std::chrono::steady_clock::now();
  PostTimeCheckRequest("10.0.0.5", kReasonSyncTrigger, 1);
  // Posting returns at once even while busy, unlike RequestTimeCheck above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  TakePendingRequests();
  EXPECT_EQ(parms.checkCountdownMs.load(), 600000) << "nothing handed over while busy";
  parms.busyCount = 0;
  // Once idle, the tick hands the request over: delay 1 s becomes a 1000 ms countdown with the
  // posted reason and requester.
  TakePendingRequests();
  EXPECT_EQ(parms.checkCountdownMs.load(), 1000);
  EXPECT_EQ(parms.checkReason.load(), kReasonSyncTrigger);
  {
    std::lock_guard<std::mutex> lock(parms.requesterMutex);
    EXPECT_EQ(parms.checkRequester, "10.0.0.5");
  }
  // Taken once: a later tick changes nothing.
  parms.checkCountdownMs = 5000;
  TakePendingRequests();
  EXPECT_EQ(parms.checkCountdownMs.load(), 5000);
  // Idle main thread: handed over at once.
  PostTimeCheckRequest("audit", kReasonAuditSignal, 0);
  // Delay 0 becomes 1 ms, as with RequestTimeCheck.
  EXPECT_EQ(parms.checkCountdownMs.load(), 1);
  // Repeated requests never push a check that is already due sooner further out.
  parms.checkCountdownMs = 250;
  for (int i = 0; i < 5; ++i) PostTimeCheckRequest("10.0.0.5", kReasonSyncTrigger, 1);
  // Five posts asking for 1000 ms each leave a 250 ms countdown unchanged, since only a sooner
  // check replaces the due one.
  EXPECT_EQ(parms.checkCountdownMs.load(), 250);
  parms.checkRequester.clear();
}
