#include "toolchain/dualtouchpaddial.h"

#include <algorithm>

#include "qxframework/qxassert.h"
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
  if (m_touchTime > kEngageAfter && m_touchController) {
    dial.m_touched = true;
    dial.m_lastDirection = DialTouchDirection(m_touchController);
    m_dialEngaged = true;
    m_touchTime = 0.0f;
  }
}
