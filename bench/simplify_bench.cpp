// Quadric edge-collapse simplification of a marching-cubes mesh of the stent
// scan (thresholded at 250 and doubled along x and y by
// bench/marchingcubes_peer.py: about 1 M triangles) to a third of its
// triangles, on one thread: building the simplifier, the passes and the
// write-back. The yardstick, run by the same program on the same mesh: VTK's
// vtkQuadricDecimation with target reduction 2/3 (bench/simplify_peer.py).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/marchingcubes/quadricsimplifier.h"
#include "foundation/voxels/raster.h"

namespace {

// The mesh is made once, on first use, and also written as raw files for the Python peer. The
// benchmark simplifies a fresh copy in each iteration and leaves its best time and the triangle
// counts in globals. After the benchmarks have run, main starts the peer on those files and prints
// both times, so the globals must be filled before main reads them.
constexpr int kSize = 256;

// Must stay above the two commands: globals in one file are initialised in the order they are
// defined, and both commands use this path.
const std::filesystem::path kHere = vxbench::SourceRoot() / "bench";
const std::string kMaskPeer = "/usr/bin/python3 " + (kHere / "marchingcubes_peer.py").string();
const std::string kPeer = "/usr/bin/python3 " + (kHere / "simplify_peer.py").string();

// Stays 0 when the benchmark did not run, for instance when a filter left it out; main takes that
// as nothing to compare.
double g_ours = 0.0;
size_t g_input = 0, g_output = 0;

// Writes the bare elements with no header, so the reader has to know the type and count. T must be
// a plain type whose bytes are its value.
template <typename T>
void WriteFile(const std::string& path, const std::vector<T>& values) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
}

struct Mesh {
  // Declared first and so destroyed last. The one Mesh is static, which keeps the raw files in
  // place for the peer run after the benchmarks.
  vxbench::ScratchFolder folder;
  std::shared_ptr<MCMesh> mesh;
  std::string positions, indices;
  Mesh() {
    const std::string mask = (folder.Path() / "stent256.raw").string();
    vxbench::Run(kMaskPeer + " write " + mask + " 250");
    std::ifstream in(mask, std::ios::binary);
    Raster raster = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kSize));
    for (int z = 0; z < kSize; ++z) {
      // One byte per voxel, x fastest, then y, then z: 256 * 256 * 256 = 16,777,216 bytes, read a
      // row at a time into the raster's own rows.
      for (int y = 0; y < kSize; ++y) in.read(reinterpret_cast<char*>(raster.GetScanLinePtr(y, z)), kSize);
    }
    MCResultStore store;
    MarchingCubes::ExtractBinary(raster, {0, 0, 0, kSize - 1, kSize - 1, kSize - 1}, glm::ivec3(0),
                                 glm::ivec3(kSize), store, 0);
    mesh = MarchingCubes::MergeBlockResults(store, false, 1);
    std::vector<float> p;
    for (const MCVertex& v : mesh->vertices) p.insert(p.end(), {v.position.x, v.position.y, v.position.z});
    positions = (folder.Path() / "positions.raw").string();
    indices = (folder.Path() / "indices.raw").string();
    WriteFile(positions, p);
    // Widened to eight bytes per index, whatever type the mesh uses.
    WriteFile(indices, std::vector<int64_t>(mesh->indices.begin(), mesh->indices.end()));
  }
};

Mesh& GetMesh() {
  static Mesh mesh;
  return mesh;
}

void BM_SimplifyToAThird(benchmark::State& state) {
  const MCMesh& input = *GetMesh().mesh;
  double best = 1e30;
  for (auto _ : state) {
    // WriteTo overwrites the mesh, so each iteration needs its own full copy; it is made before
    // the clock starts.
    MCMesh mesh = input;
    const auto start = std::chrono::steady_clock::now();
    QuadricSimplifier simplifier;
    if (!simplifier.Build(mesh)) state.SkipWithError("mesh refused");
    // Integer division: 1,000,000 triangles give a target of 333,333.
    simplifier.Simplify(static_cast<int>(mesh.GetTriangleCount()) / 3, 7.0, false);
    simplifier.WriteTo(mesh);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    best = std::min(best, ms);
    g_output = mesh.GetTriangleCount();
  }
  g_input = input.GetTriangleCount();
  state.counters["triangles"] = static_cast<double>(g_input);
  state.counters["kept"] = static_cast<double>(g_output);
  // The fastest iteration, not the mean, is what main sets against VTK.
  g_ours = best;
}
// Manual time makes the library use the span set in the loop; otherwise the mesh copy would count
// as well.
BENCHMARK(BM_SimplifyToAThird)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "vtk", "python3-vtk9"},
                               {Y::kPythonModule, "imageio", "python3-imageio"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_ours <= 0.0) return 0;
  // Error output is joined to the normal output, so a failing peer's message is printed with the
  // results.
  const std::string output =
      vxbench::Run(kPeer + " time " + GetMesh().positions + " " + GetMesh().indices + " 2 2>&1");
  std::printf("stent mesh: %zu triangles, ours kept %zu\n%s", g_input, g_output, output.c_str());
  const size_t at = output.find("vtk: ");
  // The 5 skips the label "vtk: ", so "vtk: 812.5" reads as 812.5. A missing label or an
  // unreadable number gives 0, and the ratio is then left out.
  const double vtk = at == std::string::npos ? 0.0 : std::atof(output.c_str() + at + 5);
  if (vtk > 0.0) {
    std::printf("one thread: ours %.1f ms, vtkQuadricDecimation %.1f ms, ours / VTK = %.2f (goal <= 1, and < 2000 ms)\n",
                g_ours, vtk, g_ours / vtk);
  } else {
    std::printf("one thread: ours %.1f ms (goal < 2000 ms)\n", g_ours);
  }
  return 0;
}
