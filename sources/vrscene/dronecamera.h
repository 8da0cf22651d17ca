// DroneCamera: the studio camera. So far its switch: while enabled it owns a
// capture receiver installed in the session's CaptureManager, so that the
// capture subsystem renders off-screen frames at the camera's capture size.
// Core creates the one camera of a session.
//
// Threads: the frame thread.
#pragma once

#include <memory>

#include "qxframework/qxscreenbuffersizes.h"

class Core;
class DroneCaptureReceiver;

class DroneCamera {
 public:
  // The capture size used when the monitor reports a zero side.
  static constexpr int kFallbackWidth = 870;
  static constexpr int kFallbackHeight = 546;

  explicit DroneCamera(Core* core) : m_core(core) {}
  ~DroneCamera();
  DroneCamera(const DroneCamera&) = delete;
  DroneCamera& operator=(const DroneCamera&) = delete;

  // Enabling while key frames are captured does nothing; disabling then
  // clears the flag but leaves the receiver installed.
  void SetDroneEnabled(bool enable);
  bool GetIsDroneEnabled() const { return m_isDroneEnabled; }
  // The next Update enables the camera (and does nothing else that frame).
  void SetShouldEnableDrone() { m_shouldEnableDrone = true; }
  // The monitor's viewport sizes; the first two are the capture size.
  void SetCaptureSize(const QX::ScreenBufferSizes& sizes);
  const QX::ScreenBufferSizes& GetCaptureSize() const { return m_captureSize; }
  std::shared_ptr<DroneCaptureReceiver> GetCaptureReceiver() const { return m_captureReceiver; }

  // Once per frame.
  void Update(float dt);

 private:
  bool IsCapturingKeyFrames() const;

  Core* m_core;
  bool m_isDroneEnabled = false;
  bool m_shouldEnableDrone = false;
  QX::ScreenBufferSizes m_captureSize{0, 0, 0, 0};
  bool m_captureSizeChanged = false;
  std::shared_ptr<DroneCaptureReceiver> m_captureReceiver;
};
