// Streaming a project larger than the memory it may use: the example host
// (`voxenta_convert fly`) opens the project of the 4096 x 4096 x 256 16-bit
// stack (8 GiB, made by bench/make_stack.py and converted on demand) and
// flies a scripted camera through it, 200 frames at 1280 x 720 on Mesa's
// headless context, then holds the camera still until the picture is
// complete. Yardstick in the same run: the same flight over a 256^3 volume
// held in one block (the stent scan tiled). Each flight runs in a process of
// its own, so its peak memory is its own.
// Prints the median and 95th-percentile frame times (goal: median at most 0.5
// of the yardstick's) with what the median frame did (blocks listed and
// uploaded, the selection's time) and the frames by blocks listed, the time
// to a complete picture after the stop (goal:
// within 2 s, also where the yardstick draws at half speed, which
// `taskset -c 0-3` stands in for; split into the wait for blocks and the
// complete frame's draw)
// and the peak memory against the budgets (goal: within the video memory and
// block cache budgets, plus 256 MiB for the program itself).
//
// VX_BENCH_PROJECT names the big project's .vxg (default: converted into the
// temporary folder from the stack there, VX_BENCH_DATA, made when missing);
// VX_BENCH_FRAMES (200), VX_BENCH_VIDEO_MIB (4096) and VX_BENCH_CACHE_MIB
// (1024) set the flight and the budgets. The video memory must hold the
// blocks one close view needs: this project's blocks are 128 MiB each, and a
// view that refines one block of level 1 needs 17 of them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchsupport.h"
#include "configsettings/configmanager.h"

namespace fs = std::filesystem;

namespace {

using vxbench::Env;
using vxbench::RunCommand;

const fs::path kRoot = vxbench::SourceRoot();

int Frames() { return std::atoi(Env("VX_BENCH_FRAMES", "200").c_str()); }
int VideoMiB() { return std::atoi(Env("VX_BENCH_VIDEO_MIB", "4096").c_str()); }
int CacheMiB() { return std::atoi(Env("VX_BENCH_CACHE_MIB", "1024").c_str()); }

// A project converted from a stack of make_stack.py, both kept in the
// temporary folder for the next run.
std::string Project(int size, int depth, std::string& error) {
  const std::string name = "voxenta-bench-" + std::to_string(size) + "x" + std::to_string(depth);
  const fs::path tmp = fs::temp_directory_path();
  const fs::path vxg = tmp / (name + "-project") / "p" / "p.vxg";
  if (fs::exists(vxg)) return vxg.string();
  const fs::path stack = size == 4096 ? fs::path(Env("VX_BENCH_DATA", (tmp / name).string())) : tmp / name;
  size_t planes = 0;
  if (fs::is_directory(stack))
    for (const auto& e : fs::directory_iterator(stack)) planes += e.path().extension() == ".tif";
  if (planes != size_t(depth)) {
    // A folder the user named is never deleted; only our own is remade.
    if (size == 4096 && std::getenv("VX_BENCH_DATA") && fs::exists(stack)) {
      error = stack.string() + " holds " + std::to_string(planes) + " .tif files, not " + std::to_string(depth);
      return {};
    }
    fs::remove_all(stack);
    bool ok = false;
    const std::string made = RunCommand("/usr/bin/python3 '" + (kRoot / "bench" / "make_stack.py").string() + "' '" +
                                     stack.string() + "' " + std::to_string(depth) + " " + std::to_string(size) + " 2>&1",
                                 &ok);
    if (!ok) {
      error = "could not make the stack: " + made;
      return {};
    }
  }
  fs::remove_all(vxg.parent_path().parent_path());
  bool ok = false;
  const std::string converted = RunCommand(std::string(VOXENTA_CONVERT_EXE) + " convert '" + stack.string() + "' '" +
                                        vxg.parent_path().parent_path().string() + "' --name p 2>&1",
                                    &ok);
  if (!ok || !fs::exists(vxg)) {
    error = "could not convert " + stack.string() + ": " + converted;
    return {};
  }
  return vxg.string();
}

struct Flight {
  bool ran = false;
  bool complete = false;
  double median = 0, p95 = 0, slowest = 0, settle = 0;
  double inPlace = -1;  // of settle, until every block was in place; the rest is one frame's draw
  double peakMiB = 0;
  std::string output;
};

Flight Fly(const std::string& vxg) {
  Flight f;
  f.output = RunCommand(std::string(VOXENTA_CONVERT_EXE) + " fly '" + vxg + "' --frames " + std::to_string(Frames()) +
                     " --size 1280 720 --cache " + std::to_string(CacheMiB()) + " 2>&1",
                 &f.complete);
  const size_t times = f.output.find("frame time");
  const size_t stop = f.output.find("after stop");
  const size_t peak = f.output.find("peak memory");
  if (times == std::string::npos || stop == std::string::npos || peak == std::string::npos) return f;
  f.ran = std::sscanf(f.output.c_str() + times, "frame time median %lf ms, 95th percentile %lf ms, slowest %lf ms",
                      &f.median, &f.p95, &f.slowest) == 3;
  const size_t after = f.output.find(" after ", stop + 10);
  if (after != std::string::npos) std::sscanf(f.output.c_str() + after, " after %lf s", &f.settle);
  const size_t inPlace = f.output.find("in place after ", stop);
  if (inPlace != std::string::npos)
    std::sscanf(f.output.c_str() + inPlace, "in place after %lf s", &f.inPlace);
  std::sscanf(f.output.c_str() + peak, "peak memory %lf MiB", &f.peakMiB);
  return f;
}

// Settings of the flights' processes: a private home whose video memory
// setting is the budget.
void SetUpHome() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!vxbench::MakeHome().empty()) ConfigManager::SetVariable("freeVideoMemoryKiB", VideoMiB() * 1024);
}

