// The PTP servo on the simulated kernel clock, without a network: a master on the machine's
// time line sends 4 Syncs a second over a 3 µs path; the slave's stamps come from the
// simulated clock with noise (software and virtual-machine gains: 1 µs Gaussian plus a 50 µs
// queueing spike in one Sync out of a hundred; hardware gains: 100 ns). For each gain set and
// start (offset, oscillator error) one run of ten simulated minutes; the counters carry the
// seconds to Locked and until the true offset stays within 10 µs and 2 µs, and the last
// minute's bias, RMS and maximum. BM_BiasSpread repeats a four-minute run (the length of the
// steering runs of bench/ptp_accuracy.py) over 40 noise seeds at one Sync a second and reports
// how the last minute's bias spreads; BM_SpikeInEstimate shows where that spread comes from: one
// spike on a given Sync, the true offset against the same run without it. BM_SampleAdd is the
// cost of one Sync in the locked state. The simulated oscillator has no wander: steady-state
// figures are optimistic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/sim_clock.h"
#include "config/parms.h"
#include "config/state_file.h"
#include "net/timestamping.h"
#include "ptp/pi_servo.h"
#include "ptp/servo.h"
#include "timecheck/system_clock.h"

namespace {

constexpr int64_t kPathNs = 3000;

struct Bed {
  std::unique_ptr<ManualTimeSource> time;
  SimClock* sim = nullptr;
  PtpMeasurement m;
  int64_t intervalNs;

  Bed(double offsetS, double freqPpm, PtpGainSet set, int logSyncInterval = -2)
      : intervalNs(int64_t(std::ldexp(1e9, logSyncInterval))) {
    time = std::make_unique<ManualTimeSource>(KernelRealtimeNs());
    SimClock::Params p;
    p.offsetSeconds = offsetS;
    p.freqPpm = freqPpm;
    auto clock = std::make_unique<SimClock>(p);
    clock->SetTimeSource([t = time.get()] { return t->Now(); });
    sim = clock.get();
    InstallClock(std::move(clock));
    systemClock.Init(false);
    parms.logLevel = 0;
    parms.testModeEnabled = false;
    state.clockFrequencyPTP = 0;
    timestampSettings.hardwareTimestampsInUse = set == PtpGainSet::kHardware;
    ptpservo::SetVirtualMachine(set == PtpGainSet::kVirtualMachine);
    ptpservo::ResetFilter();
    m.syncLogInterval = int8_t(logSyncInterval);
    m.clockAccuracy = 0x21;
    m.parentText = "bench";
  }
  ~Bed() { InstallClock(std::make_unique<SimClock>(SimClock::Params{})); }

