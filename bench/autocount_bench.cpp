// Automatic counting: the GPU stages (smoothing and distance field) of one
// 256^3 tile on the headless context, and the merging of climber end points.
// The yardstick, run in the same program: bench/autocount_peer.py, scipy on
// the same tile (ndimage's separable filter with the same kernel, then
// distance_transform_edt) and on the same candidates (cKDTree build plus
// query_ball_point). llvmpipe runs on the CPU, so the core count and
// LP_NUM_THREADS are printed with the figures.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "foundation/voxels/autocount/climber.h"
#include "foundation/voxels/autocount/distancefieldfilter.h"
#include "foundation/voxels/autocount/separableconvfilter.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "platform/headlessgl.h"
#include "qxframework/qxshader/qxshadermanager.h"

namespace {

// Builds one synthetic tile and one list of candidate points, times the GPU filters and the merge
// on them, then hands the same data to a Python script and prints both sets of times. The Scene is
// shared by both benchmarks and the peer run, so all work on identical input. Each benchmark
// leaves its best time in g_ours, and main starts the peer only once both are there. The random
// seed is fixed, so the input does not change between runs of one build.
constexpr int kSize = 256;
constexpr float kThreshold = 0.25f;
constexpr float kKernel = 4.0f;  // 5 taps
constexpr int kCentres = 3000;

// Zero means the benchmark did not run or was skipped; main relies on that.
double g_ours[2] = {0.0, 0.0};  // ms: GPU stages, merge

// The constructor reports failure through ready and error instead of throwing. Callers must check
// ready before they use the tile, the texture or the candidates.
struct Scene {
  bool ready = false;
  std::string error;
  std::string home;
  vxbench::ScratchFolder scratch;
  Raster tile;
  VoxelBlockTexture input;
  std::vector<glm::vec3> candidates;

  Scene() {
    // The context has to be current before the input texture is created and before a filter runs.
    if (!Platform::MakeHeadlessGLContextCurrent(&error)) return;
    home = vxbench::MakeHome();
    if (home.empty()) {
      error = "no temporary home";
      return;
    }
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    // Blobs of sigma 2.5 voxels every 16 voxels, jittered.
    tile = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSize));
    std::mt19937 random(5);
    std::uniform_int_distribution<int> jitter(-3, 3);
    // Centres start at 8, 24, ... 248, so 16 along each axis and 4096 blobs in all.
    for (int cz = 8; cz < kSize; cz += 16)
      for (int cy = 8; cy < kSize; cy += 16)
        for (int cx = 8; cx < kSize; cx += 16) {
          const glm::ivec3 c(cx + jitter(random), cy + jitter(random), cz + jitter(random));
          // The box of 7 voxels each way is clipped to the tile: a centre jittered to 5 would
          // start at -2 and starts at 0, one at 251 would end at 258 and ends at 255.
          for (int z = std::max(c.z - 7, 0); z <= std::min(c.z + 7, kSize - 1); ++z)
            for (int y = std::max(c.y - 7, 0); y <= std::min(c.y + 7, kSize - 1); ++y)
              for (int x = std::max(c.x - 7, 0); x <= std::min(c.x + 7, kSize - 1); ++x) {
                const float r2 = float((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z));
                unsigned char& v = tile.GetScanLinePtr(y, z)[x];
                // 12.5 is 2 * 2.5 * 2.5, the Gaussian's divisor. Where blobs overlap the larger
                // value wins instead of the sum, so no voxel exceeds 220 and the byte cannot wrap.
                v = static_cast<unsigned char>(std::max<float>(v, 220.0f * std::exp(-r2 / 12.5f)));
              }
        }
    input.Create();
    input.Upload(tile);
    // Climber end points: a few voxels around each centre, many repeated.
    std::uniform_real_distribution<float> where(0.0f, 1000.0f);
    std::uniform_int_distribution<int> offset(-1, 1), repeats(1, 12);
    for (int i = 0; i < kCentres; ++i) {
      // Rounded centres plus whole offsets keep the coordinates whole, so repeated candidates are
      // exactly equal.
      const glm::vec3 centre = glm::round(glm::vec3(where(random), where(random), where(random)));
      for (int k = repeats(random); k > 0; --k)
        candidates.push_back(centre + glm::vec3(offset(random), offset(random), offset(random)));
    }
    // Set last, so every early return above leaves it false.
    ready = true;
  }

  ~Scene() {
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  // Runs both stages as a chain: the smoothing writes the output texture and returns a raster, and
  // the distance filter takes both. Filters and output texture are made anew on each call, so
  // their setup counts in the time.
  void GpuStages() {
    SeparableConvFilter smoothing(glm::vec3(kSize), glm::vec3(1.0f), kThreshold);
    smoothing.SetKernelExtent(glm::vec3(kKernel));
    smoothing.SetRegion(glm::ivec3(0), glm::ivec3(kSize), glm::vec3(1.0f));
    smoothing.SetInputTexture(&input);
    auto output = std::make_shared<VoxelBlockTexture>();
    output->Create();
    smoothing.SetOutputTexture(output);
    std::shared_ptr<Raster> raster = smoothing.Process();
    DistanceFieldFilter distance(glm::vec3(1.0f), kThreshold);
    distance.SetTexture(output);
    distance.SetRaster(raster);
    distance.Process();
    // GL calls can return before the work is done; waiting here makes the caller's clock cover all
    // of it.
    glFinish();
  }
};

