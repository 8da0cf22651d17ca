/*
 * Keeps the pose, buttons and axes a test sets, and lets a pointing transform or tip set by the
 * test take precedence over the base class's.
 */
#include "support/scriptedcontroller.h"

#include <utility>

namespace vxtest {

ScriptedController::ScriptedController(std::string name, int32_t index, bool right)
    : IController(std::move(name), index), m_axes(2, glm::vec2(0.0f)), m_buttons(5, 0) {
  m_isRight = right;
}

void ScriptedController::SetPose(const glm::vec3& position, const glm::mat4& orientation) {
  m_position = position;
  m_orientation = orientation;
}

void ScriptedController::SetButton(int button, int state) {
  // Five buttons exist from construction on, so indices outside 0 to 4 are ignored.
  if (button >= 0 && static_cast<size_t>(button) < m_buttons.size()) m_buttons[static_cast<size_t>(button)] = state;
}

void ScriptedController::ReleaseAll() { m_buttons.assign(m_buttons.size(), 0); }

void ScriptedController::SetAxis(size_t index, const glm::vec2& value) {
  // With two axes, setting index 3 grows the list to four and leaves index 2 at zero.
  if (index >= m_axes.size()) m_axes.resize(index + 1, glm::vec2(0.0f));
  m_axes[index] = value;
}

void ScriptedController::PointAlong(const glm::vec3& forward) {
  glm::mat4 pointing(1.0f);
  // A forward of (0, 0, -1) gives the third column (0, 0, 1), which is the identity.
  pointing[2] = glm::vec4(-forward, 0.0f);
  m_pointing = pointing;
}

glm::mat4 ScriptedController::GetTransform() const { return m_pointing ? *m_pointing : IController::GetTransform(); }

glm::vec3 ScriptedController::GetTipPosition() const { return m_tip ? *m_tip : IController::GetTipPosition(); }

}  // namespace vxtest
