// Typed setting reads: the uncontended cost should stay well under 200 ns,
// and reads from several threads show what contention on the store's lock costs.
#include <benchmark/benchmark.h>

#include <string>

#include "configsettings/variableconfigurations.h"

namespace {

VariableConfigurations& Store() {
  static VariableConfigurations* store = [] {
    auto* s = new VariableConfigurations();
    // A store about the size of the real settings file.
    for (int i = 0; i < 300; ++i) {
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
  for (auto _ : state) store.SetFloat("radiusMultiplier", v += 1.0f);
}
BENCHMARK(BM_SetFloat);

}  // namespace

BENCHMARK_MAIN();
