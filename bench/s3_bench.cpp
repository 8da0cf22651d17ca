// Cloud storage transfer speed on loopback, against tests/oracles/cloud_server.py.
//
// BM_S3Upload/voxenta and BM_S3Download/voxenta move a 1 GB file through
// S3Handler (multipart upload at the default part size; download to a
// temporary file renamed at the end), one queued task driven by Update as the
// frame does; BM_S3Upload/curl and BM_S3Download/curl move the same file to and
// from the same server with `curl --upload-file` and `curl -o`.
// Goal: voxenta at least 0.8x curl's throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aws/s3handler.h"
#include "benchsupport.h"
#include "configsettings/configmanager.h"
#include "online/userauthenticator.h"

// POSIX leaves this declaration to the program; Curl passes it on so the child inherits this
// process's environment.
extern char** environ;

namespace {

// The product is computed as int and then widened: 1,000,000,000 fits below 2,147,483,647, but a
// third factor-of-1000 product times 3 would not.
constexpr int64_t kSize = 1000 * 1000 * 1000;

vxbench::ScratchFolder& Scratch() {
  static vxbench::ScratchFolder folder;
  return folder;
}

vxbench::OracleServer& Cloud() {
  // The curl commands carry no signature, so the path they use is passed as --unsigned. It has to
  // match the URLs in both curl benchmarks.
  static vxbench::OracleServer server(
      "cloud_server.py", {"--cred", "AKID-1:cloudsecret-1:session-1", "--unsigned", "/voxenta.user.data/curl/"});
  return server;
}

vxbench::OracleServer& Login() {
  static vxbench::OracleServer server("login_server.py", {"--role", "arn:aws:iam::7:viewer"});
  return server;
}

// Written once, on first use; both upload benchmarks call this ahead of their loops and so send
// the same bytes.
const std::string& TheFile() {
  static const std::string path = [] {
    const std::string file = (Scratch().Path() / "upload.bin").string();
    {
      // The inner scope closes the stream, handing its buffered bytes to the system before the
      // fsync below; otherwise the tail could miss the flush.
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      // Keeps the low eight bits, so the bytes start 0, 16, 32, 49 and the pattern repeats every
      // 2048 bytes.
      for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) >> 3);
      // The size is no multiple of the 1 MiB block: 953 full writes leave 707,072 bytes for the
      // last, after which left is negative and the loop ends.
      for (int64_t left = kSize; left > 0; left -= static_cast<int64_t>(block.size()))
        out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, block.size())));
    }
    // On the disk before anything is timed: else its write-back runs during
    // the first benchmark only, slowing the server's writes there.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // fsync works on the file, not on the descriptor that wrote it, so a read-only one opened
      // afterwards will do. If the open fails, only the steadiness of the timing suffers.
      fsync(fd);
      close(fd);
    }
    return file;
  }();
  return path;
}

// Signs in once and shares the handler between the upload and download benchmarks. After a failed
// login it returns null and leaves handler empty, so the next call tries again; callers must check
// for null.
S3Handler* Handler() {
  static std::unique_ptr<UserAuthenticator> auth;
  static std::unique_ptr<S3Handler> handler;
  if (!handler) {
    static const std::string home = vxbench::MakeHome();
    // Both addresses are set before the authenticator and the handler are created, and credentials
    // are requested only after the login has succeeded.
    ConfigManager::SetVariable("s3Endpoint", Cloud().Url(""));
    ConfigManager::SetVariable("loginServerAddress", Login().Url(""));
    auth = std::make_unique<UserAuthenticator>();
    if (auth->LogIn({"ada@lab.org", "pw", false}) != UserAuthenticator::kLoggedIn) return nullptr;
    handler = std::make_unique<S3Handler>(auth.get());
    handler->SetCredentials();
  }
  return handler.get();
}

// The first Update comes before the test so that the queued task can start; the loop then polls
// until nothing is in progress. The sleep can add about 2 ms to a transfer, which is 0.2% of one
// lasting a second.
void RunQueue(S3Handler* handler) {
  handler->Update();
  while (handler->GetIsInProgress()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    handler->Update();
  }
}

bool Curl(std::vector<std::string> args) {
  // The options go in before the pointers are taken, since inserting later would move the strings.
  // With -f, an HTTP error gives a nonzero exit code.
  args.insert(args.begin(), {"curl", "-s", "-f"});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  // No shell is involved, so arguments need no quoting. waitpid runs only after a successful
  // spawn, and a status of 0 means a normal exit with code 0.
  return posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) == 0 &&
         waitpid(pid, &status, 0) == pid && status == 0;
}

void BM_S3Upload_Voxenta(benchmark::State& state) {
  S3Handler* handler = Handler();
  if (!Cloud().Running() || !handler) return state.SkipWithError("servers did not start");
  const std::string& file = TheFile();
  for (auto _ : state) {
    handler->AddUploadTask(file, "big.bin");
    RunQueue(handler);
  }
  // Checked once after the loop, outside the timing, by comparing the listed size with the size
  // sent; the contents are not compared.
  if (handler->ListFiles()["big.bin"] != kSize) return state.SkipWithError("upload failed");
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_S3Download_Voxenta(benchmark::State& state) {
  S3Handler* handler = Handler();
  if (!Cloud().Running() || !handler) return state.SkipWithError("servers did not start");
  const std::string target = (Scratch().Path() / "down.bin").string();
  for (auto _ : state) {
    // Fetches the object BM_S3Upload_Voxenta stored, replacing the same local target on each pass.
    handler->AddDownloadTask("big.bin", target);
    RunQueue(handler);
  }
  if (std::filesystem::file_size(target) != static_cast<uintmax_t>(kSize))
    return state.SkipWithError("download failed");
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_S3Upload_Curl(benchmark::State& state) {
  if (!Cloud().Running()) return state.SkipWithError("server did not start");
  const std::string& file = TheFile();
  for (auto _ : state) {
    // Each pass starts a new curl process, and its start-up counts in the time.
    if (!Curl({"--upload-file", file, Cloud().Url("/voxenta.user.data/curl/big.bin")}))
      return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_S3Download_Curl(benchmark::State& state) {
  if (!Cloud().Running()) return state.SkipWithError("server did not start");
  const std::string target = (Scratch().Path() / "curl.bin").string();
  for (auto _ : state) {
    if (!Curl({"-o", target, Cloud().Url("/voxenta.user.data/curl/big.bin")}))
      return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Benchmarks run in the order registered, and each download needs the object its upload left on
// the server, so uploads come first; a filter must keep the pair together. Wall time is used
// because the curl transfers run in another process.
BENCHMARK(BM_S3Upload_Voxenta)->Name("BM_S3Upload/voxenta")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_S3Upload_Curl)->Name("BM_S3Upload/curl")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_S3Download_Voxenta)->Name("BM_S3Download/voxenta")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_S3Download_Curl)->Name("BM_S3Download/curl")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  // The servers, the scratch folder and the file are created on first use, so leaving here has
  // started none of them.
  if (!vxbench::HaveYardsticks(
          {{Y::kProgram, "curl", "curl"}, {Y::kPythonModule, "botocore", "python3-botocore"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
