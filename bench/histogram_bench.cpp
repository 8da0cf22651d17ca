// The octree driver's histogram pass over a 256^3 16-bit volume in eight
// 128^3 blocks at full resolution, on the headless context (llvmpipe runs on
// the CPU: the core count and LP_NUM_THREADS are printed with the figures).
// A frame with the pass minus a frame without it is the pass: the dispatches,
// the read-back of 8 x 256 counters and the finish. The yardstick, run in the
// same program: bench/histogram_peer.py, numpy.histogram over the same voxels
// (goal: at most twice numpy's time).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "projectfileio/projectio.h"
#include "projects/usercoordinateframetransformation.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"

namespace {

// Builds a small project on disk from generated noise, opens it in a rendering session and
// compares frames drawn with and without a histogram request. GetScene() builds the Scene once, on
// first use, and its constructor keeps drawing until the eight blocks are in the draw list, so
// loading stays out of the timings. The benchmark leaves its result in g_pass and the scene leaves
// the path of the raw voxels in g_raw; both are read after the benchmarks end, to run numpy on the
// same data.
constexpr int kVolume = 256;
constexpr int kBlock = 128;
constexpr int kView = 64;

// Stays 0 when the benchmark is filtered out or skipped, and main then leaves the peer out.
double g_pass = 0.0;  // ms, best
std::string g_raw;

// The driver is handed pointers to the transformation, schemes, renderer and core, so it is
// declared after them and destroyed before them. If setup stops early, ready stays false and error
// holds the reason the benchmark reports.
struct Scene {
  bool ready = false;
  std::string error;
  std::string home;
  ProjectIO::Project project;
  UserCoordinateFrameTransformation transformation;
  std::unique_ptr<RenderSchemes> schemes;
  DenseVoxelRenderer renderer;
  std::unique_ptr<Core> core;
  OctreeDriver driver;
  QX::FBO target;
  GLuint depth = 0;
  QX::Camera camera;

  Scene() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return;
    ConfigManager::SetVariable("maxLevel", 0);
    ConfigManager::SetVariable("interpolateVoxels", false);
    ConfigManager::SetVariable("freeVideoMemoryKiB", 2 * 1024 * 1024);
    // Noise over the whole range, a fifth of the voxels zero.
    std::vector<uint16_t> voxels(size_t(kVolume) * kVolume * kVolume);
    for (size_t i = 0; i < voxels.size(); ++i) {
      // The hash depends only on the index, so each run gets the same voxels. Multiples of 5
      // become zero and the rest take the top 16 bits, which are themselves zero about once in
      // 65536: far too rare to upset the 0.001 tolerance of the porosity check.
      const uint32_t h = vxbench::Hash(uint32_t(i));
      voxels[i] = h % 5 == 0 ? 0 : uint16_t(h >> 16);
    }
    g_raw = home + "/voxels.raw";
    std::ofstream(g_raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(voxels.data()), std::streamsize(voxels.size() * 2));
    {
      ProjectIO::Project p = ProjectIO::CreateProject(home, "noise");
      p.Init(ProjectIO::UINT16, ProjectIO::Channels(1), glm::ivec3(kBlock), 1, 1);
      // Block 0 gets a raster that no voxels are copied into; the noise goes into blocks 1 to 8,
      // the ones LeavesDrawn waits for.
      p.AddBlock(Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBlock)), 0, 0, MemoryReservation(), false);
      for (int id = 1; id <= 8; ++id) {
        Raster block = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kBlock));
        const glm::ivec3 origin = ProjectIO::GetBlockCoordinates(8, id) * kBlock;
        // A row is contiguous in both block and volume, so each copy moves 128 voxels, 256 bytes.
        // With origin (128, 0, 128), y = 2 and z = 1, the source starts at voxel (129 * 256 + 2) *
        // 256 + 128 = 8454784.
        for (int z = 0; z < kBlock; ++z)
          for (int y = 0; y < kBlock; ++y)
            std::memcpy(block.GetScanLinePtr(y, z),
                        &voxels[(size_t(origin.z + z) * kVolume + size_t(origin.y + y)) * kVolume + size_t(origin.x)],
                        kBlock * 2);
        p.AddBlock(block, 0, id, MemoryReservation(), false);
      }
      p.FinilizeConversion();
      p.Close();
    }
    // The writing project is closed and out of scope by now, so the driver works from what was
    // stored on disk.
    project = ProjectIO::OpenProject(std::filesystem::path(home) / "noise" / "noise.vxg");
    if (project.GetStatus() != ProjectIO::PS_VALID) {
      error = "project not opened";
      return;
    }
    RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
    schemes = std::make_unique<RenderSchemes>();
    schemes->ActivateRender(0, true);
    RenderSchemes::Render& render = *schemes->GetCurrentRender();
    render.FindVect2Parameter("Threshold")->value = glm::vec2(0.0f, 1.0f);
    renderer.Init(16, 16);
    renderer.SetFoveated(false);
    transformation.SetBoundingBox({glm::vec3(-0.5f), glm::vec3(0.5f)});
    transformation.SetScale(2.0f);
    core = std::make_unique<Core>();
    driver.Init(project, &transformation, schemes.get(), &renderer, core.get(), false);
    target.Init(kView, kView, true, false, true, false);
    glGenTextures(1, &depth);
    glBindTexture(GL_TEXTURE_2D, depth);
    // Each texel is 1.0, the far end of the default depth range, so nothing counts as standing in
    // front of the volume.
    const std::vector<float> far(kView * kView, 1.0f);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, kView, kView, 0, GL_RED, GL_FLOAT, far.data());
    // The texture has a single level; the default minifying filter expects mipmaps and would leave
    // it incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    const glm::vec3 eye(0.6f, 0.8f, 4.0f);
    camera.SetPerspective(40.0f, 1.0f);
    camera.SetClipPlanes(0.5f, 20.0f);
    camera.SetPosition(eye);
    camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
    camera.LookAt(glm::vec3(0.0f));
    camera.UpdateProjection();
    camera.UpdateView();
    driver.SetUseFakeHeadPosition(true);
    driver.SetFakeHeadPosition(eye);
    // The blocks need not be ready on the first frame, so frames repeat until they are drawn, and
    // 60 seconds bounds the wait if they never are.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end && !LeavesDrawn()) {
      Frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ready = LeavesDrawn();
    if (!ready) error = "the eight blocks were not drawn";
  }

  ~Scene() {
    if (depth != 0) glDeleteTextures(1, &depth);
    // The Scene is a function static, so this runs after main returns, when RunPeer has already
    // read the voxel file in this folder.
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  void Frame() {
    driver.Update();
    target.Bind();
    glViewport(0, 0, kView, kView);
    driver.Draw(static_cast<int>(depth), false, &camera);
    // Waits for the GL work to end, so a clock read after Frame() covers the drawing and not just
    // the queuing of commands.
    glFinish();
  }

  bool LeavesDrawn() {
    const std::vector<DrawListEntry>& list = driver.GetDrawList();
    // A list that still holds block 0, or only some of the eight, does not count as drawn.
    if (list.size() != 8) return false;
    for (const DrawListEntry& entry : list)
      if (entry.id < 1 || entry.id > 8 || !driver.GetNodeByID(entry.id).IsAllocated()) return false;
    return true;
  }
};

