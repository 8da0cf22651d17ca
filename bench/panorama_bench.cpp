// The stereo panorama's direction table (PanoramaConverter) at the size a
// 4096 x 4096 "Stereo for PC" capture uses (faces of 1024, a 4096 x 2048 table
// per eye): built afresh, and asked for again through PanoramaConverter::Shared
// as every further capture of that size does. Goal: under 50 ms the second
// time; the first build is printed beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "vxapplication/panoramaconverter.h"

namespace {

constexpr int kFace = 1024;

double g_first = 0.0;   // ms
double g_second = 0.0;  // ms, slowest repeat

double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_PanoramaTable(benchmark::State& state) {
  for (auto _ : state) {
    // Another size first, so the next call builds the table.
    PanoramaConverter::Shared(8, true);
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const PanoramaConverter> first = PanoramaConverter::Shared(kFace, false);
    g_first = Milliseconds(start);
    first.reset();
    start = std::chrono::steady_clock::now();
    std::shared_ptr<const PanoramaConverter> again = PanoramaConverter::Shared(kFace, false);
    const double second = Milliseconds(start);
    benchmark::DoNotOptimize(again->At(kFace, kFace));
    if (second > g_second) g_second = second;
    state.SetIterationTime(second / 1000.0);
    if (again->GetWidth() != 4 * kFace) state.SkipWithError("wrong table");
  }
}
BENCHMARK(BM_PanoramaTable)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("direction table %d x %d: first build %.0f ms, again %.3f ms (goal under 50 ms)\n", 4 * kFace,
              2 * kFace, g_first, g_second);
  return g_second > 0.0 && g_second < 50.0 ? 0 : 1;
}
