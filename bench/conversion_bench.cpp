// Conversion of a SIZE x SIZE x DEPTH 16-bit TIFF stack (the stent scan tiled,
// written by bench/make_stack.py, the recipe of the peers' make_volume.py)
// into a project, against two yardsticks run in the same process on the same
// files:
//  - peer: peer_zarr_convert.py (tifffile, numpy, zarr with LZ4), same threads;
//  - limit: reading the files and LZ4_compress_default of their bytes on all cores.
// Also timed: the disk's floor, writing as many bytes as our project holds
// and syncing them the way our writer does (the limit writes nothing). A
// conversion must read, compress and make its project durable, so its
// physical limit is the slower of the two yardsticks.
// Our conversion runs in a child process of its own, so that its peak
// resident memory is its own (the peer's is measured the same way).
// Prints the peak memory (goal: at most 1 GiB with the default RAM limit, or
// the limit plus 256 MiB), "peer/ours" (goal >= 10), "ours/limit" (reading
// and compressing alone) and "ours/physical limit" (goal >= 0.7), and the
// processor time of our conversion (steadier than its wall time on a shared
// machine).
//
// VX_BENCH_DEPTH (default 512) and VX_BENCH_SIZE (plane edge, default 1024)
// choose the stack, made in the temporary folder when missing (the 4096 x
// 4096 x 256 one takes 8 GiB); VX_BENCH_DATA names another folder for it.
// VX_BENCH_RAM_LIMIT_MIB sets the conversion's RAM limit (default: the
// project's own). VX_BENCH_YARDSTICKS names the peers' folder (default: the
// CMake option VOXENTA_BENCH_YARDSTICKS, ../shared/bench beside the sources).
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

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "benchsupport.h"
#include "foundation/voxels/conversion/conversiondriver.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxassert.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using vxbench::Env;

const fs::path kRoot = vxbench::SourceRoot();

int Depth() { return std::atoi(Env("VX_BENCH_DEPTH", "512").c_str()); }
int Size() { return std::atoi(Env("VX_BENCH_SIZE", "1024").c_str()); }
uint64_t RamLimit() { return uint64_t(std::atoll(Env("VX_BENCH_RAM_LIMIT_MIB", "0").c_str())) << 20; }
std::string Yardsticks() { return Env("VX_BENCH_YARDSTICKS", VOXENTA_BENCH_YARDSTICKS); }
fs::path DataDir() {
  const std::string name = "voxenta-bench-" + std::to_string(Size()) + "x" + std::to_string(Depth());
  return Env("VX_BENCH_DATA", (fs::temp_directory_path() / name).string());
}
fs::path WorkDir() { return fs::temp_directory_path() / "voxenta-bench-out"; }
unsigned Threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<std::string> ListStack(const fs::path& dir) {
  std::vector<std::string> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".tif") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> Stack() {
  const fs::path dir = DataDir();
  std::vector<std::string> files = ListStack(dir);
  if (int(files.size()) != Depth()) {
    // Only our own folder in the temporary folder is remade; a folder the
    // user named is never deleted.
    if (std::getenv("VX_BENCH_DATA") && fs::exists(dir)) {
      std::fprintf(stderr, "%s holds %zu .tif files, not %d: name an empty or missing folder\n",
                   dir.string().c_str(), files.size(), Depth());
      return {};
    }
    fs::remove_all(dir);
    const std::string cmd = "/usr/bin/python3 '" + (kRoot / "bench" / "make_stack.py").string() + "' '" +
                            dir.string() + "' " + std::to_string(Depth()) + " " + std::to_string(Size());
    if (std::system(cmd.c_str()) != 0) return {};
    files = ListStack(dir);
  }
  return files;
}

struct Child {
  bool ok = false;
  double seconds = 0;
  uint64_t peakBytes = 0;
  uint64_t outputBytes = 0;  // what the run left in its folder
  double userSeconds = 0, systemSeconds = 0;
};

uint64_t FolderBytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

