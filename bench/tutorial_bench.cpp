// The tutorial's frame: Update of a running step with text (time, the label
// texture from the factory's cache, the panel's billboard) against the bare
// billboard commit it ends in, in the same run (counter "ratio" = ours /
// commit in time; goal: at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxtextengine/textengine.h"
#include "qxframework/qxvrworldtransform.h"
#include "tutorial/tutorial.h"

namespace {

using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Frames per timed block: one frame is well under a microsecond.
constexpr int kFrames = 1000;

void BM_TutorialFrame(benchmark::State& state) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) return state.SkipWithError(("no OpenGL session: " + why).c_str());
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  Tutorial& tutorial = Tutorial::GetInstance();
  tutorial.Init(core.get());
  // The shipped steps; frames of dt 0 hold the first one (a welcome text).
  if (tutorial.GetSteps().empty() || tutorial.GetSteps()[0].text.empty())
    return state.SkipWithError("the shipped steps did not load");
  tutorial.Start();
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  tutorial.Update(0.0f);  // the first frame renders the label
  if (renderer.GetBillboards().size() != 1 || !renderer.GetBillboards()[0].texture)
    return state.SkipWithError("no panel drawn");
  const std::shared_ptr<QX::Texture> texture = renderer.GetBillboards()[0].texture;
  const glm::vec3 at = renderer.GetVertices()[0].position;

  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    renderer.Clear(false);
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kFrames; ++i) tutorial.Update(0.0f);
    benchmark::DoNotOptimize(renderer.GetBillboards().data());
    ours += Seconds(start);
    renderer.Clear(false);
    start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
      renderer.AddOpaqueVertex(at, 0.0012f, glm::ivec3(255));
      renderer.SetTexture(texture, glm::ivec2(900, 300), glm::ivec2(450, 150));
      renderer.CommitBillboards();
    }
    benchmark::DoNotOptimize(renderer.GetBillboards().data());
    yardstick += Seconds(start);
  }
  const double frames = double(state.iterations()) * kFrames;
  state.counters["ours_ns"] = 1e9 * ours / frames;
  state.counters["commit_ns"] = 1e9 * yardstick / frames;
  state.counters["ratio"] = ours / yardstick;
  tutorial.Stop();
  tutorial.Init(nullptr);
  renderer.Clear(false);
  core.reset();
  TextEngine::GetInstance().Free();
}
BENCHMARK(BM_TutorialFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
