// Loading a presentation whose narrations embed 50 MB, against reading the
// same file's bytes into memory in one read (the yardstick), both from the
// page cache. Goal: the load within 1.5 times the read. LoadOverRead reports
// the ratio of the two medians, measured alternately in one loop.
//
// Large blocks come fresh from the system in both (a fixed mmap threshold):
// otherwise glibc would raise its threshold after the first frees and hand
// the loader's 10 MB buffers back already mapped, while the yardstick's one
// 50 MB buffer, above the highest threshold, always pays its page faults.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "presentations/presentationfile.h"
#include "qxframework/qxfilesystem/diskfile.h"
#include "qxframework/qxfilesystem/memoryfile.h"

namespace {

constexpr size_t kNarrations = 5;
constexpr size_t kRecordingBytes = 10 * 1000 * 1000;  // 50 MB in all

struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/vxbench-presentation-XXXXXX";
    folder = mkdtemp(pattern);
    path = folder + "/Tour.vxp";
    PresentationFile presentation;
    presentation.header.title = "Tour";
    std::string bytes(kRecordingBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    for (size_t n = 0; n < kNarrations; ++n) {
      PresentationFile::Narration narration;
      narration.narrationName = "Narration " + std::to_string(n);
      narration.narrationDurationSeconds = 60;
      narration.narrationRecording.Write(bytes.data(), bytes.size());
      presentation.narrations.push_back(narration);
      presentation.presentationOrder.push_back(0);
    }
    QX::FileHandle out(new QX::StdioFile(path, QX::IFile::FILE_WRITE), path);
    SavePresentationFile(out, presentation);
    out.Flush();
  }
  ~Fixture() { std::filesystem::remove_all(folder); }

  std::string folder;
  std::string path;
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

size_t Load(const std::string& path) {
  PresentationFile presentation;
  LoadPresentationFile(QX::FileHandle(new QX::StdioFile(path, QX::IFile::FILE_READ), path), presentation);
  return presentation.narrations.size();
}

// The yardstick reads the file into buffers of one recording's size, as
// many as it takes: on this machine one read into a single 50 MB buffer is
// slower than reads into five 10 MB ones, which would flatter the loader.
size_t ReadAll(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  std::vector<char*> buffers;
  size_t total = 0;
  for (;;) {
    char* bytes = static_cast<char*>(std::malloc(kRecordingBytes));
    const size_t read = std::fread(bytes, 1, kRecordingBytes, file);
    buffers.push_back(bytes);
    total += read;
    if (read < kRecordingBytes) break;
  }
  std::fclose(file);
  benchmark::DoNotOptimize(buffers.data());
  for (char* bytes : buffers) std::free(bytes);
  return total;
}

void BM_LoadPresentation(benchmark::State& state) {
  const std::string& path = Shared().path;
  for (auto _ : state) benchmark::DoNotOptimize(Load(path));
  state.SetBytesProcessed(int64_t(state.iterations() * std::filesystem::file_size(path)));
}

void BM_ReadBytesYardstick(benchmark::State& state) {
  const std::string& path = Shared().path;
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll(path));
  state.SetBytesProcessed(int64_t(state.iterations() * std::filesystem::file_size(path)));
}

void BM_LoadOverRead(benchmark::State& state) {
  const std::string& path = Shared().path;
  using Clock = std::chrono::steady_clock;
  std::vector<double> loads, reads;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      auto start = Clock::now();
      benchmark::DoNotOptimize(Load(path));
      loads.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      start = Clock::now();
      benchmark::DoNotOptimize(ReadAll(path));
      reads.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["load_ms"] = median(loads) * 1e3;
  state.counters["read_ms"] = median(reads) * 1e3;
  state.counters["ratio"] = median(loads) / median(reads);
}

BENCHMARK(BM_LoadPresentation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesYardstick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadOverRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
