// The counting tool's eraser cursor: every frame it looks for the counting
// point nearest the controller tip. The nearest search over 100,000 points
// beside its yardstick, a plain loop over the same positions for the least
// squared distance, in the same run ("ratio" is search / loop).
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <limits>
#include <string>
#include <vector>

#include <glm/geometric.hpp>

#include "benchsupport.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxassert.h"

namespace {

constexpr int kPoints = 100000;

glm::vec3 PointPosition(int id) { return glm::vec3(float(id % 97), float(id % 89), float(id % 83)); }

// A cursor wandering through the points' box, one position per frame.
glm::vec3 Tip(int frame) { return glm::vec3(float(frame % 97) + 0.3f, float(frame % 89) + 0.6f, float(frame % 83)); }

struct Fixture {
  vxbench::ScratchFolder scratch;
  ProjectIO::DBAccessor db;
  CountingPointManager manager;
  std::vector<glm::vec3> positions;

  Fixture() {
    vxbench::MakeHome();
    LoggingFunc = nullptr;
    db.SetPath((scratch.Path() / "project.db").string());
    leveldb::Options options;
    options.create_if_missing = true;
    db.Open(options);
    leveldb::WriteBatch batch;
    for (int id = 0; id < kPoints; ++id) {
      const Annotation::ColorPoint point{PointPosition(id), id % 7, id};
      batch.Put("default::countingPoints::" + std::to_string(id),
                std::string(reinterpret_cast<const char*>(&point), sizeof(point)));
    }
    db.GetDB()->Write(leveldb::WriteOptions(), &batch);
    manager.InjectDB(db);
    for (const Annotation::ColorPoint& p : manager.GetCountPointList()) positions.push_back(p.position);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_EraserNearestPoint(benchmark::State& state) {
  const CountingPointManager& manager = Shared().manager;
  if (manager.GetTotalCount() != kPoints) state.SkipWithError("points missing");
  int frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(manager.GetNearestPoint(Tip(frame++)));
  state.counters["points/s"] = benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EraserNearestPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The yardstick: the least squared distance over a plain array of the positions.
void BM_PlainNearestLoop(benchmark::State& state) {
  const std::vector<glm::vec3>& positions = Shared().positions;
  int frame = 0;
  for (auto _ : state) {
    const glm::vec3 tip = Tip(frame++);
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
  state.counters["points/s"] = benchmark::Counter(double(kPoints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainNearestLoop)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
