/*
 * Serves blocks cut from the resolution levels of an Imaris file. Open fixes the paths and the
 * reader, then CreateIndex derives the tree, the block size and the block table from the file's
 * dimensions; the block lookups depend on that table. GetBlock turns a block id into a voxel
 * region, takes a cache slot and queues a read, so the voxels reach the caller on a later call
 * through the cache. The status gates GetBlock: any value but PS_VALID yields an empty raster.
 */
#include "projectfileio/projectimplimaris.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "foundation/voxels/hdf5reader.h"
#include "foundation/voxels/readerfactories.h"
#include "projectfileio/metadatafolder.h"
#include "qxframework/qxassert.h"

namespace fs = std::filesystem;

namespace ProjectIO {

namespace {

// Flat volumes: blocks span the whole depth when a base slice stack stays
// below this many bytes.
constexpr uint64_t kFlatLimitBytes = uint64_t(1) << 28;

}  // namespace

ProjectImplImaris::ProjectImplImaris() : ProjectImplReadOnly(80) {}

ProjectImplImaris::~ProjectImplImaris() {
  BeginClosing();
  // Queued reads hold this object's pointer and a cache slot, so the queue stops before the cache
  // is emptied.
  m_readQueue.Stop();
  m_cache.Clear();
  // Packed only when this back end holds its database open (PackMetadataFolder checks).
  PackMetadataFolder(m_dbAccessor, m_archivePath, 0);
}

void ProjectImplImaris::Open(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const fs::path absolute = folder.empty() ? fs::current_path(ec) : fs::absolute(folder, ec);
  m_projectFolder = absolute;
  m_name = name;
  m_imsPath = absolute / (name + ".ims");
  m_archivePath = absolute / (name + ".vxm");
  // Set before the file is opened, so the metadata location is known even when the open fails.
  m_dbAccessor.SetPath(GetMetadataFolderPath(absolute, name));
  m_reader = OpenHDF5(m_imsPath.string());
  if (!m_reader.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Imaris file %s could not be opened; the project holds no blocks.",
                      m_imsPath.string().c_str());
    m_status = PS_INVALID;
    return;
  }
  m_frameCount = std::max(m_reader.GetFrameCount(), 0);
  if (HDF5Reader* native = m_reader.GetNativeHDF5Reader()) m_counts = native->GetCounts();
}

void ProjectImplImaris::SetExperiment(const std::string& /*experiment*/) {
  if (!m_reader.Valid()) return;
  const glm::vec3 fileVoxelSize = m_reader.GetVoxelDimensions();
  // The zero default makes a missing key and a stored zero look alike: both are filled from the
  // file, and any other stored size is kept.
  if (m_dbAccessor.GetValueOrDefault("voxelSize", glm::vec3(0.0f)) != glm::vec3(0.0f)) return;
  m_dbAccessor.PutVec3("voxelSize", fileVoxelSize);
  if (HDF5Reader* native = m_reader.GetNativeHDF5Reader()) m_dbAccessor.PutString("voxelUnit", native->GetUnits());
}

void ProjectImplImaris::Terminate() {
  // Wait tests this flag, so it is set before the queue stops; a later Wait then returns at once
  // instead of waiting on a stopped queue.
  m_terminated = true;
  m_readQueue.Stop();
  LoadsStopped();
}

void ProjectImplImaris::Wait() {
  if (!m_terminated) m_readQueue.WaitUntilIdle();
}

int ProjectImplImaris::GetFrameCount() { return m_frameCount; }

Channels ProjectImplImaris::GetChannelCount() {
  return m_reader.Valid() ? m_reader.GetChannelsCount() : SingleChannel;
}

DataType ProjectImplImaris::GetDataType() { return m_reader.Valid() ? m_reader.GetDataType() : UINT8; }

glm::vec3 ProjectImplImaris::GetVoxelSize() {
  return m_reader.Valid() ? m_reader.GetVoxelDimensions() : glm::vec3(1.0f);
}

