/*
 * Runs a two-sided touchpad dial and poses the model nodes that show it. Each frame the
 * engagement's Step decides whether the finger drives the dial, Update turns the active channel
 * and advances the flip, and Apply writes the resulting angles into the nodes. Find has to run on
 * the loaded model before Apply, which builds on the rest poses it stores.
 */
#include "toolchain/dualtouchpaddial.h"

#include <algorithm>

#include <glm/gtc/matrix_transform.hpp>

#include "qxframework/qxassert.h"
#include "qxframework/qxscene/qxscenenode.h"
#include "toolchain/touchpaddial.h"

namespace {

constexpr float kPi = 3.14159265359f;
constexpr float kFlipStep = 0.1f;  // radians per update, whatever dt
constexpr float kEngageAfter = 0.3f;

}  // namespace

void DualTouchpadDial::Update(const QX::VR::IControllerPtr& controller, float dt) {
  m_delta = 0.0f;
  m_moved = false;
  const int a = m_activeChannel & 1;
  TurnDialByFinger(m_touched ? controller : nullptr, m_angle[a], m_velocity[a], m_lastDirection, m_delta, m_moved,
                   dt);
  if (!m_moved && m_inertia[a]) {
    // The decay is per update, not per second: 2 rad/s becomes 1.98 after one update, and with dt
    // 0.01 the angle then moves by 0.0198.
    m_velocity[a] *= 0.99f;
    m_angle[a] += dt * m_velocity[a];
  }
  for (int c = 0; c < 2; ++c) {
    if (m_detentCount[c] < 1) {
      if (!m_refusalLogged) {
        LogMessage(LOG_WARNING, "A dial channel needs at least one detent (channel %d has %d).", c,
                   static_cast<int>(m_detentCount[c]));
        m_refusalLogged = true;
      }
      continue;
    }
    SettleDialChannel(m_angle[c], m_detentCount[c], m_wrap, m_touched, dt, m_detent[c], controller,
                      m_onDetentChanged);
  }

  const float t = m_flipAngle;
  const float next = (m_targetChannel % 2 != 0) ? std::min(t + kFlipStep, kPi) : std::max(t - kFlipStep, 0.0f);
  m_flipAngle = next;
  // The active channel changes when the angle crosses a quarter turn, with the dial edge-on.
  // Starting from 0, the 16th update goes from 1.5 to 1.6 and crosses it; the 32nd is clamped to
  // pi.
  if ((t - kPi / 2) * (next - kPi / 2) < 0.0f) m_activeChannel = m_targetChannel;
}

void DialTouchEngagement::OnTouch(const QX::VR::IControllerPtr& controller, int button) {
  if (button != QX::VR::IController::Touchpad) return;
  m_touchController = controller;
  m_touchTime = 0.0f;
  m_dialEngaged = false;
}

void DialTouchEngagement::OnUntouch(DualTouchpadDial& dial, int button) {
  if (button != QX::VR::IController::Touchpad) return;
  m_touchController.reset();
  m_dialEngaged = false;
  m_touchTime = 0.0f;
  dial.m_touched = false;
}

void DialTouchEngagement::Step(DualTouchpadDial& dial, float dt) {
  if (!m_dialEngaged && m_touchController) m_touchTime += dt;
  // Runs once per touch, because the time goes back to 0 and stops counting once engaged. With dt
  // 0.04 that is the 8th step, at 0.32. The direction is taken afresh here so that finger movement
  // before engagement does not turn the dial.
  if (m_touchTime > kEngageAfter && m_touchController) {
    dial.m_touched = true;
    dial.m_lastDirection = DialTouchDirection(m_touchController);
    m_dialEngaged = true;
    m_touchTime = 0.0f;
  }
}

void DialModelNodes::Find(QX::SceneNode* root) {
  trackpad = root ? root->FindNode("trackpad") : nullptr;
  arrow = root ? root->FindNode("arrow") : nullptr;
  trackpadRest = trackpad ? trackpad->m_localMatrices[0] : glm::mat4(1.0f);
  arrowRest = arrow ? arrow->m_localMatrices[0] : glm::mat4(1.0f);
}

void DialModelNodes::Apply(const DualTouchpadDial& dial) {
  const glm::mat4 flip = glm::rotate(glm::mat4(1.0f), dial.m_flipAngle, glm::vec3(1.0f, 0.0f, 0.0f));
  const int active = dial.m_activeChannel & 1;
  // Flipping by pi about x reverses the z axis, so the odd channel's angle is negated to make its
  // turn look the same way round.
  const float angle = active ? -dial.m_angle[active] : dial.m_angle[active];
  const glm::mat4 turn = glm::rotate(glm::mat4(1.0f), angle, glm::vec3(0.0f, 0.0f, 1.0f));
  if (trackpad) {
    // Built from the rest pose every time, so the rotations do not accumulate.
    trackpad->m_localMatrices[0] = trackpadRest * flip * turn;
    trackpad->MarkDirty();
  }
  if (arrow) {
    arrow->m_localMatrices[0] = arrowRest * flip;
    arrow->MarkDirty();
  }
}
