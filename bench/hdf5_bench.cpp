// 256^3 block reads from an HDF5 volume (uint16, 64^3 chunks): HDF5Reader
// against h5py's hyperslab read of the same block in the same file. h5py's
// times are measured inside Python and reported as manual time.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "benchsupport.h"
#include "foundation/voxels/hdf5reader.h"

namespace {

// Times one sub-block read two ways, through HDF5Reader in this process and in a Python script
// that reports its own times. Both benchmarks take the path from Volume(), so whichever runs first
// pays for writing the file, before its timing loop begins. main checks for the Python modules
// before that, because the script that writes the file is also the yardstick.
constexpr int kEdge = 320;
constexpr int kBlock = 256;
// The block covers voxels 32 to 287 of 320 on each axis. It starts half a chunk in, so it touches
// chunks 0 to 4, five per axis or 125 in all, where an aligned block would touch 64.
constexpr int kOffset = 32;

// Written once per process with h5py; removed at exit.
class VolumeFile {
 public:
  VolumeFile() : m_path((m_folder.Path() / "volume.ims").string()) {
    vxbench::Run(vxbench::Oracle("imaris_fixture.py") + " big " + m_path + " " + std::to_string(kEdge));
  }
  const std::string& Path() const { return m_path; }

 private:
  // Must stay above m_path, whose initialiser calls m_folder.Path(): members are built in
  // declaration order.
  vxbench::ScratchFolder m_folder;
  std::string m_path;
};

const VolumeFile& Volume() {
  static VolumeFile file;
  return file;
}

void BM_HDF5ReaderBlock(benchmark::State& state) {
  HDF5Reader reader;
  if (!reader.OpenFile(Volume().Path())) {
    state.SkipWithError("cannot open the volume");
    return;
  }
  const glm::ivec3 offset(kOffset), size(kBlock);
  for (auto _ : state) {
    Raster block = reader.ReadBlock(offset, size, 0, 0);
    if (!block.Valid()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(block.GetScanLinePtr(0, 0));
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kBlock} * kBlock * kBlock * 2);
}
BENCHMARK(BM_HDF5ReaderBlock)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_H5pyHyperslab(benchmark::State& state) {
  // Iterations(10) below fixes this at 10, so one Python run is asked for all the times before the
  // loop starts.
  const int repeats = static_cast<int>(state.max_iterations);
  const std::string output = vxbench::Run(vxbench::Oracle("imaris_fixture.py") + " time " + Volume().Path() + " " +
                                          std::to_string(kOffset) + " " + std::to_string(kOffset) + " " +
                                          std::to_string(kOffset) + " " + std::to_string(kBlock) + " " +
                                          std::to_string(repeats));
  const std::vector<double> times = vxbench::Times(output);
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times.empty() ? 0.0 : times[i++ % times.size()]);
  state.SetBytesProcessed(state.iterations() * int64_t{kBlock} * kBlock * kBlock * 2);
}
BENCHMARK(BM_H5pyHyperslab)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "h5py", "python3-h5py"}, {Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
