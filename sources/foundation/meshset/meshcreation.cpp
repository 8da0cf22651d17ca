// Mesh creation and saving of the mesh manager: the block steps, the merge,
// the uploads and the saves.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/colorpalette/colorpalette.h"
#include "foundation/meshset/meshmanager.h"
#include "foundation/meshset/meshset.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/marchingcubes/marchingcubes.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectio.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "taskmanager/taskmanager.h"

namespace {

constexpr const char* kWaitingLine = "[[[[[[[[[[[[[[Waiting on previous tasks.]]]]]]]]]]]]]]";
std::atomic<int64_t> g_blockWaitMs{30000};

// The directions of the border slabs as axis bits (x 1, y 2, z 4), in the
// order of the neighbour kinds.
constexpr std::array<int, 7> kDirections = {1, 2, 4, 3, 5, 6, 7};
// Blocks deeper than this many cells are walked in slabs, at most
// kMaxSlabs: small ones share out evenly on a loaded machine.
constexpr int kSlabDepth = 8;
constexpr int kMaxSlabs = 64;

// The project whose renderer and octree hold the masks.
VoxelProject* MaskProject(Core* core, const MeshSet* set) {
  if (!core) return nullptr;
  if (set && set->IsForAttachedProject()) return BaseProject::ToVoxelProject(core->GetAttachedProject());
  return core->GetCurrentProject();
}

int BytesPerComponent(ProjectIO::DataType type) {
  switch (type) {
    case ProjectIO::UINT16:
    case ProjectIO::HALF_FLOAT: return 2;
    case ProjectIO::UINT32:
    case ProjectIO::FLOAT: return 4;
    default: return 1;
  }
}

}  // namespace

struct MeshManager::BlockJob {
  // A default project handle would build a project of its own.
  explicit BlockJob(const ProjectIO::Project& from) : project(from) {}
  std::weak_ptr<MeshSet> set;
  ProjectIO::Project project;
  QX::Shader* program = nullptr;
  int32_t frame = 0;
  std::vector<uint16_t> labels;
  std::string baseName;
  int id = 0;
  MCBox box;                 // normalised volume coordinates, grown by a voxel once read
  MCBox region;              // the mesh region, normalised volume coordinates
  MCBox regionInBlock;       // 0 to 1 of the block
  std::array<bool, 6> faces{};
  int treeK = 8;   // the project's, for the scale
  int blockK = 8;  // the subdivision the blocks were cut with
  int pyramidHeight = 0;
  int depthLevel = 0;
  // Filled by the read step.
  Raster raster;
  glm::ivec3 low{0};
  glm::ivec3 high{0};
  glm::ivec3 origin{0};
  glm::ivec3 levelSize{0};
  int channel = 0;
  int smoothness = 0;
  bool labelMasks = false;  // 16-bit labels, walked per label
  int channelByteOffset = 0;
};

struct MeshManager::SaveBatch {
  std::weak_ptr<MeshSet> set;
  std::atomic<int32_t> remaining{0};
  std::atomic<bool> failed{false};
  std::function<void(bool)> done;
};

void MeshManager::SetBlockWaitMs(int64_t ms) { g_blockWaitMs = std::max<int64_t>(ms, 0); }
int64_t MeshManager::GetBlockWaitMs() { return g_blockWaitMs; }

int32_t MeshManager::ReleasePending(int32_t count) {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  m_pendingTasks -= count;
  return m_pendingTasks;
}

void MeshManager::PushMainStep(std::function<void()> step) {
  std::lock_guard<std::mutex> lock(m_taskMutex);
  m_mainSteps.push_back(std::move(step));
}

bool MeshManager::RunMainStep() {
  std::function<void()> step;
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if (m_mainSteps.empty()) return false;
    step = std::move(m_mainSteps.front());
    m_mainSteps.pop_front();
  }
  try {
    step();
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "A mesh step failed: %s", error.what());
  }
  return true;
}

