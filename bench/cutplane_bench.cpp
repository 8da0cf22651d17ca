// The cut-plane tool's share of a frame.
//
// BM_TenOutlines: one idle Update of the tool (blade plus the dashed outlines
// of all ten cut planes) on a volume magnified 20 times, so that each outline
// is many dashes long; the renderers are emptied between frames as the frame
// loop does. Goal at 90 Hz (an 11.1 ms frame): "frame_share_pct" under 5.
//
// BM_RawDataPatch: the raw-data patch beside the blade, the slice render and
// the 512 x 512 blit (CutPlaneToolScene::DrawRawDataPatch), reported as
// measured on the machine's GL (llvmpipe on the build machines).
//
// Counters: "us_per_frame", "frame_share_pct".
#include <benchmark/benchmark.h>

#include <epoxy/gl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxvr/qxvr.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/components/cutplane/cutplanetoolscene.h"
#include "toolchain/tool.h"

namespace {

// Both benchmarks fill a Session through Start, add up their own steady_clock time around the one
// call of interest, and pass the total to Report, which sets the mean against this budget of about
// 11,111 microseconds. Clean-up between iterations falls outside that sum and also pauses the
// library's timer. The patch benchmark first replaces the empty project from Start with one it
// writes to disk, then pumps updates until loading ends.
constexpr double kFrameMicroseconds = 1e6 / 90.0;

// Members are destroyed in reverse order, so the tool goes before the core it was built with. The
// raw pointers are not deleted here: the project is handed to the core, and cut and scene come
// from the tool's AddComponent.
struct Session {
  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;
  std::unique_ptr<Tool> tool;
  CutPlane* cut = nullptr;
  CutPlaneToolScene* scene = nullptr;
};

// On false the benchmark is already marked as skipped and the Session is still empty, so the
// caller must return at once. The GL session comes first because the project's parts build GL
// objects.
bool Start(benchmark::State& state, Session& s) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return false;
  }
  s.core = std::make_unique<Core>(glm::ivec2(72, 72));
  s.project = new VoxelProject(s.core.get());
  s.project->Init();
  s.core->SetProject(s.project);
  s.tool = std::make_unique<Tool>(s.core.get(), "CutplaneTool");
  s.tool->SetIsRight(true);
  auto controller = std::make_shared<QX::VR::FakeController>("right", 1, true);
  controller->m_isRight = true;
  s.tool->SetController(controller);
  s.scene = s.tool->AddComponent<CutPlaneToolScene>();
  s.scene->Initialise(pugi::xml_node());
  s.cut = s.tool->AddComponent<CutPlane>();
  s.cut->Initialise(pugi::xml_node());
  return true;
}

// Call it after the loop, when the iteration count is final. A mean of 555.6 microseconds gives a
// share of 5.0 percent.
void Report(benchmark::State& state, double totalMicroseconds) {
  const double perFrame = totalMicroseconds / double(state.iterations());
  state.counters["us_per_frame"] = perFrame;
  state.counters["frame_share_pct"] = 100.0 * perFrame / kFrameMicroseconds;
}

