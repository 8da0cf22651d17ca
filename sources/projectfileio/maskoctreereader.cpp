/*
 * Reads mask blocks from the .vxk file beside the project's block file and assembles free regions
 * from them. Init must run first: it opens the file, checks it against the project and takes over
 * its header and index. GetCustomBlock then walks a region block by block through GetBlockByPoint,
 * which turns a point into a node and calls GetBlock. The index and the file handle have a mutex
 * each, and GetBlock holds them one after the other, not together.
 */
#include "projectfileio/maskoctreereader.h"

#include <cmath>
#include <exception>
#include <system_error>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"

using namespace ProjectIO;

namespace {

// Bits of block code per tree level, which is also the number of axes divided.
int Log2(int k) { return k == 8 ? 3 : 2; }

}  // namespace

void MaskOctreeReader::Init(Project project, int dataType, int channels, glm::ivec3 blockSize, int frames,
                            int height) {
  m_project = std::move(project);
  m_projectBlockSize = blockSize;
  m_treeK = m_project.IsBound() ? m_project.GetTreeK() : 8;
  std::filesystem::path path = m_project.IsBound() ? m_project.GetPathToVxgFile() : std::filesystem::path();
  path.replace_extension(".vxk");
  std::error_code ec;
  // A project without a mask file is no error: the reader stays without a file and HasBlock finds
  // nothing.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return;
  QX::FileHandle file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ_UPDATE, QX::Location::WorkingDir);
  if (!file.Valid()) file = QX::FileSystem::OpenFile(path, QX::IFile::FILE_READ, QX::Location::WorkingDir);
  BlockFileInfo info;
  IndexStatus status = IndexStatus::NoIndex;
  const bool read = ReadBlockFileInfo(file, info, &status, true);
  // Also reached when the file could not be opened or a header was refused, since the status then
  // keeps its initial value.
  if (status == IndexStatus::NoIndex) {
    VXASSERT(false, "Vxk file is broken.");
    return;
  }
  // The file's own mask dimensions and type stay: its payloads are sized for them.
  const bool matches = read && info.header.GetRasterType() == Raster::R16 && info.header.pyramidHeight == height &&
                       info.header.blockSize == ((blockSize + 3) / 4) * 4;
  if (!matches) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask file %s does not belong to this project (data type %d, %d channels).",
                      path.string().c_str(), dataType, channels);
    return;
  }
  std::lock_guard<std::mutex> indexLock(m_indexMutex);
  std::lock_guard<std::mutex> fileLock(m_fileMutex);
  m_firstHeader = info.firstHeader;
  m_mainHeader = info.header;
  m_index = std::move(info.index);
  // K is 8 here even for a project tree of 4, because ReadBlockFileInfo accepts only tables
  // numbered that way and another K would shift the slots. Frames the file lacks get offset 0 and
  // read as absent.
  m_index.Reserve(8, std::max(frames, m_mainHeader.frameCount), height);
  m_index.ResizeCache();
  m_file = file;
}

bool MaskOctreeReader::HasBlock(int frame, int node) {
  std::lock_guard<std::mutex> lock(m_indexMutex);
  const int64_t slot = int64_t(node) + int64_t(frame) * m_index.GetNodesPerFrame();
  // The node needs its own limit: with 73 nodes per frame, node 73 of frame 0 would otherwise hit
  // the root of frame 1.
  return frame >= 0 && node >= 0 && node < m_index.GetNodesPerFrame() && slot < m_index.GetSlotCount() &&
         m_index.GetOffsets()[size_t(slot)] != 0;
}

Raster MaskOctreeReader::GetBlock(int frame, int node, MemoryReservation reservation) {
  if (!HasBlock(frame, node)) {
    std::lock_guard<std::mutex> lock(m_indexMutex);
    if (m_file.Valid()) m_index.GetOffset(frame, node);  // reports the missing record
    return {};
  }
  uint64_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(m_indexMutex);
    offset = m_index.GetOffset(frame, node);
  }
  BlockRecord record;
  bool status = false;
  {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    // The position is restored below even after a failed read, so other users of the handle find
    // it where they left it.
    const size_t position = m_file.Tell();
    try {
      m_file.Seek(offset);
      status = record.ReadHeader(m_file);
      VXASSERT(status, "Failed to read block %lld", static_cast<long long>(offset));
      if (status) {
        VXASSERT(record.GetPyramidPath() == node, "Block path %d is not valid", node);
        VXASSERT(record.GetTimepoint() == frame, "Time point %d is not valid", frame);
        // Stricter than ReadBlock in the index code: a record of an earlier frame is refused here.
        status = record.GetPyramidPath() == node && record.GetTimepoint() == frame;
      }
      if (status) {
        if (reservation.GetSize() >= uint64_t(record.GetPayloadSize()))
          reservation = reservation.SplitOff(uint64_t(record.GetPayloadSize()));
        status = record.ReadPayload(m_file);
        VXASSERT(status, "Failed to read block %lld", static_cast<long long>(offset));
      }
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_ERROR, "Mask block %d could not be read: %s", node, error.what());
      status = false;
    }
    m_file.Seek(position);
  }
  if (!status) return {};
  // Decoding needs no file access and runs after the file lock is released.
  Raster raster = DecodeMaskPayload(std::move(record), Raster::R16, m_mainHeader.blockSize);
  VXASSERT(raster.Valid() || m_mainHeader.blockSize == glm::ivec3(), "Got invalid raster block");
  if (raster.Valid() && reservation.GetSize() >= raster.GetDataSize()) raster.AssignMemoryReservation(reservation);
  return raster;
}