void MeshManager::CreateMeshes(MeshSet* set, ProjectIO::Project* project, QX::Shader* program,
                               std::vector<uint16_t> labels, int32_t frame, bool overlapMasks) {
  const bool positiveMask = ConfigManager::GetVariable<bool>("positiveMask");
  if (labels.empty() && positiveMask) return;
  if (!set || !project || !program) return;
  if (HasPendingTasks()) {
    LogMessage(LOG_INFO, "%s", kWaitingLine);
    return;
  }
  m_connectedComponents = ConfigManager::GetVariable<bool>("mcConnectedComponents");
  m_simplify = ConfigManager::GetVariable<bool>("mcSimpl");
  m_overlapMasks = overlapMasks;

  const int treeK = project->GetTreeK();
  int k = treeK;
  const int height = std::max(project->GetPyramidHeight(), 0);
  m_levelScale = 1.0f;
  VoxelProject* maskProject = MaskProject(m_core, set);
  std::shared_ptr<DenseVoxelRenderer> dvr = maskProject ? maskProject->GetDVR().lock() : nullptr;
  if (dvr && dvr->GetMaskType()) {
    const OctreeDriver* octree = maskProject->GetOctree();
    m_depthLevel = octree->GetIsLevelFixed() ? octree->GetFixedLevel() : std::min(m_depthLevel, height);
  } else if (k == 4) {
    // Its octree divides only x and y: one block of the whole volume.
    m_depthLevel = 0;
    k = 8;
  } else {
    m_depthLevel = std::min(m_depthLevel, height);
  }
  m_depthLevel = std::clamp(m_depthLevel, 0, height);
  int first = 0;
  int blocks = 1;
  std::vector<MCBox> boxes{MCBox{}};
  for (int level = 0; level < m_depthLevel; ++level) {
    first = first * k + 1;
    blocks *= k;
    m_levelScale *= 0.5f;
    const size_t count = boxes.size();
    std::vector<MCBox> next;
    next.reserve(count * static_cast<size_t>(k));
    for (const MCBox& box : boxes) {
      for (int child = 0; child < k; ++child) next.push_back(MarchingCubes::GetOctantBox(box, child, k));
    }
    boxes = std::move(next);
  }

  const std::string baseName = project->GetProjectName() + "_" + QX::FileSystem::GenDateTimeSecStr();
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    m_pendingTasks = blocks + 1;
  }
  set->SetTransform(glm::mat4(1.0f));
  const bool labelMasks = !labels.empty() && (positiveMask || m_segmentation) && !m_connectedComponents;
  m_mergeBuffers->Reset(labelMasks);
  m_blockFailed = false;

  const MCBox region{m_roiMin, m_roiMax};
  const std::weak_ptr<MeshSet> weakSet = set->weak_from_this();
  int queued = 0;
  for (int i = 0; i < blocks; ++i) {
    const int id = first + i;
    const MCBox& box = boxes[static_cast<size_t>(i)];
    if (!MarchingCubes::BoxesOverlap(box, region)) {
      ReleasePending(1);
      continue;
    }
    auto job = std::make_shared<BlockJob>(*project);
    job->set = weakSet;
    job->program = program;
    job->frame = frame;
    job->labels = labels;
    job->baseName = baseName;
    job->id = id;
    job->box = box;
    job->region = region;
    job->regionInBlock = MarchingCubes::GetNormalizedRegion(region, box, m_levelScale, job->faces);
    job->treeK = treeK;
    job->blockK = k;
    job->pyramidHeight = height;
    job->depthLevel = m_depthLevel;
    // The setters may change these while the creation runs.
    job->channel = m_channel;
    job->smoothness = m_smoothness;
    job->labelMasks = labelMasks;
    m_taskRunner->AddTask(new TaskManager::Task(
        [this, job](std::function<void()>&) { RunBlockStep(job, &MeshManager::ReadBlockStep); }));
    LogMessage(LOG_INFO, "Raster %d has been pushed to queue.", id);
    ++queued;
  }
  if (queued == 0) {
    LogMessage(LOG_INFO, "No mesh was found.");
    ReleasePending(1);
  }
}

