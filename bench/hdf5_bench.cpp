// 256^3 block reads from an HDF5 volume (uint16, 64^3 chunks): HDF5Reader
// against h5py's hyperslab read of the same block in the same file. h5py's
// times are measured inside Python and reported as manual time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/voxels/hdf5reader.h"

namespace {

constexpr int kEdge = 320;
constexpr int kBlock = 256;
constexpr int kOffset = 32;

std::string Oracle() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests/oracles/imaris_fixture.py").string();
}

std::string Run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) std::abort();
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) output += buffer;
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n%s", command.c_str(), output.c_str());
    std::abort();
  }
  return output;
}

// Written once per process with h5py; removed at exit.
class VolumeFile {
 public:
  VolumeFile() {
    char folder[] = "/tmp/voxenta-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    m_folder = folder;
    m_path = m_folder + "/volume.ims";
    Run("/usr/bin/python3 " + Oracle() + " big " + m_path + " " + std::to_string(kEdge));
  }
  ~VolumeFile() {
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_folder;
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
  const int repeats = static_cast<int>(state.max_iterations);
  const std::string output = Run("/usr/bin/python3 " + Oracle() + " time " + Volume().Path() + " " +
                                 std::to_string(kOffset) + " " + std::to_string(kOffset) + " " +
                                 std::to_string(kOffset) + " " + std::to_string(kBlock) + " " +
                                 std::to_string(repeats));
  std::vector<double> times;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    if (end > at) times.push_back(std::atof(output.substr(at, end - at).c_str()));
    at = end + 1;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times.empty() ? 0.0 : times[i++ % times.size()]);
  state.SetBytesProcessed(state.iterations() * int64_t{kBlock} * kBlock * kBlock * 2);
}
BENCHMARK(BM_H5pyHyperslab)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
