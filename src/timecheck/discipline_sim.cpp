/*
 * Runs CorrectTime against a simulated clock whose time comes from a virtual timeline, so a whole
 * discipline run takes no real time. The constructor saves the global parms and saved frequency,
 * installs a SimClock reading time_ and makes systemClock's sleeps advance time_; the destructor
 * puts the settings back. Run alternates Check, which hands CorrectTime the clock's true offset as
 * an NTP delta, with WaitForNextCheck, which advances one second at a time and records the true
 * offset. Evaluate turns those recordings into settling times, worst offset after 30 minutes and
 * an RMS over the hold window.
 */
#include "timecheck/discipline_sim.h"

#include <algorithm>
#include <cmath>

#include "common/protocol_kind.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "timecheck/leap_second.h"
#include "timecheck/system_clock.h"

namespace {
constexpr uint8_t kReasonScheduled = 1, kReasonTraining = 7, kReasonStartup = 255;
constexpr int64_t kNs = 1000000000LL;
// A fixed day well away from any leap-second date.
constexpr int64_t kStartUnix = 1777464000LL;  // 2026-04-29 12:00 UTC
}  // namespace

struct DisciplineSim::SavedSettings {
  bool testMode, fastSlew, ptpEnabled, stepAfterReboot, kernelLeapSeconds;
  int checkInterval;
  double stepFirst, stepSubsequent, stepCommanded;
  double frequencyNTP;
};

// std::normal_distribution needs a positive deviation, so 1e-9 stands in when noise is off; Check
// never draws from it then.
DisciplineSim::DisciplineSim(const DisciplineScenario& scenario)
    : scenario_(scenario),
      time_(kStartUnix * kNs),
      startNs_(kStartUnix * kNs),
      rng_(scenario.seed),
      noise_(0.0, scenario.noiseNs > 0 ? scenario.noiseNs : 1e-9) {
  // Captured before any parms are overwritten, so the destructor can restore them.
  saved_ = std::make_unique<SavedSettings>(SavedSettings{
      parms.testModeEnabled, parms.fastSlewEnabled, parms.ptpEnabled, parms.stepAfterReboot,
      parms.kernelLeapSeconds, parms.checkInterval, parms.stepFirstCorrection, parms.stepSubsequentCorrections,
      parms.stepOnCommandedSync, state.clockFrequencyNTP});
  parms.testModeEnabled = false;
  parms.fastSlewEnabled = scenario.fastSlew;
  parms.ptpEnabled = scenario.ptpEnabled;
  parms.checkInterval = scenario.checkIntervalS;

  SimClock::Params p;
  p.offsetSeconds = scenario.initialOffsetS;
  p.freqPpm = scenario.freqErrorPpm;
  auto sim = std::make_unique<SimClock>(p);
  sim->SetTimeSource([this] { return time_.Now(); });
  clock_ = sim.get();
  InstallClock(std::move(sim));
  // Any wait systemClock asks for, such as during a slew, moves the simulated time forward instead
  // of sleeping.
  systemClock.SetSleeper([this](int64_t ns) { time_.Advance(ns); });

  // Start-up as the daemon does it: clock object, then the saved NTP frequency.
  ResetCorrectionState();
  ResetLeapState();
  // The saved frequency goes into state and, once Init has run, into the clock, as at daemon
  // start-up.
  state.clockFrequencyNTP = scenario.savedFrequencyPpb;
  systemClock.Init(false);
  systemClock.SetFrequency(scenario.savedFrequencyPpb);
  Record();
}

DisciplineSim::~DisciplineSim() {
  systemClock.SetSleeper(nullptr);
  InstallClock(std::make_unique<SimClock>(SimClock::Params{}));
  parms.testModeEnabled = saved_->testMode;
  parms.fastSlewEnabled = saved_->fastSlew;
  parms.ptpEnabled = saved_->ptpEnabled;
  parms.stepAfterReboot = saved_->stepAfterReboot;
  parms.kernelLeapSeconds = saved_->kernelLeapSeconds;
  parms.checkInterval = saved_->checkInterval;
  parms.stepFirstCorrection = saved_->stepFirst;
  parms.stepSubsequentCorrections = saved_->stepSubsequent;
  parms.stepOnCommandedSync = saved_->stepCommanded;
  state.clockFrequencyNTP = saved_->frequencyNTP;
}

double DisciplineSim::ElapsedSeconds() const { return double(time_.Now() - startNs_) / 1e9; }

double DisciplineSim::TrueOffsetSeconds() { return clock_->TrueOffsetSeconds(); }

void DisciplineSim::Record() {
  samples_.push_back({ElapsedSeconds(), clock_->TrueOffsetSeconds() * 1e9, checks_});
}

