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

void TouchpadDial::TouchStart(const QX::VR::IControllerPtr& controller) {
  m_touched = true;
  if (!controller) return;
  const glm::vec2 a = FirstAxis(controller);
  m_lastDirection = glm::length(a) > 0.001f ? glm::normalize(a) : a;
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
  if (m_touched && controller) {
    const glm::vec2 a = FirstAxis(controller);
    const float r = glm::length(a);
    if (r > kTurningRadius) {
      const glm::vec2 n = a / r;
      const float cross = m_lastDirection.x * n.y - m_lastDirection.y * n.x;
      m_delta = std::asin(std::clamp(cross, -1.0f, 1.0f));
      m_lastDirection = n;
      m_moved = true;
    } else if (r > kDeadCentre) {
      m_lastDirection = a / r;
      m_velocity *= 0.9f;
    }
  }
  m_angle += m_delta;
  if (m_moved) {
    if (dt > 0.0f) m_velocity = m_delta * 0.3f / dt + m_velocity * 0.7f;
  } else if (m_inertia) {
    m_velocity *= 0.99f;
    m_angle += dt * m_velocity;
  }

  const float count = static_cast<float>(m_detentCount);
  const float step = kTwoPi / count;
  float p = m_angle / step;
  if (m_wrap) {
    p = (count + p) - count * std::floor((count + p) / count);
  } else {
    p = std::min(count - 1.0f, std::max(p, 0.0f));
  }
  m_angle = p * step;

  if (!m_touched) {
    const float f = p - std::floor(p);
    if (f < 0.49f) {
      m_angle += kCentringSpeed * dt;
    } else if (f > 0.51f) {
      m_angle -= kCentringSpeed * dt;
    }
  }

  const int32_t d = std::min(m_detentCount - 1, static_cast<int32_t>(std::floor(p)));
  if (controller && d != m_detent) {
    m_detent = d;
    controller->TriggerHaptic(0.5f, 0);
    if (m_onDetentChanged) {
      std::function<void()> callback = m_onDetentChanged;
      callback();
    }
  }
}
