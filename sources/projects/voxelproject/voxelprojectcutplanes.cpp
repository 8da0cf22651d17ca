// Cut planes and the slab: kept by the octree driver, mirrored into the mesh
// set, stored in the project metadata and shared with the session.
#include <cmath>
#include <exception>

#include "core/core.h"
#include "foundation/meshset/meshset.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/cutplanemanager.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"

namespace {

constexpr const char* kCutPlaneListKey = "cutPlaneList";

// One NaN or infinite component makes the whole plane unusable.
bool Finite(const glm::vec4& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w);
}

}  // namespace

void VoxelProject::SetCutPlaneObject(const glm::vec4& plane, bool share) {
  // The next plane after a slab replaces both slab planes.
  if (m_isSlab) {
    m_octree.ResetCutplane(true);
    m_isSlab = false;
  }
  // The driver comes first, and the mesh set then takes the driver's current index, so both keep
  // the plane in the same slot.
  m_octree.SetCutPlaneObject(plane, share);
  if (m_meshSet) m_meshSet->SetCutPlane(plane, m_octree.GetCutplaneIndex());
}

void VoxelProject::SetSlab(const glm::vec4& first, const glm::vec4& second, bool share) {
  // Starts from empty slots so that the slab's two planes are the only ones. It also clears
  // m_isSlab, which is why the flag is set at the very end.
  ResetCutPlaneObject();
  if (m_meshSet) m_meshSet->SetPlaneCount(2);
  m_octree.SetCutPlaneObject(first, share);
  if (m_meshSet) m_meshSet->SetCutPlane(first, m_octree.GetCutplaneIndex());
  // Without this step the second plane would overwrite the first in the driver's current slot.
  NextCutplaneObject();
  m_octree.SetCutPlaneObject(second, share);
  if (m_meshSet) m_meshSet->SetCutPlane(second, m_octree.GetCutplaneIndex());
  // The first plane is selected again.
  PreviousCutplaneObject();
  // Sent once both planes are in place, so the session gets the complete list.
  if (MultiplayerClient* client = GetClient()) {
    std::vector<glm::vec4> planes = m_octree.GetCutPlaneList();
    client->UpdateCutplanes(planes);
  }
  // Lets the next SetCutPlaneObject know that it has to remove both planes first.
  m_isSlab = true;
}

void VoxelProject::ResetCutPlaneObject() {
  m_octree.ResetCutplane(true);
  m_isSlab = false;
  if (m_meshSet) m_meshSet->SetPlaneCount(0);
}

// Moves only the driver's selection; the mesh set follows when the next plane is set with the new
// index.
void VoxelProject::NextCutplaneObject() { m_octree.NextCutplane(); }

void VoxelProject::PreviousCutplaneObject() { m_octree.PreviousCutplane(); }

bool VoxelProject::SaveCutPlanes() {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) {
    LOG_WITH_POSITION(LOG_ERROR, "Cut planes not saved: no project is open.");
    return false;
  }
  std::vector<glm::vec4> planes;
  for (const glm::vec4& plane : m_octree.GetCutPlaneList()) {
    // All-zero entries are dropped, so slots can shift: planes A, zero, B are stored as A, B, and
    // B returns in the second slot.
    if (plane != glm::vec4(0.0f)) planes.push_back(plane);
  }
  if (!m_project.GetDBAccessor().PutExperimentValue(kCutPlaneListKey, planes)) {
    LOG_WITH_POSITION(LOG_ERROR, "Cut planes not saved: the project database refused %s.", kCutPlaneListKey);
    return false;
  }
  return true;
}

bool VoxelProject::SaveCutPlanesColorList() {
  if (m_project.GetStatus() != ProjectIO::PS_VALID) {
    LOG_WITH_POSITION(LOG_ERROR, "Cut-plane colours not saved: no project is open.");
    return false;
  }
  const CutPlaneManager* manager = GetCutPlaneManager();
  // Having no manager counts as success, so a caller does not report a failed save when there was
  // nothing to store.
  if (!manager) return true;  // no colours to keep
  if (!m_project.GetDBAccessor().PutExperimentValue(CutPlaneManager::kColorListKey, manager->GetColors())) {
    LOG_WITH_POSITION(LOG_ERROR, "Cut-plane colours not saved: the project database refused %s.",
                      CutPlaneManager::kColorListKey);
    return false;
  }
  return true;
}

// The stored planes fill the slots from the first on.
void VoxelProject::LoadCutPlanes(bool share) {
  std::vector<glm::vec4> planes;
  try {
    planes = m_project.GetDBAccessor().GetExperimentValue<std::vector<glm::vec4>>(kCutPlaneListKey, {});
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The stored cut planes of %s could not be read: %s", m_path.c_str(), error.what());
    // An unreadable list is treated like an empty one, and loading goes on without planes.
    planes.clear();
  }
  int slots = 0;
  for (const glm::vec4& plane : planes) {
    // Planes beyond the driver's capacity are ignored.
    if (slots == OctreeDriver::kCutPlaneCapacity) break;
    // A skipped plane uses no slot, so the next finite one takes its place.
    if (!Finite(plane)) continue;
    m_octree.SetCutPlaneObject(plane, share);
    if (m_meshSet) m_meshSet->SetCutPlane(plane, m_octree.GetCutplaneIndex());
    m_octree.NextCutplane();
    ++slots;
  }
  // The loop moves on after each plane and ends one slot past the last. Stepping back selects the
  // plane loaded last: after three planes, the third.
  m_octree.PreviousCutplane();
}
