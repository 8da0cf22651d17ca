// Speed of the collision mesh: the inside test of every point of a 128^3
// grid (VX_BENCH_GRID changes the size) against a closed surface of about
// 100k triangles (VTK's marching-cubes surface of the stent CT scan), one
// RayCastCount along +x per point on one thread; also random box and sphere
// queries on the same surface. Every query also counts the heap allocations
// it makes (the malloc family is interposed here): the goal is none.
//
// The yardstick, run in the same program after the benchmarks: VTK's
// vtkSelectEnclosedPoints on the same points and surface, on one thread
// (bench/enclosedpoints_vtk.py with /usr/bin/python3); without VTK
// (scripts/install-bench-deps.sh) the program says so in one line and exits 1.
// The goal is at most VTK's time.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <glm/common.hpp>
#include <glm/vec4.hpp>

#include "benchsupport.h"
#include "qxframework/qxscene/qxcollisionmesh.h"

// Heap allocations made by this thread while t_countAllocations is set.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
__thread bool t_countAllocations = false;
std::atomic<long> g_allocations{0};
inline void Count() {
  if (t_countAllocations) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}
}

namespace {

const std::string kPeer =
    (vxbench::SourceRoot() / "bench" / "enclosedpoints_vtk.py").string();

int GridSize() {
  const char* text = std::getenv("VX_BENCH_GRID");
  const int n = text ? std::atoi(text) : 128;
  return n > 1 ? n : 128;
}

template <typename T>
std::vector<T> ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<T> data(static_cast<size_t>(in.tellg()) / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * sizeof(T)));
  return data;
}

// The surface, its grid of points and our answers, made once.
struct Surface {
  vxbench::ScratchFolder folder;
  std::string prefix = (folder.Path() / "stent").string();
  QX::CollisionMesh mesh;
  size_t triangles = 0;
  glm::vec3 lo{0.0f}, hi{0.0f};
  std::vector<glm::vec3> points;
  std::vector<uint8_t> inside;
  double seconds = 0.0;  // best time of the whole grid

  Surface() {
    vxbench::Run("/usr/bin/python3 " + kPeer + " surface " + prefix);
    std::vector<float> vertices = ReadRaw<float>(prefix + ".f32");
    std::vector<uint32_t> indices = ReadRaw<uint32_t>(prefix + ".u32");
    if (vertices.empty() || indices.empty()) std::abort();
    triangles = indices.size() / 3;
    lo = hi = glm::vec3(vertices[0], vertices[1], vertices[2]);
    for (size_t i = 0; i + 2 < vertices.size(); i += 3) {
      const glm::vec3 v(vertices[i], vertices[i + 1], vertices[i + 2]);
      lo = glm::min(lo, v);
      hi = glm::max(hi, v);
    }
    const auto start = std::chrono::steady_clock::now();
    mesh.Build(vertices, indices);
    mesh.Prepare();
    buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int n = GridSize();
    std::vector<float> axes[3];
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < n; ++i) {
        axes[k].push_back(static_cast<float>(lo[k] + (i + 1) * (double(hi[k]) - lo[k]) / (n + 1)));
      }
    }
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) points.emplace_back(axes[0][x], axes[1][y], axes[2][z]);
    inside.assign(points.size(), 0);
  }
  double buildSeconds = 0.0;
};

Surface& TheSurface() {
  static Surface surface;
  return surface;
}

void BM_InsideTest(benchmark::State& state) {
  Surface& s = TheSurface();
  long insideCount = 0, queries = 0;
  g_allocations = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    insideCount = 0;
    t_countAllocations = true;
    for (size_t i = 0; i < s.points.size(); ++i) {
      float distance = 0.0f;
      int count = 0;
      const bool in = s.mesh.RayCastCount(s.points[i], glm::vec3(1.0f, 0.0f, 0.0f), distance, count) && (count & 1);
      s.inside[i] = in;
      insideCount += in;
    }
    t_countAllocations = false;
    queries += static_cast<long>(s.points.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s.seconds == 0.0 || seconds < s.seconds) s.seconds = seconds;
  }
  state.counters["triangles"] = static_cast<double>(s.triangles);
  state.counters["points"] = static_cast<double>(s.points.size());
  state.counters["inside"] = static_cast<double>(insideCount);
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(queries), benchmark::Counter::kIsRate);
  state.counters["allocs/query"] = static_cast<double>(g_allocations.load()) / static_cast<double>(queries);
  state.counters["build_ms"] = s.buildSeconds * 1e3;
}
BENCHMARK(BM_InsideTest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Random boxes or spheres across the surface's bounds, sized like brushes.
void BM_VolumeQueries(benchmark::State& state) {
  Surface& s = TheSurface();
  const bool boxes = state.range(0) == 0;
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<glm::vec4> queries(100000);
  for (glm::vec4& q : queries) {
    q = glm::vec4(glm::mix(s.lo, s.hi, glm::vec3(unit(random), unit(random), unit(random))), 0.5f + 4.0f * unit(random));
  }
  long answered = 0, hits = 0;
  g_allocations = 0;
  for (auto _ : state) {
    t_countAllocations = true;
    for (const glm::vec4& q : queries) {
      const glm::vec3 c(q);
      hits += boxes ? !s.mesh.IsBoxClear(c - q.w, c + q.w) : s.mesh.TouchesSphere(c, q.w);
    }
    t_countAllocations = false;
    answered += static_cast<long>(queries.size());
  }
  state.SetLabel(boxes ? "IsBoxClear" : "TouchesSphere");
  state.counters["queries/s"] = benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["touching"] = static_cast<double>(hits) / static_cast<double>(answered);
  state.counters["allocs/query"] = static_cast<double>(g_allocations.load()) / static_cast<double>(answered);
}
BENCHMARK(BM_VolumeQueries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunYardstick() {
  Surface& s = TheSurface();
  if (s.seconds == 0.0) return;
  double vtkSeconds = 0.0;
  const std::string output =
      vxbench::Run("/usr/bin/python3 " + kPeer + " select " + s.prefix + " " + std::to_string(GridSize()));
  std::vector<uint8_t> vtkInside = ReadRaw<uint8_t>(s.prefix + ".inside");
  if (std::sscanf(output.c_str(), "%lf", &vtkSeconds) != 1 || vtkInside.size() != s.inside.size()) {
    std::printf("yardstick failed: no answer from VTK\n");
    return;
  }
  size_t agree = 0, vtkCount = 0;
  for (size_t i = 0; i < vtkInside.size(); ++i) {
    agree += (vtkInside[i] != 0) == (s.inside[i] != 0);
    vtkCount += vtkInside[i] != 0;
  }
  std::printf("inside test of %zu points against %zu triangles, one thread:\n", s.points.size(), s.triangles);
  std::printf("  ours %.3f s, VTK vtkSelectEnclosedPoints %.3f s, ours / VTK = %.4f\n", s.seconds, vtkSeconds,
              s.seconds / vtkSeconds);
  std::printf("  points inside: ours %zu, VTK %zu; answers agree on %.4f %% of the points\n",
              static_cast<size_t>(std::count(s.inside.begin(), s.inside.end(), 1)), vtkCount,
              100.0 * double(agree) / double(vtkInside.size()));
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "vtk", "python3-vtk9"},
                               {Y::kPythonModule, "imageio", "python3-imageio"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  RunYardstick();
  return 0;
}
