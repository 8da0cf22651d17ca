// The tracing tool's hover search: every frame the hand looks for the trace
// node nearest its cursor. 100,000 trace nodes through
// SWCManager::GetNearestPoint (the query the tool's hover makes), against a
// plain loop over the same positions, with the same trace transform, in the
// same run (counter "ratio" = ours / plain in time; goal: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>

#include "benchsupport.h"
#include "foundation/swcmanager/swcmanager.h"

namespace {

using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_SWCToolHover(benchmark::State& state) {
  constexpr int kNodes = 100000;
  const std::string home = vxbench::MakeHome();  // the settings stay private
  ConfigManager::SetVariable("demoMode", true);   // no database writes
  SWCManager manager;
  const glm::mat4 transform = glm::scale(glm::mat4(1.0f), glm::vec3(1.5f));
  manager.SetTransform(transform);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(0.0f, 500.0f);
  std::vector<glm::vec3> positions;  // trace space, as the manager holds them
  positions.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    const glm::vec3 p(coordinate(random), coordinate(random), coordinate(random));
    positions.push_back(p);
    manager.InsertPoint(glm::vec3(transform * glm::vec4(p, 1.0f)), 1.0f, 0);
  }
  const glm::vec3 cursor(250.5f, 250.25f, 249.75f);
  double ours = 0.0, plain = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const SWCManager::NearestPoint nearest = manager.GetNearestPoint(cursor, true);
    benchmark::DoNotOptimize(nearest.id);
    ours += Seconds(start);

    start = Clock::now();
    const glm::vec3 local(glm::inverse(transform) * glm::vec4(cursor, 1.0f));
    float best = std::numeric_limits<float>::max();
    size_t found = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
      const float d = glm::distance(positions[i], local);
      if (d < best) {
        best = d;
        found = i;
      }
    }
    benchmark::DoNotOptimize(found);
    plain += Seconds(start);
  }
  state.counters["nodes"] = double(kNodes);
  state.counters["ours_us"] = 1e6 * ours / double(state.iterations());
  state.counters["plain_us"] = 1e6 * plain / double(state.iterations());
  state.counters["ratio"] = ours / plain;
}
BENCHMARK(BM_SWCToolHover)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
