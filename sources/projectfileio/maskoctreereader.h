// MaskOctreeReader: reads the painted label masks of a project from its mask
// octree file "<project>.vxk" (block file layout in mask mode, see
// docs/mask_octree_format.md): one 16-bit mask block per (frame, node).
//
// The reader keeps no cache: every GetBlock reads the file, charged to the
// caller's reservation. Mask blocks are kept per frame (slot = node + frame x
// nodesPerFrame). Blocks come back in the file's own mask dimensions (the
// project's block size rounded up to a multiple of 4) as R16 rasters.
//
// Threads: GetBlock, GetBlockByPoint and GetCustomBlock may be called from
// several threads; Init runs before them.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"
#include "projectfileio/index.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxfilesystem/filehandle.h"

class MaskOctreeReader {
 public:
  MaskOctreeReader() = default;
  virtual ~MaskOctreeReader() = default;
  MaskOctreeReader(const MaskOctreeReader&) = delete;
  MaskOctreeReader& operator=(const MaskOctreeReader&) = delete;

  // Binds the project and reads the mask file beside its block file, if any.
  // Without a (readable) file every block reads as absent.
  void Init(ProjectIO::Project project, int dataType, int channels, glm::ivec3 blockSize, int frames, int height);

  // The mask block of (frame, node), read now; empty when absent or unreadable.
  virtual Raster GetBlock(int frame, int node, MemoryReservation reservation);
  // The mask block of `level` containing point (voxels of that level) and the
  // block's origin; the raster is empty when no block was painted there.
  std::pair<Raster, glm::vec3> GetBlockByPoint(int frame, int level, glm::vec3 point);
  // Origin (voxels of the level) of the block with Morton index g in `level`.
  glm::vec3 GetBlockOffset(int frame, int level, int g);
  // An R16 raster of the region [origin, origin + size) of the level, filled
  // from the mask blocks that cover it (zero elsewhere).
  Raster GetCustomBlock(int frame, int level, glm::vec3 origin, glm::vec3 size);

  bool HasFile() const { return m_file.Valid(); }
  // Whether (frame, node) has a record in the file.
  bool HasBlock(int frame, int node);

  // The block tree's arithmetic, for any K (8, or 4 with z never divided).
  static int NodeOfPoint(int treeK, int level, glm::vec3 point, glm::ivec3 blockSize, int* morton = nullptr);
  static glm::vec3 BlockOffset(int treeK, int level, int g, glm::ivec3 blockSize);

 private:
  ProjectIO::Project m_project;
  glm::ivec2 m_firstHeader{0};
  ProjectIO::MainHeader m_mainHeader;
  ProjectIO::BlockIndex m_index;  // guarded by m_indexMutex
  QX::FileHandle m_file;          // position guarded by m_fileMutex
  glm::ivec3 m_projectBlockSize{0};
  int m_treeK = 8;
  std::mutex m_indexMutex;
  std::mutex m_fileMutex;
};
