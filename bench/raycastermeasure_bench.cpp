// The ray caster's sample measurement: a box of 100^3 8-bit voxels (1 MB, read
// at full resolution) around a slab with holes, 64 x 64 ray sites, measured
// from cast-ray profiles (surfaces, meshes, thickness rays and one or two
// crossing-count rays per voxel). The yardstick, in the same run: Embree
// itself casting the same rays against the same three meshes (thickness rays
// against the bottom surface, per voxel the closed sample and, outside it, the
// box), crossings counted by re-casting past each hit, on as many threads.
#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "foundation/voxels/raster.h"
#include "platform/headlessgl.h"
#include "projectfileio/projectio.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"

namespace {

// Times the ray caster's measurement of a slab with holes against Embree casting comparable rays.
// Fixture writes the slab as a project, opens it and prepares one synthetic profile per ray site;
// both benchmarks share it through Shared. BM_Measure feeds the profiles to the caster on each
// pass. BM_EmbreeSameRays measures once to have the site coordinates, builds its own meshes from
// them and times only the casting.
constexpr int kVolume = 128;
constexpr int kSites = 64;
constexpr int kSamples = 128;
// Both ends are inclusive, so the slab is 40 samples thick. With 128 samples over 128 voxels these
// match the rows 44 to 83 that Fixture fills, and the two places must change together.
constexpr int kTop = 44, kBottom = 83;  // samples where the slab starts and ends

// The box: 100^3 voxels centred in the volume.
glm::mat4 Box() { return glm::scale(glm::mat4(1.0f), glm::vec3(50.0f)); }

// Holds the opened project and the ray profiles. A step that fails returns early and leaves ready
// false, which the benchmarks check before they touch project.
struct Fixture {
  std::string home = vxbench::MakeHome();
  std::unique_ptr<Core> core;
  VoxelProject* project = nullptr;
  std::vector<std::vector<float>> values, weights;
  bool ready = false;

  Fixture() {
    LoggingFunc = nullptr;
    if (home.empty() || !Platform::MakeHeadlessGLContextCurrent()) return;
    core = std::make_unique<Core>(glm::ivec2(72, 72));
    const std::filesystem::path root = std::filesystem::path(home) / "projects";
    std::filesystem::create_directories(root);
    {
      // The store lives only in this inner block, so it is closed before VoxelProject opens the
      // same folder below.
      ProjectIO::Project store = ProjectIO::CreateProject(root, "Slab");
      store.Init(ProjectIO::UINT8, ProjectIO::SingleChannel, glm::ivec3(kVolume), 1, 0);
      Raster block = Raster::ConstructEmpty(Raster::R8, glm::ivec3(kVolume));
      uint32_t seed = 7;
      for (int z = 0; z < kVolume; ++z)
        for (int y = 44; y < 84; ++y) {
          unsigned char* line = block.GetScanLinePtr(y, z);
          for (int x = 0; x < kVolume; ++x) {
            // A generator with a fixed seed, wrapping at 32 bits, gives the same voxels on each
            // run.
            seed = seed * 1664525u + 1013904223u;
            // A top byte below 51 makes a hole, about 51 / 256 or 20 % of the voxels. The others
            // get 1 to 255, so a filled voxel is never 0. The first step from seed 7 gives
            // 1025555898: its top byte is 61, so the voxel is filled, with 1 + 4006077 % 255 = 28.
            line[x] = (seed >> 24) < 51 ? 0 : static_cast<unsigned char>(1 + (seed >> 8) % 255);
          }
        }
      if (!store.AddBlock(block, 0, 0, MemoryReservation(), false)) return;
      store.FinilizeConversion();
      store.SetVoxelSize(glm::vec3(1.0f));
      store.SetMedianFilterSize(1);
    }
    project = new VoxelProject(core.get());
    project->Init();
    core->SetProject(project);
    if (!project->OpenProjectFile((root / "Slab").c_str(), false)) return;
    const int rays = kSites * kSites;
    values.assign(size_t(rays), std::vector<float>(kSamples, 0.0f));
    weights.assign(size_t(rays), std::vector<float>(kSamples, 1.0f));
    // The end of the fill is exclusive, hence the + 1. All 4096 rays get the same step profile, so
    // the expected surfaces are flat.
    for (auto& ray : values) std::fill(ray.begin() + kTop, ray.begin() + kBottom + 1, 200.0f);
    ready = true;
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// One whole measurement from the prepared profiles. The inputs are set before FindSurfaces runs,
// and the results stay in the caster for the callers to read.
void MeasureOnce(RayCaster& caster, const Fixture& f) {
  caster.SetTransform(Box());
  caster.SetHasMeasurement(true);
  caster.SetRayResults(f.values, {}, f.weights);
  caster.FindSurfaces();
}

void BM_Measure(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no headless GL context or project");
    return;
  }
  RayCaster& caster = *f.project->GetRayCaster();
  for (auto _ : state) MeasureOnce(caster, f);
  // Read after the loop, so these describe the last pass; they let a reader see that the
  // measurement still gives the same answer when its speed changes.
  state.counters["thickness"] = caster.GetAverageThickness();
  state.counters["level"] = caster.GetMeasuredLevel();
}
BENCHMARK(BM_Measure)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// One Embree scene of a triangle list.
struct Scene {
  // Embree reads the two vectors below in place rather than copying them, so they must neither
  // change size nor move while the scene is in use.
  RTCScene scene = nullptr;
  std::vector<float> vertices;
  std::vector<uint32_t> indices;
  Scene(RTCDevice device, std::vector<float> v, std::vector<uint32_t> i) : vertices(std::move(v)), indices(std::move(i)) {
    vertices.push_back(0.0f);  // Embree's vector loads read past the last vertex
    scene = rtcNewScene(device);
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    // The padding float is added before this call because push_back may move the data, and it is
    // left out of the count: 8 corners make 25 floats, and (25 - 1) / 3 = 8.
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(), 0,
                               3 * sizeof(float), (vertices.size() - 1) / 3);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, indices.data(), 0,
                               3 * sizeof(uint32_t), indices.size() / 3);
    rtcCommitGeometry(geometry);
    rtcAttachGeometry(scene, geometry);
    // The attached scene keeps its own reference, so the geometry lives until the scene is
    // released.
    rtcReleaseGeometry(geometry);
    rtcCommitScene(scene);
  }
  ~Scene() { rtcReleaseScene(scene); }