namespace {

// The block, asked for again until it is valid; an invalid raster when it
// does not come within the wait, the stop flag is raised or the project
// says it can never serve it: damaged or never stored (`absent` is then set).
Raster ReadBlock(ProjectIO::Project& project, int frame, int id, const std::atomic<bool>& stop,
                 bool* absent = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MeshManager::GetBlockWaitMs());
  auto cancelled = [&stop] { return !stop.load(); };
  Raster raster = project.GetBlock(frame, id, true, cancelled);
  // Short waits first: a block from the page cache is decoded in a few ms.
  auto pause = std::chrono::microseconds(250);
  while (!raster.Valid()) {
    if (!project.DoesBlockExist(frame, id)) {
      if (absent) *absent = true;
      return Raster();
    }
    if (stop || std::chrono::steady_clock::now() >= deadline) return Raster();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
    raster = project.GetBlock(frame, id, false, cancelled);
  }
  return raster;
}

// Spreads a merge's jobs over the pool's workers. The calling worker takes
// jobs too, so none waits for a job that no worker picks up (the pool may
// be busy or stopping).
MCParallel SpreadOver(TaskManager& pool) {
  return [&pool](size_t count, const std::function<void(size_t)>& job) {
    if (count == 0) return;
    struct Shared {
      std::atomic<size_t> next{0};
      std::atomic<size_t> done{0};
      std::mutex mutex;
      std::condition_variable finished;
      std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    // A helper that starts after the last job was taken touches only the
    // shared counters, never the job.
    const std::function<void(size_t)>* work = &job;
    auto run = [shared, work, count] {
      for (size_t i = shared->next++; i < count; i = shared->next++) {
        try {
          (*work)(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(shared->mutex);
          if (!shared->error) shared->error = std::current_exception();
        }
        if (++shared->done == count) {
          std::lock_guard<std::mutex> lock(shared->mutex);
          shared->finished.notify_all();
        }
      }
    };
    const size_t helpers = std::min<size_t>(count - 1, std::thread::hardware_concurrency());
    for (size_t h = 0; h < helpers; ++h)
      pool.AddTaskFirst(new TaskManager::Task([run](std::function<void()>&) { run(); }));
    run();
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->finished.wait(lock, [&shared, count] { return shared->done == count; });
    if (shared->error) std::rethrow_exception(shared->error);
  };
}

// The block in the low corner of a raster one voxel larger on every axis,
// the rest zero, copied in slabs of z. Every byte is written once, so a
// recycled buffer needs no clearing first.
Raster PaddedCopy(const Raster& block, const MCParallel& parallel) {
  const glm::ivec3 size = block.GetSize();
  Raster padded = Raster::ConstructUninitialised(block.GetDataType(), size + 1);
  const size_t rowBytes = block.GetScanLineSize();
  const size_t stride = padded.GetScanLineSizeAligned();
  constexpr int kPlanesPerJob = 16;
  const int jobs = (size.z + 1 + kPlanesPerJob - 1) / kPlanesPerJob;
  parallel(static_cast<size_t>(jobs), [&](size_t job) {
    const int end = std::min(size.z + 1, (static_cast<int>(job) + 1) * kPlanesPerJob);
    for (int z = static_cast<int>(job) * kPlanesPerJob; z < end; ++z) {
      if (z == size.z) {
        std::memset(padded.GetScanLinePtr(0, z), 0, stride * static_cast<size_t>(size.y + 1));
        continue;
      }
      for (int y = 0; y < size.y; ++y) {
        unsigned char* row = padded.GetScanLinePtr(y, z);
        std::memcpy(row, block.GetScanLinePtr(y, z), rowBytes);
        std::memset(row + rowBytes, 0, stride - rowBytes);
      }
      std::memset(padded.GetScanLinePtr(size.y, z), 0, stride);
    }
  });
  return padded;
}

}  // namespace

void MeshManager::ReadBlockStep(const std::shared_ptr<BlockJob>& job) {
  if (m_stop) return;
  bool absent = false;
  const Raster block = ReadBlock(job->project, job->frame, job->id, m_stop, &absent);
  if (m_stop) return;
  if (absent) {
    LOG_WITH_POSITION(
        LOG_WARNING,
        "Raster %d is not in the project file (damaged or never stored); it is left out of the mesh.",
        job->id);
    FinishBlock(job);
    return;
  }
  if (!block.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Raster %d did not load within %lld ms; it is left out of the mesh.", job->id,
                      static_cast<long long>(GetBlockWaitMs()));
    FinishBlock(job);
    return;
  }
  LogMessage(LOG_INFO, "Raster %d has been loaded.", job->id);

  const glm::ivec3 size = block.GetSize();
  const float s = 1.0f / m_levelScale;
  for (int a = 0; a < 3; ++a) {
    const float n = static_cast<float>(size[a]);
    job->origin[a] = static_cast<int>(n * s * job->box.min[a]);
    job->levelSize[a] = static_cast<int>(n * s);
    const float low = n * job->regionInBlock.min[a];
    job->low[a] = static_cast<int>(low) + (static_cast<float>(static_cast<int>(low)) < low ? 1 : 0);
    job->high[a] = static_cast<int>(n * job->regionInBlock.max[a]);
  }

  Raster padded = PaddedCopy(block, SpreadOver(*m_taskRunner));
  for (int kind = 0; kind < 7; ++kind) {
    bool needed = true;
    for (int a = 0; a < 3; ++a) {
      if ((kDirections[static_cast<size_t>(kind)] >> a) & 1) needed = needed && job->high[a] == size[a];
    }
    if (!needed) continue;
    const MarchingCubes::NeighbourRegion slab = MarchingCubes::GetNeighbourRegion(size, kind);
    const int neighbour = MarchingCubes::GetNeighbourNode(job->id, kind, job->blockK);
    if (neighbour < 0) continue;  // the volume's edge: the zeros stay
    const Raster next = ReadBlock(job->project, job->frame, neighbour, m_stop);
    if (m_stop) return;
    if (!next.Valid() || next.GetDataType() != block.GetDataType()) {
      LOG_WITH_POSITION(LOG_WARNING, "Raster %d did not load; the border of raster %d stays empty.", neighbour, job->id);
      continue;
    }
    padded.Place(next.Crop(glm::ivec3(0), glm::min(slab.size, next.GetSize())), slab.destination);
  }
  job->box.max += (job->box.max - job->box.min) / glm::vec3(size);

  if (job->labelMasks && padded.GetDataType() != Raster::R16 && padded.GetDataType() != Raster::RHF) {
    padded = padded.ConvertToR16Bit(std::clamp(job->channel, 0, static_cast<int>(job->project.GetChannelCount()) - 1));
    job->channel = 0;
  }
  job->raster = std::move(padded);
  PushMainStep([this, job] { RunBlockStep(job, &MeshManager::MaskPassStep); });
}