glm::vec3 ProjectImplImaris::GetProjectDimensions(glm::vec3 voxelSize) {
  // The clamp keeps the shift within 0 to 30. With height 3 and blocks of 256 x 256 x 64, a 4-way
  // tree spans 2048 x 2048 x 64 voxels, because z is never split and stays one block deep.
  const int64_t scale = int64_t(1) << std::clamp(m_pyramidHeight, 0, 30);
  glm::vec3 extent(float(scale * m_blockSize.x), float(scale * m_blockSize.y), float(scale * m_blockSize.z));
  if (m_treeK == 4) extent.z = float(m_blockSize.z);
  return extent * voxelSize;
}

std::vector<std::vector<glm::vec3>> ProjectImplImaris::GetCounts() { return m_counts; }

SWCP::Graph ProjectImplImaris::GetSWCGraph() {
  HDF5Reader* native = m_reader.Valid() ? m_reader.GetNativeHDF5Reader() : nullptr;
  return native ? native->GetSWCGraph() : SWCP::Graph();
}

// Works on local values and stores the geometry only after the cache has accepted the tree, so a
// failed call leaves the previous block size, height and table in place.
void ProjectImplImaris::CreateIndex() {
  if (!m_reader.Valid()) {
    m_status = PS_INVALID;
    return;
  }
  const glm::ivec3 full = m_reader.GetSize();
  int layers = m_reader.GetResolutionLayersCount();
  const uint64_t bytesPerVoxel = m_reader.GetBytesPerVoxel();
  // With fewer than one layer the shift by layers - 1 below would be negative, which is undefined.
  if (layers < 1 || bytesPerVoxel == 0 || full.x < 0 || full.y < 0 || full.z < 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Imaris file %s describes no volume that can be shown.", m_imsPath.string().c_str());
    m_status = PS_INVALID;
    return;
  }
  // The coarsest level, with at least one voxel per axis: a base of 0 would never grow.
  glm::ivec3 base;
  // Each level halves the one before: 2048 voxels in 4 layers give 2048 >> 3 = 256, while an axis
  // of 5 voxels would give 0 and is raised to 1.
  for (int axis = 0; axis < 3; ++axis) base[axis] = std::max(full[axis] >> (layers - 1), 1);
  const uint64_t fullZ = uint64_t(std::max(full.z, 1));
  int treeK = 8;
  glm::ivec3 blockSize = base;
  // The size test uses the full depth because a flat block spans it. With 2 bytes per voxel, a 256
  // x 256 base and depth 100, the stack takes 13,107,200 bytes, below 2^28, and 65,536 exceeds 100
  // * 100, so the tree splits x and y only.
  if (bytesPerVoxel * uint64_t(base.x) * uint64_t(base.y) * fullZ < kFlatLimitBytes &&
      uint64_t(base.x) * uint64_t(base.y) > fullZ * fullZ) {
    treeK = 4;
    blockSize.z = int(fullZ);
  }
  auto blockBytes = [&] {
    return bytesPerVoxel * uint64_t(blockSize.x) * uint64_t(blockSize.y) * uint64_t(blockSize.z);
  };
  // Blocks double until they are large enough, but never past the finest
  // level: the pyramid keeps at least the root.
  while (blockBytes() < m_minimumBlockBytes && layers > 1) {
    // A doubled block covers the same volume one level finer, so a layer goes with each doubling
    // and the file's coarsest levels stay unused. At 1 byte per voxel, a 256^3 base holds 2^24
    // bytes; one doubling gives 512^3 = 2^27, the default minimum, and 4 layers become 3.
    blockSize.x *= 2;
    blockSize.y *= 2;
    if (treeK == 8) blockSize.z *= 2;
    --layers;
  }
  const int height = layers - 1;
  // A single block is the whole of the finest level.
  if (height == 0) {
    // Doubling a base that was rounded down can fall short of the volume: 1001 voxels in 2 layers
    // give 500, then 1000. Taking the full size keeps the last voxel.
    blockSize = glm::max(full, glm::ivec3(1));
    if (treeK == 4) blockSize.z = int(fullZ);
  }
  if (!m_cache.Reset(treeK, m_frameCount, height)) {
    m_status = PS_INVALID;
    return;
  }
  m_treeK = treeK;
  m_blockSize = blockSize;
  m_pyramidHeight = height;
  const int nodes = m_cache.GetNodesPerFrame();
  m_blockTable.assign(size_t(std::max(nodes, 0)), BlockPosition());
  // Children of n are K n + 1 .. K n + K; bits 0, 1, 2 of the child pick the upper half in x, y, z.
  auto visit = [&](auto&& self, int id, glm::ivec3 position, int level) -> void {
    // The lambda receives itself as `self` because it cannot name itself. Ids index the table
    // directly, so the table is sized before the walk.
    m_blockTable[size_t(id)] = {position, level};
    // A node whose first child id lies past the end is a leaf; the product is 64-bit so that it
    // cannot overflow. With K = 8 and 73 nodes, node 8 has children 65 to 72, while node 9 would
    // start at 73 and stops.
    if (int64_t(treeK) * id + 1 >= nodes) return;
    for (int child = 0; child < treeK; ++child) {
      const glm::ivec3 bits(child & 1, (child >> 1) & 1, (child >> 2) & 1);
      // Positions double with each level: child 3 of a block at (1, 0, 1) has bits (1, 1, 0) and
      // lies at (3, 1, 2). With K = 4 the child index never reaches bit 2, so z stays 0.
      self(self, treeK * id + child + 1, position * 2 + bits, level + 1);
    }
  };
  if (nodes > 0) visit(visit, 0, glm::ivec3(0), 0);
  m_status = PS_VALID;
}

