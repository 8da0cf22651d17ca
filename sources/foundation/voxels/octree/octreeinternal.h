// Helpers the octree driver's source files share; not part of its interface.
#pragma once

#include <algorithm>
#include <cstdint>

#include <glm/vec3.hpp>
#include <glm/vector_relational.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "projects/baseproject.h"

namespace octree_internal {

inline int64_t IntPow(int64_t base, int exponent) {
  int64_t result = 1;
  for (int i = 0; i < exponent; ++i) result *= base;
  return result;
}

// Free video memory in KiB: the host's query with the setting as fallback.
// A negative figure means nothing is free.
// `fromSetting` tells that the figure is the setting's stand-in, which does
// not shrink as blocks are uploaded.
inline int32_t FreeVideoMemoryKiB(const Core* core, bool* fromSetting = nullptr) {
  bool setting = true;
  const int32_t kib =
      core ? core->QueryFreeVideoMemoryKiB(&setting) : ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
  if (fromSetting) *fromSetting = setting;
  return std::max(kib, 0);
}

// Strict overlap on all three axes (touching boxes do not overlap).
inline bool BoxesOverlap(const glm::vec3& min, const glm::vec3& max, const glm::vec3& otherMin,
                         const glm::vec3& otherMax) {
  return glm::all(glm::lessThan(min, otherMax)) && glm::all(glm::greaterThan(max, otherMin));
}

// The region-of-interest manager of the core's current project, or null.
inline ROIManager* CurrentRoiManager(Core* core) {
  BaseProject* project = core ? core->GetCurrentProject() : nullptr;
  return project ? project->GetROIManager() : nullptr;
}

}  // namespace octree_internal