void MeshManager::MaskPassStep(const std::shared_ptr<BlockJob>& job) {
  if (m_stop) return;
  glm::ivec3 rangeMin, rangeMax;
  for (int a = 0; a < 3; ++a) {
    rangeMin[a] = job->faces[static_cast<size_t>(a)] ? job->low[a] : -1;
    rangeMax[a] = job->faces[static_cast<size_t>(3 + a)] ? job->high[a] : -1;
  }
  const int bytes = job->labelMasks ? 2 : BytesPerComponent(job->project.GetDataType());
  job->channelByteOffset = bytes * job->channel;

  VoxelProject* maskProject = MaskProject(m_core, job->set.lock().get());
  std::shared_ptr<DenseVoxelRenderer> dvr = maskProject ? maskProject->GetDVR().lock() : nullptr;
  const bool maskType = dvr && dvr->GetMaskType();
  VoxelBlockTexture mask;
  if (maskType) {
    mask = maskProject->GetOctree()->GetMaskOctreeVoxelGrid(job->id);
    // A block not painted in this session is read from the mask file.
    if (!mask.IsAllocated()) mask = maskProject->GetOctree()->GetMaskBlockFromFile(job->id);
  } else if (dvr) {
    mask = dvr->GetMaskTexture();
  }
  if (mask.GetTextureID() == 0) mask.Create();
  const bool passed =
      MarchingCubes::RunMaskPass(job->raster, *job->program, mask, rangeMin, rangeMax, job->region, job->box,
                                 job->channel, bytes, job->labelMasks, m_segmentation, maskType);
  if (!passed) {
    job->raster = Raster();
    FinishBlock(job);
    return;
  }
  m_taskRunner->AddTask(new TaskManager::Task(
      [this, job](std::function<void()>&) { RunBlockStep(job, &MeshManager::PolygoniseStep); }));
}

