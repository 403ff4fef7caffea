// Cost of the drift history writes: one DriftAppend (20 bytes plus fdatasync) as the time
// check and the PTP servo (once per Sync, on its real-time thread) make it, and one trim of a
// full file (65535 records to 49152, written beside, synced and renamed). The files live in a
// folder below the build directory (QV_BENCH_DIR overrides), i.e. on the machine's disk.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/paths.h"
#include "config/parms.h"
#include "logging/drift_history.h"

namespace {

std::string Folder() {
  const char* env = getenv("QV_BENCH_DIR");
  std::string base = env ? env : "drift-bench";
  std::string cmd = "mkdir -p '" + base + "/var/log/quorvan'";
  if (system(cmd.c_str()) != 0) {}
  char real[4096];
  if (realpath(base.c_str(), real) == nullptr) return base;
  return real;
}

void Setup() {
  paths::SetRootForTests(Folder());
  snprintf(parms.driftPath, sizeof parms.driftPath, "%s", "/var/log/quorvan/");
  unlink((Folder() + "/var/log/quorvan/drift.qv").c_str());
  DriftOpen(driftQv);
  DriftOpen(driftQvex);
}

// Per-append latency distribution over 300 appends (median, p99, worst) in milliseconds.
void BM_DriftAppendLatency(benchmark::State& state) {
  Setup();
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < 300; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      DriftAppend(driftQv, -1500 + i, 1773057600 + uint32_t(i), false, 1, nullptr, 12.5, 2, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["worst_ms"] = ms.back();
  DriftClose(driftQv);
  DriftClose(driftQvex);
}
BENCHMARK(BM_DriftAppendLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// One append that trims a full file first.
void BM_DriftTrim(benchmark::State& state) {
  Setup();
  const std::string path = Folder() + "/var/log/quorvan/drift.qv";
  std::string full(size_t(kDriftTrimAt), '\0');
  for (size_t off = 0; off < full.size(); off += 20) {
    full[off] = 52;
    full[off + 1] = char(0x88);
    full[off + 6] = char(0xC0);
    full[off + 8] = 1;
  }
  for (auto _ : state) {
    state.PauseTiming();
    DriftClose(driftQv);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << full;
    }
    DriftOpen(driftQv);
    state.ResumeTiming();
    DriftAppend(driftQv, 1, 1773057600, false, 1, nullptr, 0, 0, 0);
  }
  DriftClose(driftQv);
  DriftClose(driftQvex);
}
BENCHMARK(BM_DriftTrim)->Iterations(10)->Unit(benchmark::kMillisecond);

// What the PTP servo's thread pays per Sync while the writer thread runs: a copy into the
// queue (the writer appends and syncs meanwhile; a full queue drops).
void BM_DriftPtpEnqueue(benchmark::State& state) {
  Setup();
  DriftOpen(driftPtp);
  DriftPtpWriterStart();
  sockaddr_storage parent{};
  parent.ss_family = AF_INET;
  uint32_t t = 1773057600;
  for (auto _ : state) {
    DriftAppendPtp(-250, ++t, false, 18, &parent, 12.5, 1, true, 0);
    if ((t & 255) == 0) {
      state.PauseTiming();
      DriftPtpWriterFlush();  // keep the queue from filling: time the queueing, not drops
      state.ResumeTiming();
    }
  }
  DriftPtpWriterStop();
  state.counters["dropped"] = double(DriftPtpDropped());
  DriftClose(driftPtp);
  DriftClose(driftQv);
  DriftClose(driftQvex);
}
BENCHMARK(BM_DriftPtpEnqueue)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
