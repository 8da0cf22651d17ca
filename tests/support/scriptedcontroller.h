// A hand controller driven by the test: its pose, buttons and axes are set
// directly (no smoothing) and every haptic request is recorded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "qxframework/qxvr/qxvr.h"

namespace vxtest {

class ScriptedController : public QX::VR::IController {
 public:
  struct Haptic {
    float value;
    int axis;
  };

  explicit ScriptedController(std::string name = "scripted", int32_t index = 1, bool right = true);

  void SetPosition(const glm::vec3& position) override { m_position = position; }
  void SetOrientation(const glm::mat4& orientation) override { m_orientation = orientation; }
  void SetPose(const glm::vec3& position, const glm::mat4& orientation);

  // state: IController::kTouched | kPressed bits.
  void SetButton(int button, int state);
  void ReleaseAll();
  // Grows the axis list as needed (two axes at the start).
  void SetAxis(size_t index, const glm::vec2& value);

  // No axes at all, as a controller without stick or touchpad.
  void ClearAxes() { m_axes.clear(); }
  // Points along forward (the pointing transform's third column is its
  // negation) and puts the tip at a point, in place of what the pose gives.
  void PointAlong(const glm::vec3& forward);
  void SetTip(const glm::vec3& tip) { m_tip = tip; }
  glm::mat4 GetTransform() const override;
  glm::vec3 GetTipPosition() const override;

  const std::vector<glm::vec2>& GetAxes() override { return m_axes; }
  const std::vector<int>& GetButtons() override { return m_buttons; }
  void TriggerHaptic(float value, int axis) override { m_haptics.push_back({value, axis}); }

  const std::vector<Haptic>& GetHaptics() const { return m_haptics; }
  void ClearHaptics() { m_haptics.clear(); }

 private:
  std::vector<glm::vec2> m_axes;
  std::vector<int> m_buttons;
  std::vector<Haptic> m_haptics;
  std::optional<glm::mat4> m_pointing;
  std::optional<glm::vec3> m_tip;
};

// A headset back end played by the test: its controller kind and models,
// where the head is and whether it is worn; it draws nothing.
class ScriptedHeadset : public QX::VR {
 public:
  explicit ScriptedHeadset(HardwareType kind = HTC) : kind(kind) {}

  HardwareType kind;
  glm::vec3 head{0.0f};
  bool worn = false;
  // The controllers' model strings, left then right.
  std::string models[2];

  bool Init(int, int) override { return true; }
  bool IsHeadsetPresent() override { return true; }
  void CreateRenderTargets() override {}
  void BeginEye(int, EyeInfo&) override {}
  void EndEye(int) override {}
  uint32_t GetEyeDepthTexture(int) override { return 0; }
  void SetWindowSize(const QX::ScreenBufferSizes&) override {}
  int GetEyeCount() override { return 2; }
  glm::vec3 GetHeadPosition() override { return head; }
  void Update(float) override {}
  void Present(const QX::ScreenBufferSizes&) override {}
  void ProcessEvents(IControllerListener&) override {}
  DeviceList& GetDevices() override { return m_devices; }
  int GetTrackingSpace() override { return Standing; }
  HardwareType GetHardwareType() override { return kind; }
  bool IsHeadsetMounted() override { return worn; }
  std::string GetControllerModel(bool rightHand) override { return models[rightHand ? 1 : 0]; }

 private:
  DeviceList m_devices;
};

}  // namespace vxtest
