// KeyFrameManager: key-frame animation of the session. So far it holds only
// whether a key-frame video capture runs, which the drawing of editing aids
// reads to keep them out of the captured pictures. Core creates the one
// manager of a session.
//
// Threads: the frame thread.
#pragma once

class Core;

class KeyFrameManager {
 public:
  explicit KeyFrameManager(Core* core) : m_core(core) {}
  KeyFrameManager(const KeyFrameManager&) = delete;
  KeyFrameManager& operator=(const KeyFrameManager&) = delete;

  // The capture manager starts a capture with true and ends it with false.
  void SetIsCapturing(bool capturing) { m_isCapturing = capturing; }
  bool GetIsCapturing() const { return m_isCapturing; }

 private:
  Core* m_core;
  bool m_isCapturing = false;
};
