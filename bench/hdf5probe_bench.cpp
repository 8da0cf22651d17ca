// What the HDF5 check adds to opening a file: a gzip-chunked Imaris file of
// 1 GiB of voxels (1024 x 1024 x 512 uint16 noise, 64^3 chunks, written with
// h5py into a scratch folder at start and removed at exit) opened by the
// reader without the check, and with it (the helper process reading every
// stored chunk); and the helper's work done in this process, the floor of
// what reading every chunk costs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "benchsupport.h"
#include "foundation/voxels/hdf5probe.h"
#include "foundation/voxels/hdf5reader.h"

namespace {

constexpr int kX = 1024, kY = 1024, kZ = 512;

class VolumeFile {
 public:
  VolumeFile() : m_path((m_folder.Path() / "volume.ims").string()) {
    vxbench::Run(vxbench::Oracle("imaris_fixture.py") + " bigz " + m_path + " " + std::to_string(kX) + " " +
                 std::to_string(kY) + " " + std::to_string(kZ));
  }
  const std::string& Path() const { return m_path; }

 private:
  vxbench::ScratchFolder m_folder;
  std::string m_path;
};

const VolumeFile& Volume() {
  static VolumeFile file;
  return file;
}

void Describe(benchmark::State& state) {
  state.counters["file_MiB"] = double(std::filesystem::file_size(Volume().Path())) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * int64_t{kX} * kY * kZ * 2);
}

void BM_OpenWithoutCheck(benchmark::State& state) {
  HDF5Probe::SetEnabled(false);
  for (auto _ : state) {
    HDF5Reader reader;
    if (!reader.OpenFile(Volume().Path())) state.SkipWithError("cannot open the volume");
  }
  HDF5Probe::SetEnabled(true);
  Describe(state);
}
BENCHMARK(BM_OpenWithoutCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_OpenWithCheck(benchmark::State& state) {
  HDF5Probe::SetEnabled(true);
  HDF5Probe::SetTimeoutMs(600000);
  for (auto _ : state) {
    HDF5Probe::ClearCache();
    HDF5Reader reader;
    if (!reader.OpenFile(Volume().Path())) state.SkipWithError("the check refused the volume");
  }
  Describe(state);
}
BENCHMARK(BM_OpenWithCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The check's own work, without the process around it.
void BM_ReadEveryChunkInProcess(benchmark::State& state) {
  HDF5Probe::SetEnabled(false);
  for (auto _ : state) {
    if (HDF5Probe::RunProbe(Volume().Path()) != 0) state.SkipWithError("cannot open the volume");
  }
  HDF5Probe::SetEnabled(true);
  Describe(state);
}
BENCHMARK(BM_ReadEveryChunkInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "h5py", "python3-h5py"}, {Y::kPythonModule, "numpy", "python3-numpy"}})) {
    return 1;
  }
  Volume();
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
