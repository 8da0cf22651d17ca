// Landmark alignment with the transformation tool.
//
// BM_Fit99Pairs: TransformationTool::FitSimilarity of 99 pairs (centring,
// spreads, the 3 x 3 cross-covariance, its SVD, the sign fix, the matrix).
// Yardstick BM_SvdAndCentring99: one centring pass over the same points (both
// centroids and the centred copies) plus one Eigen JacobiSVD of a 3 x 3.
// Goal: the fit within 3 times the yardstick, same run.
//
// BM_BakeMillionVertices: the panel's "save surface alignment" of a mesh of
// 1 M vertices (its GPU copy read back, the alignment applied and saved into
// the project's database, the collision mesh rebuilt, the vertices uploaded).
// Yardstick BM_TransformLoopAndSave: a plain loop that applies the same
// matrix to the 1 M positions, then SurfaceMesh::SaveToProject of the mesh
// into the same database. Goal: within 1.5 times the yardstick, same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SVD>
#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "taskmanager/taskmanager.h"
#include "toolchain/components/transformationtool/transformationtool.h"
#include "toolchain/components/transformationtool/transformationtoolmenuhandler.h"
#include "toolchain/tool.h"

namespace {

constexpr size_t kPairs = 99;
constexpr int kSide = 1000;  // a 1000 x 1000 sheet: 1 M vertices

// Random points in the cube from -1 to 1. The same seed gives the same points, so both benchmarks
// of the fit work on equal data.
std::vector<glm::vec3> Cloud(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<glm::vec3> points(kPairs);
  for (glm::vec3& p : points) p = glm::vec3(u(rng), u(rng), u(rng));
  return points;
}

// Landmark pairs with a known answer: second is first under one similarity, plus a little noise,
// so the fit has a small residual to deal with instead of an exact match.
struct Pairs {
  std::vector<glm::vec3> first = Cloud(1);
  std::vector<glm::vec3> second;
  Pairs() {
    // The rightmost matrix acts first: scale by 2, turn by 0.7 radians, then shift. The point (0,
    // 0, 0) therefore lands on (0.3, 0.1, -0.2).
    const glm::mat4 m = glm::translate(glm::mat4(1.0f), glm::vec3(0.3f, 0.1f, -0.2f)) *
                        glm::rotate(glm::mat4(1.0f), 0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 3.0f))) *
                        glm::scale(glm::mat4(1.0f), glm::vec3(2.0f));
    const std::vector<glm::vec3> noise = Cloud(2);
    // The noise is at most 0.001 per axis, against a cloud that is about 4 wide after the scaling.
    for (size_t i = 0; i < kPairs; ++i) second.push_back(glm::vec3(m * glm::vec4(first[i], 1.0f)) + 0.001f * noise[i]);
  }
};

void BM_Fit99Pairs(benchmark::State& state) {
  const Pairs pairs;
  for (auto _ : state) {
    TransformationTool::FitResult fit = TransformationTool::FitSimilarity(pairs.first, pairs.second);
    benchmark::DoNotOptimize(fit.transform);
  }
}
BENCHMARK(BM_Fit99Pairs)->Unit(benchmark::kNanosecond);

void BM_SvdAndCentring99(benchmark::State& state) {
  const Pairs pairs;
  std::vector<glm::vec3> x(kPairs), y(kPairs);
  Eigen::Matrix3f h;
  // A fixed matrix stands in for the cross-covariance, so the yardstick holds the centring and the
  // SVD but not the cost of forming the matrix from the points.
  h << 1.0f, 0.2f, 0.3f, -0.1f, 0.9f, 0.4f, 0.25f, -0.3f, 1.1f;
  for (auto _ : state) {
    glm::vec3 cx(0.0f), cy(0.0f);
    for (size_t i = 0; i < kPairs; ++i) {
      cx += pairs.first[i];
      cy += pairs.second[i];
    }
    cx /= float(kPairs);
    cy /= float(kPairs);
    // The centroids must be complete before a point can be centred, hence the second loop.
    for (size_t i = 0; i < kPairs; ++i) {
      x[i] = pairs.first[i] - cx;
      y[i] = pairs.second[i] - cy;
    }
    benchmark::DoNotOptimize(x.data());
    benchmark::DoNotOptimize(y.data());
    // Makes the compiler assume that h may have changed. Otherwise it could compute the
    // decomposition of a constant matrix once, outside the loop.
    benchmark::DoNotOptimize(h);
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    benchmark::DoNotOptimize(svd.matrixU());
  }
}
BENCHMARK(BM_SvdAndCentring99)->Unit(benchmark::kNanosecond);

// A wavy sheet of kSide x kSide vertices with packed normals, 32-bit indices.
std::shared_ptr<SurfaceMesh> Sheet(const std::string& name) {
  auto mesh = std::make_shared<SurfaceMesh>(name);
  std::vector<float> vertices;
  // Four floats a vertex, three for the position and one that carries the packed normal: 4,000,000
  // floats or 16 MB.
  vertices.reserve(size_t(kSide) * kSide * 4);
  const uint32_t up = 127u << 8;  // (0, 127, 0) as bytes
  float normal;
  // The float only carries the four normal bytes. Copying the bits keeps them intact, where a
  // numeric conversion would turn 32512 into the number 32512.0 with other bytes.
  std::memcpy(&normal, &up, 4);
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j)
      vertices.insert(vertices.end(), {i * 0.008f, 0.2f * std::sin(i * 0.01f) * std::cos(j * 0.01f), j * 0.008f, normal});
  std::vector<uint32_t> indices;
  indices.reserve(size_t(kSide - 1) * (kSide - 1) * 6);
  // The grid has one cell less than vertices in each direction, so 999 x 999 cells with two
  // triangles each.
  for (int i = 0; i + 1 < kSide; ++i)
    for (int j = 0; j + 1 < kSide; ++j) {
      // Vertex (i, j) has index i * kSide + j, as in the loop above. The first cell has a = 0, b =
      // 1, c = 1000 and d = 1001, which gives the triangles 0, 1, 1000 and 1, 1001, 1000. Both
      // wind so that their cross product points along +y, as the packed normal does.
      const uint32_t a = uint32_t(i * kSide + j), b = a + 1, c = a + kSide, d = c + 1;
      indices.insert(indices.end(), {a, b, c, b, d, c});
    }
  mesh->SetVertices(std::move(vertices), 4);
  mesh->SetIndices32(std::move(indices));
  // The height stays within 0.2 of zero, being 0.2 times a sine and a cosine. The last vertex lies
  // at 999 * 0.008 = 7.992, just inside the bound of 8.
  mesh->SetBounds(glm::vec3(0.0f, -0.2f, 0.0f), glm::vec3(kSide * 0.008f, 0.2f, kSide * 0.008f));
  return mesh;
}

