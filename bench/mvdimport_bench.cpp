// Importing a 100 MB numeric CSV file into a project's metadata database as
// a multivariate data set (about 2.4 million rows of six decimal numbers,
// written by bench/mvdimport_peer.py): reading, checking and converting every
// field, writing the table record and storing it with the row count. The
// yardstick, run in the same program: Python's csv module reading the same
// file (bench/mvdimport_peer.py). Goal: at least 2x faster than it.
#include <benchmark/benchmark.h>
#include <leveldb/options.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchsupport.h"
#include "foundation/multivariatedata/mvdloader.h"
#include "projectfileio/dbaccessor.h"

namespace {

constexpr int kMegabytes = 100;

std::string Peer() {
  return "/usr/bin/python3 " + (vxbench::SourceRoot() / "bench" / "mvdimport_peer.py").string();
}

struct Setup {
  vxbench::ScratchFolder folder;
  std::string csv = (folder.Path() / "cells.csv").string();
  int rows = 0;
  uint64_t bytes = 0;
  ProjectIO::DBAccessor db;
  Setup() {
    rows = std::atoi(vxbench::Run(Peer() + " write " + csv + " " + std::to_string(kMegabytes)).c_str());
    bytes = std::filesystem::file_size(csv);
    db.SetPath(folder.Path() / "db");
    leveldb::Options options;
    options.create_if_missing = true;
    if (!db.Open(options)) std::abort();
  }
};

Setup& GetSetup() {
  static Setup setup;
  return setup;
}

double g_best = 0.0, g_bestCpu = 0.0;

void BM_ImportNumericCSV(benchmark::State& state) {
  Setup& setup = GetSetup();
  g_best = g_bestCpu = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = vxbench::ThreadCpuClock::now();
    const bool ok = MVD::Loader(setup.db).IngestFromCSV(setup.csv, true);
    const double cpu =
        std::chrono::duration<double, std::milli>(vxbench::ThreadCpuClock::now() - cpuStart).count();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    g_best = std::min(g_best, ms);
    g_bestCpu = std::min(g_bestCpu, cpu);
    if (!ok || setup.db.GetExperimentInt("mvdCount", -1) != setup.rows) state.SkipWithError("import failed");
  }
  state.counters["best_ms"] = g_best;
  state.counters["best_cpu_ms"] = g_bestCpu;
  state.counters["MB_per_s"] = static_cast<double>(setup.bytes) / 1e6 / (g_best / 1000.0);
}
BENCHMARK(BM_ImportNumericCSV)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunPeer() {
  const Setup& setup = GetSetup();
  const std::string output = vxbench::RunCommand(Peer() + " read 3 " + setup.csv + " 2>&1");
  const size_t at = output.find(setup.csv + ": ");
  const double python = at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + setup.csv.size() + 2);
  const std::string load = vxbench::RunCommand("uptime");
  std::printf("load: %s", load.c_str());
  if (python <= 0.0) {
    std::printf("peer failed:\n%s\n", output.c_str());
    return;
  }
  const double mb = static_cast<double>(setup.bytes) / 1e6;
  std::printf("%d rows, %.0f MB, best of 5 (python best of 3):\n", setup.rows, mb);
  std::printf(
      "  import %.0f ms (%.0f MB/s, CPU %.0f ms), python csv reading %.0f ms, python / ours = %.2f "
      "(goal at least 2)\n",
      g_best, mb / (g_best / 1000.0), g_bestCpu, python, python / g_best);
}

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_best > 0.0 && g_best < 1e30) RunPeer();
  return 0;
}
