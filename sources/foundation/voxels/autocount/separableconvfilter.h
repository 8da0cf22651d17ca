// SeparableConvFilter: the smoothing stage of automatic counting. Convolves
// one channel of a region of a block texture with a separable kernel, one
// axis per pass of "SeparableConv.cs", into an 8-bit texture and raster.
// Voxels below the threshold enter the first pass as 0. GL thread only.
#pragma once

#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/imageprocessing/filters/ifilter.h"

class VoxelBlockTexture;

class SeparableConvFilter : public IFilter {
 public:
  SeparableConvFilter(glm::vec3 dimensions, glm::vec3 voxelSize, float threshold);
  ~SeparableConvFilter() override;

  // Kernel taps per axis for an extent and a sample spacing: the odd number
  // at or above floor(max(extent, spacing) / spacing).
  static glm::ivec3 KernelSize(glm::vec3 kernelExtent, glm::vec3 spacing);
  // The normalised weights of a kernel of n taps, as the program uses them.
  static std::vector<float> KernelWeights(int taps);

  void SetKernelExtent(glm::vec3 extent) { m_kernelExtent = extent; }
  void SetChannel(int channel) { m_channel = channel; }
  void SetInputTexture(VoxelBlockTexture* input) { m_input = input; }
  void SetOutputTexture(std::shared_ptr<VoxelBlockTexture> output) { m_output = std::move(output); }
  void SetRegion(glm::ivec3 minimum, glm::ivec3 resultSize, glm::vec3 spacing);
  void ReleaseTextures();

  std::shared_ptr<Raster> Process() override;

 private:
  glm::vec3 m_voxelSize;
  float m_threshold;
  glm::vec3 m_dimensions;
  glm::vec3 m_kernelExtent{1.0f};
  glm::vec3 m_spacing{1.0f};
  glm::ivec3 m_resultSize{0};
  glm::ivec3 m_minimum{0};
  int m_channel = 0;
  VoxelBlockTexture* m_input = nullptr;
  std::shared_ptr<VoxelBlockTexture> m_output;
};
