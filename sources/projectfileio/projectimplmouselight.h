// ProjectImplMouselight: a MouseLight octree presented as a read-only project.
//
// The tree is a folder: the root block's raster file lies in the root folder,
// and each child in a sub-folder "1" .. "8" of its parent's folder (child
// d - 1 of the block numbering: bit 0 upper half in x, bit 1 in y, bit 2 in
// z), every file bearing the same name. A JSON description beside the root
// names that file, the number of levels and the geometry; ProjectIO::
// OpenMouselight reads and checks it. Block files are loaded on demand on a
// private pool into a block cache under the back end's RAM budget; a file
// that is missing or does not hold a block like the root's makes the block
// absent. The metadata database lies beside the description (".<name>_meta")
// and is packed into "<name>.vxm" (entries deflated) when the back end ends.
//
// Threads: block and cache operations may be called from any thread. Loads
// refer to the back end by pointer: the destructor drops the queued ones and
// waits for the running ones, so it never runs on a worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <glm/vec3.hpp>

#include "projectfileio/projectimplreadonly.h"
#include "taskmanager/taskmanager.h"

namespace ProjectIO {

// The values of a MouseLight description that the back end keeps.
struct MouselightDescription {
  glm::vec3 voxelSizeUm{1.0f};   // "voxelsize_used_um": voxel edges at the finest level
  glm::vec3 originUm{0.0f};      // "origin_um"
  glm::vec3 swcOffsetUm{0.0f};   // "swc_offset_um"
  std::filesystem::path swcPath;  // "swc", resolved under the root folder
  int levels = 0;                 // "levels": octree levels below the root, 0 .. 9
  std::string blockFilename;      // "block_filename": a plain file name
};

// Parses a description (JSON, comments allowed) of a tree in `rootFolder`.
// False, with the reason in `error`, when it does not parse or a key is
// missing, of the wrong type or out of range: the three vectors must be
// arrays of three finite numbers (voxel edges above 0), "levels" an integer
// from 0 to 9, "block_filename" a file name without separators, and "swc" a
// relative path that stays inside the root folder.
bool ParseMouselightDescription(const std::string& text, const std::filesystem::path& rootFolder,
                                MouselightDescription& description, std::string& error);

class ProjectImplMouselight : public ProjectImplReadOnly {
 public:
  ProjectImplMouselight();
  ~ProjectImplMouselight() override;

  // Paths of the tree described by rootFolder/name.json.
  void SetPaths(const std::filesystem::path& rootFolder, const std::string& name);
  void SetDescription(const MouselightDescription& description);
  // The geometry of every block, from the root block file.
  void SetBlockLayout(glm::ivec3 blockSize, DataType dataType, Channels channels);
  // The file of block `blockId`: the root folder, its child folders, the block file name.
  std::filesystem::path GetBlockPath(int blockId) const;
  const MouselightDescription& GetDescription() const { return m_description; }

  std::string GetProjectName() override { return m_projectName; }

  void Terminate() override;
  void Wait() override;
  using ProjectImplInterface::GetBlock;
  Raster GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) override;
  ProjectStatus GetStatus() override { return m_status.load(); }
  void Invalidate() override { m_status = PS_INVALID; }
  int GetFrameCount() override { return 1; }
  int GetPyramidHeight() override { return m_description.levels; }
  int GetTreeK() override { return 8; }
  glm::ivec3 GetBlockSize() override { return m_blockSize; }
  Channels GetChannelCount() override { return m_channels; }
  DataType GetDataType() override { return m_dataType; }
  std::filesystem::path GetPathToVxgFile() override { return {}; }
  // Carries SWC coordinates (micrometres) to coordinates centred on the volume.
  glm::mat4 GetSWCTransform() override;
  // The database's "voxelSize" (default 1, 1, 1).
  glm::vec3 GetVoxelSize() override;
  void CreateIndex() override;


 private:
  // The block file's raster; empty when the file is missing or unlike the root block.
  Raster ReadBlockFile(int blockId);

  MouselightDescription m_description;
  TaskManager m_readQueue;
  std::atomic<ProjectStatus> m_status{PS_INVALID};
  glm::ivec3 m_blockSize{0};
  Channels m_channels = SingleChannel;
  DataType m_dataType = UINT8;
};

}  // namespace ProjectIO
