// Speed of the surface mesh records on a 1 M-vertex mesh (a finely tessellated
// wavy sphere, 4 words per vertex, 2 M triangles, 32-bit indices):
//   Save:  SurfaceMesh::SaveToProject into a LevelDB project database,
//          against liblz4's high-compression level 9 on the same two arrays
//          (goal: within 1.2x);
//   Load:  reading the record back and building the mesh with its collision
//          mesh, against LZ4_decompress_safe of the same two blocks plus
//          QX::CollisionMesh::Build (goal: within 1.5x).
// Both pairs run in the same program, several times each; the best times and
// their ratios are printed at the end with the load average.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "benchsupport.h"
#include "foundation/meshset/meshrecord.h"
#include "foundation/meshset/surfacemesh.h"
#include "projectfileio/dbaccessor.h"
#include "qxframework/qxscene/qxcollisionmesh.h"

namespace {

constexpr int kSide = 1000;  // kSide x kSide vertices on a sphere

struct Fixture {
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
  vxbench::ScratchFolder folder;
  ProjectIO::DBAccessor db;

  Fixture() {
    vertices.reserve(static_cast<size_t>(kSide) * kSide * 4);
    for (int i = 0; i < kSide; ++i)
      for (int j = 0; j < kSide; ++j) {
        const float theta = 3.14159265f * (i + 0.5f) / kSide;
        const float phi = 6.2831853f * j / kSide;
        const float r = 50.0f + 2.0f * std::sin(7.0f * theta) * std::cos(5.0f * phi);
        const float n[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
        const uint32_t normal = static_cast<uint8_t>(static_cast<int8_t>(n[0] * 127)) |
                                static_cast<uint8_t>(static_cast<int8_t>(n[1] * 127)) << 8 |
                                static_cast<uint8_t>(static_cast<int8_t>(n[2] * 127)) << 16;
        vertices.insert(vertices.end(), {r * n[0], r * n[1], r * n[2], std::bit_cast<float>(normal)});
      }
    for (uint32_t i = 0; i + 1 < kSide; ++i)
      for (uint32_t j = 0; j < kSide; ++j) {
        const uint32_t a = i * kSide + j, b = i * kSide + (j + 1) % kSide;
        const uint32_t c = a + kSide, d = b + kSide;
        indices.insert(indices.end(), {a, b, c, b, d, c});
      }
    db.SetPath(folder.Path() / "db");
    leveldb::Options options;
    options.create_if_missing = true;
    if (!db.Open(options)) std::abort();
  }
  std::shared_ptr<SurfaceMesh> Mesh() const {
    auto mesh = std::make_shared<SurfaceMesh>("sphere");
    mesh->SetVertices(vertices, 4);
    mesh->SetIndices32(indices);
    mesh->SetBounds(glm::vec3(-52.0f), glm::vec3(52.0f));
    return mesh;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

double g_save = 0.0, g_lz4 = 0.0, g_load = 0.0, g_decode = 0.0;

// Times one iteration's body and keeps the best time in `best` (ms). `settle`
// runs untimed before each iteration.
template <typename Body>
void Timed(benchmark::State& state, double& best, Body body, const std::function<void()>& settle = {}) {
  best = 1e30;
  for (auto _ : state) {
    if (settle) settle();
    const auto start = std::chrono::steady_clock::now();
    body();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
}

void BM_SaveToProject(benchmark::State& state) {
  Fixture& f = Shared();
  auto mesh = f.Mesh();
  // Each save starts from a database at rest, as a project's does: without
  // this, back-to-back saves of 15 MB records into LevelDB's 4 MB write
  // buffer wait for the flush the previous save started.
  Timed(
      state, g_save,
      [&] {
        if (!mesh->SaveToProject(f.db, glm::vec3(255.0f), glm::mat4(1.0f))) state.SkipWithError("not saved");
      },
      [&] { f.db.GetDB()->CompactRange(nullptr, nullptr); });
}
BENCHMARK(BM_SaveToProject)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LZ4HC9SameArrays(benchmark::State& state) {
  const Fixture& f = Shared();
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(f.indices.size() * 4))));
  Timed(state, g_lz4, [&] {
    benchmark::DoNotOptimize(LZ4_compress_HC(reinterpret_cast<const char*>(f.vertices.data()), out.data(),
                                             static_cast<int>(f.vertices.size() * 4), static_cast<int>(out.size()), 9));
    benchmark::DoNotOptimize(LZ4_compress_HC(reinterpret_cast<const char*>(f.indices.data()), out.data(),
                                             static_cast<int>(f.indices.size() * 4), static_cast<int>(out.size()), 9));
  });
}
BENCHMARK(BM_LZ4HC9SameArrays)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LoadRecord(benchmark::State& state) {
  Fixture& f = Shared();
  f.Mesh()->SaveToProject(f.db, glm::vec3(255.0f), glm::mat4(1.0f));
  const std::string key = f.db.ExperimentKey("meshes::sphere");
  const bool stop = false;
  Timed(state, g_load, [&] {
    const MeshRecord record = f.db.GetMeshRecord(key, MeshRecord());
    SurfaceMesh mesh(record, "sphere", stop);
    // The tree follows on first need; the comparison builds it here.
    mesh.GetCollisionMesh()->Prepare();
  });
}
BENCHMARK(BM_LoadRecord)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LZ4DecodeAndBuildSameBlocks(benchmark::State& state) {
  const Fixture& f = Shared();
  const std::vector<uint8_t> vertexBlock = MeshRecords::CompressHC(f.vertices.data(), f.vertices.size() * 4);
  const std::vector<uint8_t> indexBlock = MeshRecords::CompressHC(f.indices.data(), f.indices.size() * 4);
  Timed(state, g_decode, [&] {
    std::vector<float> vertices(f.vertices.size());
    std::vector<uint32_t> indices(f.indices.size());
    LZ4_decompress_safe(reinterpret_cast<const char*>(vertexBlock.data()), reinterpret_cast<char*>(vertices.data()),
                        static_cast<int>(vertexBlock.size()), static_cast<int>(vertices.size() * 4));
    LZ4_decompress_safe(reinterpret_cast<const char*>(indexBlock.data()), reinterpret_cast<char*>(indices.data()),
                        static_cast<int>(indexBlock.size()), static_cast<int>(indices.size() * 4));
    std::vector<float> positions(vertices.size() / 4 * 3);
    for (size_t v = 0; v < vertices.size() / 4; ++v)
      for (int k = 0; k < 3; ++k) positions[v * 3 + k] = vertices[v * 4 + k];
    QX::CollisionMesh collision;
    collision.Build(positions, indices);
    collision.Prepare();
    benchmark::DoNotOptimize(&collision);
  });
}
BENCHMARK(BM_LZ4DecodeAndBuildSameBlocks)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  if (g_save > 0.0 && g_lz4 > 0.0)
    std::printf("save: best %.0f ms, LZ4 HC 9 of the same arrays %.0f ms, ratio %.2f (goal <= 1.2)\n", g_save, g_lz4,
                g_save / g_lz4);
  if (g_load > 0.0 && g_decode > 0.0)
    std::printf("load: best %.0f ms, LZ4 decode and collision build %.0f ms, ratio %.2f (goal <= 1.5)\n", g_load,
                g_decode, g_load / g_decode);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
