/*
 * Turns a finger's circling on a controller's first axis into an angle, and the angle into a
 * detent number. Update first lets TurnDialByFinger add the finger's signed turn, then
 * SettleDialChannel brings the angle into range, eases it toward a detent's centre and reports a
 * change. TouchStart must come before a touch's first Update, because turns are measured from the
 * direction it stores.
 */
#include "toolchain/touchpaddial.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "qxframework/qxassert.h"

namespace {

constexpr float kTurningRadius = 0.3f;
constexpr float kDeadCentre = 0.01f;
constexpr float kCentringSpeed = 2.0f;  // radians per second
constexpr float kTwoPi = 6.28318530718f;

glm::vec2 FirstAxis(const QX::VR::IControllerPtr& controller) {
  const std::vector<glm::vec2>& axes = controller->GetAxes();
  return axes.empty() ? glm::vec2(0.0f) : axes[0];
}

}  // namespace

glm::vec2 DialTouchDirection(const QX::VR::IControllerPtr& controller) {
  const glm::vec2 a = FirstAxis(controller);
  return glm::length(a) > 0.001f ? glm::normalize(a) : a;
}

void TurnDialByFinger(const QX::VR::IControllerPtr& controller, float& angle, float& velocity,
                      glm::vec2& lastDirection, float& delta, bool& moved, float dt) {
  if (controller) {
    const glm::vec2 a = FirstAxis(controller);
    const float r = glm::length(a);
    if (r > kTurningRadius) {
      const glm::vec2 n = a / r;
      const float cross = lastDirection.x * n.y - lastDirection.y * n.x;
      // The cross product of two unit vectors is the sine of the angle between them: (1, 0) to (0,
      // 1) gives 1, a quarter turn. Rounding can push it just past 1, where asin would return NaN.
      delta = std::asin(std::clamp(cross, -1.0f, 1.0f));
      lastDirection = n;
      moved = true;
    } else if (r > kDeadCentre) {
      // Re-anchored so that a finger leaving the centre on another side does not jump the dial.
      lastDirection = a / r;
      velocity *= 0.9f;
    }
  }
  angle += delta;
  if (moved && dt > 0.0f) velocity = delta * 0.3f / dt + velocity * 0.7f;
}

void SettleDialChannel(float& angle, int32_t count, bool wrap, bool touched, float dt, int32_t& detent,
                       const QX::VR::IControllerPtr& controller, const std::function<void()>& onChanged) {
  const float n = static_cast<float>(count);
  const float step = kTwoPi / n;
  float p = angle / step;
  if (wrap) {
    // Brings p into the range from 0 to n: with 8 detents, -0.5 becomes 7.5, which is detent 7.
    p = (n + p) - n * std::floor((n + p) / n);
  } else {
    p = std::min(n - 1.0f, std::max(p, 0.0f));
  }
  angle = p * step;

  if (!touched) {
    // Detent d spans d to d + 1, so its centre is at fraction 0.5; the narrow gap around it lets
    // the dial rest.
    const float f = p - std::floor(p);
    if (f < 0.49f) {
      angle += kCentringSpeed * dt;
    } else if (f > 0.51f) {
      angle -= kCentringSpeed * dt;
    }
  }

  const int32_t d = std::min(count - 1, static_cast<int32_t>(std::floor(p)));
  // Without a controller the new detent is not stored, so the change is still reported once one is
  // passed.
  if (controller && d != detent) {
    detent = d;
    controller->TriggerHaptic(0.5f, 0);
    if (onChanged) {
      // A copy: the callback may replace the dial's own.
      std::function<void()> callback = onChanged;
      callback();
    }
  }
}

void TouchpadDial::TouchStart(const QX::VR::IControllerPtr& controller) {
  m_touched = true;
  if (controller) m_lastDirection = DialTouchDirection(controller);
}

void TouchpadDial::Update(const QX::VR::IControllerPtr& controller, float dt) {
  m_delta = 0.0f;
  m_moved = false;
  if (m_detentCount < 1) {
    if (!m_refusalLogged) {
      LogMessage(LOG_WARNING, "A touchpad dial needs at least one detent (has %d).", static_cast<int>(m_detentCount));
      m_refusalLogged = true;
    }
    return;
  }
  TurnDialByFinger(m_touched ? controller : nullptr, m_angle, m_velocity, m_lastDirection, m_delta, m_moved, dt);
  if (!m_moved && m_inertia) {
    // Damped per call, not per second: about 69 calls halve the speed.
    m_velocity *= 0.99f;
    m_angle += dt * m_velocity;
  }
  SettleDialChannel(m_angle, m_detentCount, m_wrap, m_touched, dt, m_detent, controller, m_onDetentChanged);
}
