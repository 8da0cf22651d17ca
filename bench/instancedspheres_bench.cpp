// Instanced spheres: adding 10,000 spheres and uploading their matrices and
// colours into the sphere mesh's buffer textures (one view), on the headless
// context with a session core over the source tree's data folder (MakeHome). The
// yardstick, measured in the same run: a memcpy of the same 80 bytes per
// instance (64 of matrix, 16 of colour). Goals: "ours_ms" under 0.5 and
// "ratio" (memcpy time / ours) at least 0.25. Times are this thread's CPU
// time. Where the context maps buffers persistently (GL 4.4 or
// ARB_buffer_storage) the upload writes into the mapped instance buffer and
// the driver copies nothing; no draw runs, so each pass reuses one part of it.
// "add_ms" and "upload_ms" split ours, timed in passes of their own.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "geometryrenderer/primativemeshrenderer.h"

namespace {

using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kInstances = 10000;

struct Instance {
  glm::mat4 transform;
  glm::vec4 color;
};

void BM_AddAndUploadInstances(benchmark::State& state) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  auto core = std::make_unique<Core>(glm::ivec2(96, 96));
  PrimativeMeshRenderer& spheres = *core->GetInstancedMeshRenderer();
  if (!spheres.IsLoaded()) {
    state.SkipWithError("the sphere model did not load");
    return;
  }
  std::vector<Instance> source(kInstances), copy(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    const float f = static_cast<float>(i);
    source[i].transform = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(f * 0.01f, 1.0f - f * 0.002f, 0.5f)),
                                     glm::vec3(0.2f + f * 1e-5f));
    source[i].color = glm::vec4(f / kInstances, 0.5f, 1.0f - f / kInstances, 1.0f);
  }
  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    spheres.ClearInstances();
    Clock::time_point start = Clock::now();
    for (const Instance& instance : source) spheres.AddInstance(instance.transform, instance.color);
    benchmark::DoNotOptimize(spheres.UploadInstances());
    ours += Seconds(start);
    start = Clock::now();
    std::memcpy(static_cast<void*>(copy.data()), source.data(), source.size() * sizeof(Instance));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    yardstick += Seconds(start);
  }
  // The breakdown, in passes of their own after the timed ones: the adds
  // alone, then the upload alone.
  double adds = 0.0, uploads = 0.0;
  const int parts = std::max<int>(1, static_cast<int>(state.iterations()));
  for (int i = 0; i < parts; ++i) {
    spheres.ClearInstances();
    Clock::time_point start = Clock::now();
    for (const Instance& instance : source) spheres.AddInstance(instance.transform, instance.color);
    adds += Seconds(start);
    start = Clock::now();
    benchmark::DoNotOptimize(spheres.UploadInstances());
    uploads += Seconds(start);
  }
  glFinish();
  state.counters["add_ms"] = 1e3 * adds / parts;
  state.counters["upload_ms"] = 1e3 * uploads / parts;
  state.counters["ours_ms"] = 1e3 * ours / double(state.iterations());
  state.counters["memcpy_ms"] = 1e3 * yardstick / double(state.iterations());
  state.counters["ratio"] = yardstick / ours;
  spheres.ClearInstances();
  core.reset();
}
BENCHMARK(BM_AddAndUploadInstances)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
