// A running prompt exercise's frame: Update shows the prompt on the HUD,
// places the "Continue" point in front of the user, queues its sphere and
// commits the label as a billboard (the label texture was made once, at
// Init). The yardstick, measured in the same run: the bare billboard commit
// of the same label through the geometry renderer (AddVertex, SetTexture,
// CommitBillboards). Goal: "ratio" (ours / yardstick) at most 2. Times are
// this thread's CPU time over batches of 100 frames on the headless context,
// with a session core over the source tree's data folder and the system's
// DejaVu fonts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/primativemeshrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "presentations/exercises.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "qxframework/qxvrworldtransform.h"

namespace {

using Clock = vxbench::ThreadCpuClock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kBatch = 100;

void BM_PromptExerciseUpdate(benchmark::State& state) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  const std::filesystem::path fonts = std::filesystem::path(home) / "fontresources" / "fonts";
  std::filesystem::create_directories(fonts);
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/fonts/truetype/dejavu"))
    std::filesystem::create_symlink(entry.path(), fonts / entry.path().filename());
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fonts.parent_path().string());
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());

  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  core->LoadFontStyles();
  core->GetVRWorldTransform()->SetTrackedPoint(glm::vec3(0.0f, 0.0f, 1.6f));
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  PrimativeMeshRenderer& spheres = *core->GetInstancedMeshRenderer();
  auto exercise = std::make_shared<PromptExercise>(nullptr, "Look at the nucleus, then continue.", "", 1);
  exercise->Init(core.get());
  exercise->Start();
  if (exercise->GetLabelSize().x <= 0) {
    state.SkipWithError("no label (fonts missing)");
    return;
  }
  // The label texture as the exercise's Init made it (cached by text).
  glm::ivec2 size;
  const std::shared_ptr<QX::Texture> label = core->GetLabelTextureFactory()->GetWhiteLabel("Continue", "Medium", size);
  const glm::vec3 p = exercise->GetPoint()->position;

  double ours = 0.0, yardstick = 0.0;
  for (auto _ : state) {
    renderer.Clear(false);
    spheres.ClearInstances();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) exercise->Update(1.0f / 90.0f);
    ours += Seconds(start);
    renderer.Clear(false);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      renderer.AddVertex(p, 0.0005f, glm::ivec4(255));
      renderer.SetTexture(label, size, size / 2);
      renderer.CommitBillboards();
    }
    yardstick += Seconds(start);
    benchmark::ClobberMemory();
  }
  const double frames = double(state.iterations()) * kBatch;
  state.counters["ours_us"] = 1e6 * ours / frames;
  state.counters["billboard_us"] = 1e6 * yardstick / frames;
  state.counters["ratio"] = ours / yardstick;
  renderer.Clear(false);
  spheres.ClearInstances();
  exercise.reset();
  core.reset();
}
BENCHMARK(BM_PromptExerciseUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
