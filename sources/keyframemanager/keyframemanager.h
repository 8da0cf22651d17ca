// KeyFrameManager: the session's key-frame timeline. So far it holds the
// timeline time, the playing and capture flags and the menu refresh flags
// that the volume project's playback reads and moves, and answers the
// annotation managers that key frames are not active; the tracks come later.
// Core creates the one manager of a session.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

class Core;
class ITrack;

class KeyFrameManager {
 public:
  // The track that stores the shared world state.
  static constexpr int kWorldStateTrack = 1;

  explicit KeyFrameManager(Core* core) : m_core(core) {}
  KeyFrameManager(const KeyFrameManager&) = delete;
  KeyFrameManager& operator=(const KeyFrameManager&) = delete;

  // Milliseconds of timeline time.
  int32_t GetTime() const { return m_time; }
  int32_t GetLastTime() const { return m_lastTime; }
  // A negative time is ignored. Without tracks there is nothing to apply.
  void SetTime(int32_t time, bool apply);
  // The end of the longer track; no tracks yet, so never past 0.
  int32_t GetEndTime() const { return 0; }

  bool GetPlayIntroSequence() const { return m_playIntroSequence; }
  // Stopping the intro also puts the time back to 0.
  void SetPlayIntroSequence(bool play);
  bool GetPlayKeyFrameSequence() const { return m_playKeyFrameSequence; }
  // Stopping also rounds the time down to a multiple of 100 ms.
  void SetPlayKeyFrameSequence(bool play);
  bool GetIsCapturing() const { return m_isCapturing; }
  void SetIsCapturing(bool capturing) { m_isCapturing = capturing; }
  // The next world-state key frame takes the camera of the key frame before
  // it; the track clears the flag once it has used it.
  bool GetUsePrevCamera() const { return m_usePrevCamera; }
  void SetUsePrevCamera(bool use) { m_usePrevCamera = use; }

  std::pair<bool, bool> GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(bool first, bool second) { m_areMenusDirty = {first, second}; }

  // Re-aims the view at the viewer: on the desktop the default camera and
  // world placement; with a headset the world turns about the vertical axis
  // so that the data faces the head, half a unit in front of it (not while
  // capturing, in a session, or with the studio camera on).
  void ResetCameraTransformation();

  bool GetAreKeyFramesActive() const { return false; }
  // The track's current key frame, (-1, -1) when it has none.
  std::pair<int, int> GetKeyFrameTime(int /*track*/) const { return {-1, -1}; }
  // The track of that index; none exist yet, so empty.
  std::shared_ptr<ITrack> GetKeyFrameTrack(int /*track*/) const { return nullptr; }

 private:
  Core* m_core;
  bool m_playIntroSequence = false;
  bool m_playKeyFrameSequence = false;
  bool m_isCapturing = false;
  bool m_usePrevCamera = false;
  int32_t m_time = 0;
  int32_t m_lastTime = 0;
  std::pair<bool, bool> m_areMenusDirty{false, false};
};
