// The user's placement in the world: a heading about the vertical (Z) axis and
// a translation that carry tracking space (the headset's, or the desktop
// camera's) into world coordinates, the pose of the frame being drawn, point
// and matrix conversions between the two spaces, and a short animated move and
// turn (teleports, snap turns).
//
// With R the heading rotation and T the position, a tracking-space point p
// lies at R p + T in the world. Both animations last kAnimationMs and share one
// elapsed counter, so starting either restarts the other's timing.
//
// Threads: main (drawing) thread only.
#pragma once

#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace QX {

class VRWorldTransform {
 public:
  static constexpr int32_t kAnimationMs = 100;

  VRWorldTransform();

  // Heading in radians.
  void SetRotation(float angle);
  float GetRotation() const { return m_angle; }
  void SetPosition(const glm::vec3& position) { m_position = position; }
  const glm::vec3& GetPosition() const { return m_position; }

  // The pose of the headset (or monitor view) for the frame being drawn, in tracking space.
  void SetPoseMatrix(const glm::mat4& pose) { m_poseMatrix = pose; }
  const glm::mat4& GetPoseMatrix() const { return m_poseMatrix; }
  void SetPosePosition(const glm::vec3& position) { m_posePosition = position; }
  const glm::vec3& GetPosePosition() const { return m_posePosition; }
  // A second tracked position (the head), in tracking space.
  void SetTrackedPoint(const glm::vec3& point) { m_trackedPoint = point; }
  // The eye position of the view drawn last, in tracking space.
  void SetEyePoint(const glm::vec3& point) { m_eyePoint = point; }
  const glm::vec3& GetEyePoint() const { return m_eyePoint; }

  glm::mat4 GetWorldPoseMatrix() const;
  glm::vec3 GetWorldPosePosition() const;
  glm::vec3 GetWorldTrackedPoint() const;

  glm::vec3 ToWorld(const glm::vec3& p) const;
  glm::vec3 ToLocal(const glm::vec3& p) const;
  glm::mat4 RotateMatrix(const glm::mat4& m) const;
  glm::mat4 InverseRotateMatrix(const glm::mat4& m) const;
  // The tracking-space orientation m placed at the world position of p.
  glm::mat4 ToWorldPose(const glm::mat4& m, const glm::vec3& p) const;

  void StartMove(const glm::vec3& target);
  // Turns the shorter way round to the target heading.
  void StartTurn(float targetAngle);
  void StopAnimations();
  bool IsMoving() const { return m_moving; }
  bool IsTurning() const { return m_turning; }
  // Advances the animations by dt seconds, counted in whole milliseconds.
  void Update(float dt);

 private:
  glm::mat4 m_rotation{1.0f};
  glm::mat4 m_inverseRotation{1.0f};
  float m_angle = 0.0f;
  glm::vec3 m_position{0.0f};
  glm::mat4 m_poseMatrix{1.0f};
  glm::vec3 m_posePosition{0.0f};
  glm::vec3 m_trackedPoint{0.0f};
  glm::vec3 m_eyePoint{0.0f};
  bool m_moving = false;
  glm::vec3 m_moveTarget{0.0f};
  glm::vec3 m_moveStart{0.0f};
  bool m_turning = false;
  float m_turnTarget = 0.0f;
  float m_turnStart = 0.0f;
  int32_t m_elapsedMs = 0;
};

}  // namespace QX
