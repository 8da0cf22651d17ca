// The main menu's list rebuild: RebuildList of 5,000 library projects in
// list view, each with a stored 16 x 16 PNG thumbnail (python3-pil), against
// the yardstick measured in the same run: one stat() of each of the same
// 5,000 project files. Pictures are decoded in the thumbnail completions,
// which run after the timed rebuild.
// Goal: "rebuild_ms" under 100. Counters in milliseconds: "rebuild_ms",
// "stat_ms", and "rebuild_cpu_ms" the rebuilding thread's own processor time
// (the rest of rebuild_ms is waiting: for the disk, locks, the processor);
// "items" the listed projects.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "benchsupport.h"
#include "core/core.h"
#include "datalibraries/volumelibrary.h"
#include "menustates/idlemenustate.h"
#include "menustates/mainmenustate.h"
#include "menustates/menustatemachine.h"
#include "qxframework/qxgui/qxguiloader.h"
#include "qxframework/qxgui/widget.h"
#include "taskmanager/taskmanager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 5000;

std::string Thumbnail() { return vxbench::PngBase64("image = Image.new('RGB', (16, 16), (200, 40, 40))"); }

void BM_RebuildListAgainstStat(benchmark::State& state) {
  std::string why;
  const std::string home = vxbench::StartGLSession(why);
  if (home.empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return;
  }
  GUILoader::GetInstance().SetDirectory("Menus/");
  const std::string thumbnail = Thumbnail();
  if (thumbnail.empty()) {
    state.SkipWithError("no thumbnail from python3-pil");
    return;
  }
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  const std::filesystem::path root = std::filesystem::path(home) / "library";
  std::filesystem::create_directories(root);
  std::vector<std::string> paths;
  VolumeLibrary& library = *core->GetVolumeLibrary();
  for (int i = 0; i < kEntries; ++i) {
    VolumeLibrary::LibraryEntry entry;
    entry.name = "project " + std::to_string(i);
    entry.path = (root / (std::to_string(i) + ".vxg")).string();
    entry.thumbnail = thumbnail;
    std::ofstream(entry.path) << "x";
    paths.push_back(entry.path);
    library.PutEntry(entry, "", false);
  }
  ConfigManager::SetVariable("useProjectGridView", false);

  MenuStateMachine& menus = *core->GetMenuStateMachine();
  menus.PushState<IdleMenuState>();
  auto* menu = menus.PushState<MainMenuState>();
  menus.Update(0.0f, core->GetCamera());

  double rebuild = 0.0;
  double rebuildCpu = 0.0;
  double stat = 0.0;
  for (auto _ : state) {
    const vxbench::ThreadCpuClock::time_point cpu = vxbench::ThreadCpuClock::now();
    Clock::time_point start = Clock::now();
    menu->RebuildList();
    rebuild += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rebuildCpu += std::chrono::duration<double, std::milli>(vxbench::ThreadCpuClock::now() - cpu).count();
    start = Clock::now();
    int found = 0;
    struct stat info;
    for (const std::string& path : paths) found += ::stat(path.c_str(), &info) == 0 ? 1 : 0;
    benchmark::DoNotOptimize(found);
    stat += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The thumbnails' decoding, outside the timed rebuild.
    state.PauseTiming();
    TaskManager::GetInstance()->WaitUntilIdle();
    TaskManager::GetInstance()->Update();
    state.ResumeTiming();
  }
  const double n = double(state.iterations());
  state.counters["rebuild_ms"] = rebuild / n;
  state.counters["rebuild_cpu_ms"] = rebuildCpu / n;
  state.counters["stat_ms"] = stat / n;
  Widget* list = menu->GetRoot() ? menu->GetRoot()->FindByName("ScrollList") : nullptr;
  state.counters["items"] = list ? double(list->GetChildren().size()) : 0.0;
  menus.ClearStates();
}
BENCHMARK(BM_RebuildListAgainstStat)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  using Y = vxbench::Yardstick;
  if (!vxbench::HaveYardsticks(
          {{Y::kPythonModule, "numpy", "python3-numpy"}, {Y::kPythonModule, "PIL", "python3-pil"}})) {
    return 1;
  }
  return vxbench::RunBenchmarks(argc, argv) ? 0 : 1;
}
