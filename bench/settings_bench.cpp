// Typed setting reads: the uncontended cost should stay well under 200 ns,
// and reads from several threads show what contention on the store's lock costs.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "configsettings/configmanager.h"
#include "configsettings/variableconfigurations.h"

namespace {

// The function-local static is built by the first caller while others wait, so the threads of
// BM_GetInt can all call this at once. The benchmarks using it share one store, which is never
// deleted.
VariableConfigurations& Store() {
  static VariableConfigurations* store = [] {
    auto* s = new VariableConfigurations();
    // A store about the size of the real settings file.
    for (int i = 0; i < 300; ++i) {
      // Each pass adds two keys, so i = 7 gives "setting7" as an int and "setting7f" as a float,
      // 600 entries in all.
      const std::string name = "setting" + std::to_string(i);
      s->SetInt(name.c_str(), i);
      s->SetFloat((name + "f").c_str(), float(i));
    }
    s->SetInt("skyboxID", 3);
    s->SetVec3("teleprompterPosition", glm::vec3(1, 2, 3));
    s->SetString("defaultAudioOutput", "Speakers (High Definition Audio)");
    return s;
  }();
  return *store;
}

void BM_GetInt(benchmark::State& state) {
  VariableConfigurations& store = Store();
  for (auto _ : state) benchmark::DoNotOptimize(store.GetInt("skyboxID"));
}
// Runs with 1, 2, 4 and 8 threads. Wall time is reported because CPU time would leave out the time
// a thread sleeps waiting for the lock.
BENCHMARK(BM_GetInt)->ThreadRange(1, 8)->UseRealTime();

void BM_GetVec3(benchmark::State& state) {
  VariableConfigurations& store = Store();
  for (auto _ : state) benchmark::DoNotOptimize(store.GetVec3("teleprompterPosition"));
}
BENCHMARK(BM_GetVec3);

void BM_GetString(benchmark::State& state) {
  VariableConfigurations& store = Store();
  for (auto _ : state) benchmark::DoNotOptimize(store.GetString("defaultAudioOutput"));
}
BENCHMARK(BM_GetString);

void BM_SetFloat(benchmark::State& state) {
  VariableConfigurations& store = Store();
  float v = 0.0f;
  // The key is not among those Store fills, so the first write adds it and later ones replace its
  // value.
  for (auto _ : state) store.SetFloat("radiusMultiplier", v += 1.0f);
}
BENCHMARK(BM_SetFloat);

// The manager's getters over a user file in a private temporary home, so the
// benchmark never touches the real settings.
void LoadManager() {
  static const bool loaded = [] {
    // A writable array, because mkdtemp replaces the six X characters in place.
    char home[] = "/tmp/voxenta-settings-bench-XXXXXX";
    if (!mkdtemp(home)) return false;
    const std::string product = std::string(home) + "/Voxenta";
    std::filesystem::create_directories(product);
    if (FILE* file = std::fopen((product + "/config.xml").c_str(), "wb")) {
      std::fputs("<?xml version=\"1.0\"?>\n<config>\n\t<int name=\"skyboxID\" value=\"3\" />\n"
                 "\t<vec3 name=\"teleprompterPosition\" value=\"1 2 3\" />\n</config>\n",
                 file);
      std::fclose(file);
    }
    // Must come before LoadConfig, which would otherwise look for the user file in the real data
    // home.
    setenv("XDG_DATA_HOME", home, 1);
    ConfigManager::LoadConfig();
    // Only after LoadConfig, since the file must exist while it is read.
    std::filesystem::remove_all(home);
    return true;
  }();
  (void)loaded;
}

void BM_ConfigManagerGetInt(benchmark::State& state) {
  // Called ahead of the loop so that the file work stays out of the timing.
  LoadManager();
  for (auto _ : state) benchmark::DoNotOptimize(ConfigManager::GetVariable<int>("skyboxID"));
}
BENCHMARK(BM_ConfigManagerGetInt)->ThreadRange(1, 8)->UseRealTime();

void BM_ConfigManagerGetVec3(benchmark::State& state) {
  LoadManager();
  for (auto _ : state) benchmark::DoNotOptimize(ConfigManager::GetVariable<glm::vec3>("teleprompterPosition"));
}
BENCHMARK(BM_ConfigManagerGetVec3);

}  // namespace

BENCHMARK_MAIN();
