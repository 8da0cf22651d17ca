// The teleprompter's frame, beside its yardstick in the same run:
//   BM_Update       one Teleprompter::Update of a visible panel showing a
//                   200-line script (the reload check, the layout's update,
//                   the scroll step, the facing axes and the three corners
//                   committed to the geometry renderer); goal within 2x of
//                   BM_CornersAlone. The counter "layouts" is the texts laid
//                   out per frame: 0 while nothing changes.
//   BM_UpdateScrolling the same while the text scrolls, which places the
//                   layout's widgets again every frame; no goal of its own.
//   BM_CornersAlone the facing axes and the three corners computed and
//                   committed, nothing else.
// The viewer moves a little every frame, so the axes are computed afresh.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "core/core.h"
#include "datalibraries/teleprompterscriptlibrary.h"
#include "geometryrenderer/geometryrenderer.h"
#include "narration/teleprompter.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxvrworldtransform.h"

namespace {

std::unique_ptr<Core> StartSession(benchmark::State& state) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return nullptr;
  }
  GUILoader::GetInstance().SetDirectory("Menus/");
  // The system's DejaVu fonts, the ones the data archive packs: real text metrics.
  const std::filesystem::path fonts = std::filesystem::path(home) / "fontresources" / "fonts";
  std::filesystem::create_directories(fonts);
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/fonts/truetype/dejavu"))
    std::filesystem::create_symlink(entry.path(), fonts / entry.path().filename());
  QX::FileSystem::AddResourcesSearchPath(fonts.parent_path().string());
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  core->LoadFontStyles();
  std::string script;
  for (int i = 0; i < 200; ++i) script += "This is line " + std::to_string(i) + " of the narration script.\n";
  core->GetTeleprompterScriptLibrary()->CreateScript("Talk", script);
  Teleprompter& prompter = *core->GetTeleprompter();
  prompter.SetIsVisible(true);
  prompter.SetPosition(glm::vec3(0.0f, 1.6f, -1.5f));
  prompter.Update(0.0f);  // takes the new script
  prompter.PreDrawGUI();  // the panel texture
  if (!prompter.GetPanelTexture() || !prompter.GetDocument()) {
    state.SkipWithError("the panel was not rendered");
    return nullptr;
  }
  return core;
}

glm::vec3 Viewer(int frame) { return {0.01f * float(frame % 100), 0.0f, 1.6f}; }

void BM_Update(benchmark::State& state) {
  std::unique_ptr<Core> core = StartSession(state);
  if (!core) return;
  Teleprompter& prompter = *core->GetTeleprompter();
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  QX::VRWorldTransform& world = *core->GetVRWorldTransform();
  const uint64_t layouts = prompter.GetLayoutCount();
  int frame = 0;
  for (auto _ : state) {
    world.SetTrackedPoint(Viewer(++frame));
    prompter.Update(0.016f);
    if (renderer.GetVertices().size() != 3) state.SkipWithError("the panel's plane was not committed");
    renderer.Clear(false);
  }
  state.counters["layouts"] = double(prompter.GetLayoutCount() - layouts) / double(std::max(1, frame));
  core.reset();
}
BENCHMARK(BM_Update)->Unit(benchmark::kNanosecond);

// The same while the text scrolls (slowly enough never to reach its end):
// every frame places the layout's widgets again.
void BM_UpdateScrolling(benchmark::State& state) {
  std::unique_ptr<Core> core = StartSession(state);
  if (!core) return;
  Teleprompter& prompter = *core->GetTeleprompter();
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  QX::VRWorldTransform& world = *core->GetVRWorldTransform();
  prompter.SetScrollSpeed(1e-4f);
  prompter.ToggleScrolling();
  int frame = 0;
  for (auto _ : state) {
    world.SetTrackedPoint(Viewer(++frame));
    prompter.Update(0.016f);
    renderer.Clear(false);
  }
  if (!prompter.GetIsScrolling()) state.SkipWithError("scrolling stopped");
  core.reset();
}
BENCHMARK(BM_UpdateScrolling)->Unit(benchmark::kNanosecond);

void BM_CornersAlone(benchmark::State& state) {
  std::unique_ptr<Core> core = StartSession(state);
  if (!core) return;
  const Teleprompter& prompter = *core->GetTeleprompter();
  GeometryRenderer& renderer = *core->GetGeometryRenderer();
  QX::VRWorldTransform& world = *core->GetVRWorldTransform();
  glm::vec3 side(1.0f, 0.0f, 0.0f), up(0.0f, 0.0f, 1.0f);
  int frame = 0;
  for (auto _ : state) {
    world.SetTrackedPoint(Viewer(++frame));
    const glm::vec3 p = prompter.GetPosition();
    glm::vec3 R, U;
    Teleprompter::FacingAxes(p, world.GetWorldTrackedPoint(), side, up, R, U);
    side = R;
    up = U;
    const glm::vec3 h = 0.5f * U, r = (2.0f / 3.0f) * R;
    renderer.AddOpaqueVertex(p - h - r, 0.0025f, glm::ivec3(255, 0, 0));
    renderer.AddOpaqueVertex(p - h + r, 0.0025f, glm::ivec3(255, 0, 0));
    renderer.AddOpaqueVertex(p + h - r, 0.0025f, glm::ivec3(255, 0, 0));
    renderer.SetTexture(prompter.GetPanelTexture(), glm::ivec2(0), glm::ivec2(0));
    renderer.CommitUnlitTriangles();
    renderer.Clear(false);
  }
  core.reset();
}
BENCHMARK(BM_CornersAlone)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
