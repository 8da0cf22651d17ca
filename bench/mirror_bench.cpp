// The studio camera's mirror: a new 2560 x 1440 RGBA capture uploaded on
// llvmpipe, against memcpy over the same bytes (goal: at least half its
// speed), and the same capture seen again, which must not be sent twice.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "benchsupport.h"
#include "foundation/voxels/raster.h"
#include "vrscene/dronecamera.h"

namespace {

constexpr int kWidth = 2560, kHeight = 1440;
double g_upload = 1e30, g_again = 1e30, g_memcpy = 1e30;
int g_repeatUploads = -1;

Raster Capture(uint8_t seed) {
  Raster raster = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(kWidth, kHeight, 1));
  std::memset(raster.GetScanLinePtr(0, 0), seed, raster.GetDataSize());
  return raster;
}

void BM_MirrorUploadsANewCapture(benchmark::State& state) {
  DroneCamera drone(nullptr);
  // Two captures in turn: each is new to the mirror when it comes.
  const Raster captures[2] = {Capture(1), Capture(2)};
  drone.UploadMirror(captures[1]);
  glFinish();
  int i = 0;
  vxbench::Best(state, g_upload, [&] {
    drone.UploadMirror(captures[i++ % 2]);
    glFinish();
    return glGetError() == GL_NO_ERROR;
  });
}
BENCHMARK(BM_MirrorUploadsANewCapture)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MirrorSeesTheSameCaptureAgain(benchmark::State& state) {
  DroneCamera drone(nullptr);
  const Raster capture = Capture(3);
  drone.UploadMirror(capture);
  glFinish();
  const int before = drone.GetMirrorUploads();
  vxbench::Best(state, g_again, [&] {
    drone.UploadMirror(capture);
    glFinish();
    return true;
  });
  g_repeatUploads = drone.GetMirrorUploads() - before;
}
BENCHMARK(BM_MirrorSeesTheSameCaptureAgain)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MemcpySameBytes(benchmark::State& state) {
  std::vector<char> from(size_t(kWidth) * kHeight * 4, 1), to(from.size(), 0);
  vxbench::Best(state, g_memcpy, [&] {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    return true;
  });
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (vxbench::StartGLSession(error).empty()) {
    std::fprintf(stderr, "no GL session: %s\n", error.c_str());
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_upload > 1e29 || g_memcpy > 1e29) return 0;
  std::printf("mirror upload of a new %d x %d RGBA capture: %.2f ms, memcpy %.2f ms, %.0f%% of memcpy speed "
              "(goal >= 50%%)\n",
              kWidth, kHeight, g_upload, g_memcpy, 100.0 * g_memcpy / g_upload);
  if (g_again < 1e29)
    std::printf("the same capture again: %.3f ms, %d uploads (goal 0)\n", g_again, g_repeatUploads);
  return 0;
}
