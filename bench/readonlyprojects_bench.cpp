// Blocks of the read-only back ends against independent readers, same run:
// - a 128 MiB block of a gzip-chunked Imaris file (512 x 512 x 256 uint16,
//   64^3 chunks) cut by the Imaris back end, against h5py's hyperslab read of
//   the same region (timed inside Python, reported as manual time);
// - nine 16 MiB MouseLight blocks loaded on the back end's pool, against
//   `lz4 -d` on the same payloads (as LZ4 frames) with as many processes at
//   once as the pool has workers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "projectfileio/projectio.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

// These extents go to the fixture script, the one-block check, the h5py region and the byte
// totals, so both Imaris readers stay on the same data when they change. At 2 bytes a voxel they
// give 134,217,728 bytes.
constexpr int kImsX = 512, kImsY = 512, kImsZ = 256;
constexpr int kBlocks = 9;
// One block is 256 * 256 * 128 * 2 = 16,777,216 bytes decoded, so a pass over all nine moves
// 150,994,944.
constexpr int kEdgeX = 256, kEdgeY = 256, kEdgeZ = 128;

// Written once per process; removed at exit.
class Fixtures {
 public:
  Fixtures() {
    // Set before a benchmark opens a project, since each one reaches its path through Files(); the
    // 1 replaces a value already in the environment.
    setenv("XDG_DATA_HOME", (m_folder.Path() / "data").c_str(), 1);
    vxbench::Run(vxbench::Oracle("imaris_fixture.py") + " bigz " + Ims().string() + " " + std::to_string(kImsX) + " " +
                 std::to_string(kImsY) + " " + std::to_string(kImsZ));
    vxbench::Run(vxbench::Oracle("mouselight_fixture.py") + " frames " + Tree().string() + " " +
                 std::to_string(kBlocks) + " " + std::to_string(kEdgeX) + " " + std::to_string(kEdgeY) + " " +
                 std::to_string(kEdgeZ));
  }
  fs::path Ims() const { return m_folder.Path() / "volume.ims"; }
  fs::path Tree() const { return m_folder.Path() / "tree"; }

 private:
  vxbench::ScratchFolder m_folder;
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so writing the
// volumes is not measured. Both fixtures are written even when a filter selects a single
// benchmark.
const Fixtures& Files() {
  static Fixtures files;
  return files;
}

void BM_ImarisBackEndBlock(benchmark::State& state) {
  ProjectIO::Project project = ProjectIO::OpenProject(Files().Ims());
  // The loop reads block 0 alone, while the byte count assumes the whole volume. A file split into
  // several blocks would therefore report a throughput that is too high.
  if (project.GetStatus() != ProjectIO::PS_VALID || project.GetBlockSize() != glm::ivec3(kImsX, kImsY, kImsZ)) {
    state.SkipWithError("the file did not open as one block");
    return;
  }
  for (auto _ : state) {
    // The call with true starts the load, Wait lets it finish, and the call with false collects
    // the result.
    project.GetBlock(0, 0, true);
    project.Wait();
    Raster block = project.GetBlock(0, 0, false);
    if (!block.Valid()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(block.GetScanLinePtr(0, 0));
    // Releasing is left out of the time. The local raster is dropped first, then the project's
    // block, so that a pass does not start with the block of the one before.
    state.PauseTiming();
    block = Raster();
    project.GetImpl()->FreeBlock();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kImsX} * kImsY * kImsZ * 2);
}
// Wall time, because the benchmark thread's own CPU time would miss work done on other threads.
// Five passes match the h5py benchmark.
BENCHMARK(BM_ImarisBackEndBlock)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_H5pyHyperslabOfTheBlock(benchmark::State& state) {
  // Python runs once, before the loop, and is asked for as many reads as there are iterations, so
  // interpreter start-up stays out of the reported times.
  const std::string output = vxbench::Run(vxbench::Oracle("imaris_fixture.py") + " timebox " +
                                          Files().Ims().string() + " 0 0 0 " + std::to_string(kImsX) + " " +
                                          std::to_string(kImsY) + " " + std::to_string(kImsZ) + " " +
                                          std::to_string(state.max_iterations));
  const std::vector<double> times = vxbench::Times(output);
  size_t i = 0;
  // The body only replays the measured seconds. With three times and five iterations the indices
  // run 0, 1, 2, 0, 1; the empty check avoids a modulo by zero.
  for (auto _ : state) state.SetIterationTime(times.empty() ? 0.0 : times[i++ % times.size()]);
  state.SetBytesProcessed(state.iterations() * int64_t{kImsX} * kImsY * kImsZ * 2);
}
BENCHMARK(BM_H5pyHyperslabOfTheBlock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_MouselightBackEndLoads(benchmark::State& state) {
  ProjectIO::Project project = ProjectIO::OpenProject(Files().Tree() / "bench.json");
  if (project.GetStatus() != ProjectIO::PS_VALID) {
    state.SkipWithError("the tree did not open");
    return;
  }
  for (auto _ : state) {
    // All nine loads are requested before the single Wait, so the pool can work on them side by
    // side; waiting after each would measure them one at a time.
    for (int id = 0; id < kBlocks; ++id) project.GetBlock(0, id, true);
    project.Wait();
    for (int id = 0; id < kBlocks; ++id)
      if (!project.GetBlock(0, id, false).Valid()) state.SkipWithError("a load failed");
    state.PauseTiming();
    // One FreeBlock call for each block loaded in this pass.
    for (int id = 0; id < kBlocks; ++id) project.GetImpl()->FreeBlock();
    state.ResumeTiming();
  }
  state.counters["threads"] = TaskManager::WorkerCountFor(std::thread::hardware_concurrency());
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * kEdgeX * kEdgeY * kEdgeZ * 2);
}
BENCHMARK(BM_MouselightBackEndLoads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Lz4CommandOnThePayloads(benchmark::State& state) {
  const unsigned threads = TaskManager::WorkerCountFor(std::thread::hardware_concurrency());
  // xargs hands one file to each lz4 process and keeps up to the pool's worker count running;
  // output is discarded, so no disk write is timed. The pipeline's exit status is that of xargs,
  // which is nonzero if an lz4 run fails.
  const std::string command = "ls " + (Files().Tree() / "frames").string() + "/*.lz4 | xargs -P " +
                              std::to_string(threads) + " -n 1 lz4 -dcq > /dev/null";
  for (auto _ : state) {
    // The measured span includes starting the shell and the lz4 processes.
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("lz4 failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["threads"] = threads;
  state.SetBytesProcessed(state.iterations() * int64_t{kBlocks} * kEdgeX * kEdgeY * kEdgeZ * 2);
}
BENCHMARK(BM_Lz4CommandOnThePayloads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  // Checked before Files() is first called, so a missing tool ends the run with exit code 1 before
  // any fixture is written.
  if (!vxbench::HaveYardsticks({{Y::kProgram, "lz4", "lz4"},
                                {Y::kPythonModule, "lz4", "python3-lz4"},
                                {Y::kPythonModule, "h5py", "python3-h5py"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