bool ProjectImplImaris::GetBlockPosition(int blockId, BlockPosition& position) const {
  if (blockId < 0 || size_t(blockId) >= m_blockTable.size()) return false;
  position = m_blockTable[size_t(blockId)];
  return true;
}

bool ProjectImplImaris::GetBlockRegion(int blockId, glm::ivec3& offset, int& resolutionLevel) const {
  BlockPosition position;
  if (!GetBlockPosition(blockId, position)) return false;
  offset = position.position * m_blockSize;
  // Tree levels count from the root and file levels from the finest, hence the subtraction. With
  // height 2 and 512^3 blocks, position (3, 1, 2) at tree level 2 reads from offset (1536, 512,
  // 1024) in resolution level 0.
  resolutionLevel = m_pyramidHeight - position.level;
  return true;
}

Raster ProjectImplImaris::GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) {
  if (m_status.load() != PS_VALID) return {};
  Raster cached;
  const int slot = RequestLoad(frame, blockId, load, cached);
  // A negative slot means there is no read to start here, and `cached` is the answer, which may be
  // empty. Any other slot must be either marked missing or handed to a queued load.
  if (slot < 0) return cached;
  glm::ivec3 offset(0);
  int resolution_level = -1;
  // For an id outside the table the level stays -1, which the range check below turns into a
  // missing block.
  GetBlockRegion(blockId, offset, resolution_level);
  VXASSERT(resolution_level >= 0 && resolution_level < m_reader.GetResolutionLayersCount(), "Wrong resolution layer");
  if (resolution_level < 0 || resolution_level >= m_reader.GetResolutionLayersCount()) {
    // A level the file does not have is never read: the block is absent.
    m_cache.MarkMissing(slot);
    return {};
  }
  // Twice the block: the channels are read apart before they are combined.
  const uint64_t bytes = 2 * uint64_t(m_reader.GetDataSizeForBlock(m_blockSize));
  // The task runs after this call has returned, so it copies the slot, region and predicate
  // instead of referring to locals.
  m_readQueue.AddTask(new std::function<void()>([this, slot, frame, blockId, offset, resolution_level, bytes,
                                                 stillWanted] {
    RunLoad(slot, frame, blockId, bytes, stillWanted,
            [&] { return ReadRegion(frame, blockId, offset, resolution_level); });
  }));
  AfterQueuing(slot);
  return {};
}

Raster ProjectImplImaris::ReadRegion(int frame, int blockId, glm::ivec3 offset, int resolutionLevel) {
  Raster raster = m_reader.ReadBlock(offset, m_blockSize, frame, resolutionLevel);
  if (!raster.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "Block %d of frame %d could not be read from %s (resolution level %d); a coarser block is "
                      "shown in its place.",
                      blockId, frame, m_imsPath.string().c_str(), resolutionLevel);
  }
  return raster;
}

}  // namespace ProjectIO
