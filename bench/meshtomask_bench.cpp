// Filling a 256^3 mask with the inside of a closed 10,000-triangle torus
// (ROIManager::MeshToMask: the renderer's mask cleared, then the pool's work
// until it is done; the completion's upload is not timed). The yardstick, in
// the same run: the collision mesh's Embree scene casting the same rays (one
// per row of voxels, along the grid's x axis) and counting all their hits,
// on one thread like the work. The goal is at most 1.5 times the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr int kSize = 256;
// Best ms: [0] one worker, [1] the pool's own count; the whole call, and the
// work after the call returned (the call clears and uploads the mask).
double g_ours[2] = {0.0, 0.0}, g_work[2] = {0.0, 0.0}, g_embree = 0.0;
int g_workers[2] = {0, 0};

struct Scene {
  bool ready = false;
  std::string error;
  std::string home;
  std::shared_ptr<DenseVoxelRenderer> renderer = std::make_shared<DenseVoxelRenderer>();
  std::shared_ptr<QX::CollisionMesh> mesh = std::make_shared<QX::CollisionMesh>();
  glm::mat4 voxelToMesh{1.0f};

  Scene() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return;
    ConfigManager::SetVariable("freeVideoMemoryKiB", 1 << 21);
    renderer->Init(100, 100);
    renderer->SetMaskDimensions(glm::ivec3(kSize));
    // 100 x 50 quads: 10,000 triangles.
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
    const int around = 100, section = 50;
    for (int i = 0; i < around; ++i) {
      for (int j = 0; j < section; ++j) {
        const float u = 6.2831853f * float(i) / float(around);
        const float v = 6.2831853f * float(j) / float(section);
        const float r = 1.0f + 0.45f * std::cos(v);
        vertices.insert(vertices.end(), {r * std::cos(u), r * std::sin(u), 0.45f * std::sin(v)});
        const auto at = [&](int a, int b) { return uint32_t((a % around) * section + b % section); };
        indices.insert(indices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
      }
    }
    mesh->Build(vertices, indices);
    mesh->Prepare();
    // The grid spans the torus's box and a little more.
    voxelToMesh = glm::scale(glm::translate(glm::mat4(1.0f), glm::vec3(-1.6f, -1.6f, -0.6f)),
                             glm::vec3(3.2f / kSize, 3.2f / kSize, 1.2f / kSize));
    ready = true;
  }
  ~Scene() {
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

Scene& GetScene() {
  static Scene scene;
  return scene;
}

// Argument: the pool's workers (0: as many as it starts with).
void BM_MeshToMask(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  ROIManager roi(nullptr, false);
  if (state.range(0) > 0) roi.GetTaskPool().SetWorkerCount(unsigned(state.range(0)));
  ROIManager::aabbf box;
  box.min = glm::vec3(-1.0f);
  box.max = glm::vec3(1.0f);
  double best = 1e30, bestWork = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    roi.MeshToMask(box, box, scene.voxelToMesh, scene.renderer, scene.mesh);
    const auto queued = std::chrono::steady_clock::now();
    roi.GetTaskPool().WaitUntilIdle();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    bestWork = std::min(bestWork, vxbench::Milliseconds(queued));
    roi.Update(nullptr, nullptr);  // the completion, untimed
  }
  const auto* voxels = reinterpret_cast<const uint16_t*>(scene.renderer->GetMaskRaster()->GetScanLinePtr(0, 0));
  state.counters["inside"] = double(std::count(voxels, voxels + size_t(kSize) * kSize * kSize, uint16_t(1)));
  state.counters["workers"] = double(roi.GetTaskPool().GetWorkerThreadIds().size());
  state.counters["work_ms"] = bestWork;
  const int slot = state.range(0) == 1 ? 0 : 1;
  g_ours[slot] = best;
  g_work[slot] = bestWork;
  g_workers[slot] = int(roi.GetTaskPool().GetWorkerThreadIds().size());
}
BENCHMARK(BM_MeshToMask)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EmbreeRowsCountingAllHits(benchmark::State& state) {
  Scene& scene = GetScene();
  if (!scene.ready) {
    state.SkipWithError(scene.error.c_str());
    return;
  }
  const glm::mat4& m = scene.voxelToMesh;
  const glm::vec3 c0(m[0]), c1(m[1]), c2(m[2]), c3(m[3]);
  double best = 1e30;
  long hits = 0;
  for (auto _ : state) {
    hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int z = 0; z < kSize; ++z) {
      for (int y = 0; y < kSize; ++y) {
        float distance = 0.0f;
        int count = 0;
        if (scene.mesh->RayCastCount(c3 + float(y) * c1 + float(z) * c2, c0, distance, count)) hits += count;
      }
    }
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  state.counters["hits"] = double(hits);
  g_embree = best;
}
BENCHMARK(BM_EmbreeRowsCountingAllHits)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_embree <= 0.0) return 0;
  std::printf("Embree, same rays (one per row), all hits, one thread: best %.1f ms\n", g_embree);
  for (int i = 0; i < 2; ++i) {
    if (g_ours[i] <= 0.0) continue;
    std::printf("MeshToMask 256^3, 10,000 triangles, %d worker(s): best %.1f ms in all (ratio %.2f), %.1f ms of it "
                "after the call (ratio %.2f); goal <= 1.5\n",
                g_workers[i], g_ours[i], g_ours[i] / g_embree, g_work[i], g_work[i] / g_embree);
  }
  return 0;
}
