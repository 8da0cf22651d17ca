// One frame of a two-hand grab: BM_TransformationToolTwoHandStep times the
// right hand's TransformationTool::Update while both hands hold the main
// project (the two-hand turn and scale, the held display and the gizmo);
// BM_ObjectMoverTwoHandStep times DefaultToolObjectMover::Update of the right
// hand while both hands hold one box of the object scene, the yardstick.
// Goal: the tool's step within 2 times the mover's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/interactiveobject.h"
#include "interactiveobject/objectscene.h"
#include "menustates/menustatemachine.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/defaulttoolobjectmover.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"

namespace {

// A toolchain of a single tool that carries both components under test, so the two benchmarks run
// in the same setup and differ in what the hands grab.
constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='TransformationTool' inputmode='queue' priority='5'/>
    <component class='DefaultToolObjectMover' inputmode='queue' priority='15'/>
  </tool>
</tools>
)";

// The destructor drops the toolchain first, then takes the project out and waits for background
// tasks. The core itself is freed after that, as the member declared first is destroyed last.
struct Session {
  std::unique_ptr<Core> core;
  std::shared_ptr<Toolchain> chain;
  std::shared_ptr<QX::VR::FakeController> right = std::make_shared<QX::VR::FakeController>("right", 1, true);
  std::shared_ptr<QX::VR::FakeController> left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  QX::VR::DeviceList devices;

  ~Session() {
    chain.reset();
    if (core) core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
};

// Prepares one hand on each side, each with a tool. On failure it has already reported the reason
// to the state, so the caller only has to return.
bool Start(benchmark::State& state, Session& s) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return false;
  }
  const std::filesystem::path fixture = std::filesystem::path(home) / "tools";
  std::filesystem::create_directories(fixture);
  // The temporary stream is closed at the end of the statement, so the tool list is fully written
  // before the toolchain is initialised.
  std::ofstream(fixture / "Toolchain.xml") << kToolList;
  // The search paths are rebuilt before the core and the toolchain are made, with the fixture
  // folder added ahead of the shipped data folder.
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fixture);
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
  GUILoader::GetInstance().SetDirectory("Menus/");  // the gizmo's colours
  s.core = std::make_unique<Core>(glm::ivec2(72, 72));
  auto* project = new VoxelProject(s.core.get());
  project->Init();
  s.core->SetProject(project);
  if (!project->GetTransformation()) {
    state.SkipWithError("the project has no placement");
    return false;
  }
  project->GetTransformation()->SetTransform(glm::scale(glm::mat4(1.0f), glm::vec3(0.1f)));
  s.core->GetVRWorldTransform()->SetPosition(glm::vec3(0.0f));
  s.core->GetVRWorldTransform()->SetRotation(0.0f);
  s.right->m_isRight = true;
  s.left->m_isRight = false;
  // The hands start where MoveHands puts them in frame 0 (radius 0.1, angle 0), so the first
  // measured step contains no jump.
  s.right->SetPosition(glm::vec3(0.1f, 0.0f, 0.0f));
  s.left->SetPosition(glm::vec3(-0.1f, 0.0f, 0.0f));
  s.chain = std::make_shared<Toolchain>(s.core.get());
  s.chain->Init();
  s.core->GetMenuStateMachine()->SetToolchain(s.chain);
  s.chain->OnControllersChanged(s.devices, s.left, s.right);
  if (!s.chain->GetRightTool() || !s.chain->GetLeftTool()) {
    state.SkipWithError("the hands hold no tool");
    return false;
  }
  return true;
}

// The hands turn about their midpoint and breathe apart and together.
void MoveHands(Session& s, int frame) {
  // 628 steps of 0.01 are about one full turn (6.28), so the angle can start again at 0 with
  // hardly a jump however many frames run.
  const float a = 0.01f * float(frame % 628);
  // The radius swings between 0.05 and 0.15 three times a turn, so the hands are 0.1 to 0.3 apart.
  // It never reaches zero, which would leave the two-hand scale and turn without a direction.
  const float r = 0.1f + 0.05f * std::sin(3.0f * a);
  s.right->SetPosition(glm::vec3(r * std::cos(a), 0.0f, r * std::sin(a)));
  // The exact opposite of the right hand, which keeps the midpoint at the origin. The held thing
  // is turned and scaled but not carried away.
  s.left->SetPosition(glm::vec3(-r * std::cos(a), 0.0f, -r * std::sin(a)));
}

void BM_TransformationToolTwoHandStep(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  TransformationTool* tool = s.chain->GetRightTool()->GetComponent<TransformationTool>();
  // The pressing hand is the first argument. Both presses are needed before the loop, as one hand
  // alone would not give the two-hand step.
  s.chain->OnPress(s.right, s.left, QX::VR::IController::Trigger);
  s.chain->OnPress(s.left, s.right, QX::VR::IController::Trigger);
  if (!tool || tool->GetGrabMode() != TransformationTool::MainTarget) return state.SkipWithError("no two-hand grab");
  GeometryRenderer& renderer = *s.core->GetGeometryRenderer();
  int frame = 0;
  for (auto _ : state) {
    // The hand movement is inside the measured time here and in the mover's benchmark, so it adds
    // the same work to both. The frame number is already advanced when the clear below tests it,
    // so the first clear comes after 1024 steps.
    MoveHands(s, frame++);
    tool->Update(1.0f / 90.0f);
    // The gizmo's vertices pile up between frames' clears; clear now and then.
    if ((frame & 1023) == 0) renderer.Clear(false);
  }
  // Reading the final placement keeps the result of the updates in use.
  benchmark::DoNotOptimize(s.core->GetCurrentProject()->GetTransformation()->GetTransform());
}
BENCHMARK(BM_TransformationToolTwoHandStep)->Unit(benchmark::kNanosecond);

void BM_ObjectMoverTwoHandStep(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  auto box = std::make_shared<InteractiveBox>();
  box->SetSize({0.4f, 0.2f, 0.2f});
  // Both hands, at x = 0.1 and x = -0.1, have to find the box for a two-hand grab. Its place and
  // size thus depend on the start positions set in Start.
  box->SetPositionAndRotation({-0.2f, -0.1f, -0.2f}, glm::mat4(1.0f));
  s.core->GetObjectScene()->AddObject(box, "Default");
  DefaultToolObjectMover* mover = s.chain->GetRightTool()->GetObjectMover();
  s.chain->Update(1.0f / 90.0f);  // hover finds the box
  s.chain->OnPress(s.right, s.left, QX::VR::IController::Trigger);
  s.chain->OnPress(s.left, s.right, QX::VR::IController::Trigger);
  if (!mover || !mover->IsGrabbing()) {
    // The box was added to the scene above, so this early exit has to take it out just as the
    // normal end does.
    s.core->GetObjectScene()->RemoveObject(box, "Default");
    return state.SkipWithError("no two-hand grab");
  }
  int frame = 0;
  for (auto _ : state) {
    MoveHands(s, frame++);
    // Only the right hand's mover is updated, as only the right hand's tool is in the other
    // benchmark, so one step is compared with one step.
    mover->Update(1.0f / 90.0f);
  }
  benchmark::DoNotOptimize(box->GetTransform());
  s.core->GetObjectScene()->RemoveObject(box, "Default");
}
BENCHMARK(BM_ObjectMoverTwoHandStep)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
