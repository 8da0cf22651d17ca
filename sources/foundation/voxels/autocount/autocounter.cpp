/*
 * Counts objects in a volume by cutting the region of interest into tiles, running GPU smoothing
 * and distance stages on each and letting a climber pick points from the resulting raster. A
 * foreground run does all of this in the caller, tile after tile. A background run queues one
 * main-thread job per tile for the GPU work, and each job passes a copy of its raster to a worker
 * task. The worker that completes the last tile merges all candidates and sends them back to the
 * main thread. Queued jobs hold weak pointers, so they do nothing once the counter is gone.
 */
#include "foundation/voxels/autocount/autocounter.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <glm/common.hpp>

#include "configsettings/configmanager.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/autocount/climber.h"
#include "foundation/voxels/autocount/distancefieldfilter.h"
#include "foundation/voxels/autocount/separableconvfilter.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "taskmanager/taskmanager.h"

namespace {

glm::vec3 RoiMin(VoxelProject* project) {
  // Without a ROI manager both corners are zero, which the constructor takes as "use the whole
  // volume".
  const ROIManager* roi = project ? project->GetROIManager() : nullptr;
  return roi ? roi->GetMin() : glm::vec3(0.0f);
}
glm::vec3 RoiMax(VoxelProject* project) {
  const ROIManager* roi = project ? project->GetROIManager() : nullptr;
  return roi ? roi->GetMax() : glm::vec3(0.0f);
}

bool FinitePositive(glm::vec3 v) {
  // NaN compares false with everything, so the sign test alone would let it through.
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(v[a]) || v[a] <= 0.0f) return false;
  return true;
}

}  // namespace

AutoCounterDisField::AutoCounterDisField(VoxelProject* project, TaskManager* tasks, float threshold, bool background)
    : AutoCounterDisField(project->GetOctree(), project->GetProjectFile(), RoiMin(project), RoiMax(project),
                          project->GetCountingPointManager(), tasks, threshold, background) {}

AutoCounterDisField::AutoCounterDisField(OctreeDriver* octree, ProjectIO::Project project, glm::vec3 roiMin,
                                         glm::vec3 roiMax, CountingPointManager* points, TaskManager* tasks,
                                         float threshold, bool background)
    : m_octree(octree), m_points(points), m_tasks(tasks), m_threshold(threshold), m_background(background) {
  m_startTime = static_cast<uint64_t>(GetTimeUs());
  m_blockSize = project.GetBlockSize();
  m_dimensions = project.GetProjectDimensions();
  m_voxelSize = project.GetVoxelSize();
  m_pyramidHeight = project.GetPyramidHeight();
  m_treeK = project.GetTreeK();
  m_channelCount = static_cast<int32_t>(project.GetChannelCount());

  m_regionMin = roiMin;
  m_regionMax = roiMax;
  // World coordinates are centred on the volume, so the whole of it runs from minus half to plus
  // half its size.
  if (roiMin == glm::vec3(0.0f) && roiMax == glm::vec3(0.0f)) {
    m_regionMin = -m_dimensions * 0.5f;
    m_regionMax = m_dimensions * 0.5f;
  }

  m_smoothing = std::make_unique<SeparableConvFilter>(m_dimensions, m_voxelSize, threshold);
  m_distance = std::make_unique<DistanceFieldFilter>(m_voxelSize, threshold);
  // Kernel and channel are read once, here; later changes to these settings do not reach this
  // counter.
  m_kernel = ConfigManager::GetVariable<float>("autoCountKernel");
  m_channel = ConfigManager::GetVariable<int>("autoCountChn");
  // A refused kernel still leaves sound stages behind; Run will not use them.
  glm::vec3 extent(1.0f);
  // The kernel is converted to voxels per axis and is never less than one: kernel 10 with voxels
  // of (0.5, 0.5, 2) gives (20, 20, 5). The checks avoid dividing by a zero voxel size.
  if (std::isfinite(m_kernel) && m_kernel > 0.0f && FinitePositive(m_voxelSize))
    extent = glm::max(glm::vec3(m_kernel) / m_voxelSize, glm::vec3(1.0f));
  m_smoothing->SetKernelExtent(extent);
  m_smoothing->SetChannel(m_channel);
  m_climber = std::make_unique<Climber>(m_voxelSize, extent, background);
  // The upper bound keeps the conversion to int within range; anything refused becomes 1.
  m_climber->SetKernelVoxels(std::isfinite(m_kernel) && m_kernel > 0.0f && m_kernel < 1e9f
                                 ? static_cast<int>(m_kernel)
                                 : 1);
}

