// Convergence of the clock discipline on the simulated kernel clock: for each starting offset
// (ms) and oscillator error (ppm), one simulated run of three hours with NTP checks every 5 s
// (measurement noise 20 µs). The counters carry the figures; bench/convergence.py prints them
// as a table. Wall time is how long the simulation took.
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
  s.checkIntervalS = 5;
  s.noiseNs = 20000;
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
  st.counters["learned_ppm"] = r.learnedFrequencyPpb / 1000.0;
  st.counters["checks"] = r.checks;
}

// offset ms, frequency error ppm, fast slew on/off
BENCHMARK(BM_Convergence)
    ->ArgNames({"offset_ms", "freq_ppm", "fastslew"})
    ->Args({2000, 50, 1})
    ->Args({-300, 50, 1})
    ->Args({300, 0, 1})
    ->Args({-300, 0, 1})
    ->Args({50, -20, 1})
    ->Args({20, 10, 1})
    ->Args({3, 0, 1})
    ->Args({0, 50, 1})
    ->Args({0, -100, 1})
    ->Args({-5000, -100, 1})
    ->Args({300, 50, 0})
    ->Args({-300, 0, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
