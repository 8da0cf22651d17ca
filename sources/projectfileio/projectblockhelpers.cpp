/*
 * Assembles a box of voxels from the blocks it overlaps. GetCustomBlock turns the box into a range
 * of block cells, has LoadBlock fetch each stored one, and copies the overlap into a raster that
 * starts at the box's corner. Blocks that are absent or fail to load are skipped, so their voxels
 * stay zero.
 */
#include "projectfileio/projectblockhelpers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <glm/common.hpp>

#include "projectfileio/datatypes.h"
#include "projectfileio/index.h"

namespace {

// A block of the level, loaded; invalid when the store has none.
Raster LoadBlock(ProjectIO::Project& project, int timepoint, int blockId, bool synchronous) {
  // Checked first, since the polling below would otherwise wait its full 60 seconds for a block
  // that never arrives.
  if (!project.DoesBlockExist(timepoint, blockId)) return Raster();
  if (synchronous) {
    const glm::ivec3 bs = project.GetBlockSize();
    // One-byte voxels in 64x64x64 blocks give 2 * 262144 + 8 = 524296 bytes; the 64-bit factors
    // keep large blocks from overflowing.
    const uint64_t bytes = 2ull * Raster::GetBytesPerVoxel(ProjectIO::DataTypeAndChannelToRasterType(
                                      project.GetDataType(), project.GetChannelCount())) *
                               uint64_t(bs.x) * uint64_t(bs.y) * uint64_t(bs.z) +
                           8;
    MemoryReservation reservation = project.GetReserver().MakeReservation(bytes);
    return project.GetBlockSynchronous(timepoint, blockId, std::move(reservation), true);
  }
  Raster block = project.GetBlock(timepoint, blockId, true, [] { return true; });
  // The load is queued; a stored block arrives once its worker is done.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!block.Valid() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    block = project.GetBlock(timepoint, blockId, false, [] { return true; });
  }
  return block;
}

}  // namespace

Raster GetCustomBlock(ProjectIO::Project project, int timepoint, int level, const glm::vec3& position,
                      const glm::vec3& size, bool synchronous) {
  if (!project.IsBound() || level < 0) return Raster();
  // Truncates toward zero, so a size of 0.9 becomes 0 and is rejected below.
  const glm::ivec3 box(size);
  const glm::ivec3 from(position);
  if (box.x <= 0 || box.y <= 0 || box.z <= 0) return Raster();
  const Raster::DataType type =
      ProjectIO::DataTypeAndChannelToRasterType(project.GetDataType(), project.GetChannelCount());
  Raster out = Raster::ConstructEmpty(type, box);
  if (!out.Valid()) return out;
  const int k = project.GetTreeK();
  const glm::ivec3 bs = project.GetBlockSize();
  if (bs.x <= 0 || bs.y <= 0 || bs.z <= 0) return out;
  const int side = 1 << std::min(level, 30);
  const glm::ivec3 blocks(side, side, k == 8 ? side : 1);
  // Block cells the box touches, clamped to the level.
  const glm::ivec3 first = glm::max(glm::ivec3(0), glm::ivec3(glm::floor(glm::vec3(from) / glm::vec3(bs))));
  // Divides the last voxel inside the box, not its end: with 64-voxel blocks, from 60 and size 10
  // reach voxel 69, hence cells 0 to 1.
  const glm::ivec3 last =
      glm::min(blocks - 1, glm::ivec3(glm::floor(glm::vec3(from + box - 1) / glm::vec3(bs))));
  for (int z = first.z; z <= last.z; ++z) {
    for (int y = first.y; y <= last.y; ++y) {
      for (int x = first.x; x <= last.x; ++x) {
        const glm::ivec3 cell(x, y, z);
        const int id = ProjectIO::GetBlockId(k, level, cell);
        if (id < 0) continue;
        const Raster block = LoadBlock(project, timepoint, id, synchronous);
        if (!block.Valid()) continue;
        const glm::ivec3 offset = cell * bs;
        // In that example cell 0 gives 60 to 64, placed at 0; cell 1 gives 64 to 70, cropped from
        // its own 0 and placed at 4.
        const glm::ivec3 lo = glm::max(from, offset), hi = glm::min(from + box, offset + bs);
        if (glm::any(glm::lessThanEqual(hi, lo))) continue;
        const Raster part = block.Crop(lo - offset, hi - lo);
        if (part.Valid()) out.Place(part, lo - from);
      }
    }
  }
  return out;
}
