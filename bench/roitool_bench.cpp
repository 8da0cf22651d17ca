// The region-of-interest tool's box editing: BM_RoiBoxEditingBothHands times
// RoiToolLogic::Update of both hands while the region is unlocked and a box
// is drawn (the missed-release check, the nearest corner and edge midpoint,
// the highlight with its sphere, the tip marker), the hands circling near
// the box so corners and edges light up in turn; each iteration also clears
// the geometry and the shared marker text as the frame does after the tools.
// BM_PlainDistancesBothHands,
// the yardstick, loops over the same 20 points (8 corners, 12 edge
// midpoints) for both hands and measures their world distances from the
// tips. Goal: the tool's step within 3 times the yardstick, same run.
//
// BM_RoiPanelRefresh times RoiToolMenuHandler::RefreshMenu of the General
// tab with 100 saved regions (a region for overlapping masks selected) and
// 255 masks listed; BM_CloneItemTemplatesAlone, its yardstick, clones the
// same 100 region and 255 mask item templates into a container and deletes
// them again. Goal: the refresh within 2 times the yardstick, same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "geometryrenderer/geometryrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "menustates/menustatemachine.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "taskmanager/taskmanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/scrollwindow.h"
#include "qxframework/qxgui/widget.h"
#include "toolchain/components/roitool/roitoollogic.h"
#include "toolchain/components/roitool/roitoolmenuhandler.h"
#include "toolchain/tool.h"
#include "toolchain/toolchain.h"
#include "toolchain/toolfactory/toolfactory.h"

namespace {

constexpr char kToolList[] = R"(<tools>
  <tool name='transformTool' icon='toolIcon.pvr' order='0'>
    <component class='DefaultToolDevices' inputmode='always'/>
  </tool>
  <tool name='RoiTool' icon='toolIcon.pvr' order='1'>
    <component class='DefaultToolDevices' inputmode='always'/>
    <component class='DefaultToolScene' inputmode='always'/>
    <component class='RoiToolLogic' inputmode='queue' priority='5'/>
    <component class='RoiToolMenuHandler' inputmode='always'/>
  </tool>
</tools>
)";

struct Session {
  std::unique_ptr<Core> core;
  std::shared_ptr<Toolchain> chain;
  std::shared_ptr<QX::VR::FakeController> right = std::make_shared<QX::VR::FakeController>("right", 1, true);
  std::shared_ptr<QX::VR::FakeController> left = std::make_shared<QX::VR::FakeController>("left", 0, false);
  QX::VR::DeviceList devices;
  VoxelProject* project = nullptr;
  std::string home;
  RoiToolLogic* rightLogic = nullptr;
  RoiToolLogic* leftLogic = nullptr;

  ~Session() {
    chain.reset();
    if (core) core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
  }
};

