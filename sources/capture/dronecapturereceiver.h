// DroneCaptureReceiver: the capture receiver of the studio camera. It asks
// for an off-screen frame of its size every frame and keeps the last one.
//
// Threads: the frame thread.
#pragma once

#include "capture/capturemanager.h"

class DroneCaptureReceiver : public CaptureReciever {
 public:
  DroneCaptureReceiver(int width, int height) : m_size(width, height) {}

  void SetSize(int width, int height) { m_size = glm::ivec2(width, height); }

  void Update(float) override {}
  void PushFrame(Raster frame) override { m_lastFrame = std::move(frame); }
  bool IsFrameNeeded() override { return true; }
  bool IsDone() override { return false; }
  bool IsOffscreen() override { return true; }
  glm::ivec2 GetSize() override { return m_size; }
  bool IsAlphaNeeded() override { return false; }

  const Raster& GetLastFrame() const { return m_lastFrame; }

 private:
  glm::ivec2 m_size;
  Raster m_lastFrame;
};
