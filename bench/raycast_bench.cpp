// Frame time of the volume ray caster: a 256^3 16-bit volume (the stent CT of
// python3-imageio centred in it) in eight 128^3 bricks at 1280 x 720 on the
// headless context, composite and maximum intensity, the camera turning 3
// degrees per frame. The yardstick, run in the same program: VTK's GPU
// ray-cast mapper on the same Mesa (peer_vtk_render.py of the yardstick folder,
// VX_BENCH_YARDSTICKS or the build's VOXENTA_BENCH_YARDSTICKS, under
// xvfb-run); without xvfb-run or VTK (scripts/install-bench-deps.sh) the
// program says so in one line and exits 1.
// Equal quality on both sides: linear interpolation, and one sample per voxel
// of ray length (our Quality 1; VTK's automatic sample distance, without
// interaction, is the smallest voxel spacing).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "platform/headlessgl.h"
#include "configsettings/configmanager.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

namespace {

constexpr int kSize = 256;
constexpr int kBrick = 128;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
const std::string kPeer = vxbench::Env("VX_BENCH_YARDSTICKS", VOXENTA_BENCH_YARDSTICKS) + "/peer_vtk_render.py";

double g_ours[2] = {0.0, 0.0};  // ms per frame: composite, maximum intensity

bool MakeContextCurrent() { return Platform::MakeHeadlessGLContextCurrent(); }

// The same volume the yardstick draws, as raw 16-bit voxels (x fastest).
Raster StentVolume(const std::string& folder) {
  const std::string path = folder + "/stent.raw";
  vxbench::RunCommand("/usr/bin/python3 -c \"import os, numpy as np, imageio; "
      "v = np.zeros((256, 256, 256), np.uint16); "
      "v[:, 64:192, 64:192] = np.load(os.path.join(os.path.dirname(imageio.__file__), 'resources', 'images', "
      "'stent.npz'))['arr_0'].astype(np.uint16); v.tofile('" +
      path + "')\"");
  Raster volume = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kSize));
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(volume.GetScanLinePtr(0, 0)), static_cast<std::streamsize>(volume.GetDataSize()));
  if (!in.good()) return Raster();
  return volume;
}

struct Brick {
  VoxelBlockTexture texture;
  glm::mat4 world;
  glm::vec3 centre;
};

// Everything one run needs, built once.
struct Scene {
  bool ready = false;
  std::string error;
  std::string home;
  std::vector<std::unique_ptr<Brick>> bricks;
  glm::mat4 volumeWorld{1.0f};
  DenseVoxelRenderer renderer;
  QX::FBO view;
  GLuint sceneDepth = 0;

  Scene() {
    if (!MakeContextCurrent()) {
      error = "no OpenGL context";
      return;
    }
    // Settings go to a private temporary home, not the user's.
    home = vxbench::MakeHome();
    if (home.empty()) {
      error = "no temporary folder";
      return;
    }
    QX::ShaderManager::GetInstance().SetDirectory("shaders/");
    QX::TextureManager::GetInstance().SetDirectory("Textures/");
    RenderSchemes::OpenSchemeFile("shaders/RenderSchemes.xml");
    if (RenderSchemes::GetRenders().size() < 3) {
      error = "render schemes missing";
      return;
    }
    const Raster volume = StentVolume(home);
    if (!volume.Valid()) {
      error = "could not build the stent volume (python3-imageio)";
      return;
    }
    // 256 voxels span 2 world units, centred on the origin.
    ConfigManager::SetVariable("interpolateVoxels", true);  // linear, as VTK's
    volumeWorld = glm::translate(glm::mat4(1.0f), glm::vec3(-1.0f)) * glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
    for (int i = 0; i < 8; ++i) {
      const glm::ivec3 offset((i & 1) * kBrick, (i >> 1 & 1) * kBrick, (i >> 2) * kBrick);
      auto brick = std::make_unique<Brick>();
      brick->texture.Create();
      brick->texture.Upload(volume.Crop(offset, glm::ivec3(kBrick)));
      const glm::vec3 origin = glm::vec3(-1.0f) + glm::vec3(offset) * (2.0f / kSize);
      brick->world = glm::translate(glm::mat4(1.0f), origin);
      brick->centre = origin + glm::vec3(0.5f);
      bricks.push_back(std::move(brick));
    }
    renderer.Init(100, 100);
    renderer.SetFoveated(false);
    view.Init(kWidth, kHeight, true, false, true, false);
    std::vector<float> depth(static_cast<size_t>(kWidth) * kHeight, 1.0f);
    glGenTextures(1, &sceneDepth);
    glBindTexture(GL_TEXTURE_2D, sceneDepth);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, kWidth, kHeight, 0, GL_RED, GL_FLOAT, depth.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    ready = true;
  }

