// What the counting-point manager's source files share: the record keys
// under the current experiment and the box test of the draw filters.
#pragma once

#include <glm/vec3.hpp>

namespace Counting {

constexpr const char* kFamily = "countingPoints::";
constexpr const char* kUniqueIDKey = "countUniqueID";
constexpr const char* kLastTempPointsKey = "lastTempPoints";

// Both faces included.
inline bool Inside(const glm::vec3& p, const glm::vec3& min, const glm::vec3& max) {
  return p.x >= min.x && p.y >= min.y && p.z >= min.z && p.x <= max.x && p.y <= max.y && p.z <= max.z;
}

}  // namespace Counting
