// The convention in which positions and lengths are shown to the user and
// exchanged with scripts and exports: where the origin lies (the volume's
// centre or its bottom-left corner) and the unit (voxels or physical units).
//
// ToCustomFrame takes a point given in some convention into this frame's;
// FromCustomFrame is its exact inverse. Lengths scale by the mean voxel size
// and ignore the origin. A plain value; no shared state.
#pragma once

#include <cstdint>

#include <glm/vec3.hpp>

namespace ProjectIO {

class CoordinateFrame {
 public:
  // Stored in projects: never renumber.
  enum Origin : int32_t { Center = 0, BottomLeft = 1 };
  enum Units : int32_t { Voxels = 0, PhysicalUnits = 1 };

  CoordinateFrame() = default;
  CoordinateFrame(const glm::vec3& voxelSize, const glm::vec3& dimensions)
      : m_voxelSize(voxelSize), m_dimensions(dimensions) {}

  void SetOrigin(Origin origin) { m_origin = origin; }
  void SetUnits(Units units) { m_units = units; }

  // A point given with origin `origin` in `units`, in this frame's convention.
  glm::vec3 ToCustomFrame(const glm::vec3& point, Origin origin, Units units) const;
  // A point in this frame's convention, in the wanted origin and units.
  glm::vec3 FromCustomFrame(const glm::vec3& point, Origin origin, Units units) const;
  // A length given in `units`, in this frame's units.
  float ToCustomFrame(float length, Units units) const;
  // A length in this frame's units, in the wanted units.
  float FromCustomFrame(float length, Units units) const;

 private:
  Origin m_origin = Center;
  Units m_units = PhysicalUnits;
  glm::vec3 m_voxelSize{1.0f, 1.0f, 1.0f};
  // Volume size in voxels.
  glm::vec3 m_dimensions{0.0f, 0.0f, 0.0f};
};

}  // namespace ProjectIO