  ~Scene() {
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  // One frame as the octree driver runs it.
  void Frame(RenderSchemes& schemes, const QX::Camera& camera) {
    view.Bind();
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    schemes.ApplyCurrentPalette();
    schemes.ApplyCurrentRender();
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, sceneDepth);
    renderer.SetBlockMatrices(glm::inverse(volumeWorld), volumeWorld);
    renderer.BeginFrame(camera, false, glm::ivec2(0, 0));
    std::vector<Brick*> order;
    for (auto& brick : bricks) order.push_back(brick.get());
    const glm::vec3 eye = camera.GetPosition();
    std::sort(order.begin(), order.end(), [&](const Brick* a, const Brick* b) {
      return glm::length(a->centre - eye) < glm::length(b->centre - eye);
    });
    QX::Shader* program = schemes.GetCurrentRender()->GetShader();
    for (Brick* brick : order) {
      renderer.SetBlockMatrices(glm::inverse(brick->world), brick->world);
      renderer.SetBlockExtent(glm::vec3(1.0f));
      program->Use();
      renderer.BindColorTarget();
      brick->texture.Bind(0);
      renderer.RenderBlock(camera, *program, eye);
    }
    renderer.Blit();
    glFinish();
  }
};

Scene& GetScene() {
  static Scene scene;
  return scene;
}

// The camera of the yardstick (VTK's ResetCamera): 30 degrees of vertical
// view, the volume's bounding sphere just in view, turning about the vertical
// axis.
QX::Camera CameraAt(float degrees) {
  const float distance = std::sqrt(3.0f) / std::sin(glm::radians(15.0f));
  QX::Camera camera;
  camera.SetPerspective(30.0f, static_cast<float>(kWidth) / kHeight);
  camera.SetClipPlanes(0.1f, 50.0f);
  const float a = glm::radians(degrees);
  camera.SetPosition(glm::vec3(distance * std::sin(a), 0.0f, distance * std::cos(a)));
  camera.SetUpVector(glm::vec3(0.0f, 1.0f, 0.0f));
  camera.LookAt(glm::vec3(0.0f));
  camera.UpdateProjection();
  camera.UpdateView();
  return camera;
}

void BM_RayCastFrame(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  const bool mip = state.range(0) == 1;
  RenderSchemes schemes;
  schemes.ActivateRender(mip ? 2 : 0, true);
  RenderSchemes::Render& render = *schemes.GetCurrentRender();
  // The yardstick's transfer: grey ramp to 2000, opacity from 300 to 2000.
  render.FindVect2Parameter("Window")->value = glm::vec2(0.0f, 2000.0f / 65535.0f);
  render.FindVect2Parameter("Threshold")->value = glm::vec2(mip ? 0.0f : 300.0f / 65535.0f, 1.0f);
  render.FindFloatParameter("Brightness")->value = 0.0f;
  render.FindFloatParameter("Quality")->value = 1.0f;
  float degrees = 0.0f;
  scene.Frame(schemes, CameraAt(degrees));  // warm-up
  double seconds = 0.0;
  for (auto _ : state) {
    degrees += 3.0f;
    const QX::Camera camera = CameraAt(degrees);
    const auto start = std::chrono::steady_clock::now();
    scene.Frame(schemes, camera);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
  }
  g_ours[mip ? 1 : 0] = seconds / static_cast<double>(state.iterations()) * 1000.0;
}
BENCHMARK(BM_RayCastFrame)->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The yardstick's figures beside ours; false when it gave none.
bool RunPeer() {
  const std::string output = vxbench::RunCommand(std::string("xvfb-run -a /usr/bin/python3 ") + kPeer + " 2>&1");
  double peer[2] = {0.0, 0.0};
  const char* names[2] = {"composite", "mip"};
  for (int mode = 0; mode < 2; ++mode) {
    const size_t at = output.find(std::string(names[mode]) + ": ");
    if (at != std::string::npos) peer[mode] = std::atof(output.c_str() + at + std::strlen(names[mode]) + 2);
  }
  if (peer[0] <= 0.0 || peer[1] <= 0.0) {
    std::printf("peer failed:\n%s\n", output.c_str());
    return false;
  }
  for (int mode = 0; mode < 2; ++mode) {
    std::printf("%-9s ours %.1f ms/frame, VTK %.1f ms/frame, ours / VTK = %.2f\n", names[mode], g_ours[mode],
                peer[mode], g_ours[mode] / peer[mode]);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "xvfb-run", "xvfb"},
                                {Y::kPythonModule, "vtk", "python3-vtk9"},
                                {Y::kPythonModule, "imageio", "python3-imageio"},
                                {Y::kFile, kPeer, "set VX_BENCH_YARDSTICKS to its folder"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_ours[0] > 0.0 && g_ours[1] > 0.0 && !RunPeer()) return 1;
  return 0;
}
