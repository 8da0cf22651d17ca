// CombinedVolumeReader: the main and the attached project of a session read
// as one volume on a common, axis-aligned world grid that encloses both. Each
// voxel carries the first project's channels, then the second's, sampled at
// that world point from the projects' stored blocks (0 outside a volume). A
// narrower integer kind is widened to the output kind's range (8-bit beside
// 16-bit reads times 257). Frames beyond a project's last repeat its last
// frame. Meant for one-off conversion into a multichannel project.
//
// Construction refuses (IsValid false, with a log line) a session without
// both projects, a project that is not a volume or whose file does not open,
// float projects and more than four channels in all.
//
// Threads: ReadBlock may run on several threads at once; the last-frame cache
// is locked. While the reader lives, each project's memory budget is lowered
// to a sixth of the available memory; the previous budget comes back after.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/voxels/dataprovider.h"
#include "foundation/voxels/ireader.h"
#include "projectfileio/projectio.h"

class Core;
class OctreeDriver;
class UserCoordinateFrameTransformation;

class CombinedVolumeReader : public IReader {
 public:
  explicit CombinedVolumeReader(Core* core);
  CombinedVolumeReader(const CombinedVolumeReader&) = delete;
  CombinedVolumeReader& operator=(const CombinedVolumeReader&) = delete;

  Raster ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) override;
  glm::ivec3 GetSize() const override;
  int GetFrameCount() const override;
  ProjectIO::DataType GetDataType() const override;
  ProjectIO::Channels GetChannelsCount() const override;
  bool HasSupportOfArbitraryReads() const override { return false; }
  float GetSampleMagnitude() const override { return m_magnitude; }
  void SetSampleMagnitude(float magnitude) override;
  ~CombinedVolumeReader() override;

  bool IsValid() const { return m_valid; }
  glm::vec3 GetWorldMin() const { return m_worldMin; }
  glm::vec3 GetWorldMax() const { return m_worldMax; }
  glm::vec3 GetStep() const { return m_step; }

 private:
  struct Source {
    ProjectIO::Project project;
    glm::mat4 worldToVolume{1.0f};
    glm::vec3 boxMin{0.0f}, boxMax{0.0f};
    glm::vec3 voxelSize{1.0f};
    std::unique_ptr<UserCoordinateFrameTransformation> transformation;
    std::unique_ptr<OctreeDriver> driver;
    ProjectIO::DataType type = ProjectIO::UINT8;
    int channels = 0;
    int frames = 0;
    uint64_t previousLimit = 0;
    bool limitSet = false;
  };
  // The values one channel took in one block at its project's last frame.
  struct CachedBlock {
    glm::ivec3 offset{0};
    glm::ivec3 size{0};
    Raster values;
  };

  void Refuse(const char* why);
  void RecomputeStep();

  Source m_sources[2];
  glm::vec3 m_worldMin;
  glm::vec3 m_worldMax;
  glm::vec3 m_direction{0.0f};
  glm::vec3 m_step{0.0f};
  float m_magnitude = 0.0f;
  bool m_valid = false;
  std::mutex m_cacheMutex;
  std::map<int, CachedBlock> m_lastFrameCache;  // guarded by m_cacheMutex
};

// A provider over a new reader of the core's main and attached projects;
// empty when the reader refused them.
DataProvider GetCombinedDataProvider(Core* core);
