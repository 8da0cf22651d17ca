// Conversion of a 1024 x 1024 x DEPTH 16-bit TIFF stack (built from the stent
// scan by make_volume.py of the yardstick folder) into a project, against two
// yardsticks run in the same process on the same files:
//  - peer: peer_zarr_convert.py (tifffile, numpy, zarr with LZ4), same threads;
//  - limit: reading the files and LZ4_compress_default of their bytes on all cores.
// Prints "peer/ours" (goal >= 3) and "ours/limit speed" (goal >= 0.5).
//
// VX_BENCH_DEPTH (default 512) sets the depth, VX_BENCH_DATA the folder of
// the stack (made when missing), VX_BENCH_YARDSTICKS the scripts' folder.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int Depth() { return std::atoi(Env("VX_BENCH_DEPTH", "512").c_str()); }
std::string Yardsticks() { return Env("VX_BENCH_YARDSTICKS", VOXENTA_BENCH_YARDSTICKS); }
fs::path DataDir() { return Env("VX_BENCH_DATA", (fs::temp_directory_path() / ("voxenta-bench-" + std::to_string(Depth()))).string()); }
fs::path WorkDir() { return fs::temp_directory_path() / "voxenta-bench-out"; }
unsigned Threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<std::string> Stack() {
  const fs::path dir = DataDir();
  std::vector<std::string> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".tif") files.push_back(e.path().string());
  if (int(files.size()) != Depth()) {
    fs::remove_all(dir);
    const std::string cmd = "/usr/bin/python3 '" + Yardsticks() + "/make_volume.py' '" + dir.string() + "' " +
                            std::to_string(Depth()) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
    files.clear();
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".tif") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

double g_ours = 0, g_limit = 0, g_peer = 0;
uint64_t g_inputBytes = 0;

void Silence(const char*, va_list) {}

void BM_VoxentaConvert(benchmark::State& state) {
  const std::vector<std::string> files = Stack();
  if (files.empty()) {
    state.SkipWithError("no input stack");
    return;
  }
  LoggingFunc = &Silence;
  for (auto _ : state) {
    fs::remove_all(WorkDir());
    fs::create_directories(WorkDir());
    const auto t0 = std::chrono::steady_clock::now();
    DataProvider input = OpenTIFFs(files, false);
    ConversionDriver driver;
    driver.SetInput(input);
    driver.SetOutput(ProjectIO::CreateProject(WorkDir(), "bench"));
    driver.Start();
    g_ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (driver.HasFailed()) state.SkipWithError(driver.GetLastError().c_str());
    const glm::ivec3 s = input.GetSize();
    g_inputBytes = uint64_t(s.x) * uint64_t(s.y) * uint64_t(s.z) * input.GetBytesPerVoxel();
  }
  fs::remove_all(WorkDir());
  state.counters["MBps"] = double(g_inputBytes) / 1e6 / g_ours;
}

void BM_LimitReadAndLz4(benchmark::State& state) {
  const std::vector<std::string> files = Stack();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> out{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < Threads(); ++t)
      workers.emplace_back([&] {
        std::vector<char> in, packed;
        for (size_t i = next++; i < files.size(); i = next++) {
          std::ifstream f(files[i], std::ios::binary | std::ios::ate);
          in.resize(size_t(f.tellg()));
          f.seekg(0);
          f.read(in.data(), std::streamsize(in.size()));
          packed.resize(size_t(LZ4_compressBound(int(in.size()))));
          out += uint64_t(LZ4_compress_default(in.data(), packed.data(), int(in.size()), int(packed.size())));
        }
      });
    for (auto& w : workers) w.join();
    g_limit = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out.load());
  }
}

void BM_PeerZarrConvert(benchmark::State& state) {
  const std::vector<std::string> files = Stack();
  for (auto _ : state) {
    const fs::path dst = WorkDir() / "peer.zarr";
    fs::create_directories(WorkDir());
    const std::string cmd = "/usr/bin/python3 '" + Yardsticks() + "/peer_zarr_convert.py' '" + DataDir().string() +
                            "' '" + dst.string() + "' " + std::to_string(Threads()) + " >/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer_zarr_convert.py failed");
    g_peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(WorkDir());
  }
}

BENCHMARK(BM_LimitReadAndLz4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VoxentaConvert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerZarrConvert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_limit > 0 && g_peer > 0) {
    std::printf("volume 1024 x 1024 x %d uint16, %u threads\n", Depth(), Threads());
    std::printf("ours %.2f s, peer %.2f s, limit %.2f s\n", g_ours, g_peer, g_limit);
    std::printf("peer/ours speed ratio   %.2f (goal >= 3)\n", g_peer / g_ours);
    std::printf("ours/limit speed ratio  %.2f (goal >= 0.5)\n", g_limit / g_ours);
  }
  return 0;
}
