/*
 * Finds, fetches and assembles the blocks of a project's tree. GetBlockAtPosition turns a point
 * into a block number and fetches that block, either through a memory reservation or by polling in
 * WaitForBlock. ForEachBlockInRegion steps probe points through a box and passes on the
 * overlapping part of each block found, and GetCustomBlock pastes those parts into one raster. The
 * only state shared between calls is the atomic wait limit.
 */
#include "foundation/voxels/projectblocks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "projectfileio/datatypes.h"
#include "projectfileio/maskoctreereader.h"
#include "qxframework/qxassert.h"

namespace {

std::atomic<int64_t> g_blockWaitMs{30000};

// Waits for a block the store loads on its workers. A block the store says it
// does not have, or one that does not come in time, is given up.
Raster WaitForBlock(ProjectIO::Project& project, unsigned int timepoint, int number) {
  const int frame = static_cast<int>(timepoint);
  if (!project.DoesBlockExist(frame, number)) return {};
  Raster raster = project.GetBlock(frame, number, true, [] { return true; });
  // The limit is read once for the deadline, so a later SetBlockWaitMs does not affect a wait
  // already running. With a limit of 0 the block gets the request above and no polling.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_blockWaitMs.load());
  for (int polls = 0; !raster.Valid(); ++polls) {
    // Asked again in every round, so that a block the store no longer reports ends the wait at
    // once instead of at the deadline.
    if (!project.DoesBlockExist(frame, number)) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      LogMessage(LOG_WARNING, "Block %d of frame %d did not arrive within %lld ms; it is left out.", number,
                 frame, static_cast<long long>(g_blockWaitMs.load()));
      return {};
    }
    // The first 64 rounds only yield, so a block that is nearly ready is picked up quickly; after
    // that the sleep keeps a long wait from occupying a core.
    if (polls < 64)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    raster = project.GetBlock(frame, number, false);
  }
  return raster;
}

}  // namespace

bool IsProjectReadable(const ProjectIO::Project& project) {
  if (!project.IsBound()) return false;
  const ProjectIO::ProjectStatus status = project.GetStatus();
  return status == ProjectIO::PS_VALID || status == ProjectIO::PS_CONVERTING;
}

int64_t GetBlockWaitMs() {
  return g_blockWaitMs.load();
}
void SetBlockWaitMs(int64_t milliseconds) {
  g_blockWaitMs.store(std::max<int64_t>(milliseconds, 0));
}

glm::vec3 GetBlockOffset(ProjectIO::Project project, unsigned int, int level, int index) {
  return MaskOctreeReader::BlockOffset(project.GetTreeK(), level, index, project.GetBlockSize());
}

PositionedBlock GetBlockAtPosition(ProjectIO::Project project, unsigned int timepoint, int level,
                                   const glm::vec3& position, bool synchronous) {
  const glm::ivec3 b = project.GetBlockSize();
  const int k = project.GetTreeK();
  int index = 0;
  // Two numbers come out: number addresses the block in the store, while index counts within the
  // level and yields the offset. The root needs no search, as both are 0.
  const int number = level <= 0 ? 0 : MaskOctreeReader::NodeOfPoint(k, level, position, b, &index);
  PositionedBlock result;
  // Filled in before the readability check, so the caller gets the offset even when the raster
  // stays invalid.
  result.offset = GetBlockOffset(project, timepoint, level, index);
  if (!IsProjectReadable(project)) return result;
  if (synchronous) {
    const Raster::DataType type =
        ProjectIO::DataTypeAndChannelToRasterType(project.GetDataType(), project.GetChannelCount());
    // Room for two copies of the block plus 8 bytes: 64 x 64 x 64 one-byte voxels give 2 * 262144
    // + 8 = 524296. The leading 2ull makes the whole product 64-bit.
    const uint64_t bytes =
        2ull * Raster::GetBytesPerVoxel(type) * uint64_t(b.x) * uint64_t(b.y) * uint64_t(b.z) + 8;
    // Kept in a local so that the reservation is held for the whole of the read below.
    MemoryReservation reservation = project.GetReserver().MakeReservation(bytes);
    result.block = project.GetBlockSynchronous(static_cast<int>(timepoint), number, reservation, true);
  } else {
    result.block = WaitForBlock(project, timepoint, number);
  }
  return result;
}

