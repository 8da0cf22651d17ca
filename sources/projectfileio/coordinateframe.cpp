/*
 * Converts points by shifting the origin and scaling by the voxel size, in an order that keeps the
 * half-volume offset in the same unit as the point being shifted. The reverse direction for points
 * reuses the forward code with the two conventions swapped.
 */
#include "projectfileio/coordinateframe.h"

namespace ProjectIO {

namespace {

// Moves a point between the two origins, `half` being half the volume in the
// point's units.
glm::vec3 MoveOrigin(const glm::vec3& p, CoordinateFrame::Origin from, CoordinateFrame::Origin to, const glm::vec3& half) {
  if (from == to) return p;
  // With 100 voxels along an axis, bottom-left 10 becomes 10 - 50 = -40 from the centre.
  return from == CoordinateFrame::BottomLeft ? p - half : p + half;
}

// The single-precision value of one third.
constexpr float kThird = 0.33333334f;

}  // namespace

glm::vec3 CoordinateFrame::ToCustomFrame(const glm::vec3& point, Origin origin, Units units) const {
  const glm::vec3 half = m_dimensions * 0.5f;
  // Shifted while still in voxels, then scaled: 10 of 100 voxels at size 2 gives (10 - 50) * 2 =
  // -80.
  if (m_units == PhysicalUnits && units == Voxels) return MoveOrigin(point, origin, m_origin, half) * m_voxelSize;
  if (m_units == Voxels && units == PhysicalUnits) return MoveOrigin(point / m_voxelSize, origin, m_origin, half);
  return MoveOrigin(point, origin, m_origin, m_units == PhysicalUnits ? half * m_voxelSize : half);
}

glm::vec3 CoordinateFrame::FromCustomFrame(const glm::vec3& point, Origin origin, Units units) const {
  // The copy plays the target frame, and this frame's own convention describes the incoming point.
  CoordinateFrame wanted(*this);
  wanted.m_origin = origin;
  wanted.m_units = units;
  return wanted.ToCustomFrame(point, m_origin, m_units);
}

float CoordinateFrame::ToCustomFrame(float length, Units units) const {
  const float sum = m_voxelSize.x + m_voxelSize.y + m_voxelSize.z;
  if (m_units == PhysicalUnits && units == Voxels) return length * (sum * kThird);
  if (m_units == Voxels && units == PhysicalUnits) return length * (3.0f / sum);
  return length;
}

float CoordinateFrame::FromCustomFrame(float length, Units units) const {
  const float mean = (m_voxelSize.x + m_voxelSize.y + m_voxelSize.z) * kThird;
  if (units == PhysicalUnits && m_units == Voxels) return length * mean;
  if (units == Voxels && m_units == PhysicalUnits) return length / mean;
  return length;
}

}  // namespace ProjectIO
