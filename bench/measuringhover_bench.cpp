// The measuring tool's hover search: every frame each hand looks for the
// stored point nearest its tip among all distance anchors and angle points.
// 100,000 stored points (1,000 polylines of 100 anchors) through the
// manager's selection, against a plain loop over the same positions with
// the same placement in the same run (counter "ratio" = ours / plain in
// time; goal: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "benchsupport.h"
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"

namespace {

using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_HoverSearch(benchmark::State& state) {
  constexpr int kLines = 1000;
  constexpr int kAnchors = 100;
  MeasuringToolManager manager;
  std::vector<glm::vec3> positions;
  for (int m = 0; m < kLines; ++m) {
    std::vector<glm::vec3> points;
    for (int a = 0; a < kAnchors; ++a) points.emplace_back(0.01f * float(a), 0.02f * float(m), 0.5f);
    positions.insert(positions.end(), points.begin(), points.end());
    manager.AddMeasurement(points, std::vector<float>(points.size(), 0.0f));
  }
  const glm::mat4 model(1.0f);  // the manager's placement without a project
  const glm::vec3 tip(0.505f, 10.001f, 0.5f);
  double ours = 0.0, plain = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const auto& selection = manager.SelectNearestPoint(tip, nullptr, 1);
    benchmark::DoNotOptimize(selection.anchor);
    ours += Seconds(start);

    start = Clock::now();
    float best = MeasuringToolManager::kSelectionDistance;
    size_t found = positions.size();
    for (size_t i = 0; i < positions.size(); ++i) {
      const float d = glm::distance(tip, glm::vec3(model * glm::vec4(positions[i], 1.0f)));
      if (d < best) {
        best = d;
        found = i;
      }
    }
    benchmark::DoNotOptimize(found);
    plain += Seconds(start);
  }
  state.counters["points"] = double(positions.size());
  state.counters["ours_us"] = 1e6 * ours / double(state.iterations());
  state.counters["plain_us"] = 1e6 * plain / double(state.iterations());
  state.counters["ratio"] = ours / plain;
}
BENCHMARK(BM_HoverSearch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
