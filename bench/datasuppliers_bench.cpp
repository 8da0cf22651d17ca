// Catalogue download speed on loopback, against tests/oracles/catalogue_server.py.
//
// BM_DownloadProject/voxenta downloads 1 GiB with ViewDataSupplier::DownloadProject
// into a file under /tmp (streamed to disk, synced, renamed);
// BM_DownloadProject/curl fetches the same body with `curl -s -o FILE`.
// Goal: voxenta within 10 % of curl's time, resident memory under 64 MiB
// (the counter peak_rss_MiB is the process's peak). The files are deleted
// after each iteration and the scratch folder at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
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

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DownloadProject_Voxenta(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  static const std::string home = vxbench::MakeHome();
  ViewDataSupplier supplier;
  const std::string target = (Scratch().Path() / "download.vxm").string();
  const std::string url = TheServer().Url("/file/" + std::to_string(kSize));
  for (auto _ : state) {
    const bool ok = supplier.DownloadProject(url, target);
    std::error_code ec;
    const bool whole = std::filesystem::file_size(target, ec) == static_cast<uintmax_t>(kSize);
    std::filesystem::remove(target, ec);
    if (!ok || !whole) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["peak_rss_MiB"] = PeakRssMiB();
}
BENCHMARK(BM_DownloadProject_Voxenta)
    ->Name("BM_DownloadProject/voxenta")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_DownloadProject_Curl(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  const std::string target = (Scratch().Path() / "curl.vxm").string();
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

BENCHMARK_MAIN();
