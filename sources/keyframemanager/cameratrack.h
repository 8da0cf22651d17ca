// CameraTrack: key frames of camera poses (the intro flight of track 0).
//
// Each key frame holds a pose (position, rotation, scale) and a second
// transform that is stored, loaded and blended like the first but read by
// nobody. Evaluate holds a key frame's pose over its hold and blends to the
// next one over the gap after it (positions and scales linearly, rotations
// by slerp along the shorter arc) when that gap is longer than kCutGap.
//
// Stored form, the record "cameraValueTrack" of the current experiment
// (little-endian): int32 count, then per key frame in ascending start the
// int32 start, the record's 16 float32 (position xyz, rotation xyzw, scale,
// position2 xyz, rotation2 xyzw, scale2) and the int32 hold: 72 bytes each.
// A record that does not read whole (cut short, a count past its bytes,
// trailing bytes, a value that is no finite number, a zero rotation, a
// negative hold) is logged and the track starts empty; the record is left as
// it is until the next edit writes the track.
//
// Threads: the frame thread.
#pragma once

#include <map>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "keyframemanager/itrack.h"

class Core;

struct CameraKeyFrame {
  glm::vec3 position{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z: the identity
  float scale = 1.0f;
  glm::vec3 position2{0.0f};
  glm::quat rotation2{1.0f, 0.0f, 0.0f, 0.0f};
  float scale2 = 1.0f;
  int32_t hold = 0;
};

class CameraTrack : public ITrack {
 public:
  static constexpr const char* kRecord = "cameraValueTrack";
  // The record of older versions, deleted when a database is attached.
  static constexpr const char* kOldRecord = "cameraTrack";
  static constexpr size_t kEntryBytes = 72;

  // core may be null: nothing is then drawn or applied.
  explicit CameraTrack(Core* core);

  using ITrack::AddKeyFrame;
  void InjectDB(ProjectIO::DBAccessor accessor) override;
  // Refused with a log line when the matrix holds a value that is no finite
  // number or a hold is negative.
  void AddKeyFrame(int time, int hold, const glm::mat4& camera) override;
  bool MoveKeyFrame(int oldTime, int newTime, int hold) override;
  void DeleteAllKeyFrames() override;
  void DeleteKeyFrame(int time) override;
  void Draw(int time) override;
  void Apply(int time) override;
  int GetEndTime() const override { return EndTime(m_frames); }
  std::pair<int, int> GetKeyFrameAt(int time) const override { return KeyFrameAt(m_frames, time); }
  std::map<int, int> GetKeyFrames() const override { return Starts(m_frames); }

  // The pose at time; the hold of the result is meaningless.
  CameraKeyFrame Evaluate(int time) const;

  // The stored form of frames, and its reader: false (frames untouched)
  // with the reason in error when the bytes do not read whole.
  static std::string Encode(const std::map<int32_t, CameraKeyFrame>& frames);
  static bool Decode(const std::string& bytes, std::map<int32_t, CameraKeyFrame>& frames, std::string& error);

 private:
  void Save();

  bool m_hasDatabase = false;
  Core* m_core;
  std::map<int32_t, CameraKeyFrame> m_frames;
};
