// HeadSlabManager: while enabled, the project is cut every frame to a slab
// that hangs in front of the viewer's eyes and moves with the head: from 0.4
// scene units in front of the head to the hand's slab width beyond that.
//
// Threads: the frame thread.
#pragma once

#include <glm/vec4.hpp>

class BaseProject;
namespace QX {
class VRWorldTransform;
}

class HeadSlabManager {
 public:
  // Scene units between the eyes and the near plane.
  static constexpr float kNearDistance = 0.4f;

  HeadSlabManager() = default;

  bool GetEnabled() const { return m_enabled; }
  void SetEnabled(bool enabled) { m_enabled = enabled; }
  // Whose width applies: "slabWidthR" (true) or "slabWidthL".
  bool GetRightHand() const { return m_rightHand; }
  void SetRightHand(bool rightHand) { m_rightHand = rightHand; }

  // Sets the project's slab from the head pose; nothing while disabled.
  void Update(QX::VRWorldTransform* world, BaseProject* project);

 private:
  bool m_enabled = false;
  bool m_rightHand = true;
};
