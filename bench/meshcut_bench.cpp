// Cutting a sphere of 1 M triangles (about 500,000 vertices, four words each)
// through its middle by a tilted plane, and joining two such meshes. The
// yardsticks, run by the same program: VTK's vtkClipPolyData with a vtkPlane
// on the same mesh and plane, keeping both sides (bench/meshcut_peer.py), and
// a memcpy of the two source meshes' arrays into one buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "foundation/meshset/meshcutting.h"
#include "foundation/meshset/surfacemesh.h"

namespace {

// With 500 latitude intervals and 1000 segments there are 499 full rings plus two single pole
// vertices: 499 x 1000 + 2 = 499,002 vertices and 998,000 triangles.
constexpr int kRings = 501;      // latitude steps, poles included
constexpr int kSegments = 1000;  // longitude steps
// The plane passes about 0.03 from the origin, so the unit sphere in Source() falls into two
// pieces of similar size. The normal is not of unit length; RunPeer hands the same six numbers to
// the peer.
const MeshCutPlane kPlane{{0.01f, -0.02f, 0.03f}, {0.2f, 0.1f, 1.0f}};

const std::string kPeer =
    "/usr/bin/python3 " + (vxbench::SourceRoot() / "bench" / "meshcut_peer.py").string();

// Best times in milliseconds, written by the benchmarks and read by RunPeer after they have all
// ended. Zero means that the benchmark did not run, for instance because a filter left it out, and
// main tests for that.
double g_cut = 0.0, g_mergeArrays = 0.0, g_merge = 0.0, g_memcpy = 0.0, g_memcpyWarm = 0.0;
size_t g_triangles = 0, g_vertices = 0, g_positiveTriangles = 0, g_negativeTriangles = 0;

// A unit sphere around `centre` of 2 x kSegments x (kRings - 2) triangles.
std::unique_ptr<SurfaceMesh> Sphere(const std::string& name, glm::vec3 centre) {
  auto mesh = std::make_unique<SurfaceMesh>(name);
  std::vector<float> vertices;
  // Appends one vertex of four words: the position moved by the centre, then the normal packed
  // into the bits of a float. On a unit sphere p is both the offset from the centre and the
  // normal, so p must keep length 1 for its components to fit a signed byte.
  auto add = [&](glm::vec3 p) {
    const glm::vec3 n = glm::round(p * 127.0f);
    // Going through int8_t and then uint8_t keeps a negative component inside its own byte;
    // widened directly, its sign bits would overwrite the bytes above. The south pole's z of -127
    // becomes 0x81, so its word is 0x810000. The top byte stays 0.
    const uint32_t word = static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(n.x))) |
                          static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(n.y))) << 8 |
                          static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(n.z))) << 16;
    vertices.insert(vertices.end(), {centre.x + p.x, centre.y + p.y, centre.z + p.z, std::bit_cast<float>(word)});
  };
  add({0, 0, 1});
  // The poles are left out here, as each is one vertex rather than a ring of 1000 coincident ones,
  // which would give triangles without area.
  for (int r = 1; r < kRings - 1; ++r) {
    const double theta = M_PI * r / (kRings - 1);
    for (int s = 0; s < kSegments; ++s) {
      const double phi = 2 * M_PI * s / kSegments;
      add(glm::vec3(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)));
    }
  }
  add({0, 0, -1});
  // The south pole is added last, so its index is the vertex count less one: 499,001.
  const uint32_t south = static_cast<uint32_t>(vertices.size() / 4 - 1);
  // Index of segment s on ring r, where r counts from 1 because vertex 0 is the north pole. The
  // modulo closes the ring: ring(1, 1000) is 1 again, the same vertex as ring(1, 0), so no seam of
  // doubled vertices arises.
  auto ring = [](int r, int s) { return static_cast<uint32_t>(1 + (r - 1) * kSegments + s % kSegments); };
  std::vector<uint32_t> indices;
  // The north cap is a fan around vertex 0. Here and in the bands and the south cap the corners
  // run counter-clockwise seen from outside, so the faces agree with the outward normals.
  for (int s = 0; s < kSegments; ++s) indices.insert(indices.end(), {0, ring(1, s), ring(1, s + 1)});
  // Each of the 498 bands between neighbouring rings gives two triangles per segment, 996,000 in
  // all; the two caps add 1000 each.
  for (int r = 1; r < kRings - 2; ++r) {
    for (int s = 0; s < kSegments; ++s)
      indices.insert(indices.end(), {ring(r, s), ring(r + 1, s), ring(r + 1, s + 1), ring(r, s), ring(r + 1, s + 1),
                                     ring(r, s + 1)});
  }
  for (int s = 0; s < kSegments; ++s) indices.insert(indices.end(), {ring(kRings - 2, s), south, ring(kRings - 2, s + 1)});
  mesh->SetVertices(vertices, 4);
  mesh->SetIndices32(indices);
  mesh->SetBounds(centre - glm::vec3(1.0f), centre + glm::vec3(1.0f));
  return mesh;
}

