// GPU mask passes on a 256^3 16-bit mask on the headless context: one stroke
// pass and RecountMaskVoxels (65,536 counters read back). The yardstick, run
// in the same program: bench/mask_peer.py, numpy on the same uint16 array
// (the ball by a distance test over every voxel, numpy.bincount). A stroke's
// dispatch covers the brush's box: the ball of radius 0.9 (the volume is 1
// wide) covers the whole mask, the one of 0.25 an eighth of it. llvmpipe
// runs on the CPU, so the core count and LP_NUM_THREADS are printed with the
// figures.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "platform/headlessgl.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

constexpr int kSize = 256;
const std::filesystem::path kRoot = vxbench::SourceRoot();

double g_ours[3] = {0.0, 0.0, 0.0};  // ms: stroke 0.9, stroke 0.25, count

struct Scene {
  bool ready = false;
  std::string error;
  std::string home;
  DenseVoxelRenderer renderer;

  Scene() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return;
    renderer.Init(100, 100);
    renderer.SetVolumeExtent(glm::vec3(1.0f));
    renderer.SetMaskDimensions(glm::ivec3(kSize));
    renderer.RefreshMaskTexture(false);
    renderer.SetHasMaskData(true);
    ready = renderer.GetMaskTexture().GetSize() == glm::ivec3(kSize);
    if (!ready) error = "no 256^3 mask";
  }

  ~Scene() {
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  // The peer's ball, with the paint value alternating so every pass writes.
  void Stroke(int value, float radius) {
    renderer.SetMaskID(static_cast<uint32_t>(value));
    renderer.Paint(glm::vec3(0.05f, -0.03f, 0.02f), radius, false, 1);
    renderer.UpdateMask(false);
    glFinish();
  }
};

Scene& GetScene() {
  static Scene scene;
  return scene;
}

void BM_StrokePass(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  const float radius = static_cast<float>(state.range(0)) / 1000.0f;
  scene.Stroke(2, radius);  // warm-up: builds the program
  int value = 1;
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    scene.Stroke(value, radius);
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    value = 3 - value;
  }
  g_ours[radius > 0.5f ? 0 : 1] = best;
}
BENCHMARK(BM_StrokePass)->Arg(900)->Arg(250)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecountMaskVoxels(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  scene.Stroke(0, 0.9f);  // back to zero
  scene.Stroke(1, 0.25f);
  scene.renderer.RecountMaskVoxels();  // warm-up
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    scene.renderer.RecountMaskVoxels();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  state.counters["painted"] = static_cast<double>(scene.renderer.GetMaskVoxelCounts()[1]);
  g_ours[2] = best;
}
BENCHMARK(BM_RecountMaskVoxels)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunPeer() {
  const std::string output = vxbench::RunCommand("/usr/bin/python3 " + (kRoot / "bench" / "mask_peer.py").string() + " " +
                                 std::to_string(kSize) + " 5 2>&1");
  double peer[3] = {0.0, 0.0, 0.0};
  const char* keys[3] = {"stroke 0.9: ", "stroke 0.25: ", "count: "};
  const char* names[3] = {"stroke of radius 0.9 (whole mask)", "stroke of radius 0.25", "count"};
  for (int i = 0; i < 3; ++i) {
    const size_t at = output.find(keys[i]);
    if (at != std::string::npos) peer[i] = std::atof(output.c_str() + at + std::strlen(keys[i]));
  }
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("cores %u, LP_NUM_THREADS %s\n", std::thread::hardware_concurrency(), threads ? threads : "(unset)");
  if (peer[0] <= 0.0 || peer[1] <= 0.0 || peer[2] <= 0.0) {
    std::printf("peer failed (python3-numpy?):\n%s\n", output.c_str());
    return;
  }
  for (int i = 0; i < 3; ++i) {
    std::printf("%-34s best of 10: ours %6.1f ms, numpy %6.1f ms, ours / numpy = %.2f\n", names[i], g_ours[i],
                peer[i], g_ours[i] / peer[i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_ours[0] > 0.0 && g_ours[1] > 0.0 && g_ours[2] > 0.0) RunPeer();
  return 0;
}
