/*
 * Turns a mouse position into a stored world ray and draws that ray as a fading line on later
 * frames. OnMouse maps the position to view coordinates, picks the eye's projection, lets
 * Unproject find the direction and saves direction, origin and full remaining time together.
 * Update reads only that saved state, so the line stays where it was cast when the head moves on.
 * Until the eye projections are set, the identity defaults are used.
 */
#include "vrscene/monitorlaser.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include "core/core.h"
#include "geometryrenderer/geometryrenderer.h"
#include "qxframework/qxcamera.h"
#include "qxframework/qxvr/qxvr.h"
#include "qxframework/qxvrworldtransform.h"
#include "vrscene/dronecamera.h"
#include "vrscene/vrselector.h"

namespace {

// The mirror's lens centres of the two eyes.
const glm::vec2 kRightLensCentre(-0.33f, 0.37f);
const glm::vec2 kLeftLensCentre(0.33f, 0.37f);

}  // namespace

glm::vec2 MonitorLaser::CorrectLens(const glm::vec2& point, bool rightEye) {
  const glm::vec2 centre = rightEye ? kRightLensCentre : kLeftLensCentre;
  const glm::vec2 d = point - centre;
  const float length = glm::length(d);
  // On the centre there is no direction to move along.
  if (!(length > 0.0f)) return point;
  const float s = length * length;
  // The divisor depends on the distance from the centre: a point 1.0 away gets 1 + 0.55 - 0.25 =
  // 1.3 and lands at about 0.77.
  return centre + (d / length) * std::sqrt(s) / (1.0f + 0.55f * s - 0.25f * s * s);
}

glm::vec3 MonitorLaser::Unproject(const glm::mat4& projection, const glm::mat4& view, const glm::vec2& point) {
  const glm::mat4 inverse = glm::inverse(projection * view);
  glm::vec4 nearPoint = inverse * glm::vec4(point.x, point.y, -1.0f, 1.0f);
  glm::vec4 farPoint = inverse * glm::vec4(point.x, point.y, 1.0f, 1.0f);
  // Both points must be divided by their own w before they are subtracted; under a perspective
  // projection the two w differ.
  nearPoint /= nearPoint.w;
  farPoint /= farPoint.w;
  return glm::normalize(glm::vec3(farPoint) - glm::vec3(nearPoint));
}

void MonitorLaser::OnMouse(const glm::vec2& n, const QX::ScreenBufferSizes& sizes) {
  if (sizes.m_framebufferWidth <= 0 || sizes.m_framebufferHeight <= 0) return;
  const VRSelector* selector = m_core->GetVRSelector();
  const float windowHeight = static_cast<float>(sizes.m_windowHeight);
  float x = windowHeight * n.x / static_cast<float>(sizes.m_framebufferWidth);
  float y = (windowHeight * n.y - 1.0f) / static_cast<float>(sizes.m_framebufferHeight);

  bool right = false;
  if (selector->GetVR()->GetSplitEyeDisplay()) {
    right = x >= 0.0f;
    // Stretches each half of the window to a full -1 to 1 eye view: x = 0.5 becomes 0, the middle
    // of the right eye.
    x = right ? 2.0f * x - 1.0f : 2.0f * x + 1.0f;
  } else {
    y = 0.5f * y;
  }
  glm::vec2 point(x, y);
  if (selector->GetCurrentState() == VRSelector::Oculus) point = CorrectLens(point, right);

  const glm::mat4& projection = right ? m_rightProjection : m_leftProjection;
  const glm::vec3 direction = Unproject(projection, m_core->GetCamera()->GetViewMatrix(), point);
  // A projection that cannot be inverted gives no ray; the last one stays.
  if (!std::isfinite(direction.x) || !std::isfinite(direction.y) || !std::isfinite(direction.z)) return;
  m_direction = direction;
  m_origin = m_core->GetVRWorldTransform()->GetWorldTrackedPoint();
  m_remaining = m_duration;
}

void MonitorLaser::Update(float dt) {
  const int state = m_core->GetVRSelector()->GetCurrentState();
  if (state == VRSelector::Desktop || state == VRSelector::SelectDevice) return;
  const DroneCamera* drone = m_core->GetDroneCamera();
  if ((drone && drone->GetIsDroneEnabled()) || m_remaining <= 0.0f) return;

  const glm::vec3 start = m_origin + 0.25f * m_direction - glm::vec3(0.0f, 0.0f, 0.1f);
  const glm::vec3 end = start + 100.0f * m_direction;
  // Fades in step with the remaining time: 0.25 of 0.5 seconds left gives alpha 127.
  const int alpha = static_cast<int>(m_remaining / m_duration * 255.0f);
  const glm::ivec4 color(m_color, alpha);
  GeometryRenderer* renderer = m_core->GetGeometryRenderer();
  renderer->AddVertex(start, 2.0f * m_width, color);
  renderer->CommitPoints();
  renderer->AddVertex(start, m_width, color);
  renderer->AddVertex(end, m_width, color);
  renderer->CommitCylinderStrip();
  if (!m_hold) m_remaining -= dt;
}