CorrectionOutcome DisciplineSim::Check() {
  CorrectionInput in;
  // What an NTP exchange against a true source would measure: source minus local clock.
  double measured = -clock_->TrueOffsetSeconds() * 1e9;
  if (scenario_.noiseNs > 0) measured += noise_(rng_);
  in.deltaNs = int64_t(std::llround(measured));
  in.latencyNs = int64_t(scenario_.latencyNs);
  in.leapIndicator = 0;
  in.protocol = kProtoNTP;
  in.stratum = 1;
  in.totalSamples = in.conformingSamples = 1;
  in.sourceName = "simulated NTP source";
  // First check is Startup, then Training while the last outcome asked for it, otherwise
  // Scheduled.
  in.checkReason = checks_ == 0 ? kReasonStartup : training_ ? kReasonTraining : kReasonScheduled;
  in.reasonName = checks_ == 0 ? "Startup" : training_ ? "Training" : "Scheduled";
  in.anyCheckSucceeded = checks_ > 0;
  // Far above the 120 s limit, so CorrectTime never takes the step-after-reboot path.
  in.uptimeSeconds = 1e6;  // not a fresh boot

  // Cleared first so only a step made by this CorrectTime call sets stepped_.
  parms.selfClockSet.Clear();
  CorrectionOutcome out = CorrectTime(in);
  // Only a step marks the clock change as the daemon's own.
  if (parms.selfClockSet.Consume()) stepped_ = true;
  training_ = out.training;
  ++checks_;
  Record();
  return out;
}

void DisciplineSim::WaitForNextCheck() {
  // Training checks come 3 s apart, as CorrectionOutcome describes.
  int interval = training_ ? 3 : scenario_.checkIntervalS;
  for (int s = 0; s < interval; ++s) {
    time_.Advance(kNs);
    Record();
  }
}

DisciplineResult DisciplineSim::Run() {
  // The time is tested only before each check, so the last wait can run past runSeconds.
  while (ElapsedSeconds() < scenario_.runSeconds) {
    Check();
    WaitForNextCheck();
  }
  return Evaluate();
}

DisciplineResult DisciplineSim::Evaluate() {
  DisciplineResult r;
  r.checks = checks_;
  r.stepped = stepped_;
  r.finalOffsetNs = clock_->TrueOffsetSeconds() * 1e9;
  r.learnedFrequencyPpb = state.clockFrequencyNTP;
  r.trueFrequencyPpm = clock_->TrueFrequencyPpm();
  if (samples_.empty()) return r;

  // The offset "stays within" a bound from the sample after its last excursion; an excursion in
  // the last hold window means it has not settled.
  auto settle = [&](double boundNs, int* checks, double* seconds) -> size_t {
    size_t lastOut = samples_.size();
    for (size_t i = samples_.size(); i-- > 0;) {
      if (std::fabs(samples_[i].offsetNs) >= boundNs) {
        lastOut = i;
        break;
      }
    }
    size_t first = lastOut == samples_.size() ? 0 : lastOut + 1;
    if (first >= samples_.size() || samples_.back().t - samples_[first].t < scenario_.holdSeconds) {
      return samples_.size();
    }
    *checks = samples_[first].checks;
    *seconds = samples_[first].t;
    return first;
  };
  size_t late = 0, over = 0;
  for (const Sample& x : samples_) {
    // Only samples from 30 minutes (1800 s) on count.
    if (x.t < 1800) continue;
    ++late;
    r.maxAfter30minNs = std::max(r.maxAfter30minNs, std::fabs(x.offsetNs));
    // 1e5 ns is 100 µs.
    if (std::fabs(x.offsetNs) >= 1e5) ++over;
  }
  if (late > 0) r.shareOver100usAfter30min = double(over) / double(late);
  settle(1e6, &r.checksTo1ms, &r.secondsTo1ms);
  size_t from = settle(1e5, &r.checksTo100us, &r.secondsTo100us);
  if (from < samples_.size()) {
    double start = samples_[from].t, sum = 0;
    size_t n = 0;
    bool complete = false;
    for (size_t i = from; i < samples_.size(); ++i) {
      // The RMS is only reported if a sample lies past the hold window, so a run that ends inside
      // it leaves rmsAfterNs at its default.
      if (samples_[i].t > start + scenario_.holdSeconds) {
        complete = true;
        break;
      }
      sum += samples_[i].offsetNs * samples_[i].offsetNs;
      ++n;
    }
    if (complete && n > 0) r.rmsAfterNs = std::sqrt(sum / double(n));
  }
  return r;
}