  void Sync(int64_t noiseNs) {
    const int64_t t1 = time->Now();
    time->Advance(kPathNs);
    const int64_t t2 = sim->RealtimeNs() + noiseNs;
    m.t2 = t2;
    m.offset = t2 - t1 - kPathNs;
    m.masterTime = t1 + kPathNs;
    m.localTime = t2 - kPathNs / 2;
    m.meanPathDelay = kPathNs;
    ptpservo::SampleAdd(m);
    time->Advance(intervalNs - kPathNs);
  }
};

// Stamp noise of one Sync: Gaussian, plus a queueing spike in one Sync out of a hundred when
// spikeNs is not 0.
struct SyncNoise {
  SyncNoise(double sigmaNs, double spikeNs) : gauss(0, sigmaNs), spikeNs(spikeNs) {}
  int64_t operator()(std::mt19937& rng) {
    int64_t n = int64_t(gauss(rng));
    if (spikeNs != 0 && u(rng) < 0.01) n += int64_t(spikeNs);
    return n;
  }
  std::normal_distribution<double> gauss;
  std::uniform_real_distribution<double> u{0, 1};
  double spikeNs;
};

void BM_ServoConvergence(benchmark::State& st) {
  const PtpGainSet set = PtpGainSet(st.range(0));
  const double offsetS = double(st.range(1)) / 1e6, freqPpm = double(st.range(2));
  const bool hardware = set == PtpGainSet::kHardware;
  const int seconds = 600;
  double toLocked = -1, last10us = 0, last2us = 0, sum = 0, sum2 = 0, maxAbs = 0;
  int tail = 0;
  uint64_t steps = 0;
  for (auto _ : st) {
    Bed bed(offsetS, freqPpm, set);
    const uint64_t stepsBefore = ptpservo::ServoSteps();
    std::mt19937 rng(7);
    SyncNoise noise(hardware ? 100 : 1000, hardware ? 0 : 50000);
    toLocked = -1, last10us = last2us = sum = sum2 = maxAbs = 0, tail = 0;
    for (int i = 0; i < 4 * seconds; ++i) {
      bed.Sync(noise(rng));
      const double t = (i + 1) / 4.0, off = bed.sim->TrueOffsetSeconds();
      if (toLocked < 0 && ptpservo::State() == kServoLocked) toLocked = t;
      if (std::fabs(off) > 10e-6) last10us = t;
      if (std::fabs(off) > 2e-6) last2us = t;
      if (t > seconds - 60) {
        sum += off;
        sum2 += off * off;
        maxAbs = std::max(maxAbs, std::fabs(off));
        ++tail;
      }
    }
    steps = ptpservo::ServoSteps() - stepsBefore;
  }
  st.SetLabel(GainSetName(set));
  st.counters["s_locked"] = toLocked;
  st.counters["s_10us"] = last10us;  // the true offset stays within 10 µs from here on
  st.counters["s_2us"] = last2us;
  st.counters["bias_us"] = sum / tail * 1e6;
  st.counters["rms_us"] = std::sqrt(sum2 / tail) * 1e6;
  st.counters["max_us"] = maxAbs * 1e6;
  st.counters["steps"] = double(steps);
}

// gain set (0 hardware, 1 virtual machine, 2 software), offset µs, oscillator error ppm
BENCHMARK(BM_ServoConvergence)
    ->ArgNames({"set", "offset_us", "freq_ppm"})
    ->Args({2, 500, 50})
    ->Args({2, 2000000, -100})
    ->Args({2, -300000, 10})
    ->Args({1, 500, 50})
    ->Args({1, 2000000, -100})
    ->Args({1, -300000, 10})
    ->Args({0, 500, 50})
    ->Args({0, 2000000, -100})
    ->Args({0, -300000, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The noise of the measuring runs on veth: 0.6 µs Gaussian, with spikes 20 µs.
constexpr double kVethSigmaNs = 600, kVethSpikeNs = 20000;
constexpr int kSeeds = 40;

// gain set, offset µs, oscillator error ppm, with spikes (0/1)
void BM_BiasSpread(benchmark::State& st) {
  const PtpGainSet set = PtpGainSet(st.range(0));
  const double offsetS = double(st.range(1)) / 1e6, freqPpm = double(st.range(2));
  std::vector<double> bias;
  for (auto _ : st) {
    bias.clear();
    for (unsigned seed = 1; seed <= kSeeds; ++seed) {
      Bed bed(offsetS, freqPpm, set, 0);
      std::mt19937 rng(seed);
      SyncNoise noise(kVethSigmaNs, st.range(3) ? kVethSpikeNs : 0);
      double sum = 0;
      int tail = 0;
      for (int second = 1; second <= 240; ++second) {
        bed.Sync(noise(rng));
        if (second > 180) {
          sum += bed.sim->TrueOffsetSeconds();
          ++tail;
        }
      }
      bias.push_back(sum / tail * 1e6);
    }
  }
  std::sort(bias.begin(), bias.end());
  st.SetLabel(GainSetName(set));
  st.counters["bias_p10_us"] = bias[kSeeds / 10];
  st.counters["bias_p50_us"] = bias[kSeeds / 2];
  st.counters["bias_p90_us"] = bias[kSeeds * 9 / 10 - 1];
  st.counters["bias_max_abs_us"] = std::max(-bias.front(), bias.back());
  st.counters["share_over_0.48us"] =
      double(std::count_if(bias.begin(), bias.end(), [](double b) { return std::fabs(b) > 0.48; })) / kSeeds;
}
BENCHMARK(BM_BiasSpread)
    ->ArgNames({"set", "offset_us", "freq_ppm", "spikes"})
    ->Args({1, -300000, 10, 0})
    ->Args({1, -300000, 10, 1})
    ->Args({1, 2000000, -100, 1})
    ->Args({1, 500, 50, 1})
    ->Args({2, -300000, 10, 1})
    ->Args({2, 2000000, -100, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// gain set, the Sync (1-based, one a second from a clock on time) that carries a 20 µs spike
void BM_SpikeInEstimate(benchmark::State& st) {
  const PtpGainSet set = PtpGainSet(st.range(0));
  const int spikeAt = int(st.range(1));
  auto run = [&](bool spike) {
    Bed bed(0, 0, set, 0);
    std::mt19937 rng(3);
    SyncNoise noise(kVethSigmaNs, 0);
    std::vector<double> offset;
    for (int second = 1; second <= spikeAt + 600; ++second) {
      const int64_t n = noise(rng);
      bed.Sync(spike && second == spikeAt ? n + int64_t(kVethSpikeNs) : n);
      offset.push_back(bed.sim->TrueOffsetSeconds() * 1e6);
    }
    return offset;
  };
  std::vector<double> with, without;
  for (auto _ : st) {
    with = run(true);
    without = run(false);
  }
  st.SetLabel(GainSetName(set));
  for (int after : {5, 60, 240, 600})
    st.counters["diff_us_after_" + std::to_string(after) + "s"] = with[spikeAt - 1 + after] - without[spikeAt - 1 + after];
}
// Sync 1 opens the frequency estimate (no history yet to judge it by), 150 is in the locked state.
BENCHMARK(BM_SpikeInEstimate)
    ->ArgNames({"set", "spike_at"})
    ->Args({1, 1})
    ->Args({1, 150})
    ->Args({2, 1})
    ->Args({2, 150})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_SampleAdd(benchmark::State& st) {
  Bed bed(0.0001, 20, PtpGainSet::kSoftware);
  for (int i = 0; i < 400; ++i) bed.Sync(0);
  for (auto _ : st) bed.Sync(0);
  st.SetLabel(ServoStateName(ptpservo::State()));
}
BENCHMARK(BM_SampleAdd);

}  // namespace
