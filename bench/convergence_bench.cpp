// Convergence of the clock discipline on the simulated kernel clock: for each starting offset
// (ms), oscillator error (ppm), fast slew switch, check interval (s) and ptp:enabled, one
// simulated run of three hours (measurement noise 20 µs). The counters carry the figures;
// bench/convergence.py prints them as a table. Wall time is how long the simulation took.
#include <benchmark/benchmark.h>

#include "config/parms.h"
#include "timecheck/discipline_sim.h"

namespace {

void BM_Convergence(benchmark::State& st) {
  int savedLevel = parms.logLevel;
  parms.logLevel = 0;
  DisciplineScenario s;
  s.initialOffsetS = double(st.range(0)) / 1000.0;
  s.freqErrorPpm = double(st.range(1));
  s.fastSlew = st.range(2) != 0;
  s.checkIntervalS = int(st.range(3));
  s.ptpEnabled = st.range(4) != 0;
  s.noiseNs = double(st.range(5)) * 1000;
  s.runSeconds = 3 * 3600;
  DisciplineResult r;
  for (auto _ : st) {
    DisciplineSim sim(s);
    r = sim.Run();
    benchmark::DoNotOptimize(r);
  }
  parms.logLevel = savedLevel;
  st.counters["stepped"] = r.stepped ? 1 : 0;
  st.counters["checks_1ms"] = r.checksTo1ms;
  st.counters["seconds_1ms"] = r.secondsTo1ms;
  st.counters["checks_100us"] = r.checksTo100us;
  st.counters["seconds_100us"] = r.secondsTo100us;
  st.counters["rms_us"] = r.rmsAfterNs < 0 ? -1 : r.rmsAfterNs / 1000.0;
  st.counters["max_30min_us"] = r.maxAfter30minNs < 0 ? -1 : r.maxAfter30minNs / 1000.0;
  st.counters["over_100us_30min_pct"] = r.shareOver100usAfter30min < 0 ? -1 : 100 * r.shareOver100usAfter30min;
  st.counters["learned_ppm"] = r.learnedFrequencyPpb / 1000.0;
  st.counters["checks"] = r.checks;
}

// offset ms, frequency error ppm, fast slew on/off, check interval s, ptp:enabled, noise µs
BENCHMARK(BM_Convergence)
    ->ArgNames({"offset_ms", "freq_ppm", "fastslew", "interval_s", "ptp", "noise_us"})
    // The configuration's defaults: checks every 120 s, ptp:enabled on (no PTP master).
    ->Args({50, 5, 1, 120, 1, 20})
    ->Args({50, 10, 1, 120, 1, 20})
    ->Args({2000, 50, 1, 120, 1, 20})
    ->Args({-500, -30, 1, 120, 1, 20})
    ->Args({10, 200, 1, 120, 1, 20})
    ->Args({-300, 50, 1, 120, 1, 20})
    ->Args({0, -100, 1, 120, 1, 20})
    ->Args({-5000, -100, 1, 120, 1, 20})
    ->Args({50, 10, 1, 120, 0, 20})
    ->Args({300, 50, 0, 120, 1, 20})
    // The same review cases with a quieter source (5 µs).
    ->Args({50, 10, 1, 120, 1, 5})
    ->Args({2000, 50, 1, 120, 1, 5})
    ->Args({-500, -30, 1, 120, 1, 5})
    ->Args({10, 200, 1, 120, 1, 5})
    // Checks every 5 s.
    ->Args({2000, 50, 1, 5, 0, 20})
    ->Args({-300, 50, 1, 5, 0, 20})
    ->Args({300, 0, 1, 5, 0, 20})
    ->Args({-300, 0, 1, 5, 0, 20})
    ->Args({50, -20, 1, 5, 0, 20})
    ->Args({20, 10, 1, 5, 0, 20})
    ->Args({3, 0, 1, 5, 0, 20})
    ->Args({0, 50, 1, 5, 0, 20})
    ->Args({0, -100, 1, 5, 0, 20})
    ->Args({-5000, -100, 1, 5, 0, 20})
    ->Args({10, 200, 1, 5, 0, 20})
    ->Args({300, 50, 0, 5, 0, 20})
    ->Args({-300, 0, 0, 5, 0, 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
