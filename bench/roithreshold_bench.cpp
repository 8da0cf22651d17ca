// The supervoxel seed threshold of the region-of-interest panel over a 256^3
// two-channel 16-bit crop (64 MiB), against a memcpy of the same bytes in the
// same program (goal: within four times the memcpy). It runs inside the
// supervoxel pool task, since it does not stay under 30 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "foundation/voxels/raster.h"
#include "toolchain/components/roitool/roitoolmenuhandler.h"

namespace {

const Raster& Crop() {
  static const Raster crop = [] {
    Raster r = Raster::ConstructEmpty(Raster::RG16, glm::ivec3(256));
    std::mt19937 random(7);
    auto* samples = reinterpret_cast<uint16_t*>(r.GetScanLinePtr(0, 0));
    for (size_t i = 0; i < r.GetDataSize() / 2; ++i) samples[i] = static_cast<uint16_t>(random());
    return r;
  }();
  return crop;
}

void BM_Memcpy(benchmark::State& state) {
  const Raster& crop = Crop();
  std::vector<unsigned char> target(crop.GetDataSize());
  for (auto _ : state) {
    std::memcpy(target.data(), crop.GetScanLinePtr(0, 0), crop.GetDataSize());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crop.GetDataSize()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ThresholdMask(benchmark::State& state) {
  const Raster& crop = Crop();
  size_t count = 0;
  for (auto _ : state) {
    Raster mask = RoiToolMenuHandler::ThresholdMask(crop, 0.4f, 0.6f, count);
    benchmark::DoNotOptimize(mask);
  }
  state.counters["seeds"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * crop.GetDataSize()));
}
BENCHMARK(BM_ThresholdMask)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
