#include "capture/capturemanager.h"

#include "vxapplication/vxapplication.h"

void CallbackCaptureReceiver::PushFrame(Raster frame) {
  if (m_callback) m_callback(std::move(frame));
  m_done = true;
}

void CaptureManager::DoOffScreenRender(vxApplication* application) {
  // Keep the receiver alive through its callback, which may replace it.
  const std::shared_ptr<CaptureReciever> receiver = m_receiver;
  if (!receiver || !application || receiver->IsDone() || !receiver->IsOffscreen() || !receiver->IsFrameNeeded())
    return;
  Raster frame = application->OffScreenRender(receiver->GetSize(), receiver->IsAlphaNeeded(), receiver->GetFOV());
  if (frame.Valid()) m_lastRaster = frame;
  receiver->PushFrame(std::move(frame));
}

void CaptureManager::Update(float dt) {
  if (!m_receiver) return;
  if (m_receiver->IsDone()) {
    m_receiver.reset();
    return;
  }
  m_receiver->Update(dt);
}
