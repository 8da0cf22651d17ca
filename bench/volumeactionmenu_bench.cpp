// The volume action menu's rebuild: RebuildShaderControls on a four-channel
// volume whose render offers 20 options, with the colour map on (every
// palette of the session listed; 16 built in plus the transfer function) and
// a 256 x 256 library thumbnail, against the yardstick measured in the same
// run: one layout and draw of the same panel into its view on the headless
// context (llvmpipe), finished with glFinish.
// Goal: "ratio" (rebuild / layout and draw) at most 1. Counters in
// milliseconds: "rebuild_ms", "draw_ms", and "build_ms" for the menu's first
// build, which decodes the thumbnail once (per library text): the rebuilds
// after it do not pay for that.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "core/core.h"
#include "datalibraries/volumelibrary.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "menustates/densevoxelactionmenustate.h"
#include "menustates/idlemenustate.h"
#include "menustates/menustatemachine.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxgui/qxguiloader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOptions = 20;
const char* const kIcons[] = {"channels", "colormap", "emission", "emission2", "light", "zmap", "gradient"};

// A 256 x 256 PNG as Base64, from Python's imaging library.
std::string Thumbnail() {
  return vxbench::PngBase64(
      "a = (np.indices((256, 256)).sum(axis=0) % 256).astype(np.uint8)\n"
      "image = Image.fromarray(np.dstack([a, a[::-1], a.T, a * 0 + 255]))");
}

void BM_RebuildAgainstLayoutAndDraw(benchmark::State& state) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  GUILoader::GetInstance().SetDirectory("Menus/");
  RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
  const std::filesystem::path root = std::filesystem::path(home) / "projects";
  std::filesystem::create_directories(root);
  {
    ProjectIO::Project p = ProjectIO::CreateProject(root, "four");
    const auto layout = static_cast<ProjectIO::Channels>(4);
    p.Init(ProjectIO::UINT8, layout, glm::ivec3(8), 1, 0);
    p.AddBlock(Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT8, layout), glm::ivec3(8)),
               0, 0, MemoryReservation(), false);
    p.FinilizeConversion();
  }
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  auto* project = new VoxelProject(core.get(), false);
  project->Init();
  core->SetProject(project);
  if (!project->OpenProjectFile((root / "four").string().c_str(), false)) {
    state.SkipWithError("project not opened");
    return;
  }
  VolumeLibrary::LibraryEntry entry;
  entry.name = project->GetProjectName();
  entry.path = (root / "four").string();
  entry.thumbnail = Thumbnail();
  if (entry.thumbnail.empty()) {
    state.SkipWithError("no thumbnail from python3-pil");
    return;
  }
  core->GetVolumeLibrary()->PutEntry(entry, "", false);

  RenderSchemes& schemes = *project->GetRenderSchemes();
  RenderSchemes::Render& render = *schemes.GetRender(0);
  std::vector<RenderSchemes::Render::Option> options;
  for (int i = 0; i < kOptions; ++i) {
    const std::string name = i == 0 ? "COLORMAP" : "OPTION" + std::to_string(i);
    options.push_back({name, name, kIcons[i % 7], name, "", i % 5 == 4 ? "True" : ""});
  }
  render.GetOptions() = options;
  render.EnableOption("COLORMAP", true, false);
  for (auto& p : render.GetFloatVect()) p.status = true;
  for (auto& p : render.GetVect2()) p.status = true;

  MenuStateMachine& menus = *core->GetMenuStateMachine();
  menus.PushState<IdleMenuState>();
  // The first build decodes the thumbnail; the rebuilds after it reuse it.
  const Clock::time_point built = Clock::now();
  auto* menu = menus.PushState<DenseVoxelActionMenuState>();
  state.counters["build_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - built).count();
  menus.Update(0.0f, core->GetCamera());
  menus.PreDrawGUI();
  glFinish();

  double rebuild = 0.0;
  double draw = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    menu->RebuildShaderControls();
    rebuild += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    start = Clock::now();
    menus.Update(0.0f, core->GetCamera());
    menus.PreDrawGUI();
    glFinish();
    draw += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  const double n = double(state.iterations());
  state.counters["rebuild_ms"] = rebuild / n;
  state.counters["draw_ms"] = draw / n;
  state.counters["ratio"] = rebuild / draw;
  menus.ClearStates();
}
BENCHMARK(BM_RebuildAgainstLayoutAndDraw)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "numpy", "python3-numpy"}, {Y::kPythonModule, "PIL", "python3-pil"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
