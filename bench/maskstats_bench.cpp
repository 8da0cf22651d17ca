// Mask statistics and mask export against their numpy and tifffile
// yardsticks, run in the same program (bench/maskstats_peer.py):
//  - Statistics: a 512^3 8-bit project (blocks of 128^3) measured on one
//    thread with its mask octree, every voxel labelled 1 or one of 10,000
//    labels scattered voxel by voxel; beside numpy.bincount (counts, and
//    sums and sums of squares as weights) over the same voxels. Goal: at
//    least 200 M voxels/s, at most 2x slower with 10,000 labels.
//  - Export: 256 slices of a 256^3 16-bit project with its mask (512 TIFF
//    files) beside tifffile writing the same number of slices from memory.
//    Goal: within 2x of tifffile.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "benchsupport.h"
#include "foundation/voxels/conversion/maskoctreerasterextractor.h"
#include "foundation/voxels/conversion/maskstatscalculator.h"
#include "projectfileio/maskoctreereader.h"
#include "projectfileio/maskoctreewriter.h"
#include "projectfileio/projectio.h"
#include "projectfileio/record.h"
#include "taskmanager/taskmanager.h"

namespace {

namespace fs = std::filesystem;

struct Volume {
  fs::path folder;
  ProjectIO::Project project;
  fs::path vxk;
};

// A project of `edge`^3 voxels in blocks of 128^3 (x of type), with the raw
// voxels in block order beside it when rawVolume is given; and the mask files
// of each label count, with their raw labels in the same order.
Volume MakeVolume(const fs::path& folder, const std::string& name, int edge, ProjectIO::DataType type,
                  const fs::path& rawVolume) {
  const glm::ivec3 b(128);
  const int height = edge == 512 ? 2 : 1;
  const Raster::DataType rt = ProjectIO::DataTypeAndChannelToRasterType(type, 1);
  std::ofstream raw;
  if (!rawVolume.empty()) raw.open(rawVolume, std::ios::binary);
  {
    ProjectIO::Project p = ProjectIO::CreateProject(folder, name);
    p.Init(type, ProjectIO::SingleChannel, b, 1, height);
    const int leaves = 1 << (3 * height), first = (leaves - 1) / 7;
    for (int id = 0; id < first; ++id) p.AddBlock(Raster::ConstructEmpty(rt, b), 0, id, MemoryReservation(), false);
    for (int g = 0; g < leaves; ++g) {
      Raster block = Raster::ConstructEmpty(rt, b);
      const glm::ivec3 o(MaskOctreeReader::BlockOffset(8, height, g, b));
      for (int z = 0; z < b.z; ++z)
        for (int y = 0; y < b.y; ++y) {
          unsigned char* row = block.GetScanLinePtr(y, z);
          for (int x = 0; x < b.x; ++x) {
            const uint32_t h = vxbench::Hash(uint32_t(((o.z + z) * edge + o.y + y) * edge + o.x + x));
            if (type == ProjectIO::UINT8)
              row[x] = uint8_t(h);
            else
              reinterpret_cast<uint16_t*>(row)[x] = uint16_t(h);
          }
          if (raw.is_open()) raw.write(reinterpret_cast<const char*>(row), b.x);
        }
      p.AddBlock(block, 0, first + g, MemoryReservation(), false);
    }
    p.FinilizeConversion();
    p.Close();
  }
  Volume v;
  v.folder = folder;
  v.project = ProjectIO::OpenProject(folder / name);
  v.vxk = folder / name / (name + ".vxk");
  return v;
}

// A mask file for every leaf of the project: label 1 everywhere, or one of
// `labels` labels per voxel; the raw labels in block order when asked.
void WriteMask(const Volume& v, const fs::path& path, int labels, const fs::path& rawLabels) {
  ProjectIO::Project project = v.project;
  const int height = project.GetPyramidHeight();
  ProjectIO::MainHeader header;
  header.blockSize = project.GetBlockSize();
  header.frameCount = 1;
  header.pyramidHeight = height;
  header.channels = 1;
  header.dataType = ProjectIO::UINT16;
  fs::remove(path);
  ProjectIO::MaskOctreeWriter writer;
  if (!writer.Open(path.string(), header, 8)) std::abort();
  std::ofstream raw;
  if (!rawLabels.empty()) raw.open(rawLabels, std::ios::binary);
  const glm::ivec3 b = header.blockSize;
  const int leaves = 1 << (3 * height), first = (leaves - 1) / 7;
  for (int g = 0; g < leaves; ++g) {
    Raster mask = Raster::ConstructEmpty(Raster::R16, b);
    uint32_t i = uint32_t(g) * uint32_t(b.x * b.y * b.z);
    for (int z = 0; z < b.z; ++z)
      for (int y = 0; y < b.y; ++y) {
        uint16_t* row = reinterpret_cast<uint16_t*>(mask.GetScanLinePtr(y, z));
        for (int x = 0; x < b.x; ++x) row[x] = labels == 1 ? 1 : uint16_t(1 + vxbench::Hash(i++ ^ 0x9e3779b9U) % labels);
        if (raw.is_open()) raw.write(reinterpret_cast<const char*>(row), b.x * 2);
      }
    if (!writer.Append(0, first + g) || !writer.WritePayload(0, first + g, mask)) std::abort();
  }
}

struct Setup {
  vxbench::ScratchFolder scratch;
  std::string home;
  Volume stats;
  Volume exported;
  bool ready = false;
};

Setup& Shared() {
  static Setup s;
  if (s.ready) return s;
  s.home = vxbench::MakeHome();
  const fs::path d = s.scratch.Path();
  s.stats = MakeVolume(d / "p", "stats", 512, ProjectIO::UINT8, d / "volume.raw");
  for (int labels : {1, 10000})
    WriteMask(s.stats, d / ("mask" + std::to_string(labels) + ".vxk"), labels,
              d / ("labels" + std::to_string(labels) + ".raw"));
  s.exported = MakeVolume(d / "p", "slices", 256, ProjectIO::UINT16, {});
  WriteMask(s.exported, s.exported.vxk, 16, {});
  s.ready = true;
  return s;
}

void BM_Statistics(benchmark::State& state) {
  Setup& s = Shared();
  const int labels = int(state.range(0));
  fs::copy_file(s.scratch.Path() / ("mask" + std::to_string(labels) + ".vxk"), s.stats.vxk,
                fs::copy_options::overwrite_existing);
  uint64_t voxels = 0;
  for (auto _ : state) {
    MaskStatsCalculator calculator(s.stats.project);
    if (!calculator.Calculate("", true)) state.SkipWithError("the measurement failed");
    voxels += calculator.GetNumVoxelsProcessed();
    benchmark::DoNotOptimize(calculator.GetResults().size());
  }
  state.counters["voxels/s"] = benchmark::Counter(double(voxels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Statistics)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NumpyBincount(benchmark::State& state) {
  Setup& s = Shared();
  const fs::path d = s.scratch.Path();
  for (auto _ : state) {
    const std::string out =
        vxbench::Run(vxbench::Env("VX_PYTHON", "/usr/bin/python3") + " " +
                     (vxbench::SourceRoot() / "bench/maskstats_peer.py").string() + " bincount " +
                     (d / "volume.raw").string() + " " + (d / ("labels" + std::to_string(state.range(0)) + ".raw")).string());
    double ms = 0.0;
    std::sscanf(out.c_str(), "bincount: %lf", &ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["voxels/s"] =
      benchmark::Counter(512.0 * 512.0 * 512.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NumpyBincount)->Arg(1)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_Export256Slices(benchmark::State& state) {
  Setup& s = Shared();
  MaskOctreeRasterExtractor extractor(nullptr);
  int run = 0;
  for (auto _ : state) {
    const std::string folder = (s.scratch.Path() / ("export" + std::to_string(run++))).string() + "/";
    if (!extractor.ExportTiffFile(s.exported.project, folder, true)) state.SkipWithError("refused");
    while (extractor.IsExporting()) {
      TaskManager::GetInstance()->Update();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    TaskManager::GetInstance()->Update();
    if (extractor.GetExportStatus() != MaskOctreeRasterExtractor::Finished) state.SkipWithError("failed");
    state.PauseTiming();
    fs::remove_all(folder + "Mask");
    fs::remove_all(folder + "Image");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Export256Slices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TifffileWrite256Slices(benchmark::State& state) {
  Setup& s = Shared();
  int run = 0;
  for (auto _ : state) {
    const fs::path folder = s.scratch.Path() / ("peer" + std::to_string(run++));
    fs::create_directories(folder);
    const std::string out = vxbench::Run(vxbench::Env("VX_PYTHON", "/usr/bin/python3") + " " +
                                         (vxbench::SourceRoot() / "bench/maskstats_peer.py").string() + " tiff " +
                                         folder.string() + " 256 256 256");
    double ms = 0.0;
    std::sscanf(out.c_str(), "tiff: %lf", &ms);
    state.SetIterationTime(ms / 1000.0);
    fs::remove_all(folder);
  }
}
BENCHMARK(BM_TifffileWrite256Slices)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "numpy", "python3-numpy"},
                               {Y::kPythonModule, "tifffile", "python3-tifffile"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
