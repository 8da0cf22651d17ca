// ViveVR: the back end for every headset the OpenVR runtime drives. Each eye
// renders into a 4-sample framebuffer that EndEye resolves into a texture;
// Present submits both to the compositor and mirrors them into the window
// (side by side, or the left eye widened and cropped to its middle half).
//
// One device object per tracked-device index: the first event after Init and
// every activation, deactivation or role change rescan them and tell the
// listener which controllers hold the two hands. A controller keeps its hand
// slot while another takes over its role.
//
// Threads: the frame thread, with the GL context current (also for the
// destructor).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/openvr/openvr.h"
#include "qxframework/qxvr/qxvr.h"

namespace QX {

class ViveController;

class ViveVR : public VR {
 public:
  ViveVR();
  ~ViveVR() override;

  // The arguments are not used.
  bool Init(int width, int height) override;
  // As Init; on a runtime error the runtime's reason goes into the buffer
  // (truncated to size), else the buffer is left empty.
  bool InitWithError(char* buffer, size_t size);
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
  int GetTrackingSpace() override;
  bool IsMultisampled() override { return true; }
  void SetSplitEyeDisplay(bool split) override { m_splitEyeDisplay = split; }
  bool GetSplitEyeDisplay() override { return m_splitEyeDisplay; }
  HardwareType GetHardwareType() override;
  std::string GetControllerModel(bool rightHand) override;
  bool IsHeadsetMounted() override;
  bool IsHeadsetInStandby() override { return m_inStandby; }
  bool WasHeadsetInStandby() override { return m_wasInStandby; }
  // The model number of a tracked device; empty for none.
  std::string GetDeviceModel(int index);

  int32_t GetLeftIndex() const { return m_leftIndex; }
  int32_t GetRightIndex() const { return m_rightIndex; }
  float GetIPD() const { return m_ipd; }

  // A runtime 3 x 4 row-major pose as a column-major 4 x 4 matrix.
  static glm::mat4 ToMatrix(const OpenVR::Matrix34& pose);

 private:
  struct EyeTarget {
    uint32_t depthTexture = 0;
    uint32_t renderTexture = 0;
    uint32_t renderFramebuffer = 0;
    uint32_t resolveTexture = 0;
    uint32_t resolveFramebuffer = 0;
  };

  bool Start(char* buffer, size_t size);
  OpenVR::Compositor* GetCompositor();
  std::string StringProperty(int index, OpenVR::DeviceProperty property);
  void CreateEyeTarget(EyeTarget& target, int width, int height);
  static void DeleteEyeTarget(EyeTarget& target);
  std::shared_ptr<IDevice> CreateDevice(uint32_t index);
  void RescanDevices();
  void RescanControllers(IControllerListener& listener);
  void HandleEvent(const OpenVR::Event& event, IControllerListener& listener);
  // The slot index a role's device index gives (-1 for none or out of range).
  static int32_t SlotIndex(uint32_t index);

  OpenVR::Runtime& m_runtime;
  int32_t m_hardwareType = HTC;
  float m_ipd = 0.063f;
  bool m_splitEyeDisplay = true;
  float m_releaseTimer = 0.0f;
  OpenVR::System* m_system = nullptr;
  OpenVR::Compositor* m_compositor = nullptr;
  EyeTarget m_eyeTargets[2];
  uint32_t m_renderWidth = 0;
  uint32_t m_renderHeight = 0;
  std::vector<OpenVR::TrackedDevicePose> m_poses;
  std::vector<std::shared_ptr<IDevice>> m_deviceTable;
  DeviceList m_devices;
  bool m_devicesDirty = false;
  bool m_inStandby = false;
  bool m_wasInStandby = false;
  IControllerPtr m_leftController;
  IControllerPtr m_rightController;
  int32_t m_leftIndex = -1;
  int32_t m_rightIndex = -1;
  // A thumbstick press off its centre, reported as the face button until released.
  bool m_facePressed = false;
  // Every controller made, also those dropped since (others may still hold them).
  std::vector<std::weak_ptr<ViveController>> m_madeControllers;
};

}  // namespace QX
