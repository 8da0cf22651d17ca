/*
 * Derives six planes from a clip matrix, then culls boxes against them. The constructor must
 * finish the planes before the corners, because each corner is solved from three planes. The box
 * test reads both results and changes neither.
 */
#include "foundation/meshset/frustum.h"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

ViewFrustum::ViewFrustum(const glm::mat4& clip) {
  const glm::mat4 m = glm::transpose(clip);  // rows of the clip matrix
  // A point is inside when -w <= x, y, z <= w in clip space, so x >= -w becomes row 3 + row 0.
  m_planes[0] = m[3] + m[0];
  m_planes[1] = m[3] - m[0];
  m_planes[2] = m[3] + m[1];
  m_planes[3] = m[3] - m[1];
  m_planes[4] = m[3] + m[2];
  m_planes[5] = m[3] - m[2];
  for (glm::vec4& plane : m_planes) {
    const float lengthSq = glm::dot(glm::vec3(plane), glm::vec3(plane));
    // Written negated so that NaN is skipped too; such a plane stays unscaled.
    if (!(lengthSq > 0.0f) || !std::isfinite(lengthSq)) continue;
    float reciprocal = 1.0f / std::sqrt(lengthSq);
    reciprocal *= 1.5f - 0.5f * lengthSq * reciprocal * reciprocal;  // one Newton step
    plane *= reciprocal;
  }
  for (int i = 0; i < 8; ++i) {
    // For i = 5, bits 0 and 2 pick planes 1, 2 and 5: right, bottom, far.
    m_corners[static_cast<size_t>(i)] =
        IntersectPlanes(m_planes[(i & 1) ? 1 : 0], m_planes[(i & 2) ? 3 : 2], m_planes[(i & 4) ? 5 : 4]);
  }
}

glm::vec3 ViewFrustum::IntersectPlanes(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c) {
  const glm::vec3 na(a), nb(b), nc(c);
  const glm::vec3 bc = glm::cross(nb, nc);
  const float det = glm::dot(na, bc);
  // Relative to the normals' sizes, so that scaled planes agree.
  const float scale = glm::length(na) * glm::length(nb) * glm::length(nc);
  if (!(std::abs(det) > 1e-6f * scale)) return glm::vec3(0.0f);
  return (-a.w * bc - b.w * glm::cross(nc, na) - c.w * glm::cross(na, nb)) / det;
}

bool ViewFrustum::IntersectsBox(const glm::vec3& boxMin, const glm::vec3& boxMax) const {
  for (const glm::vec4& plane : m_planes) {
    bool allBehind = true;
    for (int i = 0; i < 8 && allBehind; ++i) {
      const glm::vec3 corner((i & 1) ? boxMax.x : boxMin.x, (i & 2) ? boxMax.y : boxMin.y,
                             (i & 4) ? boxMax.z : boxMin.z);
      // A corner exactly on the plane gives 0 and keeps the box.
      allBehind = glm::dot(glm::vec3(plane), corner) + plane.w < 0.0f;
    }
    if (allBehind) return false;
  }
  // A large box beside the frustum can straddle every plane; comparing extents along each axis
  // rejects it.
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