  // Nearest hit distance (infinity without one) and the number of crossings.
  float Cast(const glm::vec3& o, const glm::vec3& d, int& crossings) const {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    float nearest = std::numeric_limits<float>::infinity();
    float from = 0.0f;
    crossings = 0;
    for (;;) {
      // The ray is set up anew for each cast, because Embree overwrites tfar with the hit
      // distance, and a miss leaves geomID as it was, so it has to start out invalid.
      RTCRayHit hit{};
      hit.ray.org_x = o.x, hit.ray.org_y = o.y, hit.ray.org_z = o.z;
      hit.ray.dir_x = d.x, hit.ray.dir_y = d.y, hit.ray.dir_z = d.z;
      hit.ray.tnear = from;
      hit.ray.tfar = std::numeric_limits<float>::infinity();
      hit.ray.mask = ~0u;
      hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(scene, &context, &hit);
      if (hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) return nearest;
      nearest = std::min(nearest, hit.ray.tfar);
      ++crossings;
      // Restarting at the next float above the hit keeps the same surface from being found again,
      // which would never end the loop. Hits at exactly the same distance therefore count once.
      from = std::nextafter(hit.ray.tfar, std::numeric_limits<float>::infinity());
    }
  }
};

void Append(std::vector<float>& list, const glm::vec3& p) { list.insert(list.end(), {p.x, p.y, p.z}); }

