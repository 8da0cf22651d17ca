// WorldStateTrack: key frames of whole shared world states (track 1), the
// user's key-framed film of a scene.
//
// Each key frame is a snapshot of Core's world state and a hold. Evaluate
// gives the snapshot that holds at a time, or over the gap after a hold
// (when longer than kCutGap) a transition state from InterpolateWorldState:
// transforms, cut planes, region of interest, opacity, transfer functions
// and shader uniforms blend with a smoothstep weight, the rest comes from
// the earlier key frame or stays at its default. Apply writes the evaluated
// state into Core's world state and sets its dirty flag; Draw shows a camera
// glyph per key frame and applies the state only when the time moved or the
// key frames changed. Each key frame's shader uniforms and transfer
// functions are parsed once, not every frame.
//
// Stored form: the record "worldStateTrack" of the current experiment holds
// the world state's key-frame list form. A record that cannot be read (cut
// short, counts past its bytes, trailing bytes, values that are no finite
// numbers, a negative hold) is logged and the track starts empty; the record
// stays until the next edit writes the track. A record from a newer program
// is refused whole and never written over or deleted: edits then stay in
// memory, with a log line at each save.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <json/forwards.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "keyframemanager/itrack.h"
#include "statesync/worldstate.h"

class Core;

class WorldStateTrack : public ITrack {
 public:
  static constexpr const char* kRecord = "worldStateTrack";
  // Larger shader-uniform texts are not blended (as a session refuses them).
  static constexpr size_t kMaxUniformBytes = 1 << 20;

  // A key-frame camera.
  struct Pose {
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  };

  // core may be null: nothing is then recorded, drawn or applied.
  explicit WorldStateTrack(Core* core);
  ~WorldStateTrack() override;

  using ITrack::AddKeyFrame;
  void InjectDB(ProjectIO::DBAccessor accessor) override;
  // Records Core's world state (refused with a log line when it has none).
  void AddKeyFrame(int time, int hold, bool liveCamera) override;
  bool MoveKeyFrame(int oldTime, int newTime, int hold) override;
  void DeleteAllKeyFrames() override;
  void DeleteKeyFrame(int time) override;
  void Draw(int time) override;
  void Apply(int time) override;
  int GetEndTime() const override { return EndTime(m_frames); }
  std::pair<int, int> GetKeyFrameAt(int time) const override { return KeyFrameAt(m_frames, time); }
  std::map<int, int> GetKeyFrames() const override { return Starts(m_frames); }

  // The state at time; a default world state (no fixed block) without key
  // frames. A held state shares its fixed block with the key frame: clone it
  // before changing it.
  StateSync::WorldState Evaluate(int time) const;
  // Whether the state at time spins (RotationCount above 0).
  bool HasRotationAt(int time) const;

  // What Draw built: one marker per key frame, the camera at the last drawn
  // time, and that time (-1 after an edit).
  const std::vector<Pose>& GetMarkers() const { return m_markers; }
  const Pose& GetCurrentCamera() const { return m_currentCamera; }
  int GetLastDrawnTime() const { return m_lastDrawnTime; }
  // True while the stored record comes from a newer program and is kept.
  bool IsStoredRecordKept() const { return m_keepStored; }

  // The key-frame camera of a state: slot 0's head transform.
  static Pose KeyFrameCamera(const StateSync::WorldState& state);

  // What a key frame's state gives a transition, read once.
  struct BlendInputs;

 private:
  std::shared_ptr<const BlendInputs> InputsAt(int32_t time) const;
  // The state at time; shared tells whether it is a key frame's own.
  StateSync::WorldState Evaluate(int time, bool& shared) const;
  void Edited();
  void Save();

  Core* m_core;
  std::map<int32_t, StateSync::WorldStateKeyFrame> m_frames;
  std::vector<Pose> m_markers;
  Pose m_currentCamera;
  int32_t m_lastDrawnTime = 0;
  bool m_keepStored = false;
  mutable std::map<int32_t, std::shared_ptr<const BlendInputs>> m_inputs;
};

// The transition state at t between from (at t0) and to (at t1).
StateSync::WorldState InterpolateWorldState(int32_t t0, const StateSync::WorldState& from, int32_t t1,
                                            const StateSync::WorldState& to, int32_t t);
// The blend of two shader-uniform objects at t between t0 and t1: each
// member of from as 1 to 4 numbers blended with to's member of the same
// name; a member of no word or more than four becomes the empty text, one
// whose later text has fewer words (or is missing) keeps from's text.
Json::Value BlendShaderUniforms(int32_t t0, const Json::Value& from, int32_t t1, const Json::Value& to, int32_t t);
// 3u^2 - 2u^3 of u = (t - t0) / (t1 - t0); 0 before t1 and 1 from t1 on
// when t1 is not after t0.
float SmoothstepWeight(int32_t t0, int32_t t1, int32_t t);