Child Wait(pid_t pid, std::chrono::steady_clock::time_point t0) {
  Child child;
  int status = 0;
  rusage usage{};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    child.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    child.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    child.peakBytes = uint64_t(usage.ru_maxrss) * 1024;
    child.userSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) * 1e-6;
    child.systemSeconds = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
  }
  return child;
}

void Silence(const char*, va_list) {}

// Our conversion in a forked child: the figures are the conversion's alone.
Child ConvertInChild(const std::vector<std::string>& files) {
  fs::remove_all(WorkDir());
  fs::create_directories(WorkDir());
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    LoggingFunc = &Silence;
    DataProvider input = OpenTIFFs(files, false);
    ConversionDriver driver;
    driver.SetInput(input);
    driver.SetOutput(ProjectIO::CreateProject(WorkDir(), "bench"));
    if (RamLimit() > 0) driver.SetRAMLimit(RamLimit());
    driver.Start();
    if (driver.HasFailed()) std::fprintf(stderr, "conversion failed: %s\n", driver.GetLastError().c_str());
    std::fflush(stderr);
    _exit(driver.HasFailed() ? 1 : 0);
  }
  Child child = Wait(pid, t0);
  child.outputBytes = FolderBytes(WorkDir());
  fs::remove_all(WorkDir());
  return child;
}

Child RunPeer() {
  const fs::path dst = WorkDir() / "peer.zarr";
  fs::create_directories(WorkDir());
  const std::string script = Yardsticks() + "/peer_zarr_convert.py";
  const std::string data = DataDir().string(), out = dst.string(), threads = std::to_string(Threads());
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                             const_cast<char*>(data.c_str()), const_cast<char*>(out.c_str()),
                             const_cast<char*>(threads.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  Child child = Wait(pid, t0);
  fs::remove_all(WorkDir());
  return child;
}

Child g_ours, g_peer;
double g_limit = 0, g_limitCpu = 0, g_warmUp = 0, g_disk = 0;

// User plus system time of this process so far.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}
uint64_t g_inputBytes = 0;

// Reads every file once on all cores: the runs that follow all find the
// stack in the page cache (the limit would otherwise read what ours had just
// brought in), as far as memory allows.
double WarmUp(const std::vector<std::string>& files) {
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < Threads(); ++t)
    workers.emplace_back([&] {
      std::vector<char> buffer(size_t(1) << 20);
      for (size_t i = next++; i < files.size(); i = next++) {
        std::ifstream f(files[i], std::ios::binary);
        while (f.read(buffer.data(), std::streamsize(buffer.size())) || f.gcount() > 0) {
        }
      }
    });
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_VoxentaConvert(benchmark::State& state) {
  const std::vector<std::string> files = Stack();
  if (files.empty()) {
    state.SkipWithError("no input stack");
    return;
  }
  g_warmUp = WarmUp(files);
  for (auto _ : state) {
    g_ours = ConvertInChild(files);
    if (!g_ours.ok) state.SkipWithError("the conversion failed");
  }
  g_inputBytes = uint64_t(Size()) * uint64_t(Size()) * uint64_t(Depth()) * 2;
  state.counters["MBps"] = double(g_inputBytes) / 1e6 / std::max(g_ours.seconds, 1e-9);
  state.counters["peakMiB"] = double(g_ours.peakBytes >> 20);
}

void BM_LimitReadAndLz4(benchmark::State& state) {
  const std::vector<std::string> files = Stack();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = ProcessCpuSeconds();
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
    g_limitCpu = ProcessCpuSeconds() - cpu0;
    benchmark::DoNotOptimize(out.load());
  }
}

