// The monitor view's camera: an eye position, a look direction, an up vector
// and an asymmetric perspective frustum given as four tangents, from which it
// builds the projection, view and camera-to-world matrices the renderers read.
//
// A plain value (copied whole by the octree driver). The setters change no
// matrix: the owner calls UpdateView or UpdateProjection once it has set what
// it needs. Degenerate vectors (zero direction, up parallel to the direction)
// are not checked and give non-finite matrices.
//
// Threads: no lock; owned and used by the drawing thread.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace QX {

class Camera {
 public:
  // Pixels per radian of a 1080-row view spanning 60 degrees vertically; the
  // level-of-detail scale is 1 at this density.
  static constexpr float kReferencePixelsPerRadian = 1080.0f * 3.0f / 3.14159265f;

  // Looking along +Y from the origin, identity matrices, no target lock; a
  // 60-degree square frustum with clip planes 0.1 and 1000 until set.
  Camera();

  // Tangents of the four half-angles; aspect = (left + right) / (up + down).
  void SetFOV(float left, float right, float up, float down);
  // A symmetric frustum from the full vertical angle in degrees.
  void SetPerspective(float fovDegrees, float aspect);
  void SetClipPlanes(float nearPlane, float farPlane);

  // Vertical screen pixels per radian of field of view.
  void SetPixelsPerRadian(float pixelsPerRadian) { m_pixelsPerRadian = pixelsPerRadian; }
  float GetPixelsPerRadian() const { return m_pixelsPerRadian; }
  // Pixels per radian relative to kReferencePixelsPerRadian: a denser screen
  // lets the level-of-detail selection refine further.
  float GetLevelOfDetailScale() const { return m_pixelsPerRadian / kReferencePixelsPerRadian; }

  // With the target lock set, the eye keeps looking at the target.
  void SetPosition(const glm::vec3& position);
  // The direction need not be unit length; the target becomes position + direction.
  void SetDirection(const glm::vec3& direction);
  void LookAt(const glm::vec3& point);
  // Kept as given, not normalised.
  void SetUpVector(const glm::vec3& up) { m_upVector = up; }
  void SetTargetLock(bool lock) { m_targetLock = lock; }

  // Unit look direction.
  glm::vec3 GetDirection() const { return -m_backAxis; }
  const glm::vec3& GetPosition() const { return m_position; }
  const glm::vec3& GetUpVector() const { return m_upVector; }

  const glm::mat4& GetProjectionMatrix() const { return m_projection; }
  // World to camera.
  const glm::mat4& GetViewMatrix() const { return m_view; }
  // Camera to world.
  const glm::mat4& GetInverseViewMatrix() const { return m_cameraToWorld; }

  // Takes both matrices as they stand (a view given by its caller, such as a
  // slice's); the position follows the view.
  void SetMatrices(const glm::mat4& view, const glm::mat4& projection);

  // Rebuilds the projection from the tangents and clip planes, then the view.
  void UpdateProjection();
  // Rebuilds the rotation, translation, view and camera-to-world matrices.
  void UpdateView();

 private:
  float m_aspect;
  float m_left;
  float m_right;
  float m_up;
  float m_down;
  float m_near;
  float m_far;
  glm::vec3 m_upVector{0.0f, 0.0f, 0.0f};
  glm::vec3 m_backAxis{0.0f, -1.0f, 0.0f};
  glm::vec3 m_position{0.0f, 0.0f, 0.0f};
  glm::vec3 m_target{0.0f, 1.0f, 0.0f};
  glm::mat4 m_projection{1.0f};
  glm::mat4 m_cameraToWorld{1.0f};
  glm::mat4 m_view{1.0f};
  glm::mat4 m_translation{1.0f};
  glm::mat4 m_rotation{1.0f};
  bool m_targetLock = false;
  float m_pixelsPerRadian = kReferencePixelsPerRadian;
};

}  // namespace QX
