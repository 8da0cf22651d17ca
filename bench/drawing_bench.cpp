// Free-hand drawings: rebuilding one frame's brush geometry from 100,000
// stroke points (100 strokes of 1000, placed by the current project), against
// a memcpy of the same 32-byte vertices in the same run (counter "ratio" =
// ours / yardstick in speed; goal: at least 1/3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "platform/headlessgl.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"

namespace {

// Both sides run on this thread alone: its CPU time is what they cost.
using Clock = vxbench::ThreadCpuClock;
constexpr int kStrokes = 100;
constexpr int kPoints = 1000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_RebuildGeometry(benchmark::State& state) {
  // Settings in a private home, made once for every run of the benchmark.
  static const std::string home = [] {
    std::string folder = vxbench::MakeHome();
    LoggingFunc = nullptr;
    return folder;
  }();
  // The project's parts build GL objects.
  std::string why;
  if (home.empty() || !Platform::MakeHeadlessGLContextCurrent(&why)) {
    state.SkipWithError(("no temporary home or GL context: " + why).c_str());
    return;
  }

  Core core(glm::ivec2(72, 72));
  auto* project = new VoxelProject(&core);
  project->Init();
  project->GetTransformation()->SetPosition(glm::vec3(0.5f, 1.0f, -2.0f));
  project->GetTransformation()->SetScale(0.01f);
  core.SetProject(project);
  DrawingManager manager(&core);
  for (int s = 0; s < kStrokes; ++s) {
    DrawingManager::Stroke stroke(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      DrawingManager::DrawingNode& n = stroke[size_t(i)];
      n.position = glm::vec3(float(i) * 0.1f, float(s), float(i % 7));
      n.normal = glm::vec3(0.0f, 1.0f, 0.0f);
      n.color = glm::vec3(255.0f, 127.0f, 0.0f);
      n.width = 2.0f;
      n.strokeId = uint16_t(s);
      n.action = 1;
    }
    manager.AddStroke(stroke);
  }

  const std::vector<DrawingManager::BrushVertex> source(size_t(kStrokes) * kPoints, DrawingManager::BrushVertex{});
  std::vector<DrawingManager::BrushVertex> copy(source.size());
  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    manager.ClearGeometry();
    manager.Update(0.0f);
    benchmark::DoNotOptimize(manager.GetVertexLists().data());
    ours += Seconds(start);
    start = Clock::now();
    std::memcpy(copy.data(), source.data(), source.size() * sizeof(DrawingManager::BrushVertex));
    benchmark::ClobberMemory();
    yardstick += Seconds(start);
  }
  if (manager.GetVertexLists().size() != size_t(kStrokes)) state.SkipWithError("strokes missing");
  state.counters["ours_ms"] = 1e3 * ours / double(state.iterations());
  state.counters["memcpy_ms"] = 1e3 * yardstick / double(state.iterations());
  state.counters["ratio"] = yardstick / ours;
  state.SetItemsProcessed(int64_t(state.iterations()) * kStrokes * kPoints);
  manager.ClearGeometry();
}
BENCHMARK(BM_RebuildGeometry)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