// Appends bytes in 8 MiB writes while a second thread syncs each 32 MiB
// written and drops it from the cache, then syncs the rest: our writer's way.
void BM_DiskFloor(benchmark::State& state) {
  const uint64_t bytes = g_ours.outputBytes;
  if (bytes == 0) {
    state.SkipWithError("no project size to write");
    return;
  }
  fs::create_directories(WorkDir());
  const fs::path path = WorkDir() / "disk-floor.bin";
  std::vector<char> chunk(size_t(8) << 20);
  uint32_t x = 2463534242u;  // xorshift: bytes no layer below can shrink
  for (char& c : chunk) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<uint64_t> written{0};
    std::atomic<bool> done{false}, ok{true};
    std::thread flusher([&] {
      uint64_t synced = 0;
      while (!done.load() || written.load() > synced) {
        const uint64_t end = written.load();
        if (end - synced < (uint64_t(32) << 20) && !done.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (::fdatasync(fd) != 0) ok = false;
        ::posix_fadvise(fd, off_t(synced), off_t(end - synced), POSIX_FADV_DONTNEED);
        synced = end;
      }
    });
    for (uint64_t at = 0; at < bytes && ok;) {
      const size_t n = size_t(std::min<uint64_t>(chunk.size(), bytes - at));
      if (::write(fd, chunk.data(), n) != ssize_t(n)) ok = false;
      at += n;
      written = at;
    }
    done = true;
    flusher.join();
    if (::fdatasync(fd) != 0) ok = false;
    g_disk = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::close(fd);
    if (!ok) state.SkipWithError("writing failed");
  }
  fs::remove_all(WorkDir());
}

void BM_PeerZarrConvert(benchmark::State& state) {
  if (Stack().empty()) {
    state.SkipWithError("no input stack");
    return;
  }
  for (auto _ : state) {
    g_peer = RunPeer();
    if (!g_peer.ok) state.SkipWithError("peer_zarr_convert.py failed");
  }
  state.counters["peakMiB"] = double(g_peer.peakBytes >> 20);
}

// Ours first: its child starts from a small parent.
BENCHMARK(BM_VoxentaConvert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiskFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LimitReadAndLz4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerZarrConvert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "zarr", "python3-zarr"},
           {Y::kPythonModule, "numcodecs", "python3-numcodecs"},
           {Y::kPythonModule, "tifffile", "python3-tifffile"},
           {Y::kPythonModule, "imageio", "python3-imageio"},
           {Y::kFile, Yardsticks() + "/peer_zarr_convert.py", "set VX_BENCH_YARDSTICKS to its folder"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  if (g_ours.ok) {
    const double gib = double(g_ours.peakBytes) / double(uint64_t(1) << 30);
    std::printf("volume %d x %d x %d uint16 (%.1f GiB), %u threads, RAM limit %s\n", Size(), Size(), Depth(),
                double(g_inputBytes) / double(uint64_t(1) << 30), Threads(),
                RamLimit() ? (std::to_string(RamLimit() >> 20) + " MiB").c_str() : "the project's default");
    std::printf("stack read once beforehand in %.2f s, so that every run finds it cached\n", g_warmUp);
    std::printf("ours  %.2f s, peak resident memory %.2f GiB (goal <= %s); CPU %.2f s user, %.2f s system\n",
                g_ours.seconds, gib, RamLimit() ? "the limit + 0.25 GiB" : "1.0 GiB", g_ours.userSeconds,
                g_ours.systemSeconds);
    if (g_limit > 0)
      std::printf("limit %.2f s to read and compress, nothing written (CPU %.2f s); ours/limit speed ratio %.2f\n",
                  g_limit, g_limitCpu, g_limit / g_ours.seconds);
    if (g_disk > 0)
      std::printf("disk  %.2f s to write and sync the project's %.0f MB as our writer does\n", g_disk,
                  double(g_ours.outputBytes) / 1e6);
    if (g_limit > 0 && g_disk > 0) {
      const double physical = std::max(g_limit, g_disk);
      std::printf(
          "physical limit %.2f s (the slower of the two); ours/physical limit speed ratio %.2f (goal >= "
          "0.7), ours/read-and-LZ4 %.2f\n",
          physical, physical / g_ours.seconds, g_limit / g_ours.seconds);
    }
    if (g_peer.ok)
      std::printf("peer  %.2f s, peak %.2f GiB; peer/ours speed ratio %.2f (goal >= 10)\n", g_peer.seconds,
                  double(g_peer.peakBytes) / double(uint64_t(1) << 30), g_peer.seconds / g_ours.seconds);
  }
  return 0;
}
