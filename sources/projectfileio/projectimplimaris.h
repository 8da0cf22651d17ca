// ProjectImplImaris: an Imaris file (".ims", HDF5) presented as a read-only
// project.
//
// No block file is written: CreateIndex lays an octree (or, for flat volumes,
// a tree that splits x and y only) over the file's own resolution pyramid,
// and each block the renderer asks for is cut out of one resolution level on
// demand, on the back end's one read worker, into a block cache under the
// back end's RAM budget. The metadata database lies under the metadata root
// like a standard project's and is packed into "<name>.vxm" beside the file
// (entries stored) when the back end ends.
//
// Threads: block and cache operations may be called from any thread; the
// file is read on the read worker only (HDF5 extras such as counts and
// filaments on the caller's). Reads refer to the back end by pointer: the
// destructor drops the queued ones and waits for the running one, so it never
// runs on the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "foundation/swcmanager/swcgraph.h"
#include "foundation/voxels/dataprovider.h"
#include "projectfileio/projectimplreadonly.h"
#include "taskmanager/workqueue.h"

namespace ProjectIO {

class ProjectImplImaris : public ProjectImplReadOnly {
 public:
  // Where a block lies: x, y, z in blocks at its octree level (0 = root).
  struct BlockPosition {
    glm::ivec3 position{0};
    int level = 0;
  };

  ProjectImplImaris();
  ~ProjectImplImaris() override;

  // Opens folder/name.ims; the database folder is that of a standard project
  // of the same folder and name. A file that does not open is reported and
  // leaves the back end without blocks (PS_INVALID).
  void Open(const std::filesystem::path& folder, const std::string& name);

  std::string GetProjectName() override { return m_name; }
  // Does not switch the experiment: while the database's "voxelSize" is
  // (0, 0, 0) it stores the file's voxel size and unit ("voxelUnit").
  void SetExperiment(const std::string& experiment) override;

  void Terminate() override;
  void Wait() override;
  using ProjectImplInterface::GetBlock;
  Raster GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) override;
  ProjectStatus GetStatus() override { return m_status.load(); }
  void Invalidate() override { m_status = PS_INVALID; }
  int GetFrameCount() override;
  int GetPyramidHeight() override { return m_pyramidHeight; }
  int GetTreeK() override { return m_treeK; }
  glm::ivec3 GetBlockSize() override { return m_blockSize; }
  Channels GetChannelCount() override;
  DataType GetDataType() override;
  std::filesystem::path GetPathToVxgFile() override { return m_imsPath; }
  // The file's voxel size, read each time.
  glm::vec3 GetVoxelSize() override;
  void CreateIndex() override;
  glm::vec3 GetProjectDimensions(glm::vec3 voxelSize) override;

  // The counting-point sets of the file, read when it was opened.
  virtual std::vector<std::vector<glm::vec3>> GetCounts();
  // The filament graphs of the file, read each time.
  virtual SWCP::Graph GetSWCGraph();

  // The block's position in the tree; false for an id outside it.
  bool GetBlockPosition(int blockId, BlockPosition& position) const;
  // The region of the file a block is cut from: voxel offset (size: the
  // block size) in resolution level `resolutionLevel`.
  bool GetBlockRegion(int blockId, glm::ivec3& offset, int& resolutionLevel) const;
  // Blocks grow until they hold this many bytes (2^27); before CreateIndex.
  // Tests lower it to get several levels from small files.
  void SetMinimumBlockBytes(uint64_t bytes) { m_minimumBlockBytes = bytes; }

 private:
  // The block's voxels from the file; empty (reported) when the read fails.
  Raster ReadRegion(int frame, int blockId, glm::ivec3 offset, int resolutionLevel);

  std::filesystem::path m_imsPath;
  std::string m_name;
  std::vector<BlockPosition> m_blockTable;  // by block id; set by CreateIndex
  WorkQueue m_readQueue;
  DataProvider m_reader;
  std::vector<std::vector<glm::vec3>> m_counts;
  glm::ivec3 m_blockSize{0};
  int m_pyramidHeight = 0;
  int m_treeK = 8;
  int m_frameCount = 0;
  uint64_t m_minimumBlockBytes = uint64_t(1) << 27;
  std::atomic<ProjectStatus> m_status{PS_VALID};
};

}  // namespace ProjectIO
