// ROIManager: the region-of-interest box of a project and the state of mask
// editing that the octree driver consults. The box is kept inside the
// project's bounding box.
#pragma once

#include <functional>

#include <glm/vec3.hpp>

class ROIManager {
 public:
  // An axis-aligned box. The default one is empty (min above max), so the
  // first Extend makes it the point.
  struct aabbf {
    glm::vec3 min{1e12f};
    glm::vec3 max{-1e24f};
    // Grows the box to hold the point; true when the point lay outside.
    bool Extend(const glm::vec3& point);
  };

  // The project's bounding box, which the region is clamped into.
  void SetBounds(const glm::vec3& min, const glm::vec3& max);

  bool GetIsRoiDrawn() const { return m_drawn; }
  void SetIsRoiDrawn(bool drawn) { m_drawn = drawn; }
  bool GetLocked() const { return m_locked; }
  void SetLocked(bool locked) { m_locked = locked; }
  int GetMaskEditMode() const { return m_maskEditMode; }
  void SetMaskEditMode(int mode) { m_maskEditMode = mode; }
  int GetSelectedRoiID() const { return m_selectedRoi; }
  void SelectRoiByID(int id) { m_selectedRoi = id; }

  // The box from two corners: componentwise min and max, clamped into the bounds.
  void SetRoiBB(const glm::vec3& a, const glm::vec3& b, bool notify);
  glm::vec3 GetMin() const { return m_roiMin; }
  glm::vec3 GetMax() const { return m_roiMax; }
  // Fits the box into one cell of a fixed resolution level: the cell of the
  // box's minimum corner at the given level (2^level cells per axis).
  void LimitRoiForFixedResolutionLevel(int level);

  void SetAreMenusDirty(bool regions, bool masks);
  bool GetAreRegionMenusDirty() const { return m_regionMenusDirty; }
  bool GetAreMaskMenusDirty() const { return m_maskMenusDirty; }

  // Saving of a painted mask block; the saver given here does the work and
  // ends the save (OctreeDriver::SetIsSavingMaskBlock(false)).
  using MaskBlockSaver = std::function<void(int node, bool asynchronous)>;
  void SetMaskBlockSaver(MaskBlockSaver saver) { m_saver = std::move(saver); }
  // False when no saver is set.
  bool SaveMaskBlock(int node, bool asynchronous);

 private:
  glm::vec3 m_boundsMin{-0.5f};
  glm::vec3 m_boundsMax{0.5f};
  glm::vec3 m_roiMin{-0.5f};
  glm::vec3 m_roiMax{0.5f};
  bool m_drawn = false;
  bool m_locked = false;
  int m_maskEditMode = 0;
  int m_selectedRoi = 0;
  bool m_regionMenusDirty = false;
  bool m_maskMenusDirty = false;
  MaskBlockSaver m_saver;
};
