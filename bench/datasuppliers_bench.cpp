// Catalogue download speed on loopback, against tests/oracles/catalogue_server.py.
//
// BM_DownloadProject/voxenta downloads 1 GiB with ViewDataSupplier::DownloadProject
// into a file under /tmp (streamed to disk, synced, renamed);
// BM_DownloadProject/curl fetches the same body with `curl -s -o FILE`.
// Goal: voxenta within 10 % of curl's time, resident memory under 64 MiB
// (rss_before_MiB: the process before the first download, the library
// loaded; peak_rss_MiB: its peak afterwards). The files are deleted after
// each iteration and the scratch folder at the end. VX_DOWNLOAD_FOLDER=/dev/shm
// takes the disk out of both, for a look at the transfer alone.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "datasuppliers/datasuppliers.h"

extern char** environ;

namespace {

constexpr int64_t kSize = int64_t{1} << 30;

vxbench::OracleServer& TheServer() {
  static vxbench::OracleServer server("catalogue_server.py");
  return server;
}

vxbench::ScratchFolder& Scratch() {
  static vxbench::ScratchFolder folder;
  return folder;
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in MiB.
double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
  }
  return -1.0;
}

// Where the downloads go: VX_DOWNLOAD_FOLDER (for a comparison on another
// file system, such as /dev/shm) or the scratch folder under /tmp.
std::filesystem::path DownloadFolder() {
  const char* folder = std::getenv("VX_DOWNLOAD_FOLDER");
  return folder && *folder ? std::filesystem::path(folder) : Scratch().Path();
}

void BM_DownloadProject_Voxenta(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  static const std::string home = vxbench::MakeHome();
  ViewDataSupplier supplier;
  const std::string target = (DownloadFolder() / "download.vxm").string();
  const double rssBefore = StatusMiB("VmRSS");
  const std::string url = TheServer().Url("/file/" + std::to_string(kSize));
  for (auto _ : state) {
    const bool ok = supplier.DownloadProject(url, target);
    std::error_code ec;
    const bool whole = std::filesystem::file_size(target, ec) == static_cast<uintmax_t>(kSize);
    std::filesystem::remove(target, ec);
    if (!ok || !whole) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  // Resident memory before the first download and the peak after the last.
  state.counters["rss_before_MiB"] = rssBefore;
  state.counters["peak_rss_MiB"] = StatusMiB("VmHWM");
}
BENCHMARK(BM_DownloadProject_Voxenta)
    ->Name("BM_DownloadProject/voxenta")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_DownloadProject_Curl(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  const std::string target = (DownloadFolder() / "curl.vxm").string();
  const std::string url = TheServer().Url("/file/" + std::to_string(kSize));
  for (auto _ : state) {
    pid_t pid = -1;
    std::vector<char*> argv = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                               const_cast<char*>(target.c_str()), const_cast<char*>(url.c_str()), nullptr};
    int status = -1;
    const bool ok = posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && status == 0;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    if (!ok) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_DownloadProject_Curl)->Name("BM_DownloadProject/curl")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "curl", "curl"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
