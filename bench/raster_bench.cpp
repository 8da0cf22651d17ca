// Row copies of a 256^3 16-bit brick against memcpy of the same bytes, and the
// halving of a brick into the next coarser level.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "foundation/voxels/raster.h"

namespace {

Raster Brick(Raster::DataType type, int edge, int width) {
  Raster r = Raster::ConstructEmpty(type, {width, edge, edge});
  std::mt19937 rng(1);
  unsigned char* p = r.GetScanLinePtr(0, 0);
  for (size_t i = 0; i < r.GetDataSize(); ++i) p[i] = static_cast<unsigned char>(rng() & 0x3F);
  return r;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = size_t(256) * 256 * 256 * 2;
  std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The baseline of a copy into a new buffer (what Crop does): first-touch page
// faults of a fresh 32 MiB allocation dominate.
void BM_MemcpyIntoNewBuffer(benchmark::State& state) {
  const size_t bytes = size_t(256) * 256 * 256 * 2;
  std::vector<unsigned char> src(bytes, 1);
  for (auto _ : state) {
    std::unique_ptr<unsigned char[]> dst(new unsigned char[bytes]);
    std::memcpy(dst.get(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyIntoNewBuffer)->Unit(benchmark::kMillisecond);

// Row path: a box one voxel smaller than the brick (width from the argument).
void BM_CropRows(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  Raster brick = Brick(Raster::R16, 256, width);
  const glm::ivec3 size(width - 1, 255, 255);
  for (auto _ : state) benchmark::DoNotOptimize(brick.Crop({1, 1, 1}, size));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size.x) * size.y * size.z * 2);
}
BENCHMARK(BM_CropRows)->Arg(256)->Arg(255)->Unit(benchmark::kMillisecond);

void BM_CropWhole(benchmark::State& state) {
  Raster brick = Brick(Raster::R16, 256, 256);
  for (auto _ : state) benchmark::DoNotOptimize(brick.Crop({0, 0, 0}, brick.GetSize()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(brick.GetDataSize()));
}
BENCHMARK(BM_CropWhole)->Unit(benchmark::kMillisecond);

void BM_PlaceRows(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  Raster dst = Brick(Raster::R16, 256, width);
  Raster src = Brick(Raster::R16, 255, width - 1);
  for (auto _ : state) {
    dst.Place(src, {1, 1, 1});
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(width - 1) * 255 * 255 * 2);
}
BENCHMARK(BM_PlaceRows)->Arg(256)->Arg(255)->Unit(benchmark::kMillisecond);

// Bytes processed = input bytes.
void BM_DownSample2X(benchmark::State& state) {
  const auto type = static_cast<Raster::DataType>(state.range(0));
  const bool majority = state.range(1) != 0;
  Raster brick = Brick(type, 256, 256);
  for (auto _ : state) benchmark::DoNotOptimize(brick.DownSample2X({0, 0, 0}, majority));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(brick.GetDataSize()));
}
BENCHMARK(BM_DownSample2X)
    ->ArgNames({"type", "majority"})
    ->Args({Raster::R8, 0})
    ->Args({Raster::R16, 0})
    ->Args({Raster::RF, 0})
    ->Args({Raster::R16, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
