// Mesh creation of a volume project: a 256^3 mask of the stent scan (the scan
// thresholded at 500 and doubled along x and y, bench/marchingcubes_peer.py)
// stored as an 8-bit project of one block, meshed at level 0 by
// MeshManager::CreateMeshes with the project's frames running until the
// pending count is back at 0 (read, mask pass, cell walk, merge, surface mesh,
// upload; the pool builds the mesh's collision tree after that). Each run
// opens the project afresh and lets the opening's own work end first, so
// the block is in the project's cache, as the shown block is in a session.
//   CreateMeshes: the whole creation; max_update_ms is the longest frame
//                 update meanwhile (the one with the block's mask pass),
//                 which the comparison leaves out.
//   MaskPass:     the GPU mask pass of the same padded block alone (llvmpipe
//                 here), reported apart.
// The yardstick, run by the same program on the same mask: VTK's
// vtkFlyingEdges3D at 0.5 with its own threads (goal: the creation without
// the mask pass within 2x of it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxshader/optionaluniforms.h"
#include "qxframework/qxshader/qxshader.h"

namespace {

constexpr int kSize = 256;
// Creations and VTK runs of which the best counts: a loaded machine takes
// the cores away now and then.
constexpr int kRepeats = 8;

const std::string kPeer =
    "/usr/bin/python3 " + (vxbench::SourceRoot() / "bench" / "marchingcubes_peer.py").string();

double g_create = 0.0, g_withoutPass = 0.0, g_maskPass = 0.0;
int g_triangles = 0;

struct Session {
  bool ready = false;
  std::string error;
  std::string home;
  std::string maskPath;
  std::string path;
  Raster mask;
  std::unique_ptr<Core> core;

  Session() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return;
    maskPath = home + "/stent256.raw";
    vxbench::Run(kPeer + " write " + maskPath);
    std::ifstream in(maskPath, std::ios::binary);
    mask = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSize));
    for (int z = 0; z < kSize; ++z)
      for (int y = 0; y < kSize; ++y) in.read(reinterpret_cast<char*>(mask.GetScanLinePtr(y, z)), kSize);
    if (!in) {
      error = "no mask from " + kPeer;
      return;
    }
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    ProjectIO::Project project = ProjectIO::CreateProject(home, "Stent");
    project.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(kSize), 1, 0);
    project.AddBlock(mask, 0, 0, MemoryReservation(), false);
    project.FinilizeConversion();
    project.Close();
    path = home + "/Stent";
    ready = true;
  }
  ~Session() {
    core.reset();
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  VoxelProject* Open() {
    auto* project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    if (!project->OpenProjectFile(path.c_str(), false)) return nullptr;
    // Intensity meshing of every voxel that is not 0.
    QX::Shader& program = *project->GetDVR().lock()->GetMaskProgram();
    program.Use();
    QX::OptionalUniform::SetInt(program, "u_useColorMap", 0);
    QX::OptionalUniform::SetVec2(program, "u_nativeThreshold", glm::vec2(0.5f / 255.0f, 1.0f));
    // The opening's own work (the block's value ranges, the grey-value
    // totals) ends before the creation starts, as it would in a session.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settled) {
      project->Update(0.016f);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return project;
  }
};

Session& Shared() {
  static Session session;
  return session;
}

void BM_CreateMeshesLevel0(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  ConfigManager::SetVariable("positiveMask", false);
  ConfigManager::SetVariable("mcConnectedComponents", false);
  double longest = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    VoxelProject* project = s.Open();
    if (!project) return state.SkipWithError("not opened");
    MeshManager& manager = *project->GetMeshManager();
    manager.SetDepthLevel(0);
    manager.SetMarchingCubesRoi(glm::vec3(0.0f), glm::vec3(1.0f));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    double longestHere = 0.0;
    manager.CreateMeshes(project->GetMeshSetPtr().get(), &project->GetProject(),
                         project->GetDVR().lock()->GetMaskProgram(), {}, 0, false);
    while (manager.HasPendingTasks()) {
      const auto frame = std::chrono::steady_clock::now();
      project->Update(0.016f);
      longestHere = std::max(longestHere, vxbench::Milliseconds(frame));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double ms = vxbench::Milliseconds(start);
    state.PauseTiming();
    const auto meshes = project->GetMeshSetPtr()->GetMeshes();
    if (meshes.size() != 1) return state.SkipWithError("no mesh made");
    g_triangles = meshes[0]->GetIndexCount() / 3;
    g_create = g_create == 0.0 ? ms : std::min(g_create, ms);
    // The one block's mask pass is the longest frame update.
    g_withoutPass = g_withoutPass == 0.0 ? ms - longestHere : std::min(g_withoutPass, ms - longestHere);
    longest = std::max(longest, longestHere);
    s.core->SetProject(nullptr);
    state.ResumeTiming();
  }
  state.counters["max_update_ms"] = longest;
  state.counters["triangles"] = g_triangles;
}
BENCHMARK(BM_CreateMeshesLevel0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRepeats);

void BM_MaskPass(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  VoxelProject* project = s.Open();
  if (!project) return state.SkipWithError("not opened");
  QX::Shader& program = *project->GetDVR().lock()->GetMaskProgram();
  VoxelBlockTexture noMask;
  noMask.Create();
  const MCBox box{glm::vec3(0.0f), glm::vec3(1.0f + 1.0f / kSize)};
  for (auto _ : state) {
    state.PauseTiming();
    Raster padded = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSize + 1));
    padded.Place(s.mask, glm::ivec3(0));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (!MarchingCubes::RunMaskPass(padded, program, noMask, glm::ivec3(-1), glm::ivec3(-1), MCBox{}, box, 0, 1,
                                    false, false, false)) {
      return state.SkipWithError("mask pass refused");
    }
    const double ms = vxbench::Milliseconds(start);
    g_maskPass = g_maskPass == 0.0 ? ms : std::min(g_maskPass, ms);
  }
  s.core->SetProject(nullptr);
}
BENCHMARK(BM_MaskPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

double Field(const std::string& output, const std::string& key) {
  const size_t at = output.find(key);
  return at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + key.size());
}

void RunPeer() {
  const std::string output =
      vxbench::Run(kPeer + " time " + Shared().maskPath + " " + std::to_string(kRepeats) + " 2>&1");
  const double vtk = Field(output, "vtk: ");
  std::printf("cores %u; 256^3 stent mask at level 0: %d triangles\n", std::thread::hardware_concurrency(),
              g_triangles);
  std::printf("%s", output.c_str());
  std::printf("creation %.1f ms, without the frame of the mask pass %.1f ms (best of %d); the mask pass alone "
              "%.1f ms (best of 3)\n",
              g_create, g_withoutPass, kRepeats, g_maskPass);
  if (vtk > 0.0) {
    std::printf("creation without the mask pass / vtkFlyingEdges3D = %.1f / %.1f = %.1f (goal <= 2)\n",
                g_withoutPass, vtk, g_withoutPass / vtk);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "vtk", "python3-vtk9"},
                                {Y::kPythonModule, "imageio", "python3-imageio"},
                                {Y::kPythonModule, "skimage", "python3-skimage"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_create > 0.0 && g_maskPass > 0.0) RunPeer();
  return 0;
}
