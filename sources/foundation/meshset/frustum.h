// ViewFrustum: the six planes and eight corners of a clip matrix (projection
// x view, times a model matrix where boxes are given in model coordinates),
// for culling boxes. Used by the mesh set and the octree driver.
//
// The box test is conservative: a box is reported outside only when all its
// corners lie behind one plane, or when all frustum corners lie beyond one
// face of the box.
#pragma once

#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class ViewFrustum {
 public:
  ViewFrustum() = default;
  explicit ViewFrustum(const glm::mat4& clip);

  bool IntersectsBox(const glm::vec3& boxMin, const glm::vec3& boxMax) const;

  // The common point of three planes (normal, d) with dot(normal, p) + d = 0;
  // zero when they have no single common point (two of them parallel).
  static glm::vec3 IntersectPlanes(const glm::vec4& a, const glm::vec4& b, const glm::vec4& c);

  // Left, right, bottom, top, near, far; normals point inwards, normalised.
  const std::array<glm::vec4, 6>& GetPlanes() const { return m_planes; }
  // Corner i lies on the right plane when bit 0 is set (else the left), on
  // the top when bit 1 is set, on the far plane when bit 2 is set.
  const std::array<glm::vec3, 8>& GetCorners() const { return m_corners; }

 private:
  std::array<glm::vec4, 6> m_planes{};
  std::array<glm::vec3, 8> m_corners{};
};