// Turns about the y axis first, then shifts. Both bake benchmarks apply this matrix, so their
// times belong to the same change.
const glm::mat4 kAlignment = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, -0.2f, 0.1f)) *
                             glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0.0f, 1.0f, 0.0f));

// A small project opened in a core, with the tool and its menu on top. Start may stop halfway, and
// the destructor copes with whatever exists by then.
struct Session {
  std::string error;
  std::string home;
  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;
  std::unique_ptr<Tool> tool;
  TransformationToolMenuHandler* menu = nullptr;

  bool Start() {
    home = vxbench::StartGLSession(error);
    if (home.empty()) return false;
    {
      // The scope ends the life of this handle before OpenProjectFile opens the same folder. One
      // empty block of 16^3 voxels is enough, as the benchmarks use the project for its meshes and
      // database.
      ProjectIO::Project store = ProjectIO::CreateProject(home, "Sheet");
      store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(16), 1, 0);
      store.AddBlock(Raster::ConstructEmpty(Raster::R8, glm::ivec3(16)), 0, 0, MemoryReservation(), false);
      store.FinilizeConversion();
    }
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    if (!project->OpenProjectFile((home + "/Sheet").c_str(), false)) {
      error = "the project did not open";
      return false;
    }
    tool = std::make_unique<Tool>(core.get(), "transformTool");
    tool->SetIsRight(true);
    tool->AddComponent<TransformationTool>();
    menu = tool->AddComponent<TransformationToolMenuHandler>();
    return true;
  }
  // The order matters. The tool was built on the core and goes first, then the project is taken
  // out, and background tasks are waited for while the core and the folder still exist. The checks
  // cover a Start that failed before making a core or a home.
  ~Session() {
    tool.reset();
    if (core) core->SetProject(nullptr);
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    core.reset();
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BakeMillionVertices(benchmark::State& state) {
  Session s;
  if (!s.Start()) return state.SkipWithError(s.error.c_str());
  MeshSet& set = *s.project->GetMeshSetPtr();
  std::shared_ptr<SurfaceMesh> mesh = Sheet("sheet");
  mesh->UploadToGpu(true);  // as loaded meshes are: only the GPU copy
  set.AddMesh(mesh);
  for (auto _ : state) {
    // Each bake resets the transform to identity, so it is set again before the clock starts. The
    // alignment therefore adds up in the vertices over the five rounds, while their number stays
    // the same.
    mesh->SetTransform(kAlignment);
    const auto start = std::chrono::steady_clock::now();
    s.menu->SaveSurfaceAlignment();
    state.SetIterationTime(Since(start));
    // An identity transform is the sign that the alignment was taken over. Without this check, a
    // save that returned early would count as a very fast one.
    if (mesh->GetTransform() != glm::mat4(1.0f)) return state.SkipWithError("not baked");
  }
  set.RemoveMesh("sheet");
}
BENCHMARK(BM_BakeMillionVertices)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TransformLoopAndSave(benchmark::State& state) {
  Session s;
  if (!s.Start()) return state.SkipWithError(s.error.c_str());
  // Unlike in the bake, the mesh is not uploaded, so its vertices stay in main memory where the
  // loop can edit them.
  std::shared_ptr<SurfaceMesh> mesh = Sheet("sheet");
  ProjectIO::DBAccessor& db = s.project->GetMeshManager()->GetDB();
  // Expresses the alignment in the mesh's own coordinates: into the base space, align, and back.
  // If the base were a scale by 2, the rotation would stay and the shift (0.5, -0.2, 0.1) would
  // become (0.25, -0.1, 0.05).
  const glm::mat4 a = glm::inverse(s.project->GetMeshSetPtr()->GetBaseTransform()) * kAlignment *
                      s.project->GetMeshSetPtr()->GetBaseTransform();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<float>& v = mesh->GetVertices();
    // Steps over whole vertices of four floats. The fourth, the packed normal, is left as it is,
    // so the yardstick does no work on normals.
    for (size_t i = 0; i + 3 < v.size(); i += 4) {
      // All three results are computed before the first is written back, because each depends on
      // the old x, y and z. The w of 1 lets the shift take effect.
      const glm::vec3 p(a * glm::vec4(v[i], v[i + 1], v[i + 2], 1.0f));
      v[i] = p.x, v[i + 1] = p.y, v[i + 2] = p.z;
    }
    if (!mesh->SaveToProject(db, glm::vec3(204.0f), glm::mat4(1.0f))) return state.SkipWithError("not saved");
    state.SetIterationTime(Since(start));
  }
}
BENCHMARK(BM_TransformLoopAndSave)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