Scene& GetScene() {
  // Built on the first call and kept until the program exits, so a failed setup is not tried again
  // and both benchmarks report the same error.
  static Scene scene;
  return scene;
}

void BM_GpuStagesOfOneTile(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  scene.GpuStages();  // warm-up: builds the programs
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    scene.GpuStages();
    const double ms = vxbench::Milliseconds(start);
    // Google Benchmark expects seconds here, and UseManualTime makes it report this value instead
    // of its own clock.
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  g_ours[0] = best;
}
BENCHMARK(BM_GpuStagesOfOneTile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MergeCandidates(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  Climber climber(glm::vec3(1.0f), glm::vec3(kKernel), false);
  double best = 1e30;
  size_t merged = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Taking the size uses the result, and the count is reported beside the number of candidates.
    merged = climber.MergeCandidates(scene.candidates).size();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  state.counters["candidates"] = static_cast<double>(scene.candidates.size());
  state.counters["merged"] = static_cast<double>(merged);
  g_ours[1] = best;
}
BENCHMARK(BM_MergeCandidates)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes the tile and the candidates to scratch files, runs the script on them and reads its two
// times from the printed text. Call it only when both entries of g_ours are set, since they are
// divided by the peer's times.
void RunPeer() {
  Scene& scene = GetScene();
  const std::filesystem::path tilePath = scene.scratch.Path() / "tile.u8";
  const std::filesystem::path candidatePath = scene.scratch.Path() / "candidates.f32";
  {
    // The enclosing block closes this stream, and so flushes it, before the script opens the file.
    std::ofstream out(tilePath, std::ios::binary);
    // Rows go out with x running fastest, then y, then z: 256 * 256 * 256 = 16777216 bytes without
    // a header.
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y) out.write(reinterpret_cast<const char*>(scene.tile.GetScanLinePtr(y, z)), kSize);
    std::ofstream(candidatePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(scene.candidates.data()),
               static_cast<std::streamsize>(scene.candidates.size() * sizeof(glm::vec3)));
  }
  // Standard error is merged into the output, so a Python failure shows up in the message printed
  // below.
  const std::string output = vxbench::RunCommand(
      "/usr/bin/python3 " + (vxbench::SourceRoot() / "bench" / "autocount_peer.py").string() + " " +
      tilePath.string() + " " + std::to_string(kSize) + " 5 " + std::to_string(kThreshold) + " " +
      candidatePath.string() + " " + std::to_string(2.0f * kKernel) + " 3 2>&1");
  double peer[2] = {0.0, 0.0};
  // These must match the script's output to the letter, in the same order as g_ours.
  const char* keys[2] = {"gpu stages: ", "merge: "};
  const char* names[2] = {"GPU stages of a 256^3 tile", "merge vs cKDTree build + query"};
  for (int i = 0; i < 2; ++i) {
    const size_t at = output.find(keys[i]);
    // atof stops at the first character that is not part of the number, so "merge: 12.5 ms" gives
    // 12.5. A key that is not found leaves 0, which counts as failure below.
    if (at != std::string::npos) peer[i] = std::atof(output.c_str() + at + std::strlen(keys[i]));
  }
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("cores %u, LP_NUM_THREADS %s\n", std::thread::hardware_concurrency(), threads ? threads : "(unset)");
  if (peer[0] <= 0.0 || peer[1] <= 0.0) {
    std::printf("peer failed (python3-scipy?):\n%s\n", output.c_str());
    return;
  }
  // A ratio below 1 means ours is faster: 50 ms against 100 ms prints 0.50.
  for (int i = 0; i < 2; ++i)
    std::printf("%-32s best: ours %8.1f ms, scipy %8.1f ms, ours / scipy = %.2f\n", names[i], g_ours[i], peer[i],
                g_ours[i] / peer[i]);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  // Checked first, so a missing scipy ends the program before any benchmark has run.
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "scipy", "python3-scipy"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  // A filter on the command line can leave out a benchmark; its time then stays 0 and the
  // comparison is dropped, still with exit code 0.
  if (g_ours[0] > 0.0 && g_ours[1] > 0.0) RunPeer();
  return 0;
}
