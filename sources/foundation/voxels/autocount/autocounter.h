// Automatic counting: finds blob-like cells in one channel of the region of
// interest and hands their centres to the counting-point manager as
// temporary points.
//
// AutoCounterDisField cuts the region into tiles of at most 256 voxels whose
// ends are pulled back towards brick boundaries, reads each from the finest
// brick already on the GPU (or the root with "autoCountUseLowRes"), smooths
// it, turns it into a distance field and lets climbers find the blob centres. Direct runs do
// everything at once on the calling thread; background runs queue the GPU
// stages of each tile as main-thread jobs and climb on the task manager's
// workers, and the last worker's merged points reach the counting-point
// manager through one more main-thread job.
//
// Threads: construction, Run and the main-thread jobs on the GL thread;
// GetProgress from the main thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/vec3.hpp>

#include "projectfileio/projectio.h"

class Climber;
class CountingPointManager;
class DistanceFieldFilter;
class OctreeDriver;
class Raster;
class SeparableConvFilter;
class TaskManager;
class VoxelBlockTexture;
class VoxelProject;

class IAutoCounter {
 public:
  virtual ~IAutoCounter() = default;
  virtual void Run() = 0;
  virtual float GetProgress() = 0;
};

class AutoCounterDisField : public IAutoCounter, public std::enable_shared_from_this<AutoCounterDisField> {
 public:
  // Tiles never exceed this many voxels along an axis.
  static constexpr int kTileEdgeX = 256;
  static constexpr int kTileEdgeY = 256;
  static constexpr int kTileEdgeZ = 256;

  // What one tile reads: the brick, the region inside it and its spacing.
  struct Tile {
    glm::ivec3 first{0};  // first full-resolution voxel of the tile
    glm::ivec3 end{0};    // one past its last voxel
    int node = 0;
    int depth = 0;
    glm::ivec3 regionMin{0};
    glm::ivec3 regionSize{0};
    glm::vec3 spacing{1.0f};
    glm::vec3 centre{0.0f};
  };

  // Background runs need the counter held by a std::shared_ptr: queued jobs
  // keep only a weak reference, so a dropped counter's jobs do nothing.
  AutoCounterDisField(VoxelProject* project, TaskManager* tasks, float threshold, bool background);
  // The same from the parts a project would give: its octree driver and
  // store, the region of interest (all zeros: the whole volume) and the
  // counting-point manager.
  AutoCounterDisField(OctreeDriver* octree, ProjectIO::Project project, glm::vec3 roiMin, glm::vec3 roiMax,
                      CountingPointManager* points, TaskManager* tasks, float threshold, bool background);
  ~AutoCounterDisField() override;

  void Run() override;
  // 0.2 x started tiles / tiles + 0.8 x the climber's progress; 1 once a
  // run that had nothing to count (or was refused) has returned.
  float GetProgress() override;

  // The end of a tile along one axis: b less its part in the last brick,
  // once for every brick boundary between a and b (bricks of blockSize
  // voxels). Always above a.
  static int CutAtBrick(int a, int b, int blockSize);
  // The tiles Run would read, in order (x outermost, z innermost).
  std::vector<Tile> PlanTiles();
  // False, with a log line, when the settings cannot give a sound run.
  bool SettingsValid() const;

  // The intensity (0..1) below which nothing is counted.
  float GetThreshold() const { return m_threshold; }
  glm::vec3 GetRegionMin() const { return m_regionMin; }
  glm::vec3 GetRegionMax() const { return m_regionMax; }
  int GetTotalTiles() const { return m_totalTiles.load(); }

 private:
  void FindNode(glm::vec3 lo, glm::vec3 hi, int& id, int& depth, glm::vec3& rlo, glm::vec3& rhi) const;
  void ToParentNode(int& id, glm::vec3& rlo, glm::vec3& rhi) const;
  // The smoothing and distance stages of one tile; the distance field in the
  // returned texture and raster.
  void RunGpuStages(const Tile& tile, VoxelBlockTexture* input, std::shared_ptr<VoxelBlockTexture>& output,
                    std::shared_ptr<Raster>& raster);
  void QueueTile(const Tile& tile, const VoxelBlockTexture& input);
  void FinishTile(const std::vector<glm::vec3>& points);

  std::unique_ptr<SeparableConvFilter> m_smoothing;
  std::unique_ptr<DistanceFieldFilter> m_distance;
  std::unique_ptr<Climber> m_climber;
  OctreeDriver* m_octree = nullptr;
  CountingPointManager* m_points = nullptr;
  TaskManager* m_tasks = nullptr;
  std::mutex m_lock;
  std::vector<glm::vec3> m_collected;
  std::atomic<int32_t> m_totalTiles{1};
  std::atomic<int32_t> m_finishedTiles{0};
  std::atomic<int32_t> m_startedTiles{0};
  glm::vec3 m_regionMin{0.0f};
  glm::vec3 m_regionMax{0.0f};
  glm::ivec3 m_blockSize{0};
  glm::vec3 m_dimensions{0.0f};
  glm::vec3 m_voxelSize{1.0f};
  int32_t m_pyramidHeight = 0;
  int32_t m_treeK = 8;
  int32_t m_channelCount = 1;
  float m_threshold = 0.0f;
  float m_kernel = 0.0f;
  int m_channel = 0;
  bool m_background = false;
  uint64_t m_startTime = 0;
};
