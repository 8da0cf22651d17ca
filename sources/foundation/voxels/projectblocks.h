// Project block helpers: turn a project's block tree back into plain voxel
// boxes. Level L (0 = root) has 2^L blocks along each split axis (1 along z
// when the tree K is 4), each of the project's block size in voxels of that
// level; positions and sizes are in voxels of the level named.
//
// Threads: any; the project store does its own locking. The synchronous path
// blocks on the memory budget and the read; the asynchronous one waits for the
// store's workers, at most GetBlockWaitMs per block, and then gives up on that
// block (an invalid raster) instead of waiting for good.
#pragma once

#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"

// Whether the project's blocks can be read: bound, and valid or still being
// converted.
bool IsProjectReadable(const ProjectIO::Project& project);

// A block together with the voxel offset of its origin within its level.
struct PositionedBlock {
  Raster block;
  glm::vec3 offset{0.0f};
};

// The voxel offset, within `level`, of the block with `index` in that level.
glm::vec3 GetBlockOffset(ProjectIO::Project project, unsigned int timepoint, int level, int index);

// The block of `level` holding the voxel at `position`; the raster is invalid
// when the store cannot deliver it.
PositionedBlock GetBlockAtPosition(ProjectIO::Project project, unsigned int timepoint, int level,
                                   const glm::vec3& position, bool synchronous);

// Calls `callback` with every block of the level that overlaps the box
// [position, position + size) and the overlapping part of it (blocks that do
// not arrive are skipped). False as soon as the callback says false.
bool ForEachBlockInRegion(ProjectIO::Project project, int timepoint, int level, const glm::vec3& position,
                          const glm::vec3& size, bool synchronous,
                          const std::function<bool(const PositionedBlock&, const Raster&)>& callback);

// The box [position, position + size) of the level as one raster of the
// project's type; voxels no block covers are 0.
Raster GetCustomBlock(ProjectIO::Project project, int timepoint, int level, const glm::vec3& position,
                      const glm::vec3& size, bool synchronous = false);

// The largest byte of the box [from, to): the largest voxel for 1-byte types.
uint8_t GetMaxValue(Raster& raster, const glm::ivec3& from, const glm::ivec3& to);

// How long the asynchronous path waits for one block (default 30 s).
int64_t GetBlockWaitMs();
void SetBlockWaitMs(int64_t milliseconds);
