// Writing and reading 128^3 16-bit blocks through the block file (records with
// one LZ4 block each, index at the end) against the lz4 command line tool at
// its default level on the same bytes, both to and from a disk file.
// Counters: both rates in MiB/s of voxel data, ours over the tool's
// (ours_vs_lz4 above 0.7 is the goal), and each compressed size over the raw.
// Random block reads through an opened project, from 1 thread up to the core
// count: cache hits (GetBlock) and uncached synchronous reads, whose rate per
// thread is set against the tool's decoding rate (vs_lz4_per_thread above 0.7
// is the goal; the total should grow with the threads).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchsupport.h"
#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "projectfileio/record.h"
#include "qxframework/qxfilesystem/diskfile.h"

extern char** environ;

namespace {

using namespace ProjectIO;
using Clock = std::chrono::steady_clock;

constexpr int kEdge = 128;
constexpr int kBlocks = 16;  // 64 MiB of voxels
constexpr double kMiB = 1024.0 * 1024.0;

// Soft tissue and bone in air with noise of a few tens of counts: compresses
// like a CT brick, not like zeros. Each block is a different part of the body.
Raster MakeBlock(int index) {
  Raster r = Raster::ConstructEmpty(Raster::R16, glm::ivec3(kEdge));
  uint16_t* v = reinterpret_cast<uint16_t*>(r.GetScanLinePtr(0, 0));
  uint32_t state = 0x9E3779B9u * uint32_t(index + 1);
  const double cx = 64.0 + 20.0 * std::sin(index), cy = 64.0 + 20.0 * std::cos(index);
  size_t i = 0;
  for (int z = 0; z < kEdge; ++z) {
    for (int y = 0; y < kEdge; ++y) {
      for (int x = 0; x < kEdge; ++x, ++i) {
        const double dx = (x - cx) / 60.0, dy = (y - cy) / 50.0;
        const double r2 = dx * dx + dy * dy;
        double value = 24.0;
        if (r2 < 1.0) value = 1040.0 + 60.0 * r2 + 2.0 * z;
        if (r2 < 0.08) value = 1800.0 + 2000.0 * (0.08 - r2);
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        v[i] = static_cast<uint16_t>(value + double(state % 32));
      }
    }
  }
  return r;
}

// Height 2: 73 slots in one frame, room for the 16 blocks (ids 1 to 16).
MainHeader Header() {
  MainHeader h;
  h.blockSize = glm::ivec3(kEdge);
  h.frameCount = 1;
  h.pyramidHeight = 2;
  h.channels = SingleChannel;
  h.dataType = UINT16;
  return h;
}

struct Fixture {
  std::string folder, rawPath, oursPath, toolPath;
  std::vector<Raster> blocks;
  size_t bytes = 0;

  Fixture() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/voxenta-bench-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    folder = templ;
    rawPath = folder + "/blocks.raw";
    oursPath = folder + "/blocks.vxg";
    toolPath = folder + "/blocks.raw.lz4";
    QX::FileHandle raw(new QX::StdioFile(rawPath, QX::IFile::FILE_WRITE));
    for (int i = 0; i < kBlocks; ++i) {
      blocks.push_back(MakeBlock(i));
      raw.Write(reinterpret_cast<const char*>(blocks.back().GetScanLinePtr(0, 0)), blocks.back().GetDataSize());
      bytes += blocks.back().GetDataSize();
    }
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

bool WriteOurs(const Fixture& f) {
  const MainHeader header = Header();
  QX::FileHandle file(new QX::StdioFile(f.oursPath, QX::IFile::FILE_WRITE), f.oursPath);
  if (!file.Valid()) return false;
  WriteBlockFileHeaders(file, header);
  BlockIndex index;
  index.Reserve(8, 1, 2);
  for (int i = 0; i < kBlocks; ++i) {
    BlockRecord record;
    if (!EncodeProjectPayload(f.blocks[size_t(i)], 0, i + 1, record)) return false;
    index.GetOffsets()[size_t(i + 1)] = file.Tell();
    if (!record.Write(file)) return false;
  }
  index.SetIndexOffset(file.Tell());
  index.Write(file);
  return true;
}

void SetCounters(benchmark::State& state, double ours, double tool) {
  const Fixture& f = GetFixture();
  const double total = double(f.bytes) * double(state.iterations());
  state.counters["ours_MiBps"] = total / ours / kMiB;
  state.counters["lz4_MiBps"] = total / tool / kMiB;
  state.counters["ours_vs_lz4"] = tool / ours;
  state.counters["ours_ratio"] = double(std::filesystem::file_size(f.oursPath)) / double(f.bytes);
  state.counters["lz4_ratio"] = double(std::filesystem::file_size(f.toolPath)) / double(f.bytes);
  state.SetBytesProcessed(int64_t(total));
}

void BM_BlockFileWrite(benchmark::State& state) {
  Fixture& f = GetFixture();
  double ours = 0, tool = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!WriteOurs(f)) state.SkipWithError("block file write failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    ours += seconds;
    tool += RunTool({"lz4", "-q", "-f", "-1", f.rawPath, f.toolPath});
  }
  SetCounters(state, ours, tool);
}

void BM_BlockFileRead(benchmark::State& state) {
  Fixture& f = GetFixture();
  WriteOurs(f);
  RunTool({"lz4", "-q", "-f", "-1", f.rawPath, f.toolPath});
  double ours = 0, tool = 0;
  bool same = true;
  for (auto _ : state) {
    // Each block is checked and released before the next, as a consumer that
    // uploads or caches it would; only opening and reading are timed.
    auto start = Clock::now();
    QX::FileHandle file(new QX::StdioFile(f.oursPath, QX::IFile::FILE_READ), f.oursPath);
    BlockFileInfo info;
    if (!ReadBlockFileInfo(file, info)) state.SkipWithError("block file read failed");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < kBlocks; ++i) {
      start = Clock::now();
      const Raster r = ReadBlock(file, info, 0, i + 1);
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      same = same && r.Valid() &&
             std::memcmp(r.GetScanLinePtr(0, 0), f.blocks[size_t(i)].GetScanLinePtr(0, 0), r.GetDataSize()) == 0;
    }
    state.SetIterationTime(seconds);
    ours += seconds;
    tool += RunTool({"lz4", "-q", "-d", "-f", f.toolPath, "/dev/null"});
  }
  if (!same) state.SkipWithError("decoded blocks differ");
  SetCounters(state, ours, tool);
}

