// ViveController: a hand controller of the OpenVR back end. Axes and buttons
// are read from the runtime on every call; haptic requests are kept per axis
// in microseconds and played by Update in pulses of at most 3999 us, one per
// frame. Once its back end is gone (SetDisconnected) the controller calls the
// runtime no more and reports its last axes and buttons.
//
// WindowsMRController: the Windows Mixed Reality controller with face
// buttons, which maps its runtime buttons and axes differently.
//
// Threads: the frame thread.
#pragma once

#include <string>
#include <vector>

#include "platform/openvr/openvr.h"
#include "qxframework/qxvr/qxvr.h"

namespace QX {

// The two model numbers of the Windows Mixed Reality controller with face buttons.
bool IsFaceButtonModel(const std::string& modelNumber);

class ViveController : public VR::IController {
 public:
  ViveController(std::string name, int32_t index, OpenVR::System* system);

  const std::vector<glm::vec2>& GetAxes() override;
  const std::vector<int>& GetButtons() override;
  void TriggerHaptic(float milliseconds, int axis) override;
  void Update(float dt) override;

  // The back end is gone: no more runtime calls.
  void SetDisconnected() { m_disconnected = true; }
  bool IsDisconnected() const { return m_disconnected; }
  // Pending vibration per axis, microseconds.
  const std::vector<int>& GetPendingHaptics() const { return m_haptics; }

 protected:
  // False when disconnected or the runtime has no state for the device.
  bool ReadState(OpenVR::ControllerState& state);
  // The two-bit value of a runtime button id in a state.
  static int ButtonValue(const OpenVR::ControllerState& state, uint32_t id);

  std::vector<int> m_buttons;
  OpenVR::System* m_system;
  bool m_disconnected = false;
  std::vector<glm::vec2> m_axes;
  std::vector<int> m_haptics;
};

class WindowsMRController : public ViveController {
 public:
  using ViveController::ViveController;
  // Axes 2, 1 and 3 of the runtime, in this order.
  const std::vector<glm::vec2>& GetAxes() override;
  const std::vector<int>& GetButtons() override;
};

}  // namespace QX