// Defined here, where the includes give the complete stage types the unique_ptr members need for
// deletion.
AutoCounterDisField::~AutoCounterDisField() = default;

bool AutoCounterDisField::SettingsValid() const {
  if (!std::isfinite(m_kernel) || m_kernel <= 0.0f) {
    LOG_WITH_POSITION(LOG_WARNING, "Automatic counting refused: \"autoCountKernel\" (%g) must be a positive number.",
                      static_cast<double>(m_kernel));
    return false;
  }
  if (m_channel < 0 || m_channel >= m_channelCount) {
    LOG_WITH_POSITION(LOG_WARNING, "Automatic counting refused: \"autoCountChn\" %d is not a channel of this volume "
                      "(it has %d).", m_channel, m_channelCount);
    return false;
  }
  // Later steps depend on these: PlanTiles divides by the voxel size, tiles are cut by the block
  // size, and the octree is used without further checks.
  if (!FinitePositive(m_voxelSize) || !FinitePositive(m_dimensions) || m_blockSize.x <= 0 || m_blockSize.y <= 0 ||
      m_blockSize.z <= 0 || !m_octree) {
    LOG_WITH_POSITION(LOG_WARNING, "Automatic counting refused: the volume has no usable size.");
    return false;
  }
  return true;
}

// Shortens the span [a, b), with 0 <= a < b, so that it does not run over a brick border.
int AutoCounterDisField::CutAtBrick(int a, int b, int blockSize) {
  if (blockSize <= 0 || b <= 0) return b;
  // The voxels of b's last brick are taken off once for each border crossed. With bricks of 64,
  // [0, 100) loses 36 and ends at 64, while [70, 100) stays whole. The result is never before the
  // first border after a, so a tile cannot be empty and the planning loops always advance.
  const int cut = b - ((b - 1) % blockSize + 1) * ((b - 1) / blockSize - a / blockSize);
  return cut;
}

// Walks down from the root to the deepest node whose box contains lo to hi, then expresses both
// corners relative to that box at the node's resolution.
void AutoCounterDisField::FindNode(glm::vec3 lo, glm::vec3 hi, int& id, int& depth, glm::vec3& rlo,
                                   glm::vec3& rhi) const {
  glm::vec3 boxLo = -m_dimensions * 0.5f, boxHi = m_dimensions * 0.5f;
  // Box corners are halvings of the volume; tile corners come from voxel
  // counts, so allow for rounding.
  const glm::vec3 slack = m_voxelSize * 1e-3f;
  id = 0;
  depth = 0;
  for (int level = 1; level <= m_pyramidHeight; ++level) {
    bool found = false;
    const glm::vec3 mid = (boxLo + boxHi) * 0.5f;
    for (int j = 0; j < m_treeK && !found; ++j) {
      glm::vec3 childLo = boxLo, childHi = boxHi;
      // Bit n of the child number selects the upper half on axis n. Unless nodes have eight
      // children, z is never split.
      for (int axis = 0; axis < (m_treeK == 8 ? 3 : 2); ++axis) {
        if (j & (1 << axis)) childLo[axis] = mid[axis];
        else childHi[axis] = mid[axis];
      }
      if (glm::all(glm::lessThanEqual(childLo, lo + slack)) && glm::all(glm::lessThanEqual(hi, childHi + slack))) {
        boxLo = childLo;
        boxHi = childHi;
        // Children are numbered after their parent level by level: with eight children, child 2 of
        // node 1 is 1 * 8 + 2 + 1 = 11.
        id = id * m_treeK + j + 1;
        depth = level;
        found = true;
      }
    }
    // A box that crosses a middle plane fits no child and stays with the current node.
    if (!found) break;
  }
  // Each level above the finest doubles the voxel spacing: height 3 and depth 1 give 4, so a
  // corner 40 units into the box becomes 10.
  const float f = std::ldexp(1.0f, m_pyramidHeight - depth);
  const glm::vec3 scale(f, f, m_treeK == 8 ? f : 1.0f);
  rlo = (lo - boxLo) / scale;
  rhi = (hi - boxLo) / scale;
}

