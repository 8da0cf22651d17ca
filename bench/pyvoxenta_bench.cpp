// The numpy bridge on a 512^3 16-bit block (256 MiB), each way, in an
// embedded interpreter, against memcpy of the same bytes into a buffer that
// exists and into a new one. The bridge makes a new array or raster per call
// from the library's large-buffer pool: a script that goes block after block
// gets the memory of the last one back (the plain runs, after one call that
// fills the pool), and the first call pays the first touch of fresh pages
// (the Fresh runs, with nothing kept in the pool).
#include <Python.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "foundation/memorymanagement/largebuffer.h"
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

void RasterToNumpy(benchmark::State& state, bool fresh) {
  std::unique_ptr<LargeBufferKeepCap> nothingKept(fresh ? new LargeBufferKeepCap(0) : nullptr);
  Py_DECREF(Pyvoxenta::GetRasterAsNumpyArray(Block(), false));
  for (auto _ : state) {
    PyObject* array = Pyvoxenta::GetRasterAsNumpyArray(Block(), false);
    benchmark::DoNotOptimize(array);
    Py_DECREF(array);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
void BM_RasterToNumpy(benchmark::State& state) { RasterToNumpy(state, false); }
void BM_RasterToNumpyFresh(benchmark::State& state) { RasterToNumpy(state, true); }
BENCHMARK(BM_RasterToNumpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RasterToNumpyFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void NumpyToRaster(benchmark::State& state, bool fresh) {
  PyObject* array = Pyvoxenta::GetRasterAsNumpyArray(Block(), false);
  std::unique_ptr<LargeBufferKeepCap> nothingKept(fresh ? new LargeBufferKeepCap(0) : nullptr);
  GetRasterFromNumpyArray(array);
  for (auto _ : state) {
    Raster raster = GetRasterFromNumpyArray(array);
    benchmark::DoNotOptimize(raster.GetScanLinePtr(0, 0));
  }
  Py_DECREF(array);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
void BM_NumpyToRaster(benchmark::State& state) { NumpyToRaster(state, false); }
void BM_NumpyToRasterFresh(benchmark::State& state) { NumpyToRaster(state, true); }
BENCHMARK(BM_NumpyToRaster)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NumpyToRasterFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Py_InitializeEx(0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Py_FinalizeEx();
  return 0;
}
