#include "vrscene/dronecamera.h"

#include "capture/capturemanager.h"
#include "capture/dronecapturereceiver.h"
#include "core/core.h"
#include "keyframemanager/keyframemanager.h"

DroneCamera::~DroneCamera() = default;

bool DroneCamera::IsCapturingKeyFrames() const {
  const KeyFrameManager* keyFrames = m_core ? m_core->GetKeyFrameManager() : nullptr;
  return keyFrames && keyFrames->GetIsCapturing();
}

void DroneCamera::SetDroneEnabled(bool enable) {
  CaptureManager* capture = m_core ? m_core->GetCaptureManager() : nullptr;
  if (m_isDroneEnabled && !enable) {
    m_isDroneEnabled = false;
    // A key-frame capture owns the receiver slot until it ends.
    if (!IsCapturingKeyFrames() && capture) capture->SetReciever(nullptr);
  } else if (!m_isDroneEnabled && enable) {
    if (IsCapturingKeyFrames()) return;
    m_captureReceiver = std::make_shared<DroneCaptureReceiver>(m_captureSize.m_framebufferWidth,
                                                               m_captureSize.m_framebufferHeight);
    if (capture) capture->SetReciever(m_captureReceiver);
    m_isDroneEnabled = true;
  }
}

void DroneCamera::SetCaptureSize(const QX::ScreenBufferSizes& sizes) {
  m_captureSize = sizes;
  m_captureSizeChanged = true;
}

void DroneCamera::Update(float /*dt*/) {
  if (m_shouldEnableDrone) {
    SetDroneEnabled(true);
    m_shouldEnableDrone = false;
    return;
  }
  if (!m_isDroneEnabled) return;
  if (m_captureSizeChanged) {
    if (m_captureSize.m_framebufferWidth == 0 || m_captureSize.m_framebufferHeight == 0) {
      m_captureSize = QX::ScreenBufferSizes{kFallbackWidth, kFallbackHeight, kFallbackWidth, kFallbackHeight};
    }
    if (m_captureReceiver) {
      m_captureReceiver->SetSize(m_captureSize.m_framebufferWidth, m_captureSize.m_framebufferHeight);
    }
    m_captureSizeChanged = false;
  }
}
