// Counts: the proofreading set-up of 1,000,000 points beside
// numpy.histogramdd of the same points on the grid the set-up ends with (per
// division attempt), and committing 100,000 temporary points into an empty
// manager (a fresh one over a fresh database each time) beside one bare
// LevelDB write batch of the same records. Both ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/countingpointmanager/countproofreader.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"

namespace {

constexpr int kSetupPoints = 1000000;
constexpr int kCommitPoints = 100000;
const glm::vec3 kBoxMin(-500.0f, -500.0f, -250.0f);
const glm::vec3 kBoxMax(500.0f, 500.0f, 250.0f);

struct Fixture {
  std::string home = vxbench::MakeHome();
  std::vector<glm::vec3> points;
  double setupSeconds = 0.0;
  int attempts = 0;
  int finalParts = 0;
  double commitSeconds = 0.0;
  double batchSeconds = 0.0;
  // Thread CPU time of the same calls: both run on this thread alone, so on
  // a shared machine this ratio is the one to read.
  double commitCpuSeconds = 0.0;
  double batchCpuSeconds = 0.0;

  Fixture() {
    LoggingFunc = nullptr;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    points.reserve(kSetupPoints);
    for (int i = 0; i < kSetupPoints; ++i)
      points.push_back(kBoxMin + (kBoxMax - kBoxMin) * glm::vec3(unit(random), unit(random), unit(random)));
  }
  ProjectIO::DBAccessor OpenDB(const std::string& name) {
    ProjectIO::DBAccessor db;
    db.SetPath(home + "/" + name);
    leveldb::Options options;
    options.create_if_missing = true;
    db.Open(options);
    return db;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ProofreadingSetup(benchmark::State& state) {
  Fixture& f = Shared();
  CountProofreader proof(1);
  double seconds = 0.0;
  for (auto _ : state) {
    proof.Reset();
    proof.SetBounds(kBoxMin, kBoxMax);
    const auto start = std::chrono::steady_clock::now();
    proof.Setup(f.points);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const int parts = static_cast<int>(std::lround(std::cbrt(proof.GetRegionCount())));
  const int first = static_cast<int>(std::ceil(std::cbrt(double(kSetupPoints / 100))));
  f.finalParts = parts;
  f.attempts = parts - first + 1;
  f.setupSeconds = seconds / double(state.iterations());
  state.counters["regions"] = proof.GetRegionCount();
  state.counters["attempts"] = f.attempts;
}
BENCHMARK(BM_ProofreadingSetup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CommitTemporaryPoints(benchmark::State& state) {
  Fixture& f = Shared();
  Core core(glm::ivec2(72, 72));
  const std::vector<glm::vec3> candidates(f.points.begin(), f.points.begin() + kCommitPoints);
  double seconds = 0.0;
  int run = 0;
  // One untimed commit first: whichever of the two runs first otherwise
  // pays for the process's cold heap (fresh pages for the batch and the
  // memtable), and the yardstick runs after this one.
  {
    CountingPointManager warm;
    warm.InjectCore(&core);
    warm.InjectDB(f.OpenDB("warm.db"));
    warm.InsertTempPoints(candidates, kBoxMin, kBoxMax);
    warm.ClearTempPoints(true);
  }
  for (auto _ : state) {
    // Each commit goes into an empty manager over a fresh database, as a
    // count's first commit does; made outside the timed part.
    state.PauseTiming();
    CountingPointManager manager;
    manager.InjectCore(&core);
    manager.InjectDB(f.OpenDB("commit" + std::to_string(run++) + ".db"));
    manager.InsertTempPoints(candidates, kBoxMin, kBoxMax);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = vxbench::ThreadCpuClock::now();
    manager.ClearTempPoints(true);
    f.commitCpuSeconds += std::chrono::duration<double>(vxbench::ThreadCpuClock::now() - cpuStart).count();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  f.commitSeconds = seconds / double(state.iterations());
  f.commitCpuSeconds /= double(state.iterations());
  state.counters["points/s"] =
      benchmark::Counter(double(kCommitPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CommitTemporaryPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The yardstick: the same records (keys, 20-byte values, the counter) built
// into one LevelDB write batch and written.
void BM_BareWriteBatch(benchmark::State& state) {
  Fixture& f = Shared();
  ProjectIO::DBAccessor db = f.OpenDB("batch.db");
  int next = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = vxbench::ThreadCpuClock::now();
    leveldb::WriteBatch batch;
    for (int i = 0; i < kCommitPoints; ++i, ++next) {
      const Annotation::ColorPoint point{f.points[size_t(i)] * 2.0f, 3, next};
      batch.Put("default::countingPoints::" + std::to_string(next),
                leveldb::Slice(reinterpret_cast<const char*>(&point), sizeof point));
    }
    batch.Put("default::countUniqueID", leveldb::Slice(reinterpret_cast<const char*>(&next), 4));
    db.GetDB()->Write(leveldb::WriteOptions(), &batch);
    f.batchCpuSeconds += std::chrono::duration<double>(vxbench::ThreadCpuClock::now() - cpuStart).count();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  f.batchSeconds = seconds / double(state.iterations());
  f.batchCpuSeconds /= double(state.iterations());
  state.counters["points/s"] =
      benchmark::Counter(double(kCommitPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareWriteBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// numpy.histogramdd of the points on the final grid: best of three, seconds.
double NumpyHistogramSeconds(const Fixture& f) {
  const std::string path = f.home + "/points.f32";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.points.data()), std::streamsize(f.points.size() * sizeof(glm::vec3)));
  char code[1024];
  std::snprintf(code, sizeof code,
                "import numpy as np, time\n"
                "p = np.fromfile('%s', dtype=np.float32).reshape(-1, 3)\n"
                "best = 1e9\n"
                "for _ in range(3):\n"
                "    t = time.perf_counter()\n"
                "    np.histogramdd(p, bins=%d, range=[(%g, %g), (%g, %g), (%g, %g)])\n"
                "    best = min(best, time.perf_counter() - t)\n"
                "print(best)\n",
                path.c_str(), f.finalParts, kBoxMin.x, kBoxMax.x, kBoxMin.y, kBoxMax.y, kBoxMin.z, kBoxMax.z);
  const std::string script = f.home + "/histogram.py";
  std::ofstream(script) << code;
  bool ok = false;
  const std::string output = vxbench::RunCommand("/usr/bin/python3 " + script, &ok);
  return ok ? std::atof(output.c_str()) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  Fixture& f = Shared();
  if (f.attempts > 0) {
    const double numpy = NumpyHistogramSeconds(f);
    const double perAttempt = f.setupSeconds / f.attempts;
    std::printf("set-up: %.1f ms per attempt (%d attempts, %d parts per axis); numpy.histogramdd %.1f ms; "
                "ratio %.2f (goal <= 2)\n",
                perAttempt * 1e3, f.attempts, f.finalParts, numpy * 1e3, numpy > 0 ? perAttempt / numpy : 0.0);
  }
  if (f.commitSeconds > 0 && f.batchSeconds > 0) {
    std::printf("commit of %d points: %.1f ms (%.1f ms thread CPU); bare write batch %.1f ms (%.1f ms thread CPU); "
                "speed ratio %.2f, in thread CPU time %.2f (goal >= 0.5)\n",
                kCommitPoints, f.commitSeconds * 1e3, f.commitCpuSeconds * 1e3, f.batchSeconds * 1e3,
                f.batchCpuSeconds * 1e3, f.batchSeconds / f.commitSeconds,
                f.commitCpuSeconds > 0 ? f.batchCpuSeconds / f.commitCpuSeconds : 0.0);
  }
  return 0;
}
