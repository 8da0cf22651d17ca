// The numpy bridge on a 512^3 16-bit block (256 MiB), each way, in an
// embedded interpreter, against memcpy of the same bytes into a buffer that
// exists and into a new one (the bridge makes a new array or raster per
// call, so it pays the first touch of fresh pages too).
#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "pyvoxenta/pyvoxenta.h"

namespace {

constexpr int kEdge = 512;
constexpr size_t kBytes = size_t(kEdge) * kEdge * kEdge * 2;

const Raster& Block() {
  static const Raster block = [] {
    Raster r = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kEdge));
    std::memset(r.GetScanLinePtr(0, 0), 7, r.GetDataSize());
    return r;
  }();
  return block;
}

void BM_Memcpy(benchmark::State& state) {
  const unsigned char* src = Block().GetScanLinePtr(0, 0);
  std::unique_ptr<unsigned char[]> dst(new unsigned char[kBytes]);
  std::memset(dst.get(), 0, kBytes);
  for (auto _ : state) {
    std::memcpy(dst.get(), src, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyIntoNewBuffer(benchmark::State& state) {
  const unsigned char* src = Block().GetScanLinePtr(0, 0);
  for (auto _ : state) {
    std::unique_ptr<unsigned char[]> dst(new unsigned char[kBytes]);
    std::memcpy(dst.get(), src, kBytes);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_MemcpyIntoNewBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RasterToNumpy(benchmark::State& state) {
  for (auto _ : state) {
    PyObject* array = Pyvoxenta::GetRasterAsNumpyArray(Block(), false);
    benchmark::DoNotOptimize(array);
    Py_DECREF(array);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_RasterToNumpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NumpyToRaster(benchmark::State& state) {
  PyObject* array = Pyvoxenta::GetRasterAsNumpyArray(Block(), false);
  for (auto _ : state) {
    Raster raster = GetRasterFromNumpyArray(array);
    benchmark::DoNotOptimize(raster.GetScanLinePtr(0, 0));
  }
  Py_DECREF(array);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_NumpyToRaster)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Py_InitializeEx(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Py_FinalizeEx();
  return 0;
}
