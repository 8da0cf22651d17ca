// The DVID slice tool's frames against our loopback DVID server
// (tests/oracles/dvid_server.py), with the project's grabber. The argument is
// the motion: 0 an unlocked slice and a still controller, 1 an unlocked slice
// and a controller moving a quarter voxel a frame along the normal, 2 a
// locked slice.
// BM_SliceToolFrame: the tool's update (logic and dial) as fast as it runs;
// goal: under 1 % of a 90 Hz frame. Counters "us_per_frame", "frame_share_pct".
// BM_SliceToolRequests: three seconds of frames paced at 90 Hz; counter
// "requests_per_s", the HTTP requests that reached the server; goal: none in
// modes 0 and 2 (a 32-voxel slice a quarter voxel a frame is about 22 slice
// steps a second in mode 1, one or a few box requests each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/voxels/dvidgrabber.h"
#include "foundation/voxels/raster.h"
#include "online/urlservice.h"
#include "platform/headlessgl.h"
#include "projectfileio/projectio.h"
#include "projects/itransformation.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxvr/qxvr.h"
#include "toolchain/components/dvidslicetool/dvidslicetoollogic.h"
#include "toolchain/components/dvidslicetool/dvidslicetoolscene.h"
#include "toolchain/tool.h"

namespace {

constexpr double kFrameMicroseconds = 1e6 / 90.0;

struct Fixture {
  std::string home = vxbench::MakeHome();
  vxbench::OracleServer server{"dvid_server.py", {"serve"}};
  std::unique_ptr<Core> core;
  std::unique_ptr<Tool> tool;
  std::shared_ptr<QX::VR::FakeController> controller;
  DVIDSliceToolLogic* logic = nullptr;
  DVIDSliceToolScene* scene = nullptr;
  VoxelProject* project = nullptr;
  bool ready = false;

  Fixture() {
    LoggingFunc = nullptr;
    if (home.empty() || !server.Running() || !Platform::MakeHeadlessGLContextCurrent()) return;
    WebUtils::Service& service = WebUtils::Service::GetInstance();
    if (service.GetConnectionCount() == 0) service.Init(2, WebUtils::ConnectionSettings());
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(home) / "projects";
    std::filesystem::create_directories(root);
    {
      ProjectIO::Project store = ProjectIO::CreateProject(root, "Linked");
      store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(32), 1, 0);
      Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(32));
      if (!store.AddBlock(block, 0, 0, MemoryReservation(), false)) return;
      store.FinilizeConversion();
      store.SetVoxelSize(glm::vec3(1.0f));
      if (!store.SetDVIDFields("default", server.Url(""), "abc123", "grey")) return;
    }
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    if (!project->OpenProjectFile((root / "Linked").c_str(), false)) return;
    project->GetTransformation()->SetScale(0.02f);
    ConfigManager::SetVariable("sliceSizeR", 32);
    tool = std::make_unique<Tool>(core.get(), "DVIDSliceTool");
    tool->SetIsRight(true);
    controller = std::make_shared<QX::VR::FakeController>("bench", 1, true);
    controller->m_isRight = true;
    controller->SetPosition(glm::vec3(0.1f, 1.2f, -0.3f));
    controller->SetOrientation(glm::rotate(glm::mat4(1.0f), 0.6f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
    tool->SetController(controller);
    scene = tool->AddComponent<DVIDSliceToolScene>();
    scene->Initialise(pugi::xml_node());
    logic = tool->AddComponent<DVIDSliceToolLogic>();
    ready = logic->PlaceSlice() && WaitForSlice();
  }

  bool WaitForSlice() {
    DVIDGrabber& grabber = *project->GetDVIDGrabber();
    for (int i = 0; i < 2000 && grabber.GetCurrentSlice().width == 0; ++i) {
      grabber.Update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return grabber.GetCurrentSlice().width != 0;
  }

  // Locks the slice in mode 2, takes the start position and forgets earlier
  // requests; the controller's motion per frame.
  glm::vec3 StartMotion(int mode) {
    project->GetDVIDGrabber()->SetActive(mode == 2);
    logic->Update(1.0f / 90.0f);
    TakeRequests();
    const float scale = project->GetTransformation()->GetScale();
    return (mode == 1 ? 0.25f * scale : 0.0f) * glm::vec3(controller->m_orientation[1]);
  }

  // One frame of the application: finished slices arrive, then the tool.
  void Frame() {
    project->GetDVIDGrabber()->Update();
    logic->Update(1.0f / 90.0f);
    scene->Update(1.0f / 90.0f);
  }

  // The requests the server saw since the last call.
  int TakeRequests() const {
    const std::string log = vxbench::Run("curl -s -f '" + server.Url("/log?clear=1") + "'");
    int count = 0;
    for (size_t at = log.find("/api/"); at != std::string::npos; at = log.find("/api/", at + 1)) ++count;
    return count;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_SliceToolFrame(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no headless GL context, DVID server or placed slice");
    return;
  }
  const glm::vec3 step = f.StartMotion(static_cast<int>(state.range(0)));
  double total = 0.0;
  for (auto _ : state) {
    f.controller->SetPosition(f.controller->m_position + step);
    const auto start = std::chrono::steady_clock::now();
    f.Frame();
    total += vxbench::Milliseconds(start) * 1000.0;
  }
  const double perFrame = total / double(state.iterations());
  state.counters["us_per_frame"] = perFrame;
  state.counters["frame_share_pct"] = 100.0 * perFrame / kFrameMicroseconds;
}
BENCHMARK(BM_SliceToolFrame)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SliceToolRequests(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no headless GL context, DVID server or placed slice");
    return;
  }
  const glm::vec3 step = f.StartMotion(static_cast<int>(state.range(0)));
  const auto frame = std::chrono::microseconds(static_cast<int64_t>(kFrameMicroseconds));
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (auto _ : state) {
    f.controller->SetPosition(f.controller->m_position + step);
    f.Frame();
    next += frame;
    std::this_thread::sleep_until(next);
  }
  const double seconds = vxbench::Milliseconds(start) / 1000.0;
  state.counters["requests_per_s"] = f.TakeRequests() / seconds;
}
BENCHMARK(BM_SliceToolRequests)->DenseRange(0, 2)->Iterations(270)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kProgram, "curl", "curl"}, {Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
