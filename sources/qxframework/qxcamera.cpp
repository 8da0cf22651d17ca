/*
 * Turns frustum tangents, clip planes, an eye position and a view axis into the projection, view
 * and camera-to-world matrices. The setters only store values; UpdateProjection ends by calling
 * UpdateView, so it refreshes everything, while UpdateView suffices after a move or turn.
 * SetMatrices bypasses both, and a later update rebuilds from the stored values.
 */
#include "qxframework/qxcamera.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace QX {

Camera::Camera() {
  SetPerspective(60.0f, 1.0f);
  SetClipPlanes(0.1f, 1000.0f);
}

void Camera::SetFOV(float left, float right, float up, float down) {
  m_left = left;
  m_right = right;
  m_up = up;
  m_down = down;
  m_aspect = (left + right) / (up + down);
}

void Camera::SetPerspective(float fovDegrees, float aspect) {
  // Full angle in degrees to half-angle in radians.
  const float t = std::tan(fovDegrees * 0.008726646f);
  // For 60 degrees and aspect 2, t is about 0.577: up and down get 0.577, left and right 1.155.
  m_up = t;
  m_down = t;
  m_left = t * aspect;
  m_right = t * aspect;
  m_aspect = aspect;
}

void Camera::SetClipPlanes(float nearPlane, float farPlane) {
  m_near = nearPlane;
  m_far = farPlane;
}

void Camera::SetPosition(const glm::vec3& position) {
  m_position = position;
  if (m_targetLock) m_backAxis = -glm::normalize(m_target - m_position);
}

void Camera::SetDirection(const glm::vec3& direction) {
  m_backAxis = -glm::normalize(direction);
  // Uses the full, unnormalised direction, so its length sets how far away the locked target lies.
  m_target = m_position + direction;
}

void Camera::LookAt(const glm::vec3& point) {
  m_target = point;
  m_backAxis = -glm::normalize(point - m_position);
}

void Camera::UpdateProjection() {
  const float l = m_left, r = m_right, u = m_up, d = m_down, n = m_near, f = m_far;
  glm::mat4 m(0.0f);
  m[0][0] = 2.0f / (l + r);
  m[1][1] = 2.0f / (u + d);
  m[2][0] = (r - l) / (l + r);
  m[2][1] = (u - d) / (u + d);
  // Depth runs from -1 at the near plane to 1 at the far plane: a point at z = -n gives clip z =
  // -n and w = n.
  m[2][2] = (n + f) / (n - f);
  m[2][3] = -1.0f;
  m[3][2] = -2.0f * f * n / (f - n);
  m_projection = m;
  UpdateView();
}

void Camera::UpdateView() {
  // Looking along the up vector leaves the side axis open: the last view's
  // is kept (made square to the new view axis), so a view straight down or
  // up is drawn rather than turned into NaN.
  glm::vec3 x = glm::cross(m_upVector, m_backAxis);
  if (glm::length(x) <= 1e-6f) {
    // Row 0 of the rotation is the last side axis. On a fresh camera, whose up vector is zero, it
    // is (1, 0, 0); with back axis (0, -1, 0) the view's y becomes (0, 0, 1).
    const glm::vec3 last(m_rotation[0][0], m_rotation[1][0], m_rotation[2][0]);
    x = last - glm::dot(last, m_backAxis) * m_backAxis;
    if (glm::length(x) <= 1e-6f) {
      x = glm::cross(std::fabs(m_backAxis.x) < 0.9f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::vec3(0.0f, 1.0f, 0.0f),
                     m_backAxis);
    }
  }
  x = glm::normalize(x);
  const glm::vec3 y = glm::cross(m_backAxis, x);
  const glm::vec3 z = m_backAxis;

  m_rotation = glm::mat4(1.0f);
  for (int c = 0; c < 3; ++c) {
    m_rotation[c][0] = x[c];
    m_rotation[c][1] = y[c];
    m_rotation[c][2] = z[c];
  }
  m_translation = glm::mat4(1.0f);
  m_translation[3] = glm::vec4(-m_position, 1.0f);
  m_view = m_rotation * m_translation;
  m_cameraToWorld = glm::mat4(glm::vec4(x, 0.0f), glm::vec4(y, 0.0f), glm::vec4(z, 0.0f), glm::vec4(m_position, 1.0f));
}

void Camera::SetMatrices(const glm::mat4& view, const glm::mat4& projection) {
  m_view = view;
  m_projection = projection;
  // The caller's view need not be a pure rotation and translation, hence the general inverse.
  m_cameraToWorld = glm::inverse(view);
  m_position = glm::vec3(m_cameraToWorld[3]);
}

}  // namespace QX
