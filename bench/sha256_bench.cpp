// SHA-256 throughput beside coreutils' sha256sum on the same 256 MiB.
// Each iteration hashes the data in memory and runs sha256sum once over the
// same bytes in a file in the page cache (process start included), so both
// see the same machine load. Counters: ours_MBps and sha256sum_MBps (best
// iteration of each) and ratio = ours / sha256sum.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "qxframework/qxcommon/utilities.h"

namespace {

constexpr size_t kSize = 256u << 20;

std::string MakeData() {
  std::string bytes(kSize, '\0');
  uint64_t state = 88172645463325252ull;
  for (char& b : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Writes the data to a new temporary file; returns its path, empty on failure.
std::string WriteTemp(const std::string& data) {
  char path[] = "/tmp/voxenta-sha256-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(fd);
  if (written != data.size()) {
    unlink(path);
    return {};
  }
  return path;
}

// Runs sha256sum on the file; returns its digest, empty on failure.
std::string RunSha256sum(const std::string& path) {
  FILE* pipe = popen(("sha256sum " + path).c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  const int status = pclose(pipe);
  if (!read || status != 0) return {};
  return std::string(line, 64);
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sha256(benchmark::State& state) {
  const std::string data = MakeData();
  const std::string path = WriteTemp(data);
  if (path.empty()) {
    state.SkipWithError("cannot write the temporary file");
    return;
  }
  double ours = 1e30, tool = 1e30;
  std::string digest, toolDigest;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    digest = sha256(reinterpret_cast<const unsigned char*>(data.data()), unsigned(data.size()));
    ours = std::min(ours, Seconds(start));
    benchmark::DoNotOptimize(digest);

    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    toolDigest = RunSha256sum(path);
    tool = std::min(tool, Seconds(start));
    state.ResumeTiming();
  }
  unlink(path.c_str());
  if (toolDigest.empty() || digest != toolDigest) state.SkipWithError("sha256sum missing or digests differ");
  const double megabytes = double(data.size()) / 1e6;
  state.SetBytesProcessed(int64_t(data.size()) * state.iterations());
  state.counters["ours_MBps"] = megabytes / ours;
  state.counters["sha256sum_MBps"] = megabytes / tool;
  state.counters["ratio"] = tool / ours;
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