void AutoCounterDisField::ToParentNode(int& id, glm::vec3& rlo, glm::vec3& rhi) const {
  // Reverses the numbering of FindNode: 11 gives child 2 of node 1. The root has no parent, so
  // callers must check the depth first.
  const int j = (id - 1) % m_treeK;
  id = (id - 1) / m_treeK;
  const float u = std::ldexp(1.0f, -m_pyramidHeight);
  const int axes = m_treeK == 8 ? 3 : 2;
  for (int axis = 0; axis < axes; ++axis) {
    // At its own resolution a node measures the volume size over 2^height, whatever its depth. A
    // child in the upper half is moved by that much before halving: with size 1024 and height 3,
    // 10 becomes (10 + 128) / 2 = 69.
    const float shift = static_cast<float>((j >> axis) & 1) * u * m_dimensions[axis];
    rlo[axis] = (rlo[axis] + shift) / 2.0f;
    rhi[axis] = (rhi[axis] + shift) / 2.0f;
  }
}

std::vector<AutoCounterDisField::Tile> AutoCounterDisField::PlanTiles() {
  std::vector<Tile> tiles;
  const bool lowRes = ConfigManager::GetVariable<bool>("autoCountUseLowRes");
  const glm::vec3 inverse = 1.0f / m_voxelSize;
  // Adding 0.5 rounds to the nearest count, so a quotient just below a whole number does not lose
  // a voxel.
  const glm::ivec3 volume = glm::ivec3(m_dimensions * inverse + 0.5f);
  glm::ivec3 first, end, extent, edge;
  const glm::ivec3 limit(kTileEdgeX, kTileEdgeY, kTileEdgeZ);
  for (int a = 0; a < 3; ++a) {
    const float n = std::trunc((m_regionMax[a] - m_regionMin[a]) * inverse[a]);
    // Index of the region's first voxel, counted from the volume's lower corner. Start and end are
    // clamped separately: a start of -20 with 100 voxels leaves 0 to 80.
    const float s = std::trunc((m_dimensions[a] * 0.5f + m_regionMin[a]) * inverse[a]);
    // Only the part of the region inside the volume is read.
    const float lo = std::clamp(s, 0.0f, static_cast<float>(volume[a]));
    const float hi = std::clamp(s + n, 0.0f, static_cast<float>(volume[a]));
    first[a] = static_cast<int>(lo);
    end[a] = static_cast<int>(hi);
    extent[a] = end[a] - first[a];
    edge[a] = std::min(extent[a], limit[a]);
  }
  // A region outside the volume, or thinner than a voxel, yields no tiles.
  if (extent.x <= 0 || extent.y <= 0 || extent.z <= 0) return tiles;

  auto span = [&](int axis, int offset, int& a, int& b) {
    a = first[axis] + offset;
    b = CutAtBrick(a, std::min(a + edge[axis], end[axis]), m_blockSize[axis]);
  };
  // None of the three loops has a fixed step: each goes on from the end of the tile just made,
  // which a brick border may have shortened.
  for (int ox = 0; ox < extent.x;) {
    int ax, bx;
    span(0, ox, ax, bx);
    for (int oy = 0; oy < extent.y;) {
      int ay, by;
      span(1, oy, ay, by);
      for (int oz = 0; oz < extent.z;) {
        int az, bz;
        span(2, oz, az, bz);
        Tile tile;
        tile.first = glm::ivec3(ax, ay, az);
        tile.end = glm::ivec3(bx, by, bz);
        const glm::vec3 lo = glm::vec3(tile.first) * m_voxelSize - m_dimensions * 0.5f;
        const glm::vec3 hi = glm::vec3(tile.end) * m_voxelSize - m_dimensions * 0.5f;
        tile.centre = (lo + hi) * 0.5f;
        glm::vec3 rlo, rhi;
        FindNode(lo, hi, tile.node, tile.depth, rlo, rhi);
        // A brick that is not allocated is replaced by its nearest allocated ancestor, at coarser
        // resolution, and the root is taken without a check. With the low-resolution setting every
        // tile climbs to the root.
        while (tile.depth > 0 && (lowRes || !m_octree->GetNodeByID(tile.node).IsAllocated())) {
          ToParentNode(tile.node, rlo, rhi);
          --tile.depth;
        }
        const glm::vec3 vmin = glm::round(rlo / m_voxelSize), vmax = glm::round(rhi / m_voxelSize);
        tile.regionMin = glm::ivec3(vmin);
        // Sizes are rounded up to a multiple of four: 61 becomes 64, and 64 stays.
        tile.regionSize = (glm::ivec3(vmax - vmin) + 3) & ~3;
        const float f = std::ldexp(1.0f, m_pyramidHeight - tile.depth);
        tile.spacing = glm::vec3(f, f, m_treeK == 8 ? f : 1.0f);
        tiles.push_back(tile);
        oz = bz - first.z;
      }
      oy = by - first.y;
    }
    ox = bx - first.x;
  }
  return tiles;
}

