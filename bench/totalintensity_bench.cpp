// The stored estimate of a volume's total intensity, on a project of 1 GiB of
// 8-bit voxels (1024^3 at full resolution, two levels above a coarsest block
// of 256^3; only that block is stored, the only one the estimate and the
// block hash read):
//   FrameUpdates: the project opens, which starts the estimate on the task
//     pool, while another thread computes the block hash; the frames run
//     until both are done. Counter max_update_ms: the longest frame update
//     meanwhile (goal: none above the 11.1 ms of a 90 Hz frame).
//   Sum / NumpySum: the estimate's sum of the coarsest block in memory beside
//     numpy's sum of the same bytes, in the same run. Counter GBps for each
//     (goal: ours at least half of numpy's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/voxels/raster.h"
#include "platform/headlessgl.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr int kSide = 256;

struct Session {
  bool ready = false;
  std::string error;
  std::string home;
  std::string path;
  std::string raw;
  Raster block;
  std::unique_ptr<Core> core;

  Session() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSide));
    uint32_t state = 2463534242u;
    unsigned char* bytes = block.GetScanLinePtr(0, 0);
    for (size_t i = 0; i < block.GetDataSize(); ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      bytes[i] = static_cast<unsigned char>(state);
    }
    raw = home + "/coarsest.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(bytes), std::streamsize(block.GetDataSize()));
    ProjectIO::Project project = ProjectIO::CreateProject(home, "Gigabyte");
    project.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(kSide), 1, 2);
    project.AddBlock(block, 0, 0, MemoryReservation(), false);
    project.FinilizeConversion();
    path = home + "/Gigabyte";
    ready = true;
  }
  ~Session() {
    core.reset();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

Session& Shared() {
  static Session session;
  return session;
}

void BM_FrameUpdates(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  double longest = 0.0, opening = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      ProjectIO::Project store = ProjectIO::OpenProject(s.path);
      store.GetDBAccessor().DeleteKeysWithPrefix("estimatedGrayLevelCh");
    }
    state.ResumeTiming();
    auto* project = new VoxelProject(s.core.get());
    project->Init();
    s.core->SetProject(project);
    const auto start = std::chrono::steady_clock::now();
    if (!project->OpenProjectFile(s.path.c_str(), false)) return state.SkipWithError("not opened");
    // Opening is no frame update: it is reported on its own.
    opening = std::max(opening, vxbench::Milliseconds(start));
    ProjectIO::Project store = project->GetProjectFile();
    std::atomic<bool> hashed{false};
    std::thread hash([store, &hashed]() mutable {
      store.CreateBlockHash();
      hashed = true;
    });
    while (!hashed || !project->WaitForTotalGrayValue(0)) {
      const auto frame = std::chrono::steady_clock::now();
      project->Update(0.011f);
      longest = std::max(longest, vxbench::Milliseconds(frame));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hash.join();
    if (project->GetProject().GetTotalGrayLevelEstimate(0) == 0) return state.SkipWithError("no estimate stored");
    state.PauseTiming();
    s.core->SetProject(nullptr);
    state.ResumeTiming();
  }
  state.counters["max_update_ms"] = longest;
  state.counters["open_ms"] = opening;
}
BENCHMARK(BM_FrameUpdates)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sum(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(VoxelProject::TotalGrayValues(s.block, 2));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["GBps"] = double(s.block.GetDataSize()) / best / 1e9;
}
BENCHMARK(BM_Sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_NumpySum(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  // numpy times its own sums, best of ten, without the start of Python.
  const std::string code =
      "import sys, time, numpy as np\n"
      "v = np.fromfile(sys.argv[1], dtype=np.uint8)\n"
      "best = 1e30\n"
      "for _ in range(10):\n"
      "    t = time.perf_counter(); int(v.sum(dtype=np.uint64)); best = min(best, time.perf_counter() - t)\n"
      "print(best)\n";
  const std::string script = s.home + "/sum.py";
  std::ofstream(script) << code;
  double best = 1e30;
  for (auto _ : state) {
    const std::vector<double> times = vxbench::Times(vxbench::Run("/usr/bin/python3 " + script + " " + s.raw));
    if (times.empty()) return state.SkipWithError("numpy printed no time");
    best = std::min(best, times[0]);
  }
  state.counters["GBps"] = double(s.block.GetDataSize()) / best / 1e9;
}
BENCHMARK(BM_NumpySum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
