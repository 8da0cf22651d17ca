// The teleport's floor grid while aiming: a 20 x 20 m walkable area gives
// 2,500 plus signs, 5,000 two-vertex line strips. Against a memcpy of the
// same vertices in the same run, the overlay renderer's own yardstick
// (counter "ratio" = ours / memcpy in speed; goal: at least 0.3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "geometryrenderer/geometryrenderer.h"
#include "toolchain/teleportcomponent.h"

namespace {

// Both sides run on this thread only: its CPU time is what they cost.
using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_FloorGrid(benchmark::State& state) {
  const glm::vec3 lo(-10.0f, -10.0f, 0.0f), hi(10.0f, 10.0f, 2.5f);
  const glm::ivec4 color(255, 128, 0, 255);
  GeometryRenderer renderer(0);
  TeleportComponent::DrawFloorGrid(renderer, lo, hi, color);
  const std::vector<GeometryRenderer::Vertex> source = renderer.GetVertices();
  std::vector<GeometryRenderer::Vertex> copy(source.size());
  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    renderer.Clear(false);
    Clock::time_point start = Clock::now();
    TeleportComponent::DrawFloorGrid(renderer, lo, hi, color);
    benchmark::DoNotOptimize(renderer.GetVertices().data());
    ours += Seconds(start);
    start = Clock::now();
    std::memcpy(copy.data(), source.data(), source.size() * sizeof(GeometryRenderer::Vertex));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    yardstick += Seconds(start);
  }
  state.counters["vertices"] = double(source.size());
  state.counters["strips"] = double(renderer.GetGlowLines().size() / 2);  // two indices a segment
  state.counters["ours_us"] = 1e6 * ours / double(state.iterations());
  state.counters["memcpy_us"] = 1e6 * yardstick / double(state.iterations());
  state.counters["ratio"] = yardstick / ours;
}
BENCHMARK(BM_FloorGrid)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