// Built on first use and then shared by the cut benchmark and RunPeer, so VTK gets the very mesh
// that was cut here.
SurfaceMesh& Source() {
  static std::unique_ptr<SurfaceMesh> sphere = Sphere("sphere", glm::vec3(0.0f));
  return *sphere;
}

void BM_CutSphere(benchmark::State& state) {
  const SurfaceMesh& source = Source();
  double best = 1e30;
  for (auto _ : state) {
    // The pieces are new in every iteration and are built and destroyed outside the measured span;
    // only SplitMesh lies between the two clock readings.
    SurfaceMesh positive("p"), negative("n");
    const auto start = std::chrono::steady_clock::now();
    if (!MeshCutting::SplitMesh(source, positive, negative, kPlane)) state.SkipWithError("cut refused");
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    g_positiveTriangles = static_cast<size_t>(positive.GetIndexCount() / 3);
    g_negativeTriangles = static_cast<size_t>(negative.GetIndexCount() / 3);
  }
  // RunPeer takes its vertex count from here, so it depends on this benchmark having run.
  g_triangles = static_cast<size_t>(source.GetIndexCount() / 3);
  g_vertices = static_cast<size_t>(source.GetVertexCount());
  state.counters["triangles"] = static_cast<double>(g_triangles);
  g_cut = best;
}
BENCHMARK(BM_CutSphere)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The centres lie 3 apart and the radii are 1, so the spheres do not touch: x runs from -1 to 1
// and from 2 to 4.
struct Pair {
  std::unique_ptr<SurfaceMesh> first = Sphere("f", glm::vec3(0.0f));
  std::unique_ptr<SurfaceMesh> second = Sphere("g", glm::vec3(3.0f, 0.0f, 0.0f));
};

Pair& Sources() {
  static Pair pair;
  return pair;
}

// The two meshes' vertex arrays copied into one new vertex buffer and their
// index arrays into one new index buffer (new memory each time, as a merged
// mesh needs), or into buffers already mapped (the copy alone).
void CopyArrays(benchmark::State& state, bool fresh, double& result) {
  const Pair& pair = Sources();
  const size_t vertexBytes = (pair.first->GetVertices().size() + pair.second->GetVertices().size()) * 4;
  const size_t indexBytes = (pair.first->GetIndices32().size() + pair.second->GetIndices32().size()) * 4;
  // Filling the warm buffers touches their pages before the clock starts. In the fresh case they
  // stay empty.
  std::vector<char> warmVertices(fresh ? 0 : vertexBytes, 1), warmIndices(fresh ? 0 : indexBytes, 1);
  double best = 1e30;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // new char[] leaves the memory unwritten, so the cost of first touching its pages falls into
    // the timed memcpy. The buffers are freed after the time is taken.
    std::unique_ptr<char[]> newVertices(fresh ? new char[vertexBytes] : nullptr);
    std::unique_ptr<char[]> newIndices(fresh ? new char[indexBytes] : nullptr);
    char* vertices = fresh ? newVertices.get() : warmVertices.data();
    char* indices = fresh ? newIndices.get() : warmIndices.data();
    for (const SurfaceMesh* mesh : {pair.first.get(), pair.second.get()}) {
      // Indices are copied as they are, so those of the second mesh still count from 0. This
      // measures moving the bytes and does not yield a usable joined mesh.
      std::memcpy(vertices, mesh->GetVertices().data(), mesh->GetVertices().size() * 4);
      vertices += mesh->GetVertices().size() * 4;
      std::memcpy(indices, mesh->GetIndices32().data(), mesh->GetIndices32().size() * 4);
      indices += mesh->GetIndices32().size() * 4;
    }
    // Nothing reads the copies, so these calls keep the optimizer from dropping them.
    benchmark::DoNotOptimize(vertices);
    benchmark::DoNotOptimize(indices);
    benchmark::ClobberMemory();
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  result = best;
}

