// The tracing tool's assisted placement, per frame: the analysis of one
// 512 x 512 byte patch (centroid, rings, medians) against one summing pass
// over the same 256 KiB in the same run (counter "ratio" = analysis / pass;
// goal: under 1 ms and at most 8). Beside it, the GL side on the off-screen
// context (llvmpipe here): the blit into the tool's target and the
// read-back of one component, which the frame waits for.
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "benchsupport.h"
#include "qxframework/qxfbo.h"
#include "toolchain/components/swctool/patchanalysis.h"

namespace {

using Clock = vxbench::ThreadCpuClock;
constexpr int N = TracingPatch::kSize;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A blurred tube across the patch over faint noise: what a neurite looks like.
std::vector<uint8_t> TubeImage() {
  std::vector<uint8_t> image(size_t(N) * N);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> noise(0, 20);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) {
      const double d = std::abs(0.8 * x - 0.6 * y - 40.0);
      image[size_t(y) * N + size_t(x)] =
          uint8_t(std::min(255.0, 230.0 * std::exp(-d * d / (2.0 * 18.0 * 18.0)) + noise(random)));
    }
  return image;
}

void BM_TracingPatchAnalysis(benchmark::State& state) {
  const std::vector<uint8_t> image = TubeImage();
  AnalyseTracingPatch(image.data(), N, N, N);  // the working storage exists from here on
  double ours = 0.0, pass = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const TracingPatch patch = AnalyseTracingPatch(image.data(), N, N, N);
    benchmark::DoNotOptimize(patch);
    ours += Seconds(start);

    start = Clock::now();
    uint64_t sum = std::accumulate(image.begin(), image.end(), uint64_t(0));
    benchmark::DoNotOptimize(sum);
    pass += Seconds(start);
  }
  state.counters["analysis_us"] = 1e6 * ours / double(state.iterations());
  state.counters["pass_us"] = 1e6 * pass / double(state.iterations());
  state.counters["ratio"] = ours / pass;
}
BENCHMARK(BM_TracingPatchAnalysis)->Unit(benchmark::kMicrosecond);

void BM_TracingPatchReadBack(benchmark::State& state) {
  std::string why;
  if (!Platform::MakeHeadlessGLContextCurrent(&why)) {
    state.SkipWithError(("no off-screen GL context: " + why).c_str());
    return;
  }
  QX::FBO source, target;
  source.Init(N, N, false, true, true, false);
  target.Init(N, N, false, true, true, false);
  source.Bind();
  glClearColor(0.3f, 0.6f, 0.1f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  std::vector<uint8_t> readBack(size_t(N) * N);
  for (auto _ : state) {
    source.BindForReading();
    target.BindForDrawing();
    glBlitFramebuffer(0, 0, N, N, 0, 0, N, N, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, target.GetColorTexture()->GetName());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, readBack.data());
    benchmark::DoNotOptimize(readBack.data());
  }
  QX::FBO::BindDefault();
  state.counters["renderer_llvmpipe"] = std::string(reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
                                                .find("llvmpipe") != std::string::npos;
}
BENCHMARK(BM_TracingPatchReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