// Needs the GL context, so background runs call it from main-thread jobs. The input must stay
// alive until it returns.
void AutoCounterDisField::RunGpuStages(const Tile& tile, VoxelBlockTexture* input,
                                       std::shared_ptr<VoxelBlockTexture>& output, std::shared_ptr<Raster>& raster) {
  m_smoothing->SetRegion(tile.regionMin, tile.regionSize, tile.spacing);
  m_smoothing->SetInputTexture(input);
  output = std::make_shared<VoxelBlockTexture>();
  output->Create();
  m_smoothing->SetOutputTexture(output);
  // Smoothing has to run first: the distance stage takes both the texture it filled and the raster
  // it returns.
  raster = m_smoothing->Process();
  m_distance->SetTexture(output);
  m_distance->SetRaster(raster);
  m_distance->Process();
}

void AutoCounterDisField::Run() {
  if (m_background) {
    // Workers append to this list under the same lock.
    std::lock_guard<std::mutex> lock(m_lock);
    m_collected.clear();
  }
  // Reset before the checks, so a refused run leaves a total of zero and GetProgress reports it as
  // done.
  m_totalTiles = 0;
  m_finishedTiles = 0;
  m_startedTiles = 0;
  if (!SettingsValid()) return;
  // If no shared_ptr owns the counter, the weak pointers in the jobs could never be locked and no
  // tile would be worked on.
  if (m_background && (!m_tasks || weak_from_this().expired())) {
    LOG_WITH_POSITION(LOG_WARNING, "Automatic counting refused: a background run needs a task manager and a shared "
                      "counter.");
    return;
  }

  const std::vector<Tile> tiles = PlanTiles();
  if (m_background) {
    // Every tile is counted before the first job can run, so a worker never
    // sees a total that is still growing.
    m_totalTiles = static_cast<int32_t>(tiles.size());
    for (const Tile& tile : tiles) QueueTile(tile, m_octree->GetNodeByID(tile.node));
    return;
  }

  m_totalTiles = static_cast<int32_t>(tiles.size());
  for (const Tile& tile : tiles) {
    ++m_startedTiles;
    std::shared_ptr<VoxelBlockTexture> output;
    std::shared_ptr<Raster> raster;
    RunGpuStages(tile, &m_octree->GetNodeByID(tile.node), output, raster);
    m_climber->SetInputs(output, raster, tile.centre, tile.spacing);
    const std::vector<glm::vec3> points = m_climber->RunOnGPU();
    // Points are handed over tile by tile here; the merging step belongs to the background run.
    if (m_points) m_points->InsertTempPoints(points, m_regionMin, m_regionMax);
    m_smoothing->ReleaseTextures();
    m_distance->ReleaseResources();
    // Replaces the climber's inputs with null before this tile's texture and raster go out of
    // scope.
    m_climber->SetInputs(nullptr, nullptr, tile.centre, tile.spacing);
    ++m_finishedTiles;
  }
  if (m_points) {
    m_points->SetDrawTempPoints(true);
    m_points->SetDrawLastTempPoints(true);
  }
}

