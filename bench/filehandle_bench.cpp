// Compressed block write and read through QX::FileHandle on a disk file,
// against the lz4 command line tool at the same level on the same 64 MiB of
// 16-bit CT-like voxels. Counters: both rates in MiB/s of uncompressed data,
// our rate over the tool's, and the compressed size over the raw size of each.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/filehandle.h"

extern char** environ;

namespace {

constexpr size_t kWidth = 512, kHeight = 512, kDepth = 128;  // 64 MiB of uint16
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kToolLevel = "-9";  // FileHandle compresses with LZ4 HC level 9

using Clock = std::chrono::steady_clock;

// A body of soft tissue and bone in air with a smooth slice-to-slice drift and
// noise of a few tens of counts: compresses like a real CT volume, not like
// zeros.
std::vector<uint16_t> MakeVolume() {
  std::vector<uint16_t> voxels(kWidth * kHeight * kDepth);
  uint32_t state = 0x12345678u;
  size_t i = 0;
  for (size_t z = 0; z < kDepth; ++z) {
    for (size_t y = 0; y < kHeight; ++y) {
      for (size_t x = 0; x < kWidth; ++x, ++i) {
        const double dx = (double(x) - 256.0) / 200.0, dy = (double(y) - 256.0) / 160.0;
        const double r2 = dx * dx + dy * dy;
        double value = 24.0;  // air
        if (r2 < 1.0) value = 1040.0 + 60.0 * r2 + 2.0 * double(z);
        if (r2 < 0.08) value = 1800.0 + 200.0 * (0.08 - r2) * 10.0;
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        voxels[i] = static_cast<uint16_t>(value + double(state % 32));
      }
    }
  }
  return voxels;
}

struct Fixture {
  std::string folder;
  std::vector<uint16_t> voxels;
  std::string rawPath, oursPath, toolPath;
  size_t Bytes() const { return voxels.size() * sizeof(uint16_t); }
  const char* Data() const { return reinterpret_cast<const char*>(voxels.data()); }

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/voxenta-bench-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    folder = templ;
    voxels = MakeVolume();
    rawPath = folder + "/volume.raw";
    oursPath = folder + "/volume.block";
    toolPath = folder + "/volume.raw.lz4";
    QX::FileHandle raw(new QX::StdioFile(rawPath, QX::IFile::FILE_WRITE));
    if (!raw.Write(Data(), Bytes())) throw std::runtime_error("cannot write " + rawPath);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

Fixture& GetFixture() {
  static Fixture fixture;
  return fixture;
}

// Runs the tool and returns its wall time in seconds.
double RunTool(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start lz4");
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("lz4 failed");
  return seconds;
}

size_t FileSize(const std::string& path) {
  return std::filesystem::file_size(path);
}

void SetCounters(benchmark::State& state, double ours, double tool, size_t bytes) {
  const double total = double(bytes) * double(state.iterations());
  state.counters["ours_MiBps"] = total / ours / kMiB;
  state.counters["lz4_MiBps"] = total / tool / kMiB;
  state.counters["ours_vs_lz4"] = tool / ours;  // above 1: faster than the tool
  const Fixture& f = GetFixture();
  state.counters["ours_ratio"] = double(FileSize(f.oursPath)) / double(bytes);
  state.counters["lz4_ratio"] = double(FileSize(f.toolPath)) / double(bytes);
  state.SetBytesProcessed(int64_t(total));
}

void BM_CompressedBlockWrite(benchmark::State& state) {
  Fixture& f = GetFixture();
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      QX::FileHandle handle(new QX::StdioFile(f.oursPath, QX::IFile::FILE_WRITE));
      if (!handle.WriteCompressed(f.Data(), f.Bytes())) state.SkipWithError("WriteCompressed failed");
    }  // closed: the bytes are in the file
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    tool += RunTool({"lz4", "-q", "-f", kToolLevel, f.rawPath, f.toolPath});
  }
  SetCounters(state, ours, tool, f.Bytes());
}

void BM_CompressedBlockRead(benchmark::State& state) {
  Fixture& f = GetFixture();
  {
    QX::FileHandle handle(new QX::StdioFile(f.oursPath, QX::IFile::FILE_WRITE));
    handle.WriteCompressed(f.Data(), f.Bytes());
  }
  RunTool({"lz4", "-q", "-f", kToolLevel, f.rawPath, f.toolPath});
  std::vector<char> destination(f.Bytes(), 0);
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    QX::FileHandle handle(new QX::StdioFile(f.oursPath, QX::IFile::FILE_READ));
    if (!handle.ReadCompressed(destination.data(), destination.size()))
      state.SkipWithError("ReadCompressed failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    tool += RunTool({"lz4", "-q", "-d", "-f", f.toolPath, "/dev/null"});
  }
  if (std::memcmp(destination.data(), f.Data(), f.Bytes()) != 0) state.SkipWithError("decoded data differs");
  SetCounters(state, ours, tool, f.Bytes());
}

BENCHMARK(BM_CompressedBlockWrite)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedBlockRead)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "lz4", "lz4"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
