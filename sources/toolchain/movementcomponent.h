// MovementComponent: grab move. With the setting "grabMove" on (and the
// shared session's mirror mode off), pressing the trigger and moving the
// hand pulls the world along: the world point under the hand when the drag
// started stays under it. One drag exists at a time across both hands; its
// state is shared by every instance.
//
// Threads: the frame thread.
#pragma once

#include <cstddef>

#include <glm/vec3.hpp>

#include "toolchain/toolcomponent.h"

class MovementComponent : public ToolComponent {
 public:
  explicit MovementComponent(Tool* tool) : ToolComponent(tool) {}
  ~MovementComponent() override;
  static std::size_t GetFamilyId();

  bool OnPress(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  bool OnRelease(QX::VR::IControllerPtr controller, QX::VR::IControllerPtr other, int button) override;
  void Update(float dt) override;

  // Anchors a drag at the controller: the movement component of the tool
  // active on it keeps the controller's tracking-space position, and the
  // world position is taken.
  void StartGrab(const QX::VR::IControllerPtr& controller);

  const glm::vec3& GetAnchor() const { return m_anchor; }
  const glm::vec3& GetTargetPoint() const { return m_targetPoint; }
  static bool IsEnabled() { return s_enabled; }
  static bool IsGrabbing() { return s_grabbing; }
  static bool GetGrabbingHand() { return s_grabbingHand; }
  // Back to no drag (a new session).
  static void ResetShared();

 private:
  glm::vec3 m_anchor{0.0f};
  glm::vec3 m_targetPoint{0.0f};

  static inline bool s_enabled = false;
  static inline bool s_grabbing = false;
  static inline bool s_grabbingHand = false;
  static inline float s_rotationAtGrab = 0.0f;
  static inline glm::vec3 s_worldPositionAtGrab{0.0f};
};