void AutoCounterDisField::QueueTile(const Tile& tile, const VoxelBlockTexture& input) {
  std::weak_ptr<AutoCounterDisField> weak = weak_from_this();
  // A copy shares the brick's GL texture.
  VoxelBlockTexture brick = input;
  m_tasks->AddMainThreadTask(new std::function<void()>([weak, tile, brick]() mutable {
    // Holding a strong pointer keeps the counter alive for the whole job, even if its owner lets
    // go meanwhile.
    const std::shared_ptr<AutoCounterDisField> self = weak.lock();
    if (!self) return;
    std::shared_ptr<VoxelBlockTexture> output;
    std::shared_ptr<Raster> raster;
    self->RunGpuStages(tile, &brick, output, raster);
    // The stages are shared by all tiles, so their textures are released before the next job sets
    // them up again.
    self->m_smoothing->ReleaseTextures();
    self->m_distance->ReleaseResources();
    output.reset();
    // The worker gets its own copy of the raster and needs nothing from the GPU.
    const Raster copy = *raster;
    const glm::vec3 centre = tile.centre, spacing = tile.spacing;
    self->m_tasks->AddTask(new TaskManager::Task([weak, copy, centre, spacing](std::function<void()>&) {
      std::vector<glm::vec3> points;
      {
        const std::shared_ptr<AutoCounterDisField> counter = weak.lock();
        if (!counter) return;
        ++counter->m_startedTiles;
        points = counter->m_climber->RunOnCPU(copy, centre, spacing);
        counter->FinishTile(points);
      }
    }));
  }));
}

void AutoCounterDisField::FinishTile(const std::vector<glm::vec3>& points) {
  // Held to the end of the function, so adding the points and counting the tile are one step, and
  // the merge sees a complete list.
  std::lock_guard<std::mutex> lock(m_lock);
  m_collected.insert(m_collected.end(), points.begin(), points.end());
  // Of three tiles, the first two to finish return here at 1 and 2; the third goes on to merge.
  if (++m_finishedTiles != m_totalTiles.load()) return;
  LogMessage(LOG_INFO, "%d points before filtering", static_cast<int>(m_collected.size()));
  std::vector<glm::vec3> merged = m_climber->MergeCandidates(m_collected);
  LogMessage(LOG_INFO, "%d points after filtering", static_cast<int>(merged.size()));
  // Logged before the hand-over, so the record of the run is whole once its
  // points show.
  LogMessage(LOG_INFO, "---------------------- time = %.2f s",
             static_cast<double>(static_cast<uint64_t>(GetTimeUs()) - m_startTime) * 0.000001);
  // The manager is read every frame on the main thread: hand the points over
  // there instead of writing them from this worker.
  std::weak_ptr<AutoCounterDisField> weak = weak_from_this();
  m_tasks->AddMainThreadTask(new std::function<void()>([weak, merged = std::move(merged)]() {
    // The counter may have been destroyed between the merge and this job.
    const std::shared_ptr<AutoCounterDisField> self = weak.lock();
    if (!self || !self->m_points) return;
    self->m_points->InsertTempPoints(merged, self->m_regionMin, self->m_regionMax);
    self->m_points->SetDrawTempPoints(true);
    self->m_points->SetDrawLastTempPoints(true);
  }));
}

float AutoCounterDisField::GetProgress() {
  const int32_t total = m_totalTiles.load();
  // Covers a run that has not started, was refused or has no tiles, and prevents a division by
  // zero.
  if (total <= 0) return 1.0f;
  // Started tiles make up a fifth and the climber's own progress the rest: 2 of 4 tiles and a
  // climber at 0.5 give 0.1 + 0.4 = 0.5.
  return 0.2f * static_cast<float>(m_startedTiles.load()) / static_cast<float>(total) +
         0.8f * m_climber->GetProgress();
}
