// Key-frame track records as a project's database holds them: the first byte
// picks the record (even: the camera track's, odd: the world-state track's),
// the rest is stored under it in a real LevelDB database and a track loads
// it the way a project opening does. Nothing may escape InjectDB, and what a
// loaded track evaluates, blends and draws from must hold numbers only; the
// track is then edited the way the key-frame tool edits it.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <leveldb/options.h>

#include "fuzzing.h"
#include "keyframemanager/cameratrack.h"
#include "keyframemanager/worldstatetrack.h"
#include "projectfileio/dbaccessor.h"

namespace {

using StateSync::WorldState;

ProjectIO::DBAccessor& Database() {
  static ProjectIO::DBAccessor db;
  return db;
}

void OpenDatabase() {
  Database().SetPath(vxfuzz::Folder() + "/keyframetracks-db");
  leveldb::Options options;
  options.create_if_missing = true;
  if (!Database().Open(options)) std::abort();
}

void RequireFinite(const void* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    float value = 0.0f;
    std::memcpy(&value, static_cast<const char*>(values) + i * sizeof(float), sizeof(float));
    if (!std::isfinite(value)) std::abort();
  }
}

// Every start, a moment inside each hold and each gap, and the far ends.
template <typename Track>
std::vector<int> Times(const Track& track) {
  // Stored times may reach the end of int: the sums are taken wide and clamped.
  const auto clamped = [](int64_t time) { return static_cast<int>(std::min<int64_t>(time, INT32_MAX)); };
  std::vector<int> times = {-1, 0, clamped(int64_t{track.GetEndTime()} + 1)};
  int64_t previous = -1;
  for (const auto& [start, hold] : track.GetKeyFrames()) {
    if (previous >= 0) times.push_back(clamped(previous + (start - previous) / 2));
    times.push_back(start);
    times.push_back(clamped(int64_t{start} + hold / 2));
    previous = int64_t{start} + hold;
  }
  return times;
}

void Camera() {
  CameraTrack track(nullptr);
  track.InjectDB(Database());
  for (int time : Times(track)) {
    const CameraKeyFrame pose = track.Evaluate(time);
    RequireFinite(&pose.position.x, 3);
    RequireFinite(&pose.rotation.x, 4);
    track.GetKeyFrameAt(time);
  }
  if (!track.GetKeyFrames().empty()) {
    const int first = track.GetKeyFrames().begin()->first;
    track.MoveKeyFrame(first, first + 10, 5);
    track.DeleteKeyFrame(track.GetEndTime() - 1);
  }
  track.AddKeyFrame(7, 3, glm::mat4(1.0f));
}

void World() {
  WorldStateTrack track(nullptr);
  track.InjectDB(Database());
  for (int time : Times(track)) {
    const WorldState state = track.Evaluate(time);
    if (!state.HasFixedBlock()) continue;
    RequireFinite(state.GetFixedBlock() + WorldState::PROJECT_TRANSFORMATION, 32);
    RequireFinite(state.GetFixedBlock() + WorldState::CUTPLANES, 40);
    const WorldStateTrack::Pose camera = WorldStateTrack::KeyFrameCamera(state);
    RequireFinite(&camera.position.x, 3);
    RequireFinite(&camera.rotation.x, 4);
    track.HasRotationAt(time);
  }
  if (!track.GetKeyFrames().empty()) {
    const int first = track.GetKeyFrames().begin()->first;
    track.MoveKeyFrame(first, first + 10, 5);
    track.DeleteKeyFrame(track.GetEndTime() - 1);
  }
}

}  // namespace

VX_FUZZ_TARGET_STARTED(keyframetracks, OpenDatabase) {
  if (size == 0) return 0;
  const bool world = data[0] % 2;
  const std::string key = Database().ExperimentKey(world ? WorldStateTrack::kRecord : CameraTrack::kRecord);
  Database().Put(key.c_str(), reinterpret_cast<const char*>(data + 1), size - 1);
  world ? World() : Camera();
  return 0;
}
