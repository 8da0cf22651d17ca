#include "foundation/roimanager/roimanager.h"

#include <cmath>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

bool ROIManager::aabbf::Extend(const glm::vec3& point) {
  const bool outside = glm::any(glm::lessThan(point, min)) || glm::any(glm::greaterThan(point, max));
  min = glm::min(min, point);
  max = glm::max(max, point);
  return outside;
}

void ROIManager::SetBounds(const glm::vec3& min, const glm::vec3& max) {
  m_boundsMin = glm::min(min, max);
  m_boundsMax = glm::max(min, max);
  SetRoiBB(m_roiMin, m_roiMax, false);
}

void ROIManager::SetRoiBB(const glm::vec3& a, const glm::vec3& b, bool /*notify*/) {
  m_roiMin = glm::clamp(glm::min(a, b), m_boundsMin, m_boundsMax);
  m_roiMax = glm::clamp(glm::max(a, b), m_boundsMin, m_boundsMax);
}

void ROIManager::LimitRoiForFixedResolutionLevel(int level) {
  if (level < 0) level = 0;
  const glm::vec3 cell = (m_boundsMax - m_boundsMin) / std::ldexp(1.0f, level);
  glm::vec3 start = m_boundsMin;
  for (int axis = 0; axis < 3; ++axis) {
    if (cell[axis] > 0.0f) start[axis] += std::floor((m_roiMin[axis] - m_boundsMin[axis]) / cell[axis]) * cell[axis];
  }
  SetRoiBB(start, start + cell, true);
}

void ROIManager::SetAreMenusDirty(bool regions, bool masks) {
  m_regionMenusDirty = regions;
  m_maskMenusDirty = masks;
}

bool ROIManager::SaveMaskBlock(int node, bool asynchronous) {
  if (!m_saver) return false;
  m_saver(node, asynchronous);
  return true;
}
