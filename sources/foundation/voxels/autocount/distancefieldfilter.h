// DistanceFieldFilter: turns the smoothed 8-bit volume into a distance field
// by jump flooding ("ProcessDF.cs", "DistanceField.cs"). Voxels below the
// threshold are background (0); a voxel inside an object holds
// 124 + 4 d (at most 255), d its distance to the nearest background voxel in
// units of the smallest voxel edge, so every inside voxel is 128 or more.
// The texture and the raster are overwritten in place. GL thread only.
#pragma once

#include <memory>

#include <glm/vec3.hpp>

#include "foundation/voxels/imageprocessing/filters/ifilter.h"

class VoxelBlockTexture;

class DistanceFieldFilter : public IFilter {
 public:
  static constexpr float kInsideBase = 124.0f;
  static constexpr float kStepsPerVoxel = 4.0f;

  DistanceFieldFilter(glm::vec3 voxelSize, float threshold) : m_voxelSize(voxelSize), m_threshold(threshold) {}
  ~DistanceFieldFilter() override;

  void SetTexture(std::shared_ptr<VoxelBlockTexture> texture) { m_texture = std::move(texture); }
  void SetRaster(std::shared_ptr<Raster> raster) { m_raster = std::move(raster); }
  void ReleaseResources();
  // Jump-flooding steps the last Process ran.
  int GetLastStepCount() const { return m_lastSteps; }

  std::shared_ptr<Raster> Process() override;

 private:
  glm::vec3 m_voxelSize;
  float m_threshold;
  std::shared_ptr<VoxelBlockTexture> m_texture;
  std::shared_ptr<Raster> m_raster;
  int m_lastSteps = 0;
};