// The benchmark blocks as an opened project (root block 0 and ids 1 to 16).
struct ProjectFixture {
  ProjectIO::Project project;
  double toolBytesPerSecond = 0;

  ProjectFixture() {
    Fixture& f = GetFixture();
    setenv("XDG_DATA_HOME", f.folder.c_str(), 1);  // metadata stays in the scratch folder
    {
      Project p = CreateProject(f.folder, "Bench");
      p.Init(UINT16, SingleChannel, glm::ivec3(kEdge), 1, 2);
      for (int i = 0; i <= kBlocks; ++i) p.AddBlock(f.blocks[size_t(i % kBlocks)], 0, i, MemoryReservation(), false);
      p.FinilizeConversion();
    }
    project = OpenProject(std::filesystem::path(f.folder) / "Bench");
    RunTool({"lz4", "-q", "-f", "-1", f.rawPath, f.toolPath});
    double best = 1e9;
    for (int i = 0; i < 3; ++i) best = std::min(best, RunTool({"lz4", "-q", "-d", "-f", f.toolPath, "/dev/null"}));
    toolBytesPerSecond = double(f.bytes) / best;
  }
};

ProjectFixture& GetProjectFixture() {
  static std::once_flag once;
  static ProjectFixture* fixture = nullptr;
  std::call_once(once, [] { fixture = new ProjectFixture(); });
  return *fixture;
}

void BM_ProjectCachedRandomReads(benchmark::State& state) {
  ProjectFixture& f = GetProjectFixture();
  Project project = f.project;
  if (state.thread_index() == 0)
    for (int id = 1; id <= kBlocks; ++id) project.GetBlockSynchronous(0, id, MemoryReservation(), true);
  std::mt19937 random(uint32_t(state.thread_index() + 1));
  int64_t bytes = 0;
  for (auto _ : state) {
    const Raster r = project.GetBlock(0, 1 + int(random() % kBlocks), false);
    if (!r.Valid()) {
      state.SkipWithError("block not cached");
      break;
    }
    bytes += int64_t(r.GetDataSize());
  }
  state.SetBytesProcessed(bytes);
}

void BM_ProjectUncachedRandomReads(benchmark::State& state) {
  ProjectFixture& f = GetProjectFixture();
  Project project = f.project;
  std::mt19937 random(uint32_t(state.thread_index() + 1));
  int64_t bytes = 0;
  for (auto _ : state) {
    const Raster r = project.GetBlockSynchronous(0, 1 + int(random() % kBlocks), MemoryReservation(), false);
    if (!r.Valid()) {
      state.SkipWithError("block read failed");
      break;
    }
    bytes += int64_t(r.GetDataSize());
  }
  state.SetBytesProcessed(bytes);
  // Decoded bytes per second of this thread over the tool's, averaged over threads.
  state.counters["vs_lz4_per_thread"] = benchmark::Counter(
      double(bytes) / f.toolBytesPerSecond, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_ProjectUncachedRandomReads)->ThreadRange(1, int(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()->Unit(benchmark::kMillisecond);
// After the uncached runs: this one fills the cache.
BENCHMARK(BM_ProjectCachedRandomReads)->ThreadRange(1, int(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();
BENCHMARK(BM_BlockFileWrite)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockFileRead)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "lz4", "lz4"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
