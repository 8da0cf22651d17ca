// KeyFrameManager: the key frames of the session's camera and shared state.
// So far it holds only what the annotation managers ask before they store
// the shared state into the world-state track: whether key frames are
// active and the current key-frame time of a track. Core creates the one
// manager of a session.
//
// Threads: the frame thread.
#pragma once

#include <utility>

class Core;

class KeyFrameManager {
 public:
  // The track that stores the shared world state.
  static constexpr int kWorldStateTrack = 1;

  explicit KeyFrameManager(Core* core) : m_core(core) {}
  KeyFrameManager(const KeyFrameManager&) = delete;
  KeyFrameManager& operator=(const KeyFrameManager&) = delete;

  bool GetAreKeyFramesActive() const { return false; }
  // The track's current key frame, (-1, -1) when it has none.
  std::pair<int, int> GetKeyFrameTime(int /*track*/) const { return {-1, -1}; }

 private:
  Core* m_core;
};
