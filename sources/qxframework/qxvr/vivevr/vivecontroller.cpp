/*
 * Turns OpenVR controller state into the button and axis layout of IController, and plays queued
 * vibrations. GetAxes and GetButtons go through ReadState; when it fails, they return the vectors
 * as the last good read left them. TriggerHaptic only stores a duration, and the runtime hears of
 * it when Update next runs, so without Update calls there is no vibration.
 */
#include "qxframework/qxvr/vivevr/vivecontroller.h"

#include <cmath>
#include <limits>

#include "qxframework/qxassert.h"

namespace QX {

namespace {
// The longest pulse the runtime plays in one call.
constexpr int kMaxPulse = 3999;
}  // namespace

bool IsFaceButtonModel(const std::string& modelNumber) {
  return modelNumber == "WindowsMR: 0x045E/0x066A/0/1" || modelNumber == "WindowsMR: 0x045E/0x066A/0/2";
}

ViveController::ViveController(std::string name, int32_t index, OpenVR::System* system)
    : IController(std::move(name), index), m_buttons(5, 0), m_system(system), m_haptics(5, 0) {
  // Only capacity: the list stays empty until a first successful read, so callers must check its
  // size.
  m_axes.reserve(OpenVR::kControllerStateAxisCount);
}

bool ViveController::ReadState(OpenVR::ControllerState& state) {
  if (m_disconnected || !m_system || m_index < 0) return false;
  return m_system->GetControllerState(static_cast<uint32_t>(m_index), &state, sizeof(state));
}

int ViveController::ButtonValue(const OpenVR::ControllerState& state, uint32_t id) {
  const uint64_t mask = OpenVR::ButtonMask(id);
  return ((state.buttonPressed & mask) ? VR::IController::kPressed : 0) |
         ((state.buttonTouched & mask) ? VR::IController::kTouched : 0);
}

const std::vector<glm::vec2>& ViveController::GetAxes() {
  OpenVR::ControllerState state;
  if (ReadState(state)) {
    m_axes.clear();
    for (const OpenVR::ControllerAxis& axis : state.axis) m_axes.emplace_back(axis.x, axis.y);
  }
  return m_axes;
}

const std::vector<int>& ViveController::GetButtons() {
  OpenVR::ControllerState state;
  if (ReadState(state)) {
    m_buttons[Menu] = ButtonValue(state, OpenVR::BUTTON_APPLICATION_MENU);
    m_buttons[Grip] = ButtonValue(state, OpenVR::BUTTON_GRIP);
    // No separate face button is read here, so one grip press shows in both entries.
    m_buttons[Face] = m_buttons[Grip];
    m_buttons[Touchpad] = ButtonValue(state, OpenVR::BUTTON_AXIS0);
    m_buttons[Trigger] = ButtonValue(state, OpenVR::BUTTON_AXIS1);
  }
  return m_buttons;
}

// A new request replaces what is pending on the axis instead of adding to it.
void ViveController::TriggerHaptic(float milliseconds, int axis) {
  VXASSERT((axis >= 0) && (axis < static_cast<int>(OpenVR::kControllerStateAxisCount)),
           "Haptic axis %d out of range", axis);
  if (axis < 0 || axis >= static_cast<int>(OpenVR::kControllerStateAxisCount)) return;
  const double us = std::trunc(static_cast<double>(milliseconds) * 1000.0);
  // A negative or absurd request plays nothing rather than wrapping around.
  if (!(us > 0.0)) {
    m_haptics[axis] = 0;
    return;
  }
  // Clamped before the cast, since converting a double beyond the int range is undefined.
  m_haptics[axis] = us >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(us);
}

void ViveController::Update(float /*dt*/) {
  if (m_disconnected || !m_system || m_index < 0) return;
  for (uint32_t axis = 0; axis < m_haptics.size(); ++axis) {
    int& pending = m_haptics[axis];
    if (pending <= 0) continue;
    // A request of 5 ms, 5000 us, plays as 3999 in this update and 1001 in the next; 3999 still
    // fits a single pulse.
    if (pending < kMaxPulse + 1) {
      m_system->TriggerHapticPulse(static_cast<uint32_t>(m_index), axis, static_cast<uint16_t>(pending));
      pending = 0;
    } else {
      m_system->TriggerHapticPulse(static_cast<uint32_t>(m_index), axis, kMaxPulse);
      pending -= kMaxPulse;
    }
  }
}

const std::vector<glm::vec2>& WindowsMRController::GetAxes() {
  OpenVR::ControllerState state;
  if (ReadState(state)) {
    m_axes.clear();
    // Entry 0 goes with Touchpad and entry 1 with Trigger, as in the base class: GetButtons below
    // takes those two from axes 2 and 1.
    for (int axis : {2, 1, 3}) m_axes.emplace_back(state.axis[axis].x, state.axis[axis].y);
  }
  return m_axes;
}

const std::vector<int>& WindowsMRController::GetButtons() {
  OpenVR::ControllerState state;
  if (ReadState(state)) {
    // The mask below works per bit: a click of 3 (pressed and touched) with A merely touched (1)
    // leaves 2, still pressed; with A at 3 it leaves 0.
    const int a = ButtonValue(state, OpenVR::BUTTON_A);
    m_buttons[Menu] = a;
    // The thumbstick click counts as the face button only without the A button.
    m_buttons[Face] = ButtonValue(state, OpenVR::BUTTON_AXIS0) & ~a;
    m_buttons[Grip] = ButtonValue(state, OpenVR::BUTTON_GRIP);
    m_buttons[Touchpad] = ButtonValue(state, OpenVR::BUTTON_AXIS2);
    m_buttons[Trigger] = ButtonValue(state, OpenVR::BUTTON_AXIS1);
  }
  return m_buttons;
}

}  // namespace QX
