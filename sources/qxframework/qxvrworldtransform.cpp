/*
 * Converts points and orientations between tracking space and the world by a heading and an
 * offset, and animates both over a short time. SetRotation keeps the angle and its two matrices in
 * step, and the conversions read those matrices together with m_position. StartMove and StartTurn
 * record end points, from which Update interpolates on each frame.
 */
#include "qxframework/qxvrworldtransform.h"

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

namespace QX {

namespace {

// The w of 1 lets the matrix's translation column take effect on the point.
glm::vec3 Transform(const glm::mat4& m, const glm::vec3& p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

}  // namespace

VRWorldTransform::VRWorldTransform() = default;

void VRWorldTransform::SetRotation(float angle) {
  m_angle = angle;
  const glm::vec3 z(0.0f, 0.0f, 1.0f);
  m_rotation = glm::rotate(glm::mat4(1.0f), angle, z);
  // Rebuilt together with m_rotation, so ToLocal stays the exact counterpart of ToWorld up to
  // rounding.
  m_inverseRotation = glm::rotate(glm::mat4(1.0f), -angle, z);
}

glm::mat4 VRWorldTransform::GetWorldPoseMatrix() const { return m_rotation * m_poseMatrix; }

glm::vec3 VRWorldTransform::GetWorldPosePosition() const { return Transform(m_rotation, m_posePosition) + m_position; }

glm::vec3 VRWorldTransform::GetWorldTrackedPoint() const { return Transform(m_rotation, m_trackedPoint) + m_position; }

glm::vec3 VRWorldTransform::ToWorld(const glm::vec3& p) const { return Transform(m_rotation, p) + m_position; }

// Undoes ToWorld in reverse order: the offset comes off before the rotation is turned back.
glm::vec3 VRWorldTransform::ToLocal(const glm::vec3& p) const { return Transform(m_inverseRotation, p - m_position); }

glm::mat4 VRWorldTransform::RotateMatrix(const glm::mat4& m) const { return m_rotation * m; }

glm::mat4 VRWorldTransform::InverseRotateMatrix(const glm::mat4& m) const { return m_inverseRotation * m; }

glm::mat4 VRWorldTransform::ToWorldPose(const glm::mat4& m, const glm::vec3& p) const {
  return glm::translate(glm::mat4(1.0f), ToWorld(p)) * m_rotation * m;
}

void VRWorldTransform::StartMove(const glm::vec3& target) {
  m_moveStart = m_position;
  m_moveTarget = target;
  m_moving = true;
  m_elapsedMs = 0;
}

void VRWorldTransform::StartTurn(float targetAngle) {
  m_turnStart = m_angle;
  m_turnTarget = targetAngle;
  m_turning = true;
  m_elapsedMs = 0;
}

void VRWorldTransform::StopAnimations() {
  m_moving = false;
  m_turning = false;
}

void VRWorldTransform::Update(float dt) {
  // The fraction is cut off: a dt of 0.0167 adds 16.
  m_elapsedMs += static_cast<int32_t>(dt * 1000.0f);

  if (m_moving) {
    if (m_elapsedMs > kAnimationMs) {
      m_elapsedMs = kAnimationMs;
      m_moving = false;
    }
    const float t = static_cast<float>(m_elapsedMs) / static_cast<float>(kAnimationMs);
    m_position = m_moveStart + (m_moveTarget - m_moveStart) * t;
  }

  if (m_turning) {
    if (m_elapsedMs > kAnimationMs) {
      m_elapsedMs = kAnimationMs;
      m_turning = false;
    }
    const float t = static_cast<float>(m_elapsedMs) / static_cast<float>(kAnimationMs);
    // Blending sine and cosine takes the shorter way and stays within -pi..pi.
    const float s0 = std::sin(m_turnStart), s1 = std::sin(m_turnTarget);
    const float c0 = std::cos(m_turnStart), c1 = std::cos(m_turnTarget);
    // From 3.0 to -3.0 the halfway point has sine 0 and a negative cosine, giving a heading of pi
    // rather than 0.
    SetRotation(std::atan2(s0 + (s1 - s0) * t, c0 + (c1 - c0) * t));
  }
}

}  // namespace QX
