// A headset back end that only tells its controller kind: for code that
// picks its behaviour by the kind of the live back end.
#pragma once

#include "qxframework/qxvr/qxvr.h"

namespace vxtest {

class KindHeadset : public QX::VR {
 public:
  explicit KindHeadset(HardwareType kind) : m_kind(kind) {}
  bool Init(int, int) override { return true; }
  bool IsHeadsetPresent() override { return true; }
  void CreateRenderTargets() override {}
  void BeginEye(int, EyeInfo&) override {}
  void EndEye(int) override {}
  uint32_t GetEyeDepthTexture(int) override { return 0; }
  void SetWindowSize(const QX::ScreenBufferSizes&) override {}
  int GetEyeCount() override { return 2; }
  glm::vec3 GetHeadPosition() override { return glm::vec3(0.0f); }
  void Update(float) override {}
  void Present(const QX::ScreenBufferSizes&) override {}
  void ProcessEvents(IControllerListener&) override {}
  DeviceList& GetDevices() override { return m_devices; }
  int GetTrackingSpace() override { return Standing; }
  HardwareType GetHardwareType() override { return m_kind; }

 private:
  HardwareType m_kind;
  DeviceList m_devices;
};

}  // namespace vxtest