Scene& GetScene() {
  static Scene scene;
  return scene;
}

void BM_HistogramPass(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  scene.driver.SetCreateHistogram(true, 0, false);
  scene.Frame();  // warm-up: builds the program
  double best = 1e30, bestPlain = 1e30;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    scene.Frame();
    bestPlain = std::min(bestPlain, vxbench::Milliseconds(start));
    // A request covers a single frame, so it is renewed for each pass, and the frame timed just
    // before it serves as the plain one.
    scene.driver.SetCreateHistogram(true, 0, false);
    start = std::chrono::steady_clock::now();
    scene.Frame();
    const double ms = vxbench::Milliseconds(start);
    // The reported time is the whole frame with the pass, in seconds; the pass alone is in
    // pass_ms.
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    // A fifth of the voxels are zero: the pass saw them all.
    if (!scene.driver.GetIsHistogramReady() || std::abs(scene.driver.GetPorosity() - 0.2f) > 0.001f)
      state.SkipWithError("wrong histogram");
  }
  state.counters["frame_ms"] = bestPlain;
  // Best minus best: 52 ms with the pass and 40 ms without give 12. Timing noise could make the
  // difference negative, hence the floor of 0.
  g_pass = std::max(best - bestPlain, 0.0);
  state.counters["pass_ms"] = g_pass;
}
BENCHMARK(BM_HistogramPass)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunPeer() {
  // stderr is merged into the output so that a Python error shows up in the failure message below.
  const std::string output = vxbench::RunCommand("/usr/bin/python3 " +
                                                 (vxbench::SourceRoot() / "bench" / "histogram_peer.py").string() +
                                                 " " + g_raw + " 5 2>&1");
  const size_t at = output.find("histogram: ");
  // The label is 11 characters long, so parsing starts right at the number. A missing label or
  // unreadable number gives 0, which is treated as failure.
  const double peer = at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 11);
  const char* threads = std::getenv("LP_NUM_THREADS");
  std::printf("cores %u, LP_NUM_THREADS %s\n", std::thread::hardware_concurrency(), threads ? threads : "(unset)");
  if (peer <= 0.0) {
    std::printf("peer failed (python3-numpy?):\n%s\n", output.c_str());
    return;
  }
  std::printf("histogram pass over 256^3 16-bit voxels, best of 10: ours %.1f ms, numpy %.1f ms, ours / numpy = %.2f\n",
              g_pass, peer, g_pass / peer);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_pass > 0.0) RunPeer();
  return 0;
}