bool Start(benchmark::State& state, Session& s) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return false;
  }
  s.home = home;
  const std::filesystem::path fixture = std::filesystem::path(home) / "tools";
  std::filesystem::create_directories(fixture);
  std::ofstream(fixture / "Toolchain.xml") << kToolList;
  QX::FileSystem::ResetResources();
  QX::FileSystem::AddResourcesSearchPath(fixture);
  QX::FileSystem::AddResourcesSearchPath((vxbench::SourceRoot() / "data").string());
  GUILoader::GetInstance().SetDirectory("Menus/");
  GUILoader::GetInstance().LoadColorVariables();
  s.core = std::make_unique<Core>(glm::ivec2(72, 72));
  s.project = new VoxelProject(s.core.get());
  s.project->Init();
  s.core->SetProject(s.project);
  if (!s.project->GetTransformation() || !s.project->GetROIManager()) {
    state.SkipWithError("the project has no placement or region manager");
    return false;
  }
  // A volume two units across at a tenth of its size, a little turned.
  s.project->GetTransformation()->SetTransform(
      glm::rotate(glm::mat4(1.0f), 0.5f, glm::vec3(0.0f, 1.0f, 0.0f)) *
      glm::scale(glm::mat4(1.0f), glm::vec3(0.1f)));
  s.core->GetVRWorldTransform()->SetPosition(glm::vec3(0.0f));
  s.core->GetVRWorldTransform()->SetRotation(0.0f);
  s.right->m_isRight = true;
  s.left->m_isRight = false;
  s.chain = std::make_shared<Toolchain>(s.core.get());
  s.chain->Init();
  s.core->GetMenuStateMachine()->SetToolchain(s.chain);
  s.chain->OnControllersChanged(s.devices, s.left, s.right);
  s.chain->SetRightTool(s.chain->GetToolFactory().GetRightTool("RoiTool"));
  s.chain->SetLeftTool(s.chain->GetToolFactory().GetLeftTool("RoiTool"));
  s.rightLogic = s.chain->GetRightTool() ? s.chain->GetRightTool()->GetRoiToolLogic() : nullptr;
  s.leftLogic = s.chain->GetLeftTool() ? s.chain->GetLeftTool()->GetRoiToolLogic() : nullptr;
  if (!s.rightLogic || !s.leftLogic) {
    state.SkipWithError("the hands hold no region-of-interest tool");
    return false;
  }
  ROIManager& roi = *s.project->GetROIManager();
  roi.SetRoiBB(glm::vec3(-0.5f), glm::vec3(0.5f), true);
  roi.SetIsRoiDrawn(true);
  roi.Update(s.core->GetGeometryRenderer(), s.project);
  if (roi.GetRoiCorners().size() != 8) {
    state.SkipWithError("the box has no handles");
    return false;
  }
  return true;
}

// The hands circle the box at about its corners' distance.
void MoveHands(Session& s, int frame) {
  const float a = 0.01f * float(frame % 628);
  const glm::vec3 offset(0.0f, 0.0f, 0.07f);  // the tip is 0.07 ahead
  s.right->SetPosition(glm::vec3(0.06f * std::cos(a), 0.05f * std::sin(2.0f * a), 0.06f * std::sin(a)) +
                       offset);
  s.left->SetPosition(glm::vec3(-0.06f * std::cos(a), 0.05f * std::cos(a), -0.06f * std::sin(a)) + offset);
}

void BM_RoiBoxEditingBothHands(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  GeometryRenderer& renderer = *s.core->GetGeometryRenderer();
  UserGeometrySync& sync = *s.core->GetUserGeometrySync();
  int frame = 0;
  int64_t lit = 0;
  for (auto _ : state) {
    MoveHands(s, frame++);
    s.rightLogic->Update(1.0f / 90.0f);
    s.leftLogic->Update(1.0f / 90.0f);
    lit += s.rightLogic->IsHighlighting() || s.leftLogic->IsHighlighting();
    // What the frame does after the tools: the spheres drawn and cleared,
    // the shared tip markers handed on (alone: dropped).
    renderer.Clear(false);
    sync.SendUserGeometry();
  }
  // The share of frames in which a hand highlights a corner or an edge.
  state.counters["highlighted"] = frame > 0 ? double(lit) / double(frame) : 0.0;
}
BENCHMARK(BM_RoiBoxEditingBothHands)->Unit(benchmark::kNanosecond);

void BM_PlainDistancesBothHands(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  const ROIManager& roi = *s.project->GetROIManager();
  std::vector<glm::vec3> points = roi.GetRoiCorners();
  for (const ROIManager::Edge& edge : roi.GetRoiEdges()) points.push_back(0.5f * (edge.first + edge.second));
  const glm::mat4 toWorld = s.project->GetTransformation()->GetCorrectedTransform();
  int frame = 0;
  for (auto _ : state) {
    MoveHands(s, frame++);
    float nearest = 1e30f;
    for (const auto* hand : {s.right.get(), s.left.get()}) {
      const glm::vec3 tip = hand->m_position - 0.07f * glm::vec3(hand->m_orientation[2]);
      for (const glm::vec3& p : points)
        nearest = std::fmin(nearest, glm::distance(glm::vec3(toWorld * glm::vec4(p, 1.0f)), tip));
    }
    benchmark::DoNotOptimize(nearest);
  }
}
BENCHMARK(BM_PlainDistancesBothHands)->Unit(benchmark::kNanosecond);

