/*
 * Splits a placement matrix into the stored position, rotation and, for boxes, scale, and joins
 * them again on request. The hit tests work from these same parts, so a move counts from the next
 * test on.
 */
#include "interactiveobject/interactiveobject.h"

#include <algorithm>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "qxframework/qxassert.h"

void InteractiveObject::CheckRotation() const {
  VXASSERT(m_rotation[3][3] == 1.0f, "RotationMatrix[3].w is not equal to 1.0");
}

glm::mat4 InteractivePoint::GetTransform() const { return glm::translate(glm::mat4(1.0f), position) * m_rotation; }

void InteractivePoint::SetTransform(const glm::mat4& m) {
  m_rotation[0] = m[0];
  m_rotation[1] = m[1];
  m_rotation[2] = m[2];
  m_rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  position = glm::vec3(m[3]);
  CheckRotation();
}

bool InteractivePoint::HitTest(const glm::vec3& p, float r) const {
  return enabled && glm::distance(p, position) < r + radius;
}

glm::mat4 InteractiveBox::GetTransform() const {
  return glm::translate(glm::mat4(1.0f), position) * m_rotation * glm::scale(glm::mat4(1.0f), glm::vec3(scale));
}

void InteractiveBox::SetTransform(const glm::mat4& m) {
  // Columns of length 1, 2 and 3 give scale 2 and rotation columns of length 0.5, 1 and 1.5, so
  // GetTransform still returns the given columns.
  scale = (glm::length(glm::vec3(m[0])) + glm::length(glm::vec3(m[1])) + glm::length(glm::vec3(m[2]))) * 0.33333334f;
  position = glm::vec3(m[3]);
  m_rotation[0] = m[0] / scale;
  m_rotation[1] = m[1] / scale;
  m_rotation[2] = m[2] / scale;
  m_rotation[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  CheckRotation();
}

bool InteractiveBox::HitTest(const glm::vec3& p, float r) const {
  const glm::vec3 h = size * 0.5f;
  // p in the box's own frame, origin at its centre
  const glm::vec3 q = glm::vec3(glm::inverse(GetTransform() * glm::translate(glm::mat4(1.0f), h)) * glm::vec4(p, 1.0f));
  const glm::vec3 d = glm::abs(q) - h;
  // Outside the box the first term is the distance and the second 0; inside, the first is 0 and
  // the second minus the depth. With size 2 on each axis, q = (3, 0, 0) gives 2 and the centre
  // gives -1.
  const float distance = glm::length(glm::max(d, glm::vec3(0.0f))) + std::min(std::max({d.x, d.y, d.z}), 0.0f);
  return r >= distance - 0.05f;
}
