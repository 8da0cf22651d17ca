// Time from opening the stent project to its first complete picture: the
// stent CT scan of python3-imageio (128 x 128 x 256, 16-bit) converted by the
// example host, then drawn by it (`voxenta_convert draw`, 512 x 512, the view
// across the stent) on Mesa's headless context, maximum intensity and
// composite, each through the octree driver alone (`--driver`) and then
// through the application (the project opened into the session, the
// application's frames and off-screen renders). Each iteration is one host
// run; the time is the one the host reports, from opening the project to the
// finished frame for which the driver neither waited for nor uploaded a block
// (context, settings and shader compilation come before and are not counted).
// The application's runs show their mean against the driver's of the same
// render in this run ("vs_driver"; goal at most 1.2).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchsupport.h"

namespace {

const std::filesystem::path kRoot = vxbench::SourceRoot();

std::string Run(const std::string& command) {
  bool ok = false;
  std::string output = vxbench::RunCommand(command, &ok);
  if (!ok) output += "\n(failed)";
  return output;
}

struct Stent {
  bool ready = false;
  std::string error;
  std::string home;
  std::string project;

  Stent() {
    // Settings and the project go to a private temporary home, not the user's.
    char pattern[] = "/tmp/voxenta-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      error = "no temporary folder";
      return;
    }
    home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    const std::string oracle = (kRoot / "tests" / "oracles" / "octreepicture.py").string();
    Run("/usr/bin/python3 " + oracle + " volume stent " + home + "/tiff " + home + "/stent.raw 2>&1");
    const std::string converted =
        Run(std::string(VOXENTA_CONVERT_EXE) + " convert " + home + "/tiff " + home + " --name stent 2>&1");
    project = home + "/stent/stent.vxg";
    if (!std::filesystem::exists(project)) {
      error = "could not convert the stent scan (python3-imageio): " + converted;
      return;
    }
    ready = true;
  }

  ~Stent() {
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

Stent& GetStent() {
  static Stent stent;
  return stent;
}

void BM_OpenToFirstPicture(benchmark::State& state) {
  Stent& stent = GetStent();
  if (!stent.ready) {
    state.SkipWithError(stent.error.c_str());
    return;
  }
  const std::string render = state.range(0) == 1 ? "mip" : "dvr";
  const bool driver = state.range(1) == 1;
  const std::string command = std::string(VOXENTA_CONVERT_EXE) + " draw " + stent.project + " " + stent.home +
                              "/picture.png --render " + render + " --view x --size 512" +
                              (driver ? " --driver" : "") + " 2>&1";
  double frames = 0.0, total = 0.0;
  for (auto _ : state) {
    const std::string output = Run(command);
    const size_t at = output.find("drawn in");
    const size_t done = output.find("picture: ");
    if (at == std::string::npos || done == std::string::npos || output.find("(failed)") != std::string::npos) {
      state.SkipWithError(("the host failed: " + output).c_str());
      return;
    }
    char* end = nullptr;
    const double seconds = std::strtod(output.c_str() + at + 8, &end);
    frames += std::strtod(end + 3, nullptr);  // "s, N frame(s)"
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["frames"] = frames / static_cast<double>(state.iterations());
  // The driver's runs come first (see the argument order below).
  static double driverMean[2] = {0.0, 0.0};
  if (driver) {
    driverMean[state.range(0)] = mean;
  } else if (driverMean[state.range(0)] > 0.0) {
    state.counters["vs_driver"] = mean / driverMean[state.range(0)];
  }
  state.SetLabel(render + (driver ? " driver" : " application"));
}
BENCHMARK(BM_OpenToFirstPicture)
    ->ArgNames({"mip", "driver"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks({{Y::kPythonModule, "imageio", "python3-imageio"},
                                {Y::kPythonModule, "scipy", "python3-scipy"},
                                {Y::kPythonModule, "tifffile", "python3-tifffile"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
