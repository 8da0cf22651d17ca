// ProjectExtractorReader: the part of the session's open volume inside the
// current region-of-interest box, served as a source volume so that the region
// can be converted into a project of its own. The box is read at every
// GetSize and ReadBlock, so the box in force at each call is used. Blocks come
// from the finest level of the project's block tree.
//
// A session without a volume project is refused (IsValid false, with a log
// line); GetProjectExtractorDataProvider then gives an empty provider.
//
// Threads: ReadBlock may run on several threads; the included channels are
// set before reads begin. The session's project must outlive the reader.
#pragma once

#include <glm/vec3.hpp>
#include <string>
#include <vector>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"
#include "projectfileio/projectio.h"

class BaseProject;
class Core;
class VoxelProject;

class ProjectExtractorReader : public IReader {
 public:
  explicit ProjectExtractorReader(Core* core);
  ProjectExtractorReader(const ProjectExtractorReader&) = delete;
  ProjectExtractorReader& operator=(const ProjectExtractorReader&) = delete;

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame, int resolutionLayer) override;
  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override;
  // The project's voxel size, so the region keeps its physical scale.
  glm::vec3 GetVoxelDimensions() override { return m_voxelSize; }
  using IReader::GetVoxelDimensions;
  ProjectIO::DataType GetDataType() const override;
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return true; }
  int GetResolutionLayersCount() const override { return 1; }
  // Channels in delivery order: one to three of the project's, or all of
  // them in any order. Another list is reported and makes reads fail.
  void SetIncludedChannels(const std::vector<int>& channels) override;
  bool HasWindow() const override { return false; }
  std::string GetWindowString() const override { return std::string(); }
  HDF5Reader* GetNativeHDF5Reader() override { return nullptr; }
  ~ProjectExtractorReader() override;

  bool IsValid() const { return m_valid; }

  // Copies the source's colour switch of `preset` and the per-channel settings
  // of its active render into the region project, kept to `channels` in that
  // order. Entries the source lacks for a chosen channel are skipped with a
  // log line.
  static void CopyColorsToROIProject(VoxelProject* source, ProjectIO::Project roiProject, int preset,
                                     const std::vector<int>& channels);

 private:
  ProjectIO::Project m_project;
  BaseProject* m_current = nullptr;
  int m_channelCount = 0;
  int m_totalChannelCount = 0;
  glm::vec3 m_voxelSize{1.0f};
  bool m_channelsUsable = true;
  bool m_valid = false;
};

// A provider over a new reader of the core's current project; empty when the
// reader refused it.
DataProvider GetProjectExtractorDataProvider(Core* core);