void BM_EmbreeSameRays(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.ready) {
    state.SkipWithError("no headless GL context or project");
    return;
  }
  // The meshes the measurement builds: the same sites, top and bottom.
  RayCaster& caster = *f.project->GetRayCaster();
  // Done outside the timed loop, so the site coordinates read below come from a finished
  // measurement even when BM_Measure is filtered out.
  MeasureOnce(caster, f);
  const glm::mat4 b = Box();
  const int n = kSites;
  const uint32_t m = uint32_t(n * n);
  // The centre of a sample, mapped to 1 at the start of the ray and -1 at its end. Sample 44 gives
  // 0.3047 and sample 83 gives -0.3047; scaled by 50, the surfaces lie at y = 15.23 and -15.23,
  // 30.47 apart.
  const float top = 1.0f - 2.0f * (kTop + 0.5f) / kSamples, bottom = 1.0f - 2.0f * (kBottom + 0.5f) / kSamples;
  std::vector<float> topV, bottomV;
  for (uint32_t i = 0; i < m; ++i) {
    const glm::vec2 xz = caster.GetSiteCoords()[i];
    Append(topV, glm::vec3(b * glm::vec4(xz.x, top, xz.y, 1.0f)));
    Append(bottomV, glm::vec3(b * glm::vec4(xz.x, bottom, xz.y, 1.0f)));
  }
  auto v = [n](int c, int w) { return uint32_t(c + n * w); };
  std::vector<uint32_t> topI;
  for (int l = 0; l < n; ++l)
    for (int w = 0; w < n - 1; ++w) {
      // This triangle and the one that column l + 1 adds on the next line fill one grid cell: for
      // the first cell, (0, 1, 64) and (1, 65, 64). The bounds leave out triangles that would
      // reach past the grid.
      if (l != n - 1) topI.insert(topI.end(), {v(l, w), v(l + 1, w), v(l, w + 1)});
      if (l != 0) topI.insert(topI.end(), {v(l, w), v(l, w + 1), v(l - 1, w + 1)});
    }
  std::vector<float> sampleV = topV;
  sampleV.insert(sampleV.end(), bottomV.begin(), bottomV.end());
  std::vector<uint32_t> sampleI = topI;
  // The bottom repeats the top's triangles, moved on by the 4096 top vertices.
  for (const uint32_t i : topI) sampleI.push_back(i + m);
  // Walls along the first and last column, then along the first and last row, join top and bottom.
  // Without them the mesh would be open at its sides, and an odd number of crossings would no
  // longer mean that a ray started inside.
  for (const int h : {0, n - 1})
    for (int w = 0; w < n; ++w) {
      const uint32_t i = v(h, w);
      if (w != n - 1) sampleI.insert(sampleI.end(), {i, m + i, m + i + uint32_t(n)});
      if (w != 0) sampleI.insert(sampleI.end(), {m + i, i, i - uint32_t(n)});
    }
  for (const int r : {0, n - 1})
    for (int l = 0; l < n; ++l) {
      const uint32_t i = v(l, r);
      if (l != n - 1) sampleI.insert(sampleI.end(), {i, m + i, m + i + 1});
      if (l != 0) sampleI.insert(sampleI.end(), {m + i, i, i - 1});
    }
  std::vector<float> boxV;
  for (const glm::vec3& c : {glm::vec3(-1, 1, -1), glm::vec3(1, 1, -1), glm::vec3(-1, 1, 1), glm::vec3(1, 1, 1),
                            glm::vec3(-1, -1, -1), glm::vec3(1, -1, -1), glm::vec3(-1, -1, 1), glm::vec3(1, -1, 1)})
    Append(boxV, glm::vec3(b * glm::vec4(c, 1.0f)));
  // Two triangles per face. In a corner's index, 1 stands for +x, 2 for +z and 4 for the lower y,
  // so corner 5 is (1, -1, -1).
  std::vector<uint32_t> boxI = {0, 1, 2, 3, 2, 1, 4, 5, 6, 7, 6, 5, 0, 1, 4, 5, 4, 1,
                                2, 3, 6, 7, 6, 3, 0, 2, 4, 6, 4, 2, 1, 3, 5, 7, 5, 3};

  RTCDevice device = rtcNewDevice(nullptr);
  {
    // The inner block releases the scenes before their device. Top and bottom share one grid, so
    // the bottom surface takes the top's index list.
    const Scene bottomMesh(device, bottomV, topI), sampleMesh(device, sampleV, sampleI), boxMesh(device, boxV, boxI);
    const glm::vec3 normal(0.0f, -1.0f, 0.0f);
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into 1 and
    // caps large machines at 8.
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
    for (auto _ : state) {
      int crossings = 0;
      double thickness = 0.0;
      for (uint32_t i = 0; i < m; ++i)
        thickness += bottomMesh.Cast(glm::vec3(topV[3 * i], topV[3 * i + 1], topV[3 * i + 2]), normal, crossings);
      std::vector<double> sums(size_t(threads), 0.0);
      auto slab = [&](int t) {
        // The integer bounds of neighbouring workers meet, so each x is taken once: with 8
        // threads, worker 0 takes 0 to 11 and worker 1 takes 12 to 24.
        for (int x = 100 * t / threads; x < 100 * (t + 1) / threads; ++x)
          for (int y = 0; y < 100; ++y)
            for (int z = 0; z < 100; ++z) {
              const glm::vec3 p(float(x - 50), float(y - 50), float(z - 50));
              int count = 0;
              const float d = sampleMesh.Cast(p, normal, count);
              // An odd count means the voxel lies inside the closed sample, and the distance down
              // to the surface is added. A start above the slab meets its top and bottom, an even
              // count, and costs a second cast against the box.
              if (count % 2 == 1) {
                // Each worker writes only its own slot, so the sums need no lock.
                sums[size_t(t)] += d;
              } else {
                boxMesh.Cast(p, normal, count);
                sums[size_t(t)] += count;
              }
            }
      };
      std::vector<std::thread> workers;
      for (int t = 1; t < threads; ++t) workers.emplace_back(slab, t);
      // The calling thread takes the first share, so the number of threads at work is exactly the
      // clamped count. The joins must come before sums is read, as the workers hold it by
      // reference.
      slab(0);
      for (std::thread& worker : workers) worker.join();
      benchmark::DoNotOptimize(thickness);
      benchmark::DoNotOptimize(sums);
    }
  }
  rtcReleaseDevice(device);
}
// Wall time is needed here: the default CPU time covers the calling thread and would miss the
// workers' share.
BENCHMARK(BM_EmbreeSameRays)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