void BM_MemcpyOfTheArrays(benchmark::State& state) { CopyArrays(state, true, g_memcpy); }
BENCHMARK(BM_MemcpyOfTheArrays)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyOfTheArraysWarm(benchmark::State& state) { CopyArrays(state, false, g_memcpyWarm); }
BENCHMARK(BM_MemcpyOfTheArraysWarm)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MergeArrays(benchmark::State& state) {
  const Pair& pair = Sources();
  double best = 1e30;
  for (auto _ : state) {
    SurfaceMesh merged("m");
    const auto start = std::chrono::steady_clock::now();
    if (!MeshCutting::MergeMeshArrays(merged, *pair.first, *pair.second)) state.SkipWithError("merge refused");
    benchmark::DoNotOptimize(merged.GetVertices().data());
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  g_mergeArrays = best;
}
BENCHMARK(BM_MergeArrays)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Uses the same pair as BM_MergeArrays, so the two results can be compared directly.
void BM_MergeWithCollisionMesh(benchmark::State& state) {
  const Pair& pair = Sources();
  double best = 1e30;
  for (auto _ : state) {
    SurfaceMesh merged("m");
    const auto start = std::chrono::steady_clock::now();
    if (!MeshCutting::MergeMeshes(merged, *pair.first, *pair.second)) state.SkipWithError("merge refused");
    const double ms = vxbench::Milliseconds(start);
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
  }
  g_merge = best;
}
BENCHMARK(BM_MergeWithCollisionMesh)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writes the bare bytes without a header or count, in the machine's own byte order.
void WriteFile(const std::filesystem::path& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

void RunPeer() {
  vxbench::ScratchFolder folder;
  const SurfaceMesh& source = Source();
  std::vector<float> positions;
  // Takes words 0 to 2 of each vertex and drops the packed normal, leaving 12 bytes per vertex for
  // the peer.
  for (size_t v = 0; v < g_vertices; ++v)
    positions.insert(positions.end(), &source.GetVertices()[v * 4], &source.GetVertices()[v * 4 + 3]);
  const std::filesystem::path base = folder.Path() / "sphere";
  WriteFile(base.string() + ".f32", positions.data(), positions.size() * 4);
  WriteFile(base.string() + ".u32", source.GetIndices32().data(), source.GetIndices32().size() * 4);
  const float plane[6] = {kPlane.point.x, kPlane.point.y, kPlane.point.z,
                          kPlane.normal.x, kPlane.normal.y, kPlane.normal.z};
  WriteFile(base.string() + ".plane", plane, sizeof plane);
  // Standard error is joined to the output, so the peer's error messages are printed below too.
  const std::string output = vxbench::Run(kPeer + " " + base.string() + " 5 2>&1");
  std::printf("sphere: %zu vertices, %zu triangles; pieces %zu + %zu triangles\n", g_vertices, g_triangles,
              g_positiveTriangles, g_negativeTriangles);
  std::printf("%s", output.c_str());
  std::printf("cut: ours %.1f ms (goal < 500)", g_cut);
  // The number starts 5 characters on, after "vtk: ". Without that key, or without a number behind
  // it, vtk is 0 and the comparison is left out instead of dividing by zero.
  const size_t at = output.find("vtk: ");
  const double vtk = at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 5);
  if (vtk > 0.0) std::printf(", vtkClipPolyData %.1f ms, ours / VTK = %.2f (goal <= 1)", vtk, g_cut / vtk);
  std::printf("\nmerge of two spheres: arrays %.1f ms, memcpy into new memory %.1f ms, ratio %.2f (goal <= 3); "
              "memcpy into mapped memory %.1f ms, ratio %.2f; with the collision mesh %.1f ms\n",
              g_mergeArrays, g_memcpy, g_mergeArrays / g_memcpy, g_memcpyWarm, g_mergeArrays / g_memcpyWarm, g_merge);
}

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "vtk", "python3-vtk9"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  // The peer runs only when the cut, the array merge and the fresh memcpy all have times, since
  // the report divides by or builds on them.
  if (g_cut > 0.0 && g_mergeArrays > 0.0 && g_memcpy > 0.0) RunPeer();
  return 0;
}
