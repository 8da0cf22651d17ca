// The tracing tool's tablet panel: BM_SWCPanelLoadMenu times
// SWCToolMenuHandler::LoadMenu of the right hand (the layout read, then
// filled from the hand's settings, the eight default node types in their
// colours, the tabs), deleting the panel each time. BM_LoadLayoutAlone, the
// yardstick, reads "SWCToolMenu.xml" through the GUI loader and deletes it.
// Goal: LoadMenu within 1.5 times the yardstick, same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "menustates/menustatemachine.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "qxframework/qxvr/qxvr.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/swctool/swctoolmenuhandler.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

// Start prepares a GL session, resource paths and GUI colours for both benchmarks, and on request
// also a Core with a project and a toolchain whose right hand holds the tracing tool. Session
// keeps these objects alive during the loop and takes them down in a fixed order. Each benchmark
// then loads a panel and deletes it in every iteration, so deletion counts on both sides of the
// comparison. The tool list below is written to a file before the toolchain starts.
constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
  </tool>
  <tool name='SWCTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
    <component class='SWCToolLogic' inputmode='queue' priority='5'/>
    <component class='SWCToolMenuHandler' inputmode='always'/>
  </tool>
</tools>
)";

struct Session {
  std::unique_ptr<Core> core;
  std::shared_ptr<Toolchain> chain;
  std::shared_ptr<QX::VR::FakeController> right = std::make_shared<QX::VR::FakeController>("right", 1, true);
  std::shared_ptr<QX::VR::FakeController> left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  QX::VR::DeviceList devices;
  // Not owned here: it belongs to the right-hand tool and is usable only while the toolchain keeps
  // that tool.
  SWCToolMenuHandler* menu = nullptr;

  // The toolchain was built on the core, so it is let go first, then the project. Waiting for the
  // tasks and running their completions comes last, while the core still exists, since members are
  // destroyed only after this body ends.
  ~Session() {
    chain.reset();
    // The core is null in the layout-only benchmark and when the session did not start.
    if (core) core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
};

// On false the benchmark has already been marked as skipped, and the caller must return without
// entering its loop.
bool Start(benchmark::State& state, Session& s, bool withTool) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return false;
  }
  const std::filesystem::path fixture = std::filesystem::path(home) / "tools";
  std::filesystem::create_directories(fixture);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // toolchain is initialised.
  std::ofstream(fixture / "Toolchain.xml") << kToolList;
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fixture);
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
  GUILoader::GetInstance().SetDirectory("Menus/");
  GUILoader::GetInstance().LoadColorVariables();
  ConfigManager::ResetVariable("swcTypes");
  // The yardstick stops here: it needs only the loader, with the same paths and colours as the
  // full panel.
  if (!withTool) return true;
  s.core = std::make_unique<Core>(glm::ivec2(72, 72));
  auto* project = new VoxelProject(s.core.get());
  project->Init();
  // The project is handed to the core as a raw pointer and is not deleted here; the Session
  // destructor replaces it with null.
  s.core->SetProject(project);
  s.right->m_isRight = true;
  s.left->m_isRight = false;
  s.chain = std::make_shared<Toolchain>(s.core.get());
  s.chain->Init();
  s.core->GetMenuStateMachine()->SetToolchain(s.chain);
  // The left controller comes before the right one in this call. Both are in place before the
  // right tool is chosen.
  s.chain->OnControllersChanged(s.devices, s.left, s.right);
  s.chain->SetRightTool(s.chain->GetToolFactory().GetRightTool("SWCTool"));
  // Either step can give null, for a hand with no tool or a tool without this handler; both end in
  // the error below.
  s.menu = s.chain->GetRightTool() ? s.chain->GetRightTool()->GetMenuHandler<SWCToolMenuHandler>() : nullptr;
  if (!s.menu) {
    state.SkipWithError("the right hand holds no tracing tool panel");
    return false;
  }
  return true;
}

void BM_SWCPanelLoadMenu(benchmark::State& state) {
  Session s;
  if (!Start(state, s, true)) return;
  for (auto _ : state) {
    // The pointer goes out of scope in each iteration, so panels do not pile up.
    std::unique_ptr<Widget> panel(s.menu->LoadMenu());
    benchmark::DoNotOptimize(panel.get());
  }
}
BENCHMARK(BM_SWCPanelLoadMenu)->Unit(benchmark::kMicrosecond);

void BM_LoadLayoutAlone(benchmark::State& state) {
  Session s;
  // Passing false leaves the core, the toolchain and the menu null.
  if (!Start(state, s, false)) return;
  for (auto _ : state) {
    std::unique_ptr<Widget> panel(GUILoader::GetInstance().LoadDOC(SWCToolMenuHandler::kLayout));
    benchmark::DoNotOptimize(panel.get());
  }
}
BENCHMARK(BM_LoadLayoutAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
