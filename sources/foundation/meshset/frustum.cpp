#include "foundation/meshset/frustum.h"

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

Frustum::Frustum(const glm::mat4& clip) {
  const glm::mat4 m = glm::transpose(clip);  // rows of the clip matrix
  m_planes[0] = m[3] + m[0];
  m_planes[1] = m[3] - m[0];
  m_planes[2] = m[3] + m[1];
  m_planes[3] = m[3] - m[1];
  m_planes[4] = m[3] + m[2];
  m_planes[5] = m[3] - m[2];
  for (glm::vec4& plane : m_planes) {
    const float length = glm::length(glm::vec3(plane));
    if (length > 0.0f) plane /= length;
  }
  const glm::mat4 inverse = glm::inverse(clip);
  for (int i = 0; i < 8; ++i) {
    const glm::vec4 ndc((i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f, 1.0f);
    const glm::vec4 p = inverse * ndc;
    m_corners[i] = glm::vec3(p) / p.w;
  }
}

bool Frustum::IsBoxVisible(const glm::vec3& boxMin, const glm::vec3& boxMax) const {
  for (const glm::vec4& plane : m_planes) {
    bool allBehind = true;
    for (int i = 0; i < 8 && allBehind; ++i) {
      const glm::vec3 corner((i & 1) ? boxMax.x : boxMin.x, (i & 2) ? boxMax.y : boxMin.y,
                             (i & 4) ? boxMax.z : boxMin.z);
      allBehind = glm::dot(glm::vec3(plane), corner) + plane.w < 0.0f;
    }
    if (allBehind) return false;
  }
  for (int axis = 0; axis < 3; ++axis) {
    bool allBelow = true;
    bool allAbove = true;
    for (const glm::vec3& corner : m_corners) {
      allBelow = allBelow && corner[axis] < boxMin[axis];
      allAbove = allAbove && corner[axis] > boxMax[axis];
    }
    if (allBelow || allAbove) return false;
  }
  return true;
}
