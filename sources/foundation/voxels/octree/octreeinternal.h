// Helpers the octree driver's source files share; not part of its interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <glm/vec3.hpp>
#include <glm/vector_relational.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxvrworldtransform.h"

namespace octree_internal {

// Entries of the masked volume table: one per 16-bit mask id.
constexpr size_t kMaskedVolumeEntries = 65536;

inline int64_t IntPow(int64_t base, int exponent) {
  int64_t result = 1;
  for (int i = 0; i < exponent; ++i) result *= base;
  return result;
}

// The viewer's placement in the world; null without a core or in a core
// without one (a partial core).
inline const QX::VRWorldTransform* ViewerPlacement(const Core* core) {
  return core ? core->GetVRWorldTransform() : nullptr;
}

// Video memory in KiB: what the host's query reports free, or, when the
// setting stands in for it, the whole budget (what the driver holds then
// counts against it). A negative figure means nothing is free.
struct VideoMemory {
  int32_t kib = 0;
  bool fromSetting = true;
};

inline VideoMemory QueryVideoMemory(const Core* core) {
  VideoMemory memory;
  memory.kib = core ? core->QueryFreeVideoMemoryKiB(&memory.fromSetting)
                    : ConfigManager::GetVariable<int>("freeVideoMemoryKiB");
  memory.kib = std::max(memory.kib, 0);
  return memory;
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

// The scene project that owns a driver: the attached one or the current one.
inline BaseProject* OwnerProject(Core* core, bool attached) {
  if (!core) return nullptr;
  return attached ? core->GetAttachedProject() : core->GetCurrentProject();
}

inline RayCaster* OwnerRayCaster(Core* core, bool attached) {
  BaseProject* project = OwnerProject(core, attached);
  return project ? project->GetRayCaster() : nullptr;
}

}  // namespace octree_internal