constexpr int kBenchRegions = 100;
constexpr int kBenchMasks = 255;

void BM_RoiPanelRefresh(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  auto* menu = s.chain->GetRightTool()->GetMenuHandler<RoiToolMenuHandler>();
  if (!menu) {
    state.SkipWithError("the tool has no panel");
    return;
  }
  // An opened store (8^3, one channel), so the octree keeps mask volumes.
  const std::filesystem::path root = std::filesystem::path(s.home) / "projects";
  std::filesystem::create_directories(root);
  if (!std::filesystem::exists(root / "Panel")) {
    ProjectIO::Project store = ProjectIO::CreateProject(root, "Panel");
    store.Init(ProjectIO::UINT8, static_cast<ProjectIO::Channels>(1), glm::ivec3(8), 1, 0);
    store.AddBlock(Raster::ConstructEmpty(ProjectIO::DataTypeAndChannelToRasterType(
                                              ProjectIO::UINT8, static_cast<ProjectIO::Channels>(1)),
                                          glm::ivec3(8)),
                   0, 0, MemoryReservation(), false);
    store.FinilizeConversion();
  }
  s.project = new VoxelProject(s.core.get());
  s.project->Init();
  s.core->SetProject(s.project);
  if (!s.project->OpenProjectFile((root / "Panel").string().c_str(), false)) {
    state.SkipWithError("the panel's project does not open");
    return;
  }
  ROIManager& roi = *s.project->GetROIManager();
  for (int i = 0; i < kBenchRegions; ++i) {
    roi.SetRoiBB(glm::vec3(-0.5f), glm::vec3(0.1f + 0.001f * float(i)), true);
    roi.SaveRoiMeta(i % 2 == 1);
  }
  roi.SelectRoiByID(-1);
  for (int id = 1; id <= kBenchMasks; ++id) s.project->GetOctree()->SetMaskedVolumeByID(id, 1.0f);
  const std::unique_ptr<Widget> panel(menu->LoadMenu());
  auto* regions = panel ? dynamic_cast<ScrollWindow*>(panel->FindByName("roi_list_container")) : nullptr;
  auto* masks = panel ? dynamic_cast<ScrollWindow*>(panel->FindByName("mask_list_container")) : nullptr;
  if (!regions || !masks || regions->GetChildren().size() != size_t(kBenchRegions) ||
      masks->GetChildren().size() != size_t(kBenchMasks)) {
    const std::string why = "the panel lists " + std::to_string(regions ? regions->GetChildren().size() : 0) +
                            " regions and " + std::to_string(masks ? masks->GetChildren().size() : 0) +
                            " masks, not 100 and 255";
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) menu->RefreshMenu();
  state.counters["items"] = double(regions->GetChildren().size() + masks->GetChildren().size());
}
BENCHMARK(BM_RoiPanelRefresh)->Unit(benchmark::kMicrosecond);

void BM_CloneItemTemplatesAlone(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  const std::unique_ptr<Widget> region(GUILoader::GetInstance().LoadDOC("RoiItemTemplate.xml"));
  const std::unique_ptr<Widget> mask(GUILoader::GetInstance().LoadDOC("MaskItemTemplate.xml"));
  if (!region || !mask) {
    state.SkipWithError("no item templates");
    return;
  }
  Widget container;
  for (auto _ : state) {
    container.DeleteChildren();
    for (int i = 0; i < kBenchRegions; ++i) container.AddChild(region->DeepClone());
    for (int i = 0; i < kBenchMasks; ++i) container.AddChild(mask->DeepClone());
  }
}
BENCHMARK(BM_CloneItemTemplatesAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
