// ProjectIO::ProjectImplInterface: what every project back end implements.
//
// The metadata operations of ProjectMeta followed by the block operations in
// a fixed order. Back ends synchronise their caches, index and files
// themselves, so block reads, writes and cache calls may come from worker
// threads and the render thread at once. The implementation lives as long as
// a handle or a task holds it; tasks hold it through Lock() and do nothing
// once it has gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "foundation/memorymanagement/memoryreserver.h"
#include "foundation/voxels/raster.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectmeta.h"

namespace leveldb {
struct Options;
}

namespace ProjectIO {

enum ProjectStatus : int {
  PS_INVALID = 0,
  PS_PROJECTFILE_WAS_CREATED_BY_NEWER_VERSION_OF_VOXENTA = 1,
  PS_CONVERSION_WAS_INTERRUPTED = 2,
  PS_CONVERTING = 3,
  PS_CONVERSION_DONE = 4,
  PS_VALID = 5,
};

class ProjectImplInterface : public ProjectMeta {
 public:
  ~ProjectImplInterface() override;

  virtual void InitMemoryReservation() = 0;
  virtual void Init(DataType dataType, Channels channels, glm::ivec3 blockSize, int frameCount,
                    int pyramidHeight) = 0;
  virtual void Terminate() = 0;
  virtual void Wait() = 0;
  virtual bool AddBlock(Raster block, int frame, int blockId, MemoryReservation reservation, bool keepInCache) = 0;
  // Non-blocking: the cached block or an empty raster; load queues a read.
  virtual Raster GetBlock(int frame, int blockId, bool load);
  virtual Raster GetBlock(int frame, int blockId, bool load, std::function<bool()> stillWanted) = 0;
  virtual Raster GetBlockSynchronous(int frame, int blockId, MemoryReservation reservation,
                                     bool keepInCache = true) = 0;
  virtual void FinalizeConversion() = 0;
  virtual void FreeBlock() = 0;
  virtual void UpdateCacheSize() = 0;
  virtual ProjectStatus GetStatus() = 0;
  virtual MemoryReserver GetReserver() = 0;
  virtual int GetFrameCount() = 0;
  virtual int GetPyramidHeight() = 0;
  virtual int GetTreeK() = 0;
  virtual glm::ivec3 GetBlockSize() = 0;
  virtual std::string GetProjectHash();
  virtual Channels GetChannelCount() = 0;
  virtual DataType GetDataType() = 0;
  virtual std::filesystem::path GetPathToVxgFile() = 0;
  virtual uint64_t GetCacheSize() = 0;
  virtual void SetMinCacheSize(uint64_t bytes) = 0;
  virtual void SetMaxCacheSize(uint64_t bytes) = 0;
  virtual uint64_t GetMaxCacheSize() = 0;
  virtual glm::mat4 GetSWCTransform();
  virtual glm::vec3 GetVoxelSize() = 0;
  virtual void CreateIndex() = 0;
  // Per axis 2^height x block size x voxel size.
  virtual glm::vec3 GetProjectDimensions(glm::vec3 voxelSize);
  virtual bool DoesBlockExist(int blockId);
  // The same for one frame; back ends that know frames answer per frame.
  virtual bool DoesBlockExistInFrame(int frame, int blockId) { return DoesBlockExist(blockId); }
  // Marks a project that must not be used (its metadata cannot be kept):
  // PS_INVALID from now on, and nothing is written when it ends.
  virtual void Invalidate() {}

  // A copy sharing the project's database state.
  DBAccessor GetDBAccessor() { return m_dbAccessor; }
  // Opens the database in the accessor's folder (creating its parent
  // folders, private to the user) and registers "default". On failure logs
  // the LevelDB status and answers false; the accessor stays without one.
  bool InitDB(const leveldb::Options& options);
  std::shared_ptr<ProjectImplInterface> Lock() { return m_self.lock(); }
  void SetPointer(const std::shared_ptr<ProjectImplInterface>& self) { m_self = self; }

  const std::string& GetName() const { return m_projectName; }
  const std::filesystem::path& GetProjectFolder() const { return m_projectFolder; }
  const std::filesystem::path& GetArchivePath() const { return m_archivePath; }

 protected:
  std::string m_projectName;
  std::filesystem::path m_projectFolder;
  std::filesystem::path m_archivePath;
  std::weak_ptr<ProjectImplInterface> m_self;
};

}  // namespace ProjectIO
