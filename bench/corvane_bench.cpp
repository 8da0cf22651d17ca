// Data-sharing upload speed on loopback, against tests/oracles/corvane_server.py
// (mode "discard": bodies are read and dropped).
//
// BM_CorvaneUpload/voxenta publishes a 200 MB file with CorvaneRelay::HandleUpload
// (address request, PUT with the progress function, page address);
// BM_CorvaneUpload/curl PUTs the same file to the same server with
// `curl -s -T FILE`. Goal: voxenta at least 0.8x curl's throughput.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "corvane/corvanerelay.h"

// Two benchmarks send the same generated file to one shared loopback server, and each skips with
// an error when that server is not running. Scratch folder, server and file are function-local
// statics built on first use. The server's arguments call Scratch(), so the folder is finished
// first and destroyed last. The main function returns 1 before any timing if curl is missing.
extern char** environ;

namespace {

constexpr int64_t kSize = 200 * 1000 * 1000;

vxbench::ScratchFolder& Scratch() {
  static vxbench::ScratchFolder folder;
  return folder;
}

vxbench::OracleServer& TheServer() {
  static vxbench::OracleServer server(
      "corvane_server.py", {"--log", (Scratch().Path() / "requests.log").string(), "--store",
                            Scratch().Path().string(), "--mode", "discard"});
  return server;
}

const std::string& TheFile() {
  static const std::string path = [] {
    const std::string file = (Scratch().Path() / "upload.bin").string();
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The value moves on by 131 every 8 bytes, and its low byte repeats after 2048.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
    // The last block is cut to what is left: 190 full blocks of 1,048,576 bytes, then 770,560
    // bytes, which takes left below zero and ends the loop.
    for (int64_t left = kSize; left > 0; left -= static_cast<int64_t>(block.size())) {
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
    }
    return file;
  }();
  return path;
}

void BM_CorvaneUpload_Voxenta(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  static const std::string home = vxbench::MakeHome();
  ConfigManager::SetVariable("corvaneUploadAddress", TheServer().Url(""));
  ConfigManager::SetVariable("corvaneSiteAddress", std::string("http://site.invalid"));
  CorvaneRelay relay;
  // Fetched before the loop, so writing the file is not timed.
  const std::string& file = TheFile();
  for (auto _ : state) {
    const std::string page = relay.HandleUpload("presentations", "Bench", "", false, false, file, "");
    // The returned page address is the only sign of success; an empty or different string ends the
    // run.
    if (page.find("/upload/presentation/aHR0c") == std::string::npos) return state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CorvaneUpload_Voxenta)
    ->Name("BM_CorvaneUpload/voxenta")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_CorvaneUpload_Curl(benchmark::State& state) {
  if (!TheServer().Running()) return state.SkipWithError("server did not start");
  const std::string& file = TheFile();
  const std::string url = TheServer().Url("/store/curl");
  for (auto _ : state) {
    // The -f flag turns an HTTP error into a non-zero exit, which -s alone would hide. The list
    // must end with nullptr for posix_spawnp.
    std::vector<char*> argv = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-f"),
                               const_cast<char*>("-H"), const_cast<char*>("x-amz-acl: public-read"),
                               const_cast<char*>("-T"), const_cast<char*>(file.c_str()),
                               const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = -1;
    int status = -1;
    // A failed spawn stops the chain before waitpid, where a pid of -1 would wait for any child,
    // the server included.
    const bool ok = posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && status == 0;
    if (!ok) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
// Wall-clock time is needed here because curl's work happens in a child process.
BENCHMARK(BM_CorvaneUpload_Curl)->Name("BM_CorvaneUpload/curl")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kProgram, "curl", "curl"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
