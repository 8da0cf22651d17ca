// The mesh corrector's split of a 500,000-triangle sphere as the tool runs
// it: the frame thread reads the mesh back from the GPU before the task and
// uploads the two pieces in its completion; the worker cuts. Counters:
// "frame_ms" (read-back plus upload), "worker_ms" (the cut) and "share" =
// frame / (frame + worker), the part of the work that lands in frames. Goal:
// the frame side stays well below the cut (share under 0.5).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "foundation/meshset/meshcutting.h"
#include "foundation/meshset/surfacemesh.h"
#include "platform/headlessgl.h"
#include "qxframework/qxassert.h"

namespace {

constexpr int kRings = 251;
constexpr int kSegments = 1000;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A unit sphere of 2 x kSegments x (kRings - 1) triangles, on the GPU.
std::shared_ptr<SurfaceMesh> UploadedSphere() {
  auto mesh = std::make_shared<SurfaceMesh>("sphere.obj");
  std::vector<float> vertices;
  for (int r = 0; r < kRings; ++r) {
    const double theta = M_PI * r / (kRings - 1);
    for (int s = 0; s < kSegments; ++s) {
      const double phi = 2 * M_PI * s / kSegments;
      vertices.insert(vertices.end(), {float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                       float(std::cos(theta)), 0.0f});
    }
  }
  std::vector<uint32_t> indices;
  for (int r = 0; r + 1 < kRings; ++r) {
    for (int s = 0; s < kSegments; ++s) {
      const uint32_t a = uint32_t(r * kSegments + s), b = uint32_t(r * kSegments + (s + 1) % kSegments);
      const uint32_t c = a + kSegments, d = b + kSegments;
      indices.insert(indices.end(), {a, c, d, a, d, b});
    }
  }
  mesh->SetVertices(vertices, 4);
  mesh->SetIndices32(indices);
  mesh->SetBounds(glm::vec3(-1.0f), glm::vec3(1.0f));
  mesh->UploadToGpu(true);
  return mesh;
}

void BM_SplitAsTheToolDoes(benchmark::State& state) {
  static const std::string home = [] {
    std::string folder = vxbench::MakeHome();
    LoggingFunc = nullptr;
    return folder;
  }();
  std::string why;
  if (home.empty() || !Platform::MakeHeadlessGLContextCurrent(&why)) {
    state.SkipWithError(("no temporary home or GL context: " + why).c_str());
    return;
  }
  const std::shared_ptr<SurfaceMesh> source = UploadedSphere();
  const MeshCutPlane plane{{0.01f, -0.02f, 0.03f}, {0.2f, 1.0f, 0.1f}};
  double frame = 0.0, worker = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    source->DownloadFromGpu(false);
    frame += Seconds(start);

    SurfaceMesh positive("sphere_p.obj"), negative("sphere_n.obj");
    start = std::chrono::steady_clock::now();
    if (!MeshCutting::SplitMesh(*source, positive, negative, plane)) state.SkipWithError("cut refused");
    source->FreeCpuCopy();
    positive.BuildCollisionMesh(false);
    negative.BuildCollisionMesh(false);
    worker += Seconds(start);

    start = std::chrono::steady_clock::now();
    positive.UploadToGpu(false);
    negative.UploadToGpu(false);
    frame += Seconds(start);
  }
  const double n = double(state.iterations());
  state.counters["frame_ms"] = 1e3 * frame / n;
  state.counters["worker_ms"] = 1e3 * worker / n;
  state.counters["share"] = frame / (frame + worker);
}
BENCHMARK(BM_SplitAsTheToolDoes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return vxbench::RunBenchmarks(argc, argv) ? 0 : 1; }
