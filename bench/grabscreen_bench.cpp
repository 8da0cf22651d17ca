// Reading a 1920 x 1080 capture back (vxApplication::GrabScreen: the bound
// texture into a new RGB8 image) against a memcpy of the same 6 MB, the
// floor. Goal: at least a quarter of the memcpy's rate, so a captured
// frame costs a few milliseconds, not tens.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstring>
#include <vector>

#include "platform/headlessgl.h"
#include "vxapplication/vxapplication.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 3;

void BM_GrabScreen(benchmark::State& state) {
  if (!Platform::MakeHeadlessGLContextCurrent()) return state.SkipWithError("no OpenGL context");
  std::vector<unsigned char> pixels(kBytes, 0x5A);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, kWidth, kHeight, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
  vxApplication app;  // reads the bound texture; needs no session
  for (auto _ : state) {
    Raster image = app.GrabScreen(glm::ivec2(kWidth, kHeight), false);
    benchmark::DoNotOptimize(image.GetScanLinePtr(0, 0));
  }
  if (app.GrabScreen(glm::ivec2(kWidth, kHeight), false).GetScanLinePtr(kHeight / 2, 0)[kWidth] != 0x5A) {
    state.SkipWithError("the picture read back differs");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
  glDeleteTextures(1, &texture);
}
BENCHMARK(BM_GrabScreen)->Unit(benchmark::kMillisecond);

void BM_MemcpyFloor(benchmark::State& state) {
  std::vector<unsigned char> from(kBytes, 0x5A), to(kBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_MemcpyFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