void MeshManager::PolygoniseStep(const std::shared_ptr<BlockJob>& job) {
  if (m_stop) return;
  // A large block is walked as slabs of z, taken one at a time by this
  // worker and whichever others are free: the slabs' shared faces make the
  // same vertex keys and the merge welds them.
  const int depth = job->high.z - job->low.z;
  int slabs = std::clamp(depth / kSlabDepth, 1, kMaxSlabs);
  // A whole number of rounds for the pool's workers, so none is left with
  // one more slab than the others.
  const int workers = static_cast<int>(m_taskRunner->GetWorkerThreadIds().size());
  if (workers > 1 && slabs > workers)
    slabs = std::min(std::max(depth, 1), (slabs + workers / 2) / workers * workers);
  SpreadOver(*m_taskRunner)(static_cast<size_t>(slabs), [this, &job, depth, slabs](size_t i) {
    if (m_stop) return;
    const int z0 = job->low.z + depth * static_cast<int>(i) / slabs;
    const int z1 = job->low.z + depth * (static_cast<int>(i) + 1) / slabs;
    const MarchingCubes::CellRegion cells = {job->low.x, job->low.y, z0, job->high.x, job->high.y, z1};
    if (job->labelMasks) {
      MarchingCubes::ExtractLabels(job->raster, cells, job->labels, job->origin, job->levelSize, *m_mergeBuffers,
                                   m_overlapMasks);
    } else {
      MarchingCubes::ExtractBinary(job->raster, cells, job->origin, job->levelSize, *m_mergeBuffers,
                                   job->channelByteOffset);
    }
  });
  if (m_stop) return;
  job->raster = Raster();
  FinishBlock(job);
}

void MeshManager::RunBlockStep(const std::shared_ptr<BlockJob>& job,
                               void (MeshManager::*step)(const std::shared_ptr<BlockJob>&)) {
  try {
    (this->*step)(job);
  } catch (const std::exception& error) {
    LOG_WITH_POSITION(LOG_ERROR, "Raster %d could not be meshed: %s.", job->id, error.what());
    m_blockFailed = true;
    job->raster = Raster();
    FinishBlock(job);
  }
}

void MeshManager::FinishBlock(const std::shared_ptr<BlockJob>& job) {
  if (m_stop) return;
  // Only the block that leaves the creation's own unit merges.
  if (ReleasePending(1) != 1) return;
  if (job->raster.Valid()) job->raster = Raster();
  m_taskRunner->AddTask(new TaskManager::Task([this, job](std::function<void()>&) { MergeBlocks(job); }));
}

