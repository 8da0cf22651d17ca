// OculusVR: the back end for Oculus headsets. One runtime session, one swap
// chain per eye (TextureBuffer, twice the runtime's recommended size), a
// mirror texture copied upside down into the window, and up to two Touch
// controllers that appear and disappear with hand tracking; the listener
// learns of each change in the same frame's ProcessEvents. Button events are
// derived from the change of each hand's button set between frames.
//
// Present waits (busily, on the runtime clock) until one display refresh
// period has passed since the previous submission.
//
// Threads: the frame thread, with the GL context current (also for the
// destructor).
#pragma once

#include <memory>
#include <vector>

#include "platform/oculus/ovr.h"
#include "qxframework/qxvr/qxvr.h"

namespace QX {

class TextureBuffer;

class OculusVR : public VR {
 public:
  explicit OculusVR(Oculus::Runtime& runtime = Oculus::GetRuntime());
  ~OculusVR() override;

  bool Init(int width, int height) override;
  bool IsHeadsetPresent() override;
  void CreateRenderTargets() override;
  void BeginEye(int eye, EyeInfo& info) override;
  void EndEye(int eye) override;
  uint32_t GetEyeDepthTexture(int eye) override;
  void SetWindowSize(const ScreenBufferSizes& /*sizes*/) override {}
  int GetEyeCount() override { return 2; }
  glm::vec3 GetHeadPosition() override;
  void Update(float dt) override;
  void Present(const ScreenBufferSizes& sizes) override;
  void ProcessEvents(IControllerListener& listener) override;
  DeviceList& GetDevices() override { return m_devices; }
  int GetTrackingSpace() override { return Seated; }
  void SetSplitEyeDisplay(bool split) override;
  bool GetSplitEyeDisplay() override { return m_splitEyeDisplay; }
  HardwareType GetHardwareType() override { return Oculus; }
  bool IsHeadsetMounted() override;

  const IControllerPtr& GetLeftController() const { return m_leftController; }
  const IControllerPtr& GetRightController() const { return m_rightController; }
  TextureBuffer* GetEyeBuffer(int eye) const { return m_eyeBuffers[eye == 0 ? 0 : 1].get(); }
  uint32_t GetMirrorFramebuffer() const { return m_mirrorFramebuffer; }

 private:
  void CreateMirror();
  void ReleaseMirror();
  void ScanControllers(const Oculus::TrackingState& tracking);
  void UpdateController(const IControllerPtr& controller, int hand, const Oculus::TrackingState& tracking,
                        std::vector<int>& buttons, std::vector<int>& previous, float dt);
  glm::vec3 EyePosition(int eye) const;

  Oculus::Runtime& m_runtime;
  std::unique_ptr<TextureBuffer> m_eyeBuffers[2];
  Oculus::MirrorTexture m_mirrorTexture = nullptr;
  uint32_t m_mirrorFramebuffer = 0;
  Oculus::EyeRenderDesc m_eyeRenderDesc[2];
  int32_t m_totalWidth = 0;
  int32_t m_maxHeight = 0;
  Oculus::Session m_session = nullptr;
  Oculus::HmdDesc m_hmdDesc;
  int32_t m_mirrorWidth = 0;
  int32_t m_mirrorHeight = 0;
  double m_sensorSampleTime = 0.0;
  bool m_splitEyeDisplay = false;
  Oculus::Posef m_hmdToEyePose[2];
  Oculus::Posef m_eyeRenderPose[2];
  DeviceList m_devices;
  bool m_devicesChanged = false;
  IControllerPtr m_leftController;
  IControllerPtr m_rightController;
  std::vector<int> m_leftButtons;
  std::vector<int> m_rightButtons;
  std::vector<int> m_leftPreviousButtons;
  std::vector<int> m_rightPreviousButtons;
  double m_lastSubmitTime;
};

}  // namespace QX
