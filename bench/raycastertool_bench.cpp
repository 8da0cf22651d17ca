// The ray-caster tool's share of a frame: its update places the sampling box
// from the controller (per lock mode) and previews it into the session's
// geometry renderer (box, corner markers, threshold spheres); the renderer is
// cleared after each frame, outside the timing, as the application does. The argument is the lock mode.
// Goal at 90 Hz (an 11.1 ms frame): "frame_share_pct" under 1. Counters:
// "us_per_frame", "frame_share_pct".
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/voxels/raster.h"
#include "geometryrenderer/geometryrenderer.h"
#include "platform/headlessgl.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxvr/qxvr.h"
#include "toolchain/components/raycastertool/raycastertoollogic.h"
#include "toolchain/tool.h"

namespace {

constexpr double kFrameMicroseconds = 1e6 / 90.0;

struct Fixture {
  std::string home = vxbench::MakeHome();
  std::unique_ptr<Core> core;
  std::unique_ptr<Tool> tool;
  RayCasterToolLogic* logic = nullptr;
  bool ready = false;

  Fixture() {
    LoggingFunc = nullptr;
    if (home.empty() || !Platform::MakeHeadlessGLContextCurrent()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(home) / "projects";
    std::filesystem::create_directories(root);
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, "Empty");
      store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(64), 1, 0);
      Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(64));
      if (!store.AddBlock(block, 0, 0, MemoryReservation(), false)) return;
      store.FinilizeConversion();
      store.SetVoxelSize(glm::vec3(1.0f));
    }
    auto* project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    if (!project->OpenProjectFile((root / "Empty").c_str(), false)) return;
    tool = std::make_unique<Tool>(core.get(), "RayCasterTool");
    tool->SetIsRight(true);
    auto controller = std::make_shared<QX::VR::FakeController>("bench", 1, true);
    controller->SetPosition(glm::vec3(0.05f, 0.1f, 1.3f));
    controller->SetOrientation(glm::rotate(glm::mat4(1.0f), 0.6f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
    tool->SetController(controller);
    logic = tool->AddComponent<RayCasterToolLogic>();
    ready = true;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_BoxUpdate(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no headless GL context or project");
    return;
  }
  f.logic->SetLockMode(static_cast<int>(state.range(0)));
  GeometryRenderer& renderer = *f.core->GetGeometryRenderer();
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f.logic->Update(1.0f / 90.0f);
    benchmark::DoNotOptimize(f.logic->GetBoxTransform());
    total += vxbench::Milliseconds(start) * 1000.0;
    state.PauseTiming();
    renderer.Clear(false);  // the application's end of frame
    state.ResumeTiming();
  }
  const double perFrame = total / double(state.iterations());
  state.counters["us_per_frame"] = perFrame;
  state.counters["frame_share_pct"] = 100.0 * perFrame / kFrameMicroseconds;
}
BENCHMARK(BM_BoxUpdate)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
