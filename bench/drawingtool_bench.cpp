// The drawing tool's eraser: one frame's scan of 100,000 stroke points (100
// strokes of 1000) for a point under the tip, none of them near, against a
// plain loop over the same positions held in one array, in the same run
// (counter "ratio" = ours / plain loop in time; goal: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include "benchsupport.h"
#include "foundation/drawingmanager/drawingmanager.h"
#include "qxframework/qxassert.h"
#include "toolchain/components/drawingtool/drawingtoollogic.h"

namespace {

using Clock = vxbench::ThreadCpuClock;
constexpr int kStrokes = 100;
constexpr int kPoints = 1000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_EraserScan(benchmark::State& state) {
  LoggingFunc = nullptr;
  // No session and no database: the strokes stay in memory.
  DrawingManager manager(nullptr);
  std::vector<glm::vec3> positions;
  for (int s = 0; s < kStrokes; ++s) {
    DrawingManager::Stroke stroke(kPoints);
    for (int i = 0; i < kPoints; ++i) {
      DrawingManager::DrawingNode& n = stroke[size_t(i)];
      n.position = glm::vec3(float(i) * 0.1f, float(s), float(i % 7));
      n.width = 0.5f;
      n.strokeId = uint16_t(s);
      n.action = 1;
      positions.push_back(n.position);
    }
    manager.AddStroke(stroke);
  }

  // The tip sits below every stroke: each point is tested, none is erased.
  const glm::vec3 tip(50.0f, -10.0f, 3.0f);
  const float r = 0.32f;
  double ours = 0.0, plain = 0.0;
  int erased = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    erased += DrawingToolLogic::EraseStrokesNear(manager, tip, r);
    ours += Seconds(start);

    start = Clock::now();
    int near = 0;
    for (const glm::vec3& p : positions) {
      const glm::vec3 d = p - tip;
      near += glm::dot(d, d) < r * r ? 1 : 0;
    }
    benchmark::DoNotOptimize(near);
    plain += Seconds(start);
  }
  if (erased != 0 || manager.GetStrokes().size() != size_t(kStrokes)) state.SkipWithError("strokes were erased");
  state.counters["ours_us"] = 1e6 * ours / double(state.iterations());
  state.counters["plain_us"] = 1e6 * plain / double(state.iterations());
  state.counters["ratio"] = ours / plain;
  state.SetItemsProcessed(int64_t(state.iterations()) * kStrokes * kPoints);
}
BENCHMARK(BM_EraserScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
