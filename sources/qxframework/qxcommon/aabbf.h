// aabbf: an axis-aligned box of two corners. A default box is empty (its
// minimum above its maximum), so the first Extend makes it that point.
#pragma once

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>
#include <glm/vec3.hpp>

struct aabbf {
  glm::vec3 min{1e12f};
  glm::vec3 max{-1e24f};

  // Grows the box to hold p; true when p lay outside.
  bool Extend(const glm::vec3& p) {
    const bool outside = glm::any(glm::lessThan(p, min)) || glm::any(glm::greaterThan(p, max));
    min = glm::min(min, p);
    max = glm::max(max, p);
    return outside;
  }
  glm::vec3 GetCenter() const { return (min + max) * 0.5f; }
  glm::vec3 GetHalfExtent() const { return (max - min) * 0.5f; }
};