void MeshManager::MergeBlocks(const std::shared_ptr<BlockJob>& job) {
  if (m_stop) return;
  if (m_blockFailed) {
    // Part of the surface is missing: no mesh rather than one with holes.
    LOG_WITH_POSITION(LOG_ERROR, "The mesh was not made: blocks of it could not be meshed.");
    LogMessage(LOG_INFO, "No mesh was found.");
    ReleasePending(1);
    return;
  }
  if (!m_mergeBuffers->HasAnyBlock()) {
    LogMessage(LOG_INFO, "No mesh was found.");
    ReleasePending(1);
    return;
  }
  LogMessage(LOG_INFO, "merging per raster results");
  const glm::mat4 scale = MarchingCubes::GetLevelScaleMatrix(job->project.GetVoxelSize(),
                                                             job->pyramidHeight - job->depthLevel, job->treeK);
  const MCParallel spread = SpreadOver(*m_taskRunner);
  // Without smoothing or simplification the merge writes the vertices
  // scaled, when it has the walk's normals.
  const bool scaleInMerge = !m_simplify && job->smoothness <= 0;
  auto build = [this, &spread, &scale, scaleInMerge](bool components, uint32_t label) {
    return m_simplify ? MarchingCubes::MergeAndSimplify(*m_mergeBuffers, components, label, spread)
                      : MarchingCubes::MergeBlockResults(*m_mergeBuffers, components, label, spread, true,
                                                         scaleInMerge && !components ? &scale : nullptr);
  };
  // (mesh, colour number, name suffix) of every mesh to build.
  std::vector<std::pair<std::shared_ptr<MCMesh>, int>> made;
  try {
    if (!m_connectedComponents) {
      const std::vector<uint16_t> labels = job->labelMasks ? job->labels : std::vector<uint16_t>{1};
      for (const uint16_t label : labels) {
        if (m_stop) return;
        std::shared_ptr<MCMesh> mesh = build(false, label);
        if (!mesh) continue;
        const bool scaled = scaleInMerge && mesh->hasNormals;
        MarchingCubes::SmoothMesh(*mesh, job->smoothness);
        if (mesh->GetVertexCount() == 0 || mesh->GetTriangleCount() == 0) continue;
        // Unless the merge made them from the walks' sums.
        if (!mesh->hasNormals) mesh->ComputeNormals(spread);
        if (!scaled) mesh->Transform(scale, true, spread);
        made.emplace_back(std::move(mesh), label);
      }
    } else if (std::shared_ptr<MCMesh> mesh = build(true, 1)) {
      MarchingCubes::SmoothMesh(*mesh, job->smoothness);
      if (!mesh->hasNormals) mesh->ComputeNormals(spread);
      mesh->Transform(scale, false, spread);
      int j = 0;
      for (std::shared_ptr<MCMesh>& part : MarchingCubes::SplitComponents(*mesh))
        made.emplace_back(std::move(part), j++);
    }
  } catch (const std::exception& error) {
    // The creation's unit must still be released: its wait would never end.
    LOG_WITH_POSITION(LOG_ERROR, "The mesh was not made: %s.", error.what());
    made.clear();
  }
  if (m_stop) return;
  if (made.empty()) {
    LogMessage(LOG_INFO, "No mesh was found.");
    ReleasePending(1);
    return;
  }
  // The creation's unit becomes the first mesh's.
  AddPendingTasks(static_cast<int32_t>(made.size()) - 1);
  for (auto& [mesh, number] : made) {
    AddCreatedMesh(job->set, job->baseName + "_" + std::to_string(number) + ".obj", std::move(mesh), number);
  }
}

struct MeshManager::CreatedMesh {
  std::weak_ptr<MeshSet> set;
  std::shared_ptr<SurfaceMesh> mesh;  // null when it could not be made
  bool ready = false;                 // uploaded (or failed), waiting for its turn
  // A mesh made here has its buffers mapped on the GL thread and written
  // from the merged mesh while a worker fills its arrays; whichever of the
  // two ends second goes on.
  std::atomic<int> unfinished{2};
  bool mapped = false;  // set by the map before it counts down
  bool filled = false;  // set by the fill before it counts down
  std::optional<bool> written;  // set by the write from the merged mesh
};

std::shared_ptr<MeshManager::CreatedMesh> MeshManager::TakeShowTurn(const std::weak_ptr<MeshSet>& set) {
  auto created = std::make_shared<CreatedMesh>();
  created->set = set;
  std::lock_guard<std::mutex> lock(m_taskMutex);
  m_showTurns.push_back(created);
  return created;
}

