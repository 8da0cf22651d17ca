// DroneCaptureReceiver: the capture receiver of the studio camera. It asks
// for an off-screen frame of its size every frame; the camera reads the
// picture through CaptureManager::GetLastRaster. It is done only when told.
//
// Threads: the frame thread.
#pragma once

#include "capture/capturemanager.h"

class DroneCaptureReceiver : public CaptureReciever {
 public:
  explicit DroneCaptureReceiver(glm::ivec2 size) : m_size(size) {}
  DroneCaptureReceiver(int width, int height) : m_size(width, height) {}

  void Update(float) override {}
  // The manager keeps the picture as its last raster.
  void PushFrame(Raster) override {}
  bool IsFrameNeeded() override { return true; }
  bool IsDone() override { return m_done; }
  bool IsOffscreen() override { return true; }
  glm::ivec2 GetSize() override { return m_size; }
  bool IsAlphaNeeded() override { return false; }
  float GetNextFrameTime() override { return -1.0f; }
  float GetFOV() override { return 75.0f; }

  virtual void SetCaptureSize(glm::ivec2 size) { m_size = size; }
  virtual void ClearDone() { m_done = false; }
  virtual void SetDone() { m_done = true; }

 private:
  glm::ivec2 m_size;
  bool m_done = false;
};
