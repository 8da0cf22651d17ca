// Surface extraction of a 256^3 mask made from the stent scan (the scan
// thresholded at 500 and doubled along x and y, bench/marchingcubes_peer.py):
// the cell walk and the merge of label 1, on one thread as one block, and on
// every core as 64 blocks of 64^3 cells on the thread pool. The yardsticks,
// run by the same program on the same mask: skimage.measure.marching_cubes
// (classic method, level 0.5) for the one thread, VTK's vtkFlyingEdges3D
// (its own threads) for all cores. Besides, the merge alone of a little over
// 5 M vertices in 343 blocks (a speckled volume).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/raster.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr int kSize = 256;

const std::string kPeer =
    "/usr/bin/python3 " +
    (vxbench::SourceRoot() / "bench" / "marchingcubes_peer.py").string();

double g_oneThread = 0.0, g_allCores = 0.0, g_merge = 0.0;
size_t g_vertices = 0, g_triangles = 0, g_mergedVertices = 0;

struct Mask {
  vxbench::ScratchFolder folder;
  std::string path;
  Raster raster;
  Mask() {
    path = (folder.Path() / "stent256.raw").string();
    vxbench::Run(kPeer + " write " + path);
    std::ifstream in(path, std::ios::binary);
    raster = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSize));
    for (int z = 0; z < kSize; ++z) {
      for (int y = 0; y < kSize; ++y) in.read(reinterpret_cast<char*>(raster.GetScanLinePtr(y, z)), kSize);
    }
  }
};

Mask& GetMask() {
  static Mask mask;
  return mask;
}

// Cells of the whole mask (its last voxel layer is the last corner).
const MarchingCubes::CellRegion kWhole = {0, 0, 0, kSize - 1, kSize - 1, kSize - 1};

void BM_OneThread(benchmark::State& state) {
  const Raster& raster = GetMask().raster;
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MCResultStore store;
    MarchingCubes::ExtractBinary(raster, kWhole, glm::ivec3(0), glm::ivec3(kSize), store, 0);
    const std::shared_ptr<MCMesh> mesh = MarchingCubes::MergeBlockResults(store, false, 1);
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    g_vertices = mesh->GetVertexCount();
    g_triangles = mesh->GetTriangleCount();
  }
  state.counters["vertices"] = static_cast<double>(g_vertices);
  g_oneThread = best;
}
BENCHMARK(BM_OneThread)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Blocks of `cells` cells of one raster, walked on the pool, then merged.
std::shared_ptr<MCMesh> MeshInBlocks(const Raster& raster, int size, int cells, TaskManager& pool,
                                     MCResultStore& store) {
  store.Reset(false);
  for (int z = 0; z < size - 1; z += cells) {
    for (int y = 0; y < size - 1; y += cells) {
      for (int x = 0; x < size - 1; x += cells) {
        const MarchingCubes::CellRegion region = {x, y, z, std::min(x + cells, size - 1),
                                                  std::min(y + cells, size - 1), std::min(z + cells, size - 1)};
        pool.AddTask(new TaskManager::Task([&raster, &store, region, size](std::function<void()>&) {
          MarchingCubes::ExtractBinary(raster, region, glm::ivec3(0), glm::ivec3(size), store, 0);
        }));
      }
    }
  }
  pool.WaitUntilIdle();
  return MarchingCubes::MergeBlockResults(store, false, 1);
}

void BM_AllCores(benchmark::State& state) {
  const Raster& raster = GetMask().raster;
  // Every hardware thread works: the pool leaves one for its owner.
  TaskManager pool(std::thread::hardware_concurrency() + 1);
  double best = 1e30;
  size_t vertices = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    MCResultStore store;
    const std::shared_ptr<MCMesh> mesh = MeshInBlocks(raster, kSize, 64, pool, store);
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    vertices = mesh->GetVertexCount();
  }
  if (vertices != g_vertices) state.SkipWithError("blocks and one block differ");
  state.counters["threads"] = static_cast<double>(std::thread::hardware_concurrency());
  g_allCores = best;
}
BENCHMARK(BM_AllCores)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MergeFiveMillion(benchmark::State& state) {
  // Speckle in 152^3: about 5 M vertices in 343 blocks of up to 24^3 cells.
  constexpr int kSpeckleSize = 153;
  Raster raster = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSpeckleSize));
  uint32_t seed = 12345;
  for (int z = 0; z < kSpeckleSize - 1; ++z) {
    for (int y = 0; y < kSpeckleSize - 1; ++y) {
      unsigned char* row = raster.GetScanLinePtr(y, z);
      for (int x = 0; x < kSpeckleSize - 1; ++x) {
        seed = seed * 1664525u + 1013904223u;
        row[x] = (seed >> 24) < 100 ? 1 : 0;
      }
    }
  }
  TaskManager pool(std::thread::hardware_concurrency() + 1);
  MCResultStore store;
  MeshInBlocks(raster, kSpeckleSize, 24, pool, store);
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::shared_ptr<MCMesh> mesh = MarchingCubes::MergeBlockResults(store, false, 1);
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    g_mergedVertices = mesh->GetVertexCount();
  }
  state.counters["vertices"] = static_cast<double>(g_mergedVertices);
  state.counters["blocks"] = static_cast<double>(store.GetBlockCount(1));
  g_merge = best;
}
BENCHMARK(BM_MergeFiveMillion)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

double Field(const std::string& output, const std::string& key) {
  const size_t at = output.find(key);
  return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + key.size());
}

void RunPeers() {
  const std::string output = vxbench::Run(kPeer + " time " + GetMask().path + " 3 2>&1");
  const double skimage = Field(output, "skimage: ");
  const double vtk = Field(output, "vtk: ");
  std::printf("cores %u; 256^3 stent mask: %zu vertices, %zu triangles\n", std::thread::hardware_concurrency(),
              g_vertices, g_triangles);
  std::printf("%s", output.c_str());
  if (skimage > 0.0) {
    std::printf("one thread: ours %.1f ms, skimage %.1f ms, ours / skimage = %.2f (goal <= 1)\n", g_oneThread,
                skimage, g_oneThread / skimage);
  }
  if (vtk > 0.0) {
    std::printf("all cores:  ours %.1f ms, vtkFlyingEdges3D %.1f ms, ours / VTK = %.2f (goal <= 2)\n", g_allCores,
                vtk, g_allCores / vtk);
  }
  std::printf("merge of %zu vertices: %.1f ms (goal < 3000)\n", g_mergedVertices, g_merge);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "vtk", "python3-vtk9"},
                                {Y::kPythonModule, "imageio", "python3-imageio"},
                                {Y::kPythonModule, "skimage", "python3-skimage"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_oneThread > 0.0 && g_allCores > 0.0) RunPeers();
  return 0;
}
