/*
 * Moving the point runs the owner's callback after the new placement is stored; setting the second
 * placement runs none, so the callback itself may set it.
 */
#include "interactiveobject/interactivepointdualtransformation.h"

#include "qxframework/qxassert.h"

void InteractivePointDualTransformation::SetTransform(const glm::mat4& m) {
  InteractivePoint::SetTransform(m);
  if (m_onTransformChanged) m_onTransformChanged();
}

void InteractivePointDualTransformation::SetSecondTransform(const glm::vec3& position, const glm::mat4& rotation) {
  m_secondPosition = position;
  m_secondRotation = rotation;
  VXASSERT(m_secondRotation[3][3] == 1.f, "rotationMatrix[3][3] is not 1.f");
}
