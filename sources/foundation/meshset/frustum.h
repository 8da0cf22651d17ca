// Frustum: the six planes and eight corners of a clip matrix (projection x
// view x model), for culling boxes given in the model's coordinates.
//
// The box test is conservative: a box is reported invisible only when all its
// corners lie behind one plane, or when all frustum corners lie beyond one
// face of the box.
#pragma once

#include <array>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

class Frustum {
 public:
  Frustum() = default;
  explicit Frustum(const glm::mat4& clip);

  bool IsBoxVisible(const glm::vec3& boxMin, const glm::vec3& boxMax) const;

  // Left, right, bottom, top, near, far; normals point inwards, normalised.
  const std::array<glm::vec4, 6>& GetPlanes() const { return m_planes; }
  const std::array<glm::vec3, 8>& GetCorners() const { return m_corners; }

 private:
  std::array<glm::vec4, 6> m_planes{};
  std::array<glm::vec3, 8> m_corners{};
};
