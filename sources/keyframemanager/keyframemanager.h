// KeyFrameManager: the session's key-frame timeline. It owns two tracks:
// track 0 the camera flight of the start-up intro, track 1 the world states
// of the user's key frames. It keeps the timeline time, plays either track
// (looping at its end), lets the key-frame tool move, delete and jump
// between key frames, steps the time frames of four-dimensional volumes with
// the timeline, renders at best quality while a key-frame film is captured,
// and shows a grabbable pivot that sets the axis and point a key frame spins
// the data about. Core creates the one manager of a session.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "projectfileio/dbaccessor.h"

class Core;
class ITrack;
class InteractivePoint;
class VoxelProject;
namespace QX {
class Texture;
}

class KeyFrameManager {
 public:
  // The track of the intro's camera flight.
  static constexpr int kCameraTrack = 0;
  // The track that stores the shared world state.
  static constexpr int kWorldStateTrack = 1;
  // The shortest timeline the tool shows, in milliseconds.
  static constexpr int32_t kMinTotalTime = 10000;

  // core may be null: the tracks then record, draw and apply nothing.
  explicit KeyFrameManager(Core* core);
  ~KeyFrameManager();
  KeyFrameManager(const KeyFrameManager&) = delete;
  KeyFrameManager& operator=(const KeyFrameManager&) = delete;

  // Gives the user track the project's database (its key frames then load
  // from it); the intro track never gets one.
  void InjectDB(ProjectIO::DBAccessor accessor);
  // The track of that index; empty for an index other than 0 and 1.
  std::shared_ptr<ITrack> GetKeyFrameTrack(int track) const;
  // (start, hold) of the track's key frame at the current time, (-1, -1)
  // when none covers it or there is no such track.
  std::pair<int, int> GetKeyFrameTime(int track) const;

  // Milliseconds of timeline time.
  int32_t GetTime() const { return m_time; }
  int32_t GetLastTime() const { return m_lastTime; }
  // The length the timeline shows: at least kMinTotalTime, and a margin of
  // 5 % past the time and the user track's end.
  int32_t GetTotalTime() const { return m_totalTime; }
  // The end of the user track, or of the intro while it plays if later.
  int32_t GetEndTime() const;
  // A negative time is ignored. With apply, the playing track (the intro's
  // while it plays, else the user's) takes its state at the time, and the
  // volumes show the time's frame.
  void SetTime(int32_t time, bool apply);
  // Moves the key frame at the current time to time (and the time with it);
  // the later key frames move by the same amount. Nothing changes when the
  // track refuses the move.
  void SetTimeAndMoveKeyFrame(int track, int32_t time);
  // The time goes to the next (or previous) key frame of the track, if any.
  void JumpTimeToKeyFrame(int track, bool forward);
  void DeleteCurrentKeyFrame(int track);
  // Every user key frame and the region of interest go; the time goes to 0.
  void DeleteAllKeyFrames();
  // Forgets the user's key frames without applying anything (the project is
  // closed); the project keeps the ones it stores.
  void ResetUserKeyFrames();

  bool GetPlayIntroSequence() const { return m_playIntroSequence; }
  // Stopping the intro also puts the time back to 0.
  void SetPlayIntroSequence(bool play);
  bool GetPlayKeyFrameSequence() const { return m_playKeyFrameSequence; }
  // Stopping also rounds the time down to a multiple of 100 ms.
  void SetPlayKeyFrameSequence(bool play);
  bool GetShouldStartCapture() const { return m_shouldStartCapture; }
  void SetShouldStartCapture(bool start) { m_shouldStartCapture = start; }
  bool GetIsCapturing() const { return m_isCapturing; }
  // Starting a capture with "useHighDataQuality" on closes the menus and
  // renders the volumes at full resolution, lowest "Performance" and without
  // foveation; ending it rounds the time down to 100 ms and gives the
  // volumes their settings back. A capture that already runs is not started
  // again.
  void SetIsCapturing(bool capturing);
  // The next world-state key frame takes the camera of the key frame before
  // it; the track clears the flag once it has used it.
  bool GetUsePrevCamera() const { return m_usePrevCamera; }
  void SetUsePrevCamera(bool use) { m_usePrevCamera = use; }
  bool GetAreKeyFramesActive() const { return m_areKeyFramesActive; }
  void SetAreKeyFramesActive(bool active) { m_areKeyFramesActive = active; }

  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(bool first, bool second);

  // Shows or hides the rotation pivot.
  void SetShowRotationHandle(bool show);
  bool GetShowRotationHandle() const { return m_showRotationHandle; }
  // The pivot's axis in the current project's frame, (0, 0, 0) without one.
  glm::vec3 GetRotationDirection() const;
  // The grabbable pivot (registered in the object scene when there is one).
  const std::shared_ptr<InteractivePoint>& GetPivot() const { return m_pivot; }

  // Capture quality overrides of one volume project (a null one is
  // ignored): Save keeps its "Performance" and foveation and sets
  // "Performance" to its minimum; Recover puts both back.
  void SaveStrideAndFoveation(VoxelProject* project);
  void RecoverStrideAndFoveation(VoxelProject* project);

  // Re-aims the view at the viewer: on the desktop the default camera and
  // world placement; with a headset the world turns about the vertical axis
  // so that the data faces the head, half a unit in front of it (not while
  // capturing, in a session, or with the studio camera on).
  void ResetCameraTransformation();

  // The frame step (dt in seconds): plays the intro or the user's key frames
  // and advances the time, or draws the key frames while they are edited;
  // then the rotation pivot. Nothing while key frames are not active.
  void Update(float dt);

 private:
  void UpdateTotalTime();
  // The volumes show the frame of the current time.
  void LoadFrameForTime();
  void ApplyPlayingTrack();
  void DrawTracks();
  void UpdatePivot();
  void DrawPivot(VoxelProject& project, const glm::vec3& axis);

  Core* m_core;
  ProjectIO::DBAccessor m_db;
  std::vector<std::shared_ptr<ITrack>> m_tracks;
  bool m_playIntroSequence = false;
  bool m_playKeyFrameSequence = false;
  bool m_shouldStartCapture = false;
  bool m_isCapturing = false;
  bool m_usePrevCamera = false;
  bool m_areKeyFramesActive = false;
  int32_t m_time = 0;
  int32_t m_lastTime = 0;
  int32_t m_totalTime = kMinTotalTime;
  float m_timeRemainder = 0.0f;
  // Main project [0], attached project [1]; -1 when nothing is saved.
  float m_savedPerformance[2] = {-1.0f, -1.0f};
  bool m_savedFoveated[2] = {false, false};
  // The running capture changed the volumes' settings.
  bool m_overridesApplied = false;
  std::pair<bool, bool> m_areMenusDirty{false, false};
  std::shared_ptr<InteractivePoint> m_pivot;
  std::shared_ptr<QX::Texture> m_pivotLabel;
  glm::ivec2 m_pivotLabelSize{0};
  bool m_pivotWasGrabbed = false;
  bool m_showRotationHandle = false;
};

// The rotation that turns unit vector b onto unit vector a: the identity
// when they are equal, half a turn about an axis perpendicular to them when
// they are opposite.
glm::mat4 RotationBetweenVectors(const glm::vec3& a, const glm::vec3& b);
