// A small project back end for tests of the handle, the metadata and the
// metadata folder: fixed geometry, blocks held in memory, the metadata folder
// packed when the back end ends (as the file-backed back ends do).
#pragma once

#include <leveldb/options.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "projectfileio/metadatafolder.h"
#include "projectfileio/projectimplinterface.h"

namespace vxtest {

class TestBackend : public ProjectIO::ProjectImplInterface {
 public:
  TestBackend(const std::filesystem::path& folder, const std::string& name) {
    m_projectName = name;
    m_projectFolder = folder;
    m_archivePath = folder / (name + ".vxm");
    m_dbAccessor.SetPath(ProjectIO::GetMetadataFolderPath(folder, name));
  }
  ~TestBackend() override {
    if (m_dbAccessor.IsOpen()) ProjectIO::PackMetadataFolder(m_dbAccessor, m_archivePath, 0);
  }

  // A new, empty database, as project creation makes it.
  bool CreateDB() {
    leveldb::Options options;
    options.create_if_missing = true;
    options.error_if_exists = true;
    options.compression = leveldb::kSnappyCompression;
    return InitDB(options);
  }

  std::string GetProjectName() override { return m_projectName; }
  void InitMemoryReservation() override {}
  void Init(ProjectIO::DataType, ProjectIO::Channels, glm::ivec3, int, int) override {}
  void Terminate() override { ++terminated; }
  void Wait() override {}
  bool AddBlock(Raster block, int frame, int blockId, MemoryReservation, bool) override {
    blocks[{frame, blockId}] = block;
    return true;
  }
  using ProjectIO::ProjectImplInterface::GetBlock;
  Raster GetBlock(int frame, int blockId, bool load, std::function<bool()>) override {
    // The block "arrives" after a few polls, as from a loading task.
    if (polls++ < pollsBeforeArrival) return {};
    auto it = blocks.find({frame, blockId});
    return it == blocks.end() ? Raster() : it->second;
  }
  Raster GetBlockSynchronous(int frame, int blockId, MemoryReservation, bool) override {
    return GetBlock(frame, blockId, true);
  }
  void FinalizeConversion() override {}
  void FreeBlock() override {}
  void UpdateCacheSize() override {}
  ProjectIO::ProjectStatus GetStatus() override { return ProjectIO::PS_VALID; }
  MemoryReserver GetReserver() override { return m_reserver; }
  int GetFrameCount() override { return 1; }
  int GetPyramidHeight() override { return height; }
  int GetTreeK() override { return 8; }
  glm::ivec3 GetBlockSize() override { return blockSize; }
  ProjectIO::Channels GetChannelCount() override { return ProjectIO::SingleChannel; }
  ProjectIO::DataType GetDataType() override { return ProjectIO::UINT16; }
  std::filesystem::path GetPathToVxgFile() override { return m_projectFolder / (m_projectName + ".vxg"); }
  uint64_t GetCacheSize() override { return 0; }
  void SetMinCacheSize(uint64_t) override {}
  void SetMaxCacheSize(uint64_t) override {}
  uint64_t GetMaxCacheSize() override { return 0; }
  glm::vec3 GetVoxelSize() override { return m_dbAccessor.GetVec3("voxelSize", glm::vec3(1.0f)); }
  void CreateIndex() override {}

  glm::ivec3 blockSize{256, 256, 64};
  int height = 3;
  int pollsBeforeArrival = 3;
  int polls = 0;
  std::atomic<int> terminated{0};
  std::map<std::pair<int, int>, Raster> blocks;

 private:
  MemoryReserver m_reserver{[] {}, [] {}};
};

}  // namespace vxtest