void BM_TenOutlines(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  s.project->GetTransformation()->SetScale(20.0f);
  OctreeDriver& octree = *s.project->GetOctree();
  for (int i = 0; i < CutPlane::kPlaneCount; ++i) {
    // SetCutPlaneObject takes no index, so the plane has to be selected before each call.
    octree.SelectCutplaneIndex(i);
    // The fixed 2.0 keeps the vector from ever having zero length, so normalize is well defined.
    // Plane 0 points along (1, 2, 3) and plane 9 along (10, 2, -6), with offset 0.45.
    const glm::vec3 n = glm::normalize(glm::vec3(1.0f + float(i), 2.0f, 3.0f - float(i)));
    s.project->SetCutPlaneObject(glm::vec4(n, 0.05f * float(i)), false);
  }
  s.cut->SetShowAllPlanes(true);
  GeometryRenderer& front = *s.project->GetGrFront();
  GeometryRenderer& renderer = *s.core->GetGeometryRenderer();
  double total = 0.0;
  size_t vertices = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.cut->Update(1.0f / 90.0f);
    // Milliseconds times 1000 gives the microseconds Report expects.
    total += vxbench::Milliseconds(start) * 1000.0;
    state.PauseTiming();
    // Read before Clear empties the renderer; the counter shows the last frame's figure.
    vertices = front.GetVertices().size();
    front.Clear(false);
    renderer.Clear(false);
    state.ResumeTiming();
  }
  Report(state, total);
  state.counters["outline_vertices"] = double(vertices);
}
// The library may call the function several times while it looks for an iteration count that fills
// one second, and each call builds a new session.
BENCHMARK(BM_TenOutlines)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RawDataPatch(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  // A 64^3 gradient opened as the session's project with the shipped
  // renders, loaded before timing.
  if (RenderSchemes::GetRenders().size() != 4) {
    RenderSchemes::GetRenders().clear();
    RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
  }
  constexpr int n = 64;
  const std::filesystem::path folder = std::filesystem::path(vxbench::MakeHome()) / "projects";
  std::filesystem::create_directories(folder);
  {
    ProjectIO::Project store = ProjectIO::CreateProject(folder, "Gradient");
    store.Init(ProjectIO::UINT16, ProjectIO::SingleChannel, glm::ivec3(n), 1, 0);
    Raster block = Raster::ConstructEmpty(
        ProjectIO::DataTypeAndChannelToRasterType(ProjectIO::UINT16, ProjectIO::SingleChannel), glm::ivec3(n));
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(block.GetScanLinePtr(y, z));
        // The corner voxel reaches 63 + 126 + 189 = 378, the divisor, and so gets the full 65535;
        // the voxel at (1, 0, 0) gets 173. The product stays well inside int.
        for (int x = 0; x < n; ++x) row[x] = static_cast<uint16_t>((x + 2 * y + 3 * z) * 65535 / (6 * (n - 1)));
      }
    store.AddBlock(block, 0, 0, MemoryReservation(), false);
    store.FinilizeConversion();
  }
  // The project from Start is detached before s.project is overwritten, so no copy of the old
  // pointer may be used after this.
  s.core->SetProject(nullptr);
  s.project = new VoxelProject(s.core.get(), false);
  s.project->Init();
  s.core->SetProject(s.project);
  if (!s.project->OpenProjectFile((folder / "Gradient").string().c_str(), false)) {
    state.SkipWithError("the gradient project did not open");
    return;
  }
  s.project->LoadFirstFrame();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Runs at least 30 frames and then on while the project is busy, but the 30-second deadline
  // overrides both. Project update, off-screen render and task manager all get a turn in each
  // pass.
  for (int frame = 0; (s.project->IsBusy() || frame < 30) && std::chrono::steady_clock::now() < end; ++frame) {
    s.project->Update(0.016f);
    s.project->OnNonUIRender(0, false, s.core->GetCamera());
    TaskManager::GetInstance()->Update();
  }
  // Still busy here means the deadline ended the loop, and a half-loaded volume would give a
  // meaningless time.
  if (s.project->IsBusy()) {
    state.SkipWithError("the gradient project did not load");
    return;
  }
  const glm::mat4 m = glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f)));
  const float u = 0.5f * float(n);  // half the volume's edge, in object units
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.scene->DrawRawDataPatch(glm::vec3(1.0f, -2.0f, 0.5f), m, u);
    // GL calls may return before the work is done; without this wait the clock could stop with the
    // drawing still queued.
    glFinish();
    total += vxbench::Milliseconds(start) * 1000.0;
    state.PauseTiming();
    s.project->GetDataSliceRenderer()->Reset();
    state.ResumeTiming();
  }
  Report(state, total);
  // The patch must show data, or the figure measured an early return.
  s.scene->GetPatchFramebuffer()->BindForReading();
  // Four bytes per pixel, 1,048,576 in all for 512 x 512. RGBA rows also meet GL's default 4-byte
  // pack alignment, so no padding is written past the buffer.
  std::vector<unsigned char> pixels(4u * CutPlaneToolScene::kPatchSize * CutPlaneToolScene::kPatchSize);
  glReadPixels(0, 0, CutPlaneToolScene::kPatchSize, CutPlaneToolScene::kPatchSize, GL_RGBA, GL_UNSIGNED_BYTE,
               pixels.data());
  QX::FBO::BindDefault();
  uint64_t sum = 0;
  for (const unsigned char p : pixels) sum += p;
  // Alpha counts in the mean: an opaque black patch would read 63.75, and one of all zeros 0.
  state.counters["patch_mean"] = double(sum) / double(pixels.size());
  // The project is detached and the remaining tasks run out before the Session destroys the tool
  // and the core on return.
  s.core->SetProject(nullptr);
  TaskManager::GetInstance()->WaitUntilIdle();
  TaskManager::GetInstance()->Update();
}
BENCHMARK(BM_RawDataPatch)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
