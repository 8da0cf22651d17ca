// The key-frame manager's frame during sequence playback, beside its
// yardstick in the same run:
//   BM_SequenceUpdate   KeyFrameManager::Update of one 90 Hz frame while the
//                       user's key frames play: the world-state track applied
//                       at the time, the time stepped and looped, the frame of
//                       the volume and the rotation pivot; the key frames hold
//                       64 shader uniforms and 256 transfer-function points
//                       each, so most frames blend a transition.
//   BM_TrackApply       the world-state track's Apply alone at the same times.
// Goal: the update within 1.2x of the apply.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "keyframemanager/itrack.h"
#include "keyframemanager/keyframemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

constexpr float kFrame = 1.0f / 90.0f;

void FillScene(WorldState& world, float k) {
  std::ostringstream uniforms;
  uniforms << '{';
  for (int i = 0; i < 64; ++i) {
    uniforms << (i ? "," : "") << "\"u" << i << "\":\"";
    for (int w = 0; w <= i % 4; ++w) uniforms << (w ? " " : "") << k * 0.01f * float(i + w);
    uniforms << '"';
  }
  uniforms << '}';
  LargeRecordStore& store = world.GetLargeRecordStore();
  store.Write(LargeRecordStore::SHADER_UNIFORMS, uniforms.str());
  std::vector<glm::vec4> colors(256);
  std::vector<glm::vec2> opacities(256);
  for (int i = 0; i < 256; ++i) {
    colors[size_t(i)] = glm::vec4(float(i) / 256, k, 1.0f - k, 0.5f);
    opacities[size_t(i)] = glm::vec2(float(i) / 256, k);
  }
  store.Write(LargeRecordStore::TRANSFER_FUNCTION_COLORS, colors);
  store.Write(LargeRecordStore::TRANSFER_FUNCTION_OPACITY, opacities);
  world.Write(WorldState::PROJECT_TRANSFORMATION,
              glm::rotate(glm::mat4(1.0f), k, glm::vec3(0, 0, 1)) * glm::scale(glm::mat4(1.0f), glm::vec3(1.0f + k)));
  world.Write(WorldState::HEAD_TRANSFORM, glm::translate(glm::mat4(1.0f), glm::vec3(k, 0, 1)));
  world.Write(WorldState::ROTATION_POINT, glm::vec3(0.1f, 0.2f, k));
  world.Write(WorldState::ROTATION_DIRECTION, glm::vec3(0.0f, k, 1.0f));
}

// A session with a volume project and key frames at 0 (held 1000 ms) and
// 3000 ms: playback loops over 3 s, two thirds of it a transition.
std::unique_ptr<Core> Start(benchmark::State& state) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return nullptr;
  }
  auto core = std::make_unique<Core>(glm::ivec2(72, 72));
  auto* project = new VoxelProject(core.get());
  project->Init();
  core->SetProject(project);
  ITrack& track = *core->GetKeyFrameManager()->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
  FillScene(*core->GetWorldState(), 0.25f);
  track.AddKeyFrame(0, 1000, true);
  FillScene(*core->GetWorldState(), 0.75f);
  track.AddKeyFrame(3000, 0, true);
  return core;
}

void BM_SequenceUpdate(benchmark::State& state) {
  std::unique_ptr<Core> core = Start(state);
  if (!core) return;
  KeyFrameManager& manager = *core->GetKeyFrameManager();
  manager.SetAreKeyFramesActive(true);
  manager.SetPlayKeyFrameSequence(true);
  for (auto _ : state) manager.Update(kFrame);
  benchmark::DoNotOptimize(core->GetWorldState()->GetFixedBlock());
}
BENCHMARK(BM_SequenceUpdate)->Unit(benchmark::kMicrosecond);

// The same times as the playback: whole milliseconds with the fraction
// carried, back to 0 past the end.
void BM_TrackApply(benchmark::State& state) {
  std::unique_ptr<Core> core = Start(state);
  if (!core) return;
  ITrack& track = *core->GetKeyFrameManager()->GetKeyFrameTrack(KeyFrameManager::kWorldStateTrack);
  int time = 0;
  float remainder = 0.0f;
  for (auto _ : state) {
    track.Apply(time);
    const float step = kFrame * 1000.0f + remainder;
    time += static_cast<int>(step);
    remainder = step - static_cast<float>(static_cast<int>(step));
    if (time > 3000) time = 0;
  }
  benchmark::DoNotOptimize(core->GetWorldState()->GetFixedBlock());
}
BENCHMARK(BM_TrackApply)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
