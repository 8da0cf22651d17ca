// NullVR: the desktop back end, live whenever no headset is. It renders the
// one monitor view into a framebuffer of the window's framebuffer size and
// copies it into the window at the end of the eye. No runtime, no tracked
// devices, no controllers: one eye, head at the origin, seated.
//
// The framebuffer has depth, linear filtering, alpha and sRGB; it is
// multisampled while the setting "MSAA" is on (switched by RefreshSettings).
//
// Threads: the frame thread, with the GL context current (also for the
// destructor).
#pragma once

#include "qxframework/qxfbo.h"
#include "qxframework/qxvr/qxvr.h"

namespace QX {

class NullVR : public VR {
 public:
  // The tangent of the 40-degree vertical half-angle of the desktop view.
  static constexpr float kTanHalfHeight = 0.83849674f;

  NullVR();
  ~NullVR() override;

  bool Init(int width, int height) override;
  bool IsHeadsetPresent() override { return true; }
  void CreateRenderTargets() override;
  void BeginEye(int eye, EyeInfo& info) override;
  void EndEye(int eye) override;
  void EndEyeScaled(int eye, int factor) override;
  uint32_t GetEyeDepthTexture(int eye) override;
  void SetWindowSize(const ScreenBufferSizes& sizes) override;
  void RefreshSettings() override;
  int GetEyeCount() override { return 1; }
  glm::vec3 GetHeadPosition() override { return glm::vec3(0.0f); }
  void Update(float /*dt*/) override {}
  void Present(const ScreenBufferSizes& /*sizes*/) override {}
  void ProcessEvents(IControllerListener& listener) override;
  DeviceList& GetDevices() override { return m_devices; }
  int GetTrackingSpace() override { return Seated; }
  // The current "MSAA" setting.
  bool IsMultisampled() override;
  void BindRenderTarget() override;
  HardwareType GetHardwareType() override { return Unknown; }

  // Whether the empty controller set has been reported.
  bool GetEventsSent() const { return m_eventsSent; }
  const FBO& GetFBO() const { return m_fbo; }

 private:
  // Copies (0, 0)-(width, height) of the bound read framebuffer into the window.
  void CopyToWindow(int width, int height);

  FBO m_fbo;
  DeviceList m_devices;
  int32_t m_renderWidth = 0;
  int32_t m_renderHeight = 0;
  int32_t m_windowWidth = 0;
  int32_t m_windowHeight = 0;
  bool m_eventsSent = false;
  bool m_multisampled = false;
  // Whether the framebuffer has been made (CreateRenderTargets ran).
  bool m_created = false;
};

}  // namespace QX
