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

#include <memory>
#include <string>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/dataslicerenderer.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvr/qxvr.h"
#include "toolchain/components/cutplane/cutplane.h"
#include "toolchain/components/cutplane/cutplanetoolscene.h"
#include "toolchain/tool.h"

namespace {

constexpr double kFrameMicroseconds = 1e6 / 90.0;

struct Session {
  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;
  std::unique_ptr<Tool> tool;
  CutPlane* cut = nullptr;
  CutPlaneToolScene* scene = nullptr;
};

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
    octree.SelectCutplaneIndex(i);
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
    total += vxbench::Milliseconds(start) * 1000.0;
    state.PauseTiming();
    vertices = front.GetVertices().size();
    front.Clear(false);
    renderer.Clear(false);
    state.ResumeTiming();
  }
  Report(state, total);
  state.counters["outline_vertices"] = double(vertices);
}
BENCHMARK(BM_TenOutlines)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RawDataPatch(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  const glm::mat4 m(1.0f);
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    s.scene->DrawRawDataPatch(glm::vec3(0.1f, 0.0f, -0.2f), m, 0.6f);
    glFinish();
    total += vxbench::Milliseconds(start) * 1000.0;
    state.PauseTiming();
    s.project->GetDataSliceRenderer()->Reset();
    state.ResumeTiming();
  }
  Report(state, total);
}
BENCHMARK(BM_RawDataPatch)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
