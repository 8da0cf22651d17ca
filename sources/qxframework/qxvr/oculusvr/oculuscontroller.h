// OculusController: a Touch controller of the Oculus back end. The back end
// hands it the runtime's input state each frame; the controller reads the
// fields of the hand its m_isRight names (set by the tool chain), whatever it
// was created as. A vibration request is kept in microseconds and played by
// Update while it lasts; only axis 0 vibrates.
//
// Threads: the frame thread.
#pragma once

#include <string>
#include <vector>

#include "platform/oculus/ovr.h"
#include "qxframework/qxvr/qxvr.h"

namespace QX {

class OculusController : public VR::IController {
 public:
  OculusController(std::string name, int32_t index, Oculus::Session session,
                   Oculus::Runtime& runtime = Oculus::GetRuntime());

  // Thumbstick (x, y), (index trigger, 0), (grip trigger, 0).
  const std::vector<glm::vec2>& GetAxes() override;
  const std::vector<int>& GetButtons() override;
  void TriggerHaptic(float milliseconds, int axis) override;
  void Update(float dt) override;

  void SetInputState(const Oculus::InputState& state) { m_inputState = state; }
  const Oculus::InputState& GetInputState() const { return m_inputState; }
  // Pending vibration per axis, microseconds.
  const std::vector<int>& GetPendingHaptics() const { return m_haptics; }

 private:
  std::vector<glm::vec2> m_axes;
  std::vector<int> m_buttons;
  Oculus::InputState m_inputState;
  std::vector<int> m_haptics;
  Oculus::Session m_session;
  Oculus::Runtime& m_runtime;
};

}  // namespace QX
