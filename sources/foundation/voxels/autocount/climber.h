// Climber: the last stage of automatic counting. Climbers start on a regular
// grid of seeds in the filtered volume, walk uphill to local maxima and keep
// their end points inside objects (8-bit value 128 or more); end points on
// the same blob are merged into one point per blob (MergeCandidates).
//
// RunOnGPU uses the "Climber.cs" program (GL thread). RunOnCPU and
// MergeCandidates touch no GL state; several workers may run RunOnCPU on one
// climber at once. The progress fields are atomics: a worker writes them
// while the main thread reads GetProgress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"

class VoxelBlockTexture;

class Climber {
 public:
  // Two points at distance d, each a sphere of radius r: intersection volume
  // over union volume.
  static float Overlap(float d, float r);
  // Points whose overlap is above this are linked.
  static constexpr float kLinkOverlap = 0.1f;
  // Steps after the first one before a climber gives up.
  static constexpr int kMaxSteps = 200;

  Climber(glm::vec3 voxelSize, glm::vec3 kernel, bool background);

  void SetKernelVoxels(int voxels) { m_kernelVoxels = voxels < 2 ? 1 : voxels; }
  int GetKernelVoxels() const { return m_kernelVoxels; }
  glm::vec3 GetKernel() const { return m_kernel; }

  void SetInputs(std::shared_ptr<VoxelBlockTexture> input, std::shared_ptr<Raster> inputRaster, glm::vec3 centre,
                 glm::vec3 spacing);
  // Stride between climbers on each axis for a sample spacing.
  glm::ivec3 StrideFor(glm::vec3 spacing) const;
  // Result size of the GPU climber for an input of `size` voxels.
  glm::ivec3 GpuResultSize(glm::ivec3 size, glm::vec3 spacing) const;

  // The GPU climbers over the inputs of SetInputs, merged.
  std::vector<glm::vec3> RunOnGPU();
  // The CPU climbers over an 8-bit raster, not merged, in seed order.
  std::vector<glm::vec3> RunOnCPU(const Raster& raster, glm::vec3 centre, glm::vec3 spacing);
  // One point per blob from the end points of many climbers.
  std::vector<glm::vec3> MergeCandidates(const std::vector<glm::vec3>& candidates);

  float GetProgress() const;

 private:
  // World position of voxel p of an input of `size` voxels.
  glm::vec3 ToWorld(glm::vec3 p, glm::ivec3 size, glm::vec3 centre, glm::vec3 spacing) const;
  void StartPhase(uint64_t total);
  void EndPhase();

  std::shared_ptr<VoxelBlockTexture> m_input;
  std::shared_ptr<Raster> m_inputRaster;
  glm::vec3 m_voxelSize;
  glm::vec3 m_kernel;
  glm::vec3 m_spacing{1.0f};
  glm::vec3 m_centre{0.0f};
  int m_kernelVoxels = 1;
  bool m_background = false;
  std::atomic<float> m_progressBase{0.0f};
  std::atomic<uint64_t> m_done{0};
  std::atomic<uint64_t> m_total{1};
};
