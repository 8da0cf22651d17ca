// Per-frame cost of the octree driver's block selection (OctreeDriver::Update
// without uploads) for a 4096 x 4096 x 1024 volume of 256^3 blocks: a tree of
// height 4 (16 blocks per edge, 4681 nodes) over a unit box, the viewer just
// outside one face looking across it.
//
// The project on disk has the tree's geometry but holds only the root block,
// so every other request returns at once empty, as a block that has not
// arrived yet: the
// figure is the selection walk, the sort and one GetBlock per candidate,
// never a texture upload. Tiny 4^3 textures stand in for resident blocks:
//   levels/3: levels 0-3 resident, the finest level missing: every frame the
//             nodes that want to refine ask for their children again;
//   levels/4: everything resident: the walk alone.
// Goal: under 2 ms per frame.
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchsupport.h"
#include "platform/headlessgl.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

constexpr int kHeight = 4;

bool MakeContextCurrent() { return Platform::MakeHeadlessGLContextCurrent(); }

// Settings and the empty project in a private temporary home.
std::filesystem::path SetUpHome() {
  static const std::filesystem::path vxg = [] {
    const std::string home = vxbench::MakeHome();
    if (home.empty()) return std::filesystem::path();
    ConfigManager::SetVariable("maxLevel", 0);
    ProjectIO::Project project = ProjectIO::CreateProject(home, "virtual");
    project.Init(ProjectIO::UINT8, ProjectIO::Channels(1), glm::ivec3(256), 1, kHeight);
    project.AddBlock(Raster::ConstructEmpty(Raster::R8, glm::ivec3(256)), 0, 0, MemoryReservation(), false);
    project.FinilizeConversion();
    project.Close();
    return std::filesystem::path(home) / "virtual" / "virtual.vxg";
  }();
  return vxg;
}

void BM_SelectionFrame(benchmark::State& state) {
  if (!MakeContextCurrent()) return state.SkipWithError("no OpenGL context");
  const std::filesystem::path vxg = SetUpHome();
  ProjectIO::Project project = ProjectIO::OpenProject(vxg);
  if (project.GetStatus() != ProjectIO::PS_VALID) return state.SkipWithError("project not opened");

  // One world unit across; the viewer 0.3 in front of the y = -0.5 face.
  UserCoordinateFrameTransformation transformation;
  transformation.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
  Core core;
  OctreeDriver driver;
  driver.Init(project, &transformation, nullptr, nullptr, &core, false);
  const glm::vec3 eye(0.1f, -0.8f, 0.05f);
  QX::Camera camera;
  camera.SetPosition(eye);
  camera.SetDirection(glm::vec3(0.0f, 1.0f, 0.0f));
  camera.SetUpVector(glm::vec3(0.0f, 0.0f, 1.0f));
  camera.UpdateView();
  driver.SetSelectionCamera(camera);
  driver.SetUseFakeHeadPosition(true);
  driver.SetFakeHeadPosition(eye);
  driver.SetHeadReferencePoint(eye);

  const int residentLevels = static_cast<int>(state.range(0));
  const int resident = ProjectIO::GetFirstIdOfLevel(8, residentLevels + 1);
  const Raster tiny = Raster::ConstructEmpty(Raster::R8, glm::ivec3(4));
  for (int id = 0; id < resident; ++id) {
    VoxelBlockTexture& texture = driver.GetNodeByID(id);
    texture.Create();
    texture.Upload(tiny);
  }

  // The root is the one real block: uploaded once, before the timing.
  for (int i = 0; i < 1000 && !driver.IsLoaded(0); ++i) driver.Update();
  if (!driver.IsLoaded(0)) return state.SkipWithError("root block not loaded");
  driver.TakeRequestLog();

  size_t requests = 0;
  for (auto _ : state) {
    driver.Update();
    requests += driver.TakeRequestLog().size();
  }
  size_t stops = 0;
  for (int id = 0; id < driver.GetNodeCount(); ++id) stops += driver.IsStop(id) ? 1 : 0;
  state.counters["requests/frame"] = double(requests) / double(state.iterations());
  state.counters["stopNodes"] = double(stops);
  state.counters["nodes"] = double(driver.GetNodeCount());
  driver.ClearCache();
}
BENCHMARK(BM_SelectionFrame)->ArgName("levels")->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