bool ForEachBlockInRegion(ProjectIO::Project project, int timepoint, int level, const glm::vec3& position,
                          const glm::vec3& size, bool synchronous,
                          const std::function<bool(const PositionedBlock&, const Raster&)>& callback) {
  const glm::ivec3 b = project.GetBlockSize();
  if (b.x <= 0 || b.y <= 0 || b.z <= 0) return true;
  // A box that starts inside a block can touch one block more than its rounded-up length suggests.
  // With blocks of 64, a box from 60 to 160 has floor(100 / 64) + 2 = 3 probes, at 60, 124 and
  // 188, which hit blocks 0, 1 and 2.
  const glm::ivec3 n = glm::ivec3(glm::floor(size / glm::vec3(b))) + 2;
  glm::vec3 extent = glm::vec3(b) * float(1 << std::max(level, 0));
  // With this tree K the z axis is never split, so the level is one block deep however fine it is.
  if (project.GetTreeK() == 4) extent.z = float(b.z);
  // Probes start inside the level, so a box reaching below 0 visits each block once.
  const glm::vec3 start = glm::max(position, glm::vec3(0.0f));
  for (int i = 0; i < n.z; ++i)
    for (int j = 0; j < n.y; ++j)
      for (int k = 0; k < n.x; ++k) {
        const glm::vec3 probe = start + glm::vec3(float(k * b.x), float(j * b.y), float(i * b.z));
        if (glm::any(glm::greaterThanEqual(probe, extent))) continue;
        const PositionedBlock block =
            GetBlockAtPosition(project, static_cast<unsigned int>(timepoint), level, probe, synchronous);
        if (!block.block.Valid()) continue;
        // lo and hi are in the block's own voxels. For the box from 60 to 160, block 0 gives 60 to
        // 64, block 1 gives 0 to 64, and block 2, at offset 128, gives 0 to 32.
        const glm::ivec3 lo(glm::max(glm::vec3(0.0f), position - block.offset));
        const glm::ivec3 hi(
            glm::max(glm::vec3(0.0f), glm::min(glm::vec3(b), position + size - block.offset)));
        // The spare probes may land in a block beyond the box: a box from 0 to 64 also probes 64
        // and 128, where nothing overlaps.
        if (glm::any(glm::lessThanEqual(hi - lo, glm::ivec3(0)))) continue;
        const Raster part = block.block.Crop(lo, hi - lo);
        if (!part.Valid()) continue;
        if (!callback(block, part)) return false;
      }
  return true;
}

Raster GetCustomBlock(ProjectIO::Project project, int timepoint, int level, const glm::vec3& position,
                      const glm::vec3& size, bool synchronous) {
  const Raster::DataType type =
      ProjectIO::DataTypeAndChannelToRasterType(project.GetDataType(), project.GetChannelCount());
  Raster result = Raster::ConstructEmpty(type, glm::ivec3(size));
  if (!result.Valid()) return result;
  ForEachBlockInRegion(project, timepoint, level, position, size, synchronous,
                       [&](const PositionedBlock& block, const Raster& part) {
                         // A block that begins before the box goes to 0, since its part was
                         // already cropped there. For a box starting at 60, the block at 64 goes
                         // to 4, right after the 4 voxels of the block before it.
                         result.Place(part, glm::ivec3(glm::max(glm::vec3(0.0f), block.offset - position)));
                         return true;
                       });
  return result;
}

uint8_t GetMaxValue(Raster& raster, const glm::ivec3& from, const glm::ivec3& to) {
  if (!raster.Valid()) return 0;
  // Only the raster's own voxels are read, whatever box is asked for.
  const glm::ivec3 lo = glm::max(from, glm::ivec3(0));
  const glm::ivec3 hi = glm::min(to, raster.GetSize());
  uint8_t best = 0;
  for (int z = lo.z; z < hi.z; ++z)
    for (int y = lo.y; y < hi.y; ++y) {
      const unsigned char* row = raster.GetScanLinePtr(y, z);
      for (int x = lo.x; x < hi.x; ++x) best = std::max<uint8_t>(best, row[x]);
    }
  return best;
}
