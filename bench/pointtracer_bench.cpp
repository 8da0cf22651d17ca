// The point tracer's eraser: every frame, and on each click in erase mode,
// it looks for the trace point nearest the controller tip among seven traces
// of 10,000 frames each. The search (nearest point, then the erase radius)
// beside its yardstick, a plain loop over the same positions in a flat
// array for the least squared distance, in the same run.
#include <benchmark/benchmark.h>

#include <glm/geometric.hpp>
#include <limits>
#include <vector>

#include "benchsupport.h"
#include "foundation/pointtracemanager/pointtracemanager.h"
#include "qxframework/qxassert.h"
#include "toolchain/components/pointtracertool/pointtracerlogic.h"

namespace {

constexpr int kFrames = 10000;

// Each trace drifts through the volume over time.
glm::vec3 TracePosition(int trace, int frame) {
  return glm::vec3(float(frame % 97) + 0.1f * float(trace), float((frame * 7 + trace * 13) % 89),
                   float((frame / 97 + trace * 5) % 83));
}

// A cursor wandering through the traces' box, one position per frame.
glm::vec3 Tip(int step) {
  return glm::vec3(float(step % 97) + 0.3f, float(step % 89) + 0.6f, float(step % 83));
}

struct Fixture {
  PointTraceManager manager;
  std::vector<glm::vec3> positions;

  Fixture() {
    vxbench::MakeHome();
    LoggingFunc = nullptr;
    for (int trace = 0; trace < PointTraceManager::kTraceCount; ++trace)
      for (int frame = 0; frame < kFrames; ++frame)
        manager.InsertPoint(trace, PointTraceManager::Frame(frame), TracePosition(trace, frame));
    for (const PointTraceManager::Trace& trace : manager.GetTraces())
      for (const auto& [frame, position] : trace.pointMap) positions.push_back(position);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_EraserSearch(benchmark::State& state) {
  const PointTraceManager& manager = Shared().manager;
  if (Shared().positions.size() != size_t(PointTraceManager::kTraceCount) * kFrames)
    state.SkipWithError("points missing");
  const float radius = PointTracerLogic::kEraseRadius;
  int step = 0;
  for (auto _ : state) {
    const glm::vec3 tip = Tip(step++);
    const PointTraceManager::NearestPoint n = manager.GetNearestPoint(tip);
    benchmark::DoNotOptimize(n.frame >= 0 && glm::distance(n.position, tip) < radius);
  }
  state.counters["points/s"] =
      benchmark::Counter(double(Shared().positions.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EraserSearch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The yardstick: the least squared distance over a plain array of the positions.
void BM_PlainNearestLoop(benchmark::State& state) {
  const std::vector<glm::vec3>& positions = Shared().positions;
  int step = 0;
  for (auto _ : state) {
    const glm::vec3 tip = Tip(step++);
    float best = std::numeric_limits<float>::max();
    size_t index = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
      const glm::vec3 d = positions[i] - tip;
      const float d2 = glm::dot(d, d);
      if (d2 < best) {
        best = d2;
        index = i;
      }
    }
    benchmark::DoNotOptimize(index);
  }
  state.counters["points/s"] =
      benchmark::Counter(double(positions.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainNearestLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