int MaskOctreeReader::NodeOfPoint(int treeK, int level, glm::vec3 point, glm::ivec3 b, int* morton) {
  const int s = Log2(treeK);
  glm::ivec3 p(glm::floor(point / glm::vec3(b)));
  glm::ivec3 e(1 << level);
  if (treeK == 4) e.z = 1;
  int64_t g = 0;
  // Halves the level's extent from coarse to fine, setting one bit per axis. With K = 8, level 2
  // and blocks of 128, point (300, 130, 0) is block (2, 1, 0): x adds 8, y adds 2, so the code is
  // 10 and the id 10 + 9 = 19. Points outside the level end up in its border blocks.
  for (int h = level - 1; h >= 0; --h) {
    for (int n = s - 1; n >= 0; --n) {
      const int half = e[n] / 2;
      if (p[n] >= half) {
        p[n] -= half;
        g += int64_t(1 << n) * ipow(treeK, h);
      }
      e[n] = half;
    }
  }
  if (morton) *morton = int(g);
  return int(g) + (ipow(treeK, level) - 1) / (treeK - 1);
}

glm::vec3 MaskOctreeReader::BlockOffset(int treeK, int level, int g, glm::ivec3 b) {
  const int s = Log2(treeK);
  glm::vec3 origin(0.0f);
  // Reverses the packing of NodeOfPoint: code 10 on level 2 with blocks of 128 gives x = 2 * 128
  // and y = 1 * 128, so the origin is (256, 128, 0).
  for (int j = level - 1; j >= 0; --j) {
    const int64_t v = int64_t(1) << (j * s);
    const float step = float(1 << j);
    if ((g & v) == v) origin.x += step * float(b.x);
    if ((g & (2 * v)) == 2 * v) origin.y += step * float(b.y);
    if (treeK == 8 && (g & (4 * v)) == 4 * v) origin.z += step * float(b.z);
  }
  return origin;
}

glm::vec3 MaskOctreeReader::GetBlockOffset(int, int level, int g) {
  return BlockOffset(m_treeK, level, g, m_projectBlockSize);
}

std::pair<Raster, glm::vec3> MaskOctreeReader::GetBlockByPoint(int frame, int level, glm::vec3 point) {
  int g = 0;
  const int node = NodeOfPoint(m_treeK, level, point, m_projectBlockSize, &g);
  const glm::vec3 origin = BlockOffset(m_treeK, level, g, m_projectBlockSize);
  // Absent blocks return before any memory is reserved, still with the origin they would have.
  if (!HasBlock(frame, node)) return {Raster(), origin};
  const glm::ivec3 b = m_projectBlockSize;
  MemoryReservation reservation = m_project.GetReserver().MakeReservation(4ull * b.x * b.y * b.z + 8);
  return {GetBlock(frame, node, reservation), origin};
}

Raster MaskOctreeReader::GetCustomBlock(int frame, int level, glm::vec3 origin, glm::vec3 size) {
  const glm::ivec3 regionSize(size);
  if (regionSize.x <= 0 || regionSize.y <= 0 || regionSize.z <= 0) return {};
  Raster result = Raster::ConstructEmpty(Raster::R16, regionSize);
  const glm::ivec3 b = m_projectBlockSize;
  if (b.x <= 0 || b.y <= 0 || b.z <= 0) return result;
  // One extra block per axis covers the rounding and one an unaligned start: 300 voxels from 100
  // touch four blocks of 128, and 300 / 128 + 2 is 4.
  const glm::ivec3 counts = glm::ivec3(glm::floor(size / glm::vec3(b))) + 2;
  glm::vec3 extent = glm::vec3(b) * float(1 << level);
  if (m_treeK == 4) extent.z = float(b.z);
  for (int z = 0; z < counts.z; ++z)
    for (int y = 0; y < counts.y; ++y)
      for (int x = 0; x < counts.x; ++x) {
        const glm::vec3 sample = origin + glm::vec3(x * b.x, y * b.y, z * b.z);
        // NodeOfPoint would map a sample beyond the level to a border block, which would then be
        // fetched again.
        if (glm::any(glm::greaterThanEqual(sample, extent))) continue;
        auto [raster, blockOrigin] = GetBlockByPoint(frame, level, sample);
        if (!raster.Valid()) continue;
        // For a region from x = 100 of size 300, block 0 gives voxels 100 to 128, placed at 0, and
        // the block at 384 gives its first 16, placed at 284. Limiting the end to the project
        // block size leaves out the padding of mask blocks rounded up to multiples of 4.
        const glm::ivec3 start = glm::max(glm::ivec3(0), glm::ivec3(origin - blockOrigin));
        const glm::ivec3 end = glm::min(b, glm::ivec3(origin + size - blockOrigin));
        const glm::ivec3 cropSize = glm::max(end, glm::ivec3(0)) - start;
        if (glm::any(glm::lessThanEqual(cropSize, glm::ivec3(0)))) continue;
        const Raster piece = raster.Crop(start, cropSize);
        if (piece.Valid()) result.Place(piece, glm::max(glm::ivec3(0), glm::ivec3(blockOrigin - origin)));
      }
  return result;
}