Flight g_yardstick, g_flight;

void BM_FlightOverOneBlock(benchmark::State& state) {
  SetUpHome();
  std::string error;
  const std::string vxg = Project(256, 256, error);
  if (vxg.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) g_yardstick = Fly(vxg);
  if (!g_yardstick.ran) state.SkipWithError(("the flight failed: " + g_yardstick.output).c_str());
  state.counters["median_ms"] = g_yardstick.median;
}

void BM_FlightThroughTheLargeProject(benchmark::State& state) {
  SetUpHome();
  std::string error;
  const std::string vxg = Env("VX_BENCH_PROJECT", "").empty() ? Project(4096, 256, error) : Env("VX_BENCH_PROJECT", "");
  if (vxg.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) g_flight = Fly(vxg);
  if (!g_flight.ran) state.SkipWithError(("the flight failed: " + g_flight.output).c_str());
  state.counters["median_ms"] = g_flight.median;
}

BENCHMARK(BM_FlightOverOneBlock)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FlightThroughTheLargeProject)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "imageio", "python3-imageio"},
                                {Y::kPythonModule, "tifffile", "python3-tifffile"}})) {
    return 1;
  }
  if (!vxbench::RunBenchmarks(argc, argv)) return 1;
  std::printf("%d frames at 1280 x 720; budgets: video memory %d MiB, block cache %d MiB\n", Frames(), VideoMiB(),
              CacheMiB());
  auto line = [](const char* name, const Flight& f) {
    if (!f.ran) return;
    std::printf("%-10s median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms; %s %.2f s after the stop",
                name, f.median, f.p95, f.slowest, f.complete ? "complete" : "STILL INCOMPLETE", f.settle);
    if (f.inPlace >= 0) std::printf(" (blocks in place after %.2f s)", f.inPlace);
    std::printf("; peak %.0f MiB\n", f.peakMiB);
    // The flight's own breakdown: what its median frame did, the frames by
    // blocks listed.
    for (const char* key : {"median frame", "by blocks"}) {
      const size_t at = f.output.find(key);
      if (at == std::string::npos) continue;
      const size_t end = f.output.find('\n', at);
      std::printf("           %s\n", f.output.substr(at, end == std::string::npos ? end : end - at).c_str());
    }
  };
  line("yardstick", g_yardstick);
  line("8 GiB", g_flight);
  if (g_yardstick.ran && g_flight.ran) {
    std::printf("median frame / yardstick  %.2f (goal <= 0.5)\n", g_flight.median / g_yardstick.median);
    std::printf("complete after the stop   %.2f s (goal <= 2 s)\n", g_flight.settle);
    if (g_flight.inPlace >= 0)
      std::printf("  of which every block in place after %.2f s, then one frame's draw %.2f s\n",
                  g_flight.inPlace, g_flight.settle - g_flight.inPlace);
    std::printf("peak memory               %.0f MiB of %d MiB budgets + 256 MiB (goal: within)\n", g_flight.peakMiB,
                VideoMiB() + CacheMiB());
  }
  return 0;
}
