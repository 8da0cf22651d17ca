// The world-state track's two hot paths, each beside its yardstick in the
// same run:
//   BM_EvaluateApply      one frame of a transition played into Core's world
//                         state (Evaluate + Apply) between key frames holding
//                         64 shader uniforms and 256 transfer-function points
//                         each; goal 0.5 ms. Beside it BM_InterpolateParsing,
//                         the same transition built by InterpolateWorldState,
//                         which parses both key frames' settings every call
//                         (what the track saves by parsing them once), and
//                         BM_CloneInstall, a clone of the same world state
//                         installed into Core's (the floor of any apply).
//   BM_SaveHundred        one edit of a track of 100 such key frames, which
//                         writes the whole record; goal 30 ms and within 4x
//                         of BM_BarePut, a LevelDB Put of the same bytes.
#include <benchmark/benchmark.h>

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "benchsupport.h"
#include "core/core.h"
#include "keyframemanager/worldstatetrack.h"
#include "projectfileio/dbaccessor.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "statesync/worldstate.h"

namespace {

using StateSync::LargeRecordStore;
using StateSync::WorldState;

constexpr int kUniforms = 64;
constexpr int kPoints = 256;

// Core's world state as a rich scene holds it: 64 uniforms of one to four
// numbers, 256 colour and opacity points, a turned project.
void FillScene(WorldState& world, float k) {
  std::ostringstream uniforms;
  uniforms << '{';
  for (int i = 0; i < kUniforms; ++i) {
    uniforms << (i ? "," : "") << "\"u" << i << "\":\"";
    for (int w = 0; w <= i % 4; ++w) uniforms << (w ? " " : "") << k * 0.01f * float(i + w);
    uniforms << '"';
  }
  uniforms << '}';
  LargeRecordStore& store = world.GetLargeRecordStore();
  store.Write(LargeRecordStore::SHADER_UNIFORMS, uniforms.str());
  std::vector<glm::vec4> colors(kPoints);
  std::vector<glm::vec2> opacities(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    colors[size_t(i)] = glm::vec4(float(i) / kPoints, k, 1.0f - k, 0.5f);
    opacities[size_t(i)] = glm::vec2(float(i) / kPoints, k);
  }
  store.Write(LargeRecordStore::TRANSFER_FUNCTION_COLORS, colors);
  store.Write(LargeRecordStore::TRANSFER_FUNCTION_OPACITY, opacities);
  world.Write(WorldState::PROJECT_TRANSFORMATION,
              glm::rotate(glm::mat4(1.0f), k, glm::vec3(0, 0, 1)) * glm::scale(glm::mat4(1.0f), glm::vec3(1.0f + k)));
  world.Write(WorldState::HEAD_TRANSFORM, glm::translate(glm::mat4(1.0f), glm::vec3(k, 0, 1)));
  world.Write(WorldState::CUTPLANES, glm::vec4(0, 0, 1, k));
}

struct Session {
  std::unique_ptr<Core> core;
  std::unique_ptr<WorldStateTrack> track;
};

bool Start(benchmark::State& state, Session& s) {
  std::string why;
  if (vxbench::StartGLSession(why).empty()) {
    state.SkipWithError(("no OpenGL session: " + why).c_str());
    return false;
  }
  s.core = std::make_unique<Core>(glm::ivec2(72, 72));
  auto* project = new VoxelProject(s.core.get());
  project->Init();
  s.core->SetProject(project);
  s.track = std::make_unique<WorldStateTrack>(s.core.get());
  return true;
}

// Key frames every 3000 ms holding 1000 ms, from alternating scenes.
void Record(Session& s, int count) {
  for (int i = 0; i < count; ++i) {
    FillScene(*s.core->GetWorldState(), (i % 2) ? 0.75f : 0.25f);
    s.track->AddKeyFrame(3000 * i, 1000, true);
  }
}

void BM_EvaluateApply(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  Record(s, 2);
  int t = 1001;
  for (auto _ : state) {
    s.track->Apply(t);
    t = t >= 2999 ? 1001 : t + 17;
  }
  benchmark::DoNotOptimize(s.core->GetWorldState()->GetFixedBlock());
}
BENCHMARK(BM_EvaluateApply)->Unit(benchmark::kMicrosecond);

void BM_InterpolateParsing(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  Record(s, 2);
  const WorldState from = s.track->Evaluate(0);
  const WorldState to = s.track->Evaluate(3000);
  int t = 1001;
  for (auto _ : state) {
    WorldState blended = InterpolateWorldState(1000, from, 3000, to, t);
    benchmark::DoNotOptimize(blended.GetFixedBlock());
    t = t >= 2999 ? 1001 : t + 17;
  }
}
BENCHMARK(BM_InterpolateParsing)->Unit(benchmark::kMicrosecond);

void BM_CloneInstall(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  Record(s, 2);
  const WorldState blended = s.track->Evaluate(2000);
  for (auto _ : state) {
    *s.core->GetWorldState() = blended.Clone();
    benchmark::DoNotOptimize(s.core->GetWorldState()->GetFixedBlock());
  }
}
BENCHMARK(BM_CloneInstall)->Unit(benchmark::kMicrosecond);

ProjectIO::DBAccessor OpenAccessor(const std::filesystem::path& folder) {
  ProjectIO::DBAccessor db;
  db.SetPath(folder);
  leveldb::Options options;
  options.create_if_missing = true;
  if (!db.Open(options)) std::abort();
  return db;
}

constexpr int kHundred = 100;

void BM_SaveHundred(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  vxbench::ScratchFolder folder;
  s.track->InjectDB(OpenAccessor(folder.Path() / "db"));
  Record(s, kHundred);
  const int last = 3000 * (kHundred - 1);
  bool back = false;
  for (auto _ : state) {
    // Each edit writes the whole record.
    s.track->MoveKeyFrame(back ? last + 10 : last, back ? last : last + 10, 1000);
    back = !back;
  }
}
BENCHMARK(BM_SaveHundred)->Unit(benchmark::kMillisecond);

void BM_BarePut(benchmark::State& state) {
  Session s;
  if (!Start(state, s)) return;
  Record(s, kHundred);
  std::map<int32_t, StateSync::WorldStateKeyFrame> frames;
  for (const auto& [time, hold] : s.track->GetKeyFrames()) frames[time] = {s.track->Evaluate(time), hold};
  QX::FileHandle file(new MemoryFileAppenable());
  QX::Serialiser out(file, true, false);
  WorldState::WriteKeyFrameList(out, frames);
  const std::string bytes(file.GetPointerConst(), file.GetSize());

  vxbench::ScratchFolder folder;
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, (folder.Path() / "db").string(), &raw).ok()) {
    state.SkipWithError("LevelDB did not open");
    return;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  for (auto _ : state) db->Put(leveldb::WriteOptions(), "default::worldStateTrack", bytes);
  state.counters["record_MB"] = double(bytes.size()) / (1 << 20);
}
BENCHMARK(BM_BarePut)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
