// Closed-loop simulation of the clock discipline without sockets: a simulated kernel clock on
// a hand-driven time source, an NTP measurement that sees the clock's true error plus noise,
// and the real clock correction fed with it at every check, with the check cadence of the
// daemon (3 s while fast slew trains, else the check interval). Used by the unit tests and
// the convergence benchmark.
#pragma once
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "common/sim_clock.h"
#include "timecheck/correct_time.h"

struct DisciplineScenario {
  double initialOffsetS = 0;      // simulated clock minus true time at start
  double freqErrorPpm = 0;        // oscillator error of the simulated clock
  double savedFrequencyPpb = 0;   // clockFrequencyNTP applied at start-up
  int checkIntervalS = 5;         // loop:checkInterval
  double noiseNs = 20000;         // σ of the measured delta (gaussian)
  double latencyNs = 200000;
  bool fastSlew = true;           // clock:fastSlewEnabled
  bool ptpEnabled = false;        // ptp:enabled (the engine itself is not simulated)
  uint32_t seed = 1;
  double runSeconds = 3 * 3600;   // simulated time to run
  double holdSeconds = 600;       // residual window after reaching 100 µs
};

struct DisciplineResult {
  int checks = 0;                 // checks run in total
  bool stepped = false;           // the start-up check stepped the clock
  // Checks and seconds until the true offset stays within 1 ms / 100 µs; -1 when never.
  int checksTo1ms = -1;
  double secondsTo1ms = -1;
  int checksTo100us = -1;
  double secondsTo100us = -1;
  // RMS of the true offset over holdSeconds after reaching 100 µs (ns); -1 when the run was
  // too short for the window.
  double rmsAfterNs = -1;
  // From 30 minutes on: the largest true offset and the share of seconds at 100 µs or more.
  double maxAfter30minNs = -1;
  double shareOver100usAfter30min = -1;
  double finalOffsetNs = 0;
  double learnedFrequencyPpb = 0;  // clockFrequencyNTP at the end
  double trueFrequencyPpm = 0;     // remaining frequency error of the clock at the end
};

class DisciplineSim {
 public:
  // Installs the simulated clock as the process clock and sets the discipline's settings; the
  // destructor puts them back (leaving an idle simulated clock installed).
  explicit DisciplineSim(const DisciplineScenario& scenario);
  ~DisciplineSim();
  DisciplineSim(const DisciplineSim&) = delete;
  DisciplineSim& operator=(const DisciplineSim&) = delete;

  // One time check now: measure, correct. Returns the outcome; the reason is Startup for the
  // first check, then Training or Scheduled.
  CorrectionOutcome Check();
  // Waits until the next check is due, sampling the true offset every second.
  void WaitForNextCheck();
  // Runs checks for scenario.runSeconds and evaluates convergence.
  DisciplineResult Run();

  double ElapsedSeconds() const;
  double TrueOffsetSeconds();
  SimClock& clock() { return *clock_; }

 private:
  struct Sample {
    double t;        // seconds since start
    double offsetNs;
    int checks;      // checks completed by then
  };
  void Record();
  DisciplineResult Evaluate();

  DisciplineScenario scenario_;
  ManualTimeSource time_;
  int64_t startNs_;
  SimClock* clock_ = nullptr;
  std::mt19937 rng_;
  std::normal_distribution<double> noise_;
  std::vector<Sample> samples_;
  int checks_ = 0;
  bool training_ = false;
  bool stepped_ = false;

  struct SavedSettings;
  std::unique_ptr<SavedSettings> saved_;
};