void MeshManager::AddCreatedMesh(const std::weak_ptr<MeshSet>& set, const std::string& name,
                                 std::shared_ptr<MCMesh> mesh, int colorNumber) {
  std::shared_ptr<CreatedMesh> created = TakeShowTurn(set);
  created->mesh = std::make_shared<SurfaceMesh>(name);
  PushMainStep([this, created, mesh, colorNumber] {
    if (created->set.lock()) {
      SetNewMeshColor(created->mesh->GetName(), GetPaletteColor(colorNumber));
      created->mapped = created->mesh->MapForMarchingCubes(*mesh);
    }
    if (!created->mapped) {
      if (--created->unfinished == 0) ContinueUpload(created, false);
      return;
    }
    // The merged mesh holds the drawn bytes already: they go in on the pool
    // beside the fill, not after it.
    m_taskRunner->AddTaskFirst(new TaskManager::Task([this, created, mesh](std::function<void()>&) mutable {
      created->written = !m_stop && created->mesh->WriteMappedFrom(*mesh, SpreadOver(*m_taskRunner));
      // The mesh's last reference must go on the GL thread.
      if (--created->unfinished == 0) ContinueUpload(std::move(created), true);
    }));
  });
  m_taskRunner->AddTask(new TaskManager::Task([this, created, name, mesh](std::function<void()>&) mutable {
    if (m_stop) return;
    try {
      const bool stop = m_stop;
      created->mesh->FillFromMarchingCubes(mesh, stop, SpreadOver(*m_taskRunner));
      created->filled = true;
    } catch (const std::exception& error) {
      LOG_WITH_POSITION(LOG_WARNING, "The mesh %s was not made: %s", name.c_str(), error.what());
    }
    if (created->filled) {
      if (std::shared_ptr<MeshSet> target = created->set.lock()) {
        const auto [low, high] = created->mesh->GetBounds();
        target->QueueMesh(name, aabbf{low, high});
      }
    }
    if (--created->unfinished == 0) ContinueUpload(std::move(created), true);
  }));
}

void MeshManager::ContinueUpload(std::shared_ptr<CreatedMesh> created, bool onWorker) {
  if (created->filled && created->mapped && !created->written) {
    // A handed-over mesh: its CPU arrays go into the mapped buffers on the
    // pool, in pieces. The CPU copy stays: saving needs it.
    m_taskRunner->AddTaskFirst(
        new TaskManager::Task([this, created = std::move(created)](std::function<void()>&) mutable {
          created->written = !m_stop && created->mesh->WriteMapped(true, SpreadOver(*m_taskRunner));
          ContinueUpload(std::move(created), true);
        }));
    return;
  }
  if (created->filled && created->mapped) {
    // Written: the mesh is shown once a frame unmaps its buffers.
    auto finish = [this, created = std::move(created)] {
      created->mesh->FinishUpload(*created->written);
      ShowInTurn(created);
    };
    if (onWorker)
      PushMainStep(std::move(finish));
    else
      finish();
    return;
  }
  auto finish = [this, created = std::move(created)]() mutable {
    if (created->mapped) created->mesh->FinishUpload(false);  // lets the buffers go
    if (!created->filled)
      created->mesh.reset();
    else if (created->set.lock())
      created->mesh->UploadToGpu(false);
    ShowInTurn(created);
  };
  // On the GL thread already, it ends in this frame.
  if (onWorker)
    PushMainStep(std::move(finish));
  else
    finish();
}

void MeshManager::AddCreatedMesh(const std::weak_ptr<MeshSet>& set, std::shared_ptr<SurfaceMesh> mesh,
                                 int colorNumber) {
  std::shared_ptr<CreatedMesh> created = TakeShowTurn(set);
  if (mesh) {
    if (std::shared_ptr<MeshSet> target = set.lock()) {
      const auto [low, high] = mesh->GetBounds();
      target->QueueMesh(mesh->GetName(), aabbf{low, high});
    }
  }
  created->mesh = std::move(mesh);
  PushMainStep([this, created = std::move(created), colorNumber] { UploadStep(created, colorNumber); });
}

void MeshManager::UploadStep(const std::shared_ptr<CreatedMesh>& created, int colorNumber) {
  created->filled = created->mesh != nullptr;
  if (created->mesh && created->set.lock()) {
    SetNewMeshColor(created->mesh->GetName(), GetPaletteColor(colorNumber));
    created->mapped = created->mesh->MapForUpload();
  }
  ContinueUpload(created, false);
}

void MeshManager::ShowInTurn(const std::shared_ptr<CreatedMesh>& created) {
  created->ready = true;
  for (;;) {
    std::shared_ptr<CreatedMesh> next;
    {
      std::lock_guard<std::mutex> lock(m_taskMutex);
      if (m_showTurns.empty() || !m_showTurns.front()->ready) return;
      next = std::move(m_showTurns.front());
      m_showTurns.pop_front();
    }
    ShowCreatedMesh(next->mesh, next->set);
  }
}

