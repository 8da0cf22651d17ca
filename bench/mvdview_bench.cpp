// One frame of a multivariate scatter plot, beside its yardstick in the same
// run:
//   BM_ViewUpdate    MVD::Visualization::Update of 10,000 points with a
//                    float colour column: the lattice, the axes and their
//                    labels, the legend, every point's sphere and handle
//                    placed, one hovered point's label (no rebuild; the label
//                    textures come from the factory's cache). The renderer
//                    is emptied between frames.
//   BM_SphereCommit  the same number of sphere vertices added to the
//                    renderer and committed directly.
// Goal: the update within 3x of the commit and under 2 ms of CPU.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/multivariatedata/visualization.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"

namespace {

constexpr int kPoints = 10000;

MVD::DataTable Table() {
  std::vector<std::shared_ptr<MVD::Column>> columns;
  for (const char* name : {"x", "y", "z", "c"}) columns.push_back(std::make_shared<MVD::FloatColumn>(name));
  MVD::DataTable table("bench", columns);
  for (int i = 0; i < kPoints; ++i) {
    const auto v = [&](int k) { return std::to_string(vxbench::Hash(uint32_t(i * 4 + k)) % 10000 / 100.0); };
    table.AddRow(std::to_string(i), {v(0), v(1), v(2), v(3)});
  }
  return table;
}

std::unique_ptr<Core> Start(benchmark::State& state) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return nullptr;
  }
  return std::make_unique<Core>(glm::ivec2(72, 72));
}

void BM_ViewUpdate(benchmark::State& state) {
  std::unique_ptr<Core> core = Start(state);
  if (!core) return;
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  MVD::Visualization view(core.get(), Table());
  view.Update();  // builds once
  view.GetPoints()[17].m_handle->onHoverBegin(true);
  for (auto _ : state) {
    renderer.Clear(false);
    view.Update();
  }
  benchmark::DoNotOptimize(renderer.GetVertices().data());
  state.counters["spheres"] = double(renderer.GetSWCSpheres().size());
}
BENCHMARK(BM_ViewUpdate)->Unit(benchmark::kMicrosecond);

void BM_SphereCommit(benchmark::State& state) {
  std::unique_ptr<Core> core = Start(state);
  if (!core) return;
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  std::vector<glm::vec3> positions(kPoints);
  for (int i = 0; i < kPoints; ++i) positions[size_t(i)] = glm::vec3(float(i % 100), float(i / 100), 0.5f) * 0.01f;
  for (auto _ : state) {
    renderer.Clear(false);
    for (const glm::vec3& p : positions) renderer.AddVertex(p, 0.002f, glm::ivec4(255, 0, 0, 255));
    renderer.CommitSWCSpheres();
  }
  benchmark::DoNotOptimize(renderer.GetVertices().data());
}
BENCHMARK(BM_SphereCommit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
