// Reading a box of voxels out of a project's block pyramid. Positions and
// sizes are in voxels of the level named (0 = the root); a level covers
// 2^level blocks along each split axis.
//
// Threads: any; the store does its own locking. The synchronous form blocks
// on the memory budget and the read.
#pragma once

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/projectio.h"

// The box [position, position + size) of the level as one raster of the
// project's type; voxels that no stored block covers stay zero. Without the
// synchronous flag the blocks are loaded through the store's workers and
// waited for. An empty or oversized box gives an invalid raster.
Raster GetCustomBlock(ProjectIO::Project project, int timepoint, int level, const glm::vec3& position,
                      const glm::vec3& size, bool synchronous = false);