void MeshManager::ShowCreatedMesh(const std::shared_ptr<SurfaceMesh>& mesh, const std::weak_ptr<MeshSet>& set) {
  if (std::shared_ptr<MeshSet> target = set.lock(); mesh && target) {
    target->AddMesh(mesh);
    target->OnMeshLoaded(mesh->GetName(), true);
    PrepareCollisionTree(*mesh);
  }
  const int32_t left = ReleasePending(1);
  LogMessage(LOG_INFO, "A new mesh is pushed to video memory.");
  if (left == 0) LogMessage(LOG_INFO, "All new meshes loaded.");
}

void MeshManager::SaveNewMeshes(std::shared_ptr<MeshSet> set, std::function<void(bool)> done) {
  if (!set) {
    if (done) PushMainStep([done] { done(false); });
    return;
  }
  AddPendingTasks(1);
  const std::vector<std::shared_ptr<SurfaceMesh>> meshes = set->GetMeshes();
  const size_t n = std::min(meshes.size(), static_cast<size_t>(std::max<int64_t>(set->GetTemporaryCount(), 0)));
  std::vector<std::shared_ptr<SurfaceMesh>> saved;
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    for (size_t i = meshes.size() - n; i < meshes.size(); ++i) {
      const std::shared_ptr<SurfaceMesh>& mesh = meshes[i];
      if (!mesh->IsTemporary() || mesh->GetVertices().empty()) continue;
      mesh->SetTemporary(false);
      const std::string name = mesh->GetName();
      auto fresh = m_newMeshColors.find(name);
      m_savedColors[name] = fresh != m_newMeshColors.end() ? fresh->second : glm::vec3(0.0f);
      saved.push_back(mesh);
    }
    m_pendingTasks += static_cast<int32_t>(saved.size());
  }
  if (saved.empty()) {
    ReleasePending(1);
    if (done) PushMainStep([done] { done(false); });
    return;
  }
  // The batch's own count decides its end, whatever else is pending.
  auto batch = std::make_shared<SaveBatch>();
  batch->set = set;
  batch->done = std::move(done);
  batch->remaining = static_cast<int32_t>(saved.size());
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    for (const std::shared_ptr<SurfaceMesh>& mesh : saved) m_queuedSaves.emplace_back(batch, mesh);
  }
  for (const std::shared_ptr<SurfaceMesh>& mesh : saved) {
    m_taskRunner->AddTask(
        new TaskManager::Task([this, batch, mesh](std::function<void()>&) { SaveStep(batch, mesh); }));
  }
}

void MeshManager::SaveStep(const std::shared_ptr<SaveBatch>& batch, const std::shared_ptr<SurfaceMesh>& mesh) {
  {
    // A close may have stored it already.
    std::lock_guard<std::mutex> lock(m_taskMutex);
    const auto it = std::find_if(m_queuedSaves.begin(), m_queuedSaves.end(),
                                 [&](const auto& queued) { return queued.second == mesh; });
    if (it == m_queuedSaves.end()) return;
    m_queuedSaves.erase(it);
  }
  StoreMesh(batch, mesh);
}

void MeshManager::StoreMesh(const std::shared_ptr<SaveBatch>& batch, const std::shared_ptr<SurfaceMesh>& mesh) {
  glm::vec3 color(100.0f);
  {
    std::lock_guard<std::mutex> lock(m_taskMutex);
    if (auto it = m_savedColors.find(mesh->GetName()); it != m_savedColors.end()) color = it->second;
  }
  if (!mesh->SaveToProject(m_db, color, glm::mat4(1.0f))) batch->failed = true;
  mesh->FreeCpuCopy();
  if (--batch->remaining == 0) {
    // The end of the batch runs where the set and the colours are used.
    PushMainStep([this, batch] {
      if (std::shared_ptr<MeshSet> set = batch->set.lock()) set->ClearTemporaryCount();
      ClearNewMeshColors();
      LogMessage(LOG_INFO, "New meshes have been saved.");
      ReleasePending(1);
      if (batch->done) batch->done(!batch->failed);
    });
  }
  ReleasePending(1);
}
