/*
 * Turns the stored Touch input state into axes and button values, and runs vibration requests down
 * over the frames. The input state has to be set before GetAxes or GetButtons is called, as both
 * read it afresh each time. Both return a reference to a member that the next call overwrites, so
 * a caller comparing two frames needs its own copy.
 */
#include "qxframework/qxvr/oculusvr/oculuscontroller.h"

#include <cmath>
#include <limits>

namespace QX {

namespace {
constexpr float kGripThreshold = 0.3f;
constexpr float kTriggerThreshold = 0.1f;
constexpr float kFullAmplitude = 255.0f;

// Converts to int without overflow, as casting an out-of-range double is undefined. The negated
// test also sends NaN to 0; 3e9 becomes 2147483647.
int ClampMicroseconds(double us) {
  if (!(us > 0.0)) return 0;
  return us >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(us);
}
}  // namespace

OculusController::OculusController(std::string name, int32_t index, Oculus::Session session, Oculus::Runtime& runtime)
    : IController(std::move(name), index), m_buttons(5, 0), m_haptics(5, 0), m_session(session), m_runtime(runtime) {
  m_axes.reserve(5);
}

const std::vector<glm::vec2>& OculusController::GetAxes() {
  const int hand = m_isRight ? Oculus::HAND_RIGHT : Oculus::HAND_LEFT;
  m_axes.clear();
  m_axes.emplace_back(m_inputState.thumbstick[hand].x, m_inputState.thumbstick[hand].y);
  m_axes.emplace_back(m_inputState.indexTrigger[hand], 0.0f);
  m_axes.emplace_back(m_inputState.handTrigger[hand], 0.0f);
  return m_axes;
}

const std::vector<int>& OculusController::GetButtons() {
  const Oculus::InputState& s = m_inputState;
  const int hand = m_isRight ? Oculus::HAND_RIGHT : Oculus::HAND_LEFT;
  const uint32_t menuButton = m_isRight ? Oculus::BUTTON_B : Oculus::BUTTON_Y;
  const uint32_t menuTouch = m_isRight ? Oculus::TOUCH_B : Oculus::TOUCH_Y;
  const uint32_t faceButton = m_isRight ? Oculus::BUTTON_A : Oculus::BUTTON_X;
  const uint32_t thumbButton = m_isRight ? Oculus::BUTTON_RIGHT_THUMB : Oculus::BUTTON_LEFT_THUMB;
  const uint32_t thumbTouch = m_isRight ? Oculus::TOUCH_RIGHT_THUMB : Oculus::TOUCH_LEFT_THUMB;
  const uint32_t triggerTouch = m_isRight ? Oculus::TOUCH_RIGHT_INDEX_TRIGGER : Oculus::TOUCH_LEFT_INDEX_TRIGGER;
  auto value = [&](bool pressed, bool touched) { return (pressed ? kPressed : 0) + (touched ? kTouched : 0); };
  m_buttons[Menu] = value(s.buttons & menuButton, s.touches & menuTouch);
  m_buttons[Face] = value(s.buttons & faceButton, false);
  // The comparison is strict: a grip at exactly the threshold is not pressed.
  m_buttons[Grip] = value(s.handTrigger[hand] > kGripThreshold, false);
  m_buttons[Touchpad] = value(s.buttons & thumbButton, s.touches & thumbTouch);
  m_buttons[Trigger] = value(s.indexTrigger[hand] > kTriggerThreshold, s.touches & triggerTouch);
  return m_buttons;
}

// A new request replaces what is left of the old one, and 0 or less ends it at the next Update;
// 2.5 ms is stored as 2500.
void OculusController::TriggerHaptic(float milliseconds, int axis) {
  if (axis < 0 || axis >= static_cast<int>(m_haptics.size())) return;
  m_haptics[axis] = ClampMicroseconds(std::trunc(static_cast<double>(milliseconds) * 1000.0));
}

void OculusController::Update(float dt) {
  const Oculus::ControllerType type = m_isRight ? Oculus::CONTROLLER_RIGHT_TOUCH : Oculus::CONTROLLER_LEFT_TOUCH;
  int& pending = m_haptics[0];
  // A request of 20000 with frames of 0.015625 s goes to 4375, then to -11250; the third Update
  // finds it spent and sends amplitude 0.
  if (pending <= 0) {
    m_runtime.SetControllerVibration(m_session, type, 0.0f, 0.0f);
    return;
  }
  m_runtime.SetControllerVibration(m_session, type, 0.0f, kFullAmplitude);
  // The counter holds microseconds: it runs down by the frame's length in them.
  pending -= ClampMicroseconds(std::trunc(static_cast<double>(dt) * 1e6));
}

}  // namespace QX
