// Opening a project with many stored meshes: 100 meshes of 224 x 224 vertices
// (99,458 triangles each, about 10 M in all, 16-bit indices) in the project's
// metadata database.
//   Open:   a volume project opens and its frames run until every mesh is
//           loaded (records read and decoded on the mesh manager's pool,
//           mapped in the frames and filled on the pool; the collision
//           trees are built on the pool beside the decoding, and the time
//           runs until all are built);
//           the counter max_update_ms is the longest frame update meanwhile
//           (goal: at most 15 ms), max_update_cpu_ms the most CPU time the
//           main thread spent in one (the difference is time the thread
//           lost its CPU on a loaded machine); open_file_ms is the mean
//           time OpenProjectFile took before the first frame (it unpacks
//           the project's metadata archive), part of the time.
//   Floor:  LZ4 decoding of the same blocks plus the collision-tree builds,
//           on as many threads as the mesh manager's pool has (goal: Open
//           within 1.5x of it).
// Both run in the same program; compare their times.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshrecord.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/raster.h"
#include "platform/headlessgl.h"
#include "projectfileio/dbaccessor.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "qxframework/qxshader/qxshadermanager.h"
#include "qxframework/qxtexture/qxtexturemanager.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr int kMeshes = 100;
constexpr int kSide = 224;

struct Session {
  bool ready = false;
  std::string error;
  std::string home;
  std::string path;
  std::unique_ptr<Core> core;
  std::vector<MeshRecord> records;

  Session() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    ProjectIO::Project project = ProjectIO::CreateProject(home, "Meshes");
    project.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(16), 1, 0);
    project.AddBlock(Raster::ConstructEmpty(Raster::R8, glm::ivec3(16)), 0, 0, MemoryReservation(), false);
    project.FinilizeConversion();
    ProjectIO::DBAccessor db = project.GetDBAccessor();
    for (int m = 0; m < kMeshes; ++m) {
      // A wavy sheet, each one shifted.
      std::vector<float> vertices;
      vertices.reserve(kSide * kSide * 4);
      for (int i = 0; i < kSide; ++i)
        for (int j = 0; j < kSide; ++j)
          vertices.insert(vertices.end(), {i * 0.05f, j * 0.05f, m + 0.3f * std::sin(i * 0.2f + m) * std::cos(j * 0.3f),
                                           0.0f});
      std::vector<uint16_t> indices;
      for (int i = 0; i + 1 < kSide; ++i)
        for (int j = 0; j + 1 < kSide; ++j) {
          const uint16_t a = static_cast<uint16_t>(i * kSide + j), b = static_cast<uint16_t>(a + 1);
          const uint16_t c = static_cast<uint16_t>(a + kSide), d = static_cast<uint16_t>(c + 1);
          indices.insert(indices.end(), {a, b, c, b, d, c});
        }
      SurfaceMesh mesh("sheet" + std::to_string(m) + ".obj");
      mesh.SetVertices(vertices, 4);
      mesh.SetIndices16(indices);
      mesh.SetBounds(glm::vec3(0.0f, 0.0f, m - 0.3f), glm::vec3(kSide * 0.05f, kSide * 0.05f, m + 0.3f));
      if (!mesh.SaveToProject(db, glm::vec3(200.0f), glm::mat4(1.0f))) {
        error = "a mesh was not saved";
        return;
      }
      records.push_back(db.GetMeshRecord(db.ExperimentKey("meshes::" + mesh.GetName()), MeshRecord()));
    }
    path = home + "/Meshes";
    ready = true;
  }
  ~Session() {
    core.reset();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

Session& Shared() {
  static Session session;
  return session;
}

void BM_OpenProjectMeshes(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  double longest = 0.0, longestCpu = 0.0, openFile = 0.0;
  auto cpuMs = [] {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
  };
  for (auto _ : state) {
    auto* project = new VoxelProject(s.core.get());
    project->Init();
    s.core->SetProject(project);
    const auto openStart = std::chrono::steady_clock::now();
    if (!project->OpenProjectFile(s.path.c_str(), false)) return state.SkipWithError("not opened");
    openFile += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - openStart).count();
    const std::shared_ptr<MeshSet> set = project->GetMeshSetPtr();
    while (!set->IsLoadQueueEmpty()) {
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = cpuMs();
      project->Update(0.016f);
      longestCpu = std::max(longestCpu, cpuMs() - cpuStart);
      longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (set->GetMeshes().size() != kMeshes) return state.SkipWithError("meshes missing");
    // Loaded means pickable too: the trees the pool builds after the loads
    // count, as the floor's builds do (a tree already built returns at once).
    for (const std::shared_ptr<SurfaceMesh>& mesh : set->GetMeshes())
      if (const std::shared_ptr<QX::CollisionMesh> collision = mesh->ShareCollisionMesh()) collision->Prepare();
    state.PauseTiming();
    s.core->SetProject(nullptr);
    state.ResumeTiming();
  }
  state.counters["max_update_ms"] = longest;
  state.counters["max_update_cpu_ms"] = longestCpu;
  state.counters["open_file_ms"] = openFile / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenProjectMeshes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LZ4DecodeAndBuildSameCores(benchmark::State& state) {
  Session& s = Shared();
  if (!s.ready) return state.SkipWithError(s.error.c_str());
  const unsigned threads = TaskManager::WorkerCountFor(std::max(1u, std::thread::hardware_concurrency()));
  for (auto _ : state) {
    std::atomic<int> next{0};
    auto work = [&s, &next] {
      for (int m = next++; m < kMeshes; m = next++) {
        const MeshRecord& r = s.records[static_cast<size_t>(m)];
        std::vector<float> vertices(static_cast<size_t>(r.m_vertexDataSize) / 4);
        std::vector<uint16_t> indices(static_cast<size_t>(r.m_indexDataSize) / 2);
        LZ4_decompress_safe(reinterpret_cast<const char*>(r.m_vertexData.data()),
                            reinterpret_cast<char*>(vertices.data()), static_cast<int>(r.m_vertexData.size()),
                            r.m_vertexDataSize);
        LZ4_decompress_safe(reinterpret_cast<const char*>(r.m_indexData.data()),
                            reinterpret_cast<char*>(indices.data()), static_cast<int>(r.m_indexData.size()),
                            r.m_indexDataSize);
        std::vector<float> positions(vertices.size() / 4 * 3);
        for (size_t v = 0; v < vertices.size() / 4; ++v)
          for (int k = 0; k < 3; ++k) positions[v * 3 + k] = vertices[v * 4 + k];
        QX::CollisionMesh collision;
        std::vector<uint32_t> wide(indices.begin(), indices.end());
        collision.Build(positions, wide);
        collision.Prepare();
        benchmark::DoNotOptimize(&collision);
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (std::thread& t : pool) t.join();
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_LZ4DecodeAndBuildSameCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
