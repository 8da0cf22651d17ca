// The masks of ROIManager: loading a region's mask into the renderer, saving
// it and the mask-octree blocks on the private pool, masks from closed meshes
// and intensity windows, and the pool's lifetime.
#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/annotationrecords/annotationrecords.h"
#include "foundation/meshset/meshset.h"
#include "foundation/multivariatedata/visualization.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreedriver.h"
#include "foundation/voxels/raster.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/memoryfile.h"
#include "qxframework/qxfilesystem/serialiser.h"
#include "qxframework/qxscene/qxcollisionmesh.h"
#include "taskmanager/taskmanager.h"

namespace {

// MaskKey and the delete in SaveRoiMask both build record names from this prefix, so a change here
// cuts off the masks already stored.
constexpr const char* kMaskFamily = "roiMask::";

// Asked anew at each call. SelectRoiByID, SaveRoiMask and SaveMaskBlock use it to hold back their
// writes while the display works on.
bool DemoMode() { return ConfigManager::GetVariable<bool>("demoMode"); }

// The serialiser's raster form: int32 type, three int32 sizes, voxel bytes.
std::string EncodeRaster(const Raster& raster) {
  QX::FileHandle file(new MemoryFileAppenable(), std::string());
  QX::Serialise(file, raster);
  // The size is passed explicitly because voxel bytes contain zeros, which would end a C string
  // early.
  return std::string(file.GetPointerConst(), file.GetSize());
}

// The raster stored in bytes; empty (logged) when they hold none.
Raster DecodeRaster(const std::string& bytes, const std::string& key) {
  Raster raster;
  try {
    QX::FileHandle file(new MemoryFileNoCopy(bytes.data(), bytes.size()), std::string());
    QX::Deserialise(file, raster);
  } catch (const std::runtime_error& error) {
    LOG_WITH_POSITION(LOG_WARNING, "The mask %s holds no raster (%s); it is not loaded", key.c_str(), error.what());
    // A new raster is returned rather than the one the failed read may have half filled, so
    // callers can rely on Valid() alone.
    return Raster();
  }
  return raster;
}

// Every byte widened to a 16-bit voxel, in a raster of the same size.
Raster WidenTo16Bit(const Raster& source) {
  const glm::ivec3 size = source.GetSize();
  Raster wide = Raster::ConstructEmpty(Raster::R16, size);
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* in = source.GetScanLinePtr(y, z);
      auto* out = reinterpret_cast<uint16_t*>(wide.GetScanLinePtr(y, z));
      // Values are kept, not rescaled: a voxel of 7 stays 7, because mask voxels hold region
      // numbers and not intensities.
      for (int x = 0; x < size.x; ++x) out[x] = in[x];
    }
  }
  return wide;
}

// The project box's unit cube coordinates of p; a flat axis gives `flat`.
glm::vec3 NormalisedIn(const glm::vec3& p, const ROIManager::aabbf& box, float flat) {
  glm::vec3 out;
  for (int i = 0; i < 3; ++i) {
    const float extent = box.max[i] - box.min[i];
    // With a box from 10 to 30 on an axis, p = 15 gives 0.25. An extent of zero or infinity would
    // make the division meaningless; callers pass 0 for the lower corner and 1 for the upper, so
    // such an axis spans the whole unit range.
    out[i] = extent != 0.0f && std::isfinite(extent) ? (p[i] - box.min[i]) / extent : flat;
  }
  return out;
}

// The mask voxels of slices [zBegin, zEnd) whose +x ray from the voxel
// crosses the mesh an odd number of times get `id`. One ray per row: a voxel
// at x lies inside when the hits at distance x or further along the row are
// odd, which is the count a ray of its own would see; so the inside is the
// runs between sorted hits. Stops at the next row once `abort` is set.
void FillInsideOfMesh(Raster& mask, int zBegin, int zEnd, const glm::mat4& voxelToMesh,
                      const QX::CollisionMesh& mesh, uint16_t id, const std::atomic<bool>& abort) {
  const glm::ivec3 size = mask.GetSize();
  // The columns of the affine matrix: c3 is voxel (0, 0, 0) in mesh space and c0, c1, c2 are the
  // steps of one voxel in x, y and z. Casting along the unnormalised c0 makes the hit distances
  // voxel indices, which the loop below compares with x directly.
  const glm::vec3 c0(voxelToMesh[0]), c1(voxelToMesh[1]), c2(voxelToMesh[2]), c3(voxelToMesh[3]);
  std::vector<float> hits;
  for (int z = zBegin; z < zEnd; ++z) {
    for (int y = 0; y < size.y; ++y) {
      // The flag guards no other data, so a relaxed load is enough; asking once per row keeps the
      // wait in the destructor short.
      if (abort.load(std::memory_order_relaxed)) return;
      hits.clear();
      mesh.RayCastHits(c3 + float(y) * c1 + float(z) * c2, c0, hits);
      if (hits.empty()) continue;
      std::sort(hits.begin(), hits.end());
      auto* row = reinterpret_cast<uint16_t*>(mask.GetScanLinePtr(y, z));
      // Voxels x with hits[j - 1] < x <= hits[j] see n - j hits ahead.
      const size_t n = hits.size();
      int x = 0;
      // With 10 voxels and hits at 2.5 and 6.0, voxels 0 to 2 see two hits and stay, 3 to 6 see
      // one and are filled, 7 to 9 see none and stay. The round with j == n covers the tail behind
      // the last hit.
      for (size_t j = 0; j <= n && x < size.x; ++j) {
        int end = size.x;  // one past the last x <= hits[j]
        // The minimum is taken in double before the cast, so a hit far beyond the row cannot
        // overflow the int.
        if (j < n) end = static_cast<int>(std::min(std::floor(double(hits[j])) + 1.0, double(size.x)));
        // Hits behind the row's start, or several between two neighbouring voxels, give an empty
        // run. It is skipped, but j still advances, which keeps the parity right for the next run.
        if (end <= x) continue;
        // Voxels outside the runs are not written and keep what the raster held before.
        if (((n - j) & 1u) != 0) std::fill(row + x, row + end, id);
        x = end;
      }
    }
  }
}

}  // namespace

// ---- The pool ----

ROIManager::ROIManager(Core* core, bool attached)
    : m_core(core), m_taskPool(std::make_unique<TaskManager>()), m_attached(attached) {}

// Tasks hold `this`, so the pool is drained and destroyed first. After that no worker runs and the
// remaining mask blocks are saved on this thread.
ROIManager::~ROIManager() {
  // Queued saves are written, not dropped; a voxelisation stops at once.
  m_abort = true;
  m_taskPool->WaitUntilIdle();
  m_taskPool->Stop();
  m_taskPool.reset();
  if (m_attached || !m_ownOctree) return;
  // Blocks whose save failed earlier go back into the octree's queue before the loop drains it.
  RequeueUnsavedMaskBlocks(m_ownOctree);
  // Each block is written synchronously, since the pool is gone. A block that fails again waits in
  // m_unsavedMaskBlocks and not in the octree's queue, so the loop cannot pick it up forever.
  for (int id = m_ownOctree->GetNextMaskBlockToSave(true); id != -1; id = m_ownOctree->GetNextMaskBlockToSave(true))
    SaveMaskBlock(id, false);
  // Asked for after the loop, so that the coarser levels are made from blocks whose saving has
  // been tried.
  const std::unordered_set<int> downSample = m_ownOctree->GetBlockIDsForDownSample();
  if (!downSample.empty()) m_ownOctree->DownSampleMaskBlocks(downSample, false);
}

bool ROIManager::GetHasRunningTasks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_runningTasks != 0;
}

// SaveRoiMask and MeshToMask add one for a whole job and take it off again in the completion or
// the failure handler. A path that forgot the -1 would leave GetHasRunningTasks true, and
// MeshToMask would then refuse all later work.
void ROIManager::AddRunningTasks(int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_runningTasks += count;
}

// The project hands out a weak reference; the returned pointer keeps the renderer alive for the
// caller's scope. It is null without a project or once the renderer is gone, so callers test it.
std::shared_ptr<DenseVoxelRenderer> ROIManager::Renderer() const {
  VoxelProject* project = Project();
  return project ? project->GetDVR().lock() : nullptr;
}

// An empty string means there is no key to store under; callers take it as "nothing to load or
// save".
std::string ROIManager::MaskKey(int id) const {
  return Annotation::FullKey(m_db, Annotation::RecordKey(kMaskFamily, id)).value_or(std::string());
}

// ---- Selection ----

void ROIManager::SelectRoiByID(int id) {
  // Makes a region current in one pass: reset the view state, find the entry, set its box, bring
  // its mask into the renderer, then recompute what depends on the mask. The statistics come last
  // because they would otherwise be taken from the previous region's mask.
  m_resizingForMaskOctree = false;
  m_selectedId = id;
  m_undoIdPairs.clear();
  // The count and the list's length may differ; the smaller bound keeps the index inside the list
  // and ignores entries beyond m_roiCount.
  const int listed = std::min(m_roiCount, static_cast<int>(m_roiList.size()));
  int index = -1;
  // The search ends at the first match, so of two entries with one id the earlier is chosen.
  for (int i = 0; i < listed && index < 0; ++i)
    if (m_roiList[size_t(i)].id == id) index = i;

  VoxelProject* project = Project();
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (project) project->GetOctree()->SetResolutionMode(0);
  if (renderer) renderer->SetMaskType(false);

  // An id that is not listed means deselection: box and mask are cleared, and the histogram and
  // colocalisation are redone without them. ApplySharedState passes 0 for this purpose.
  if (index < 0) {
    m_drawn = false;
    m_locked = false;
    ResetROI();
    if (project) {
      project->CreateHistogram();
      project->CalculateColoc();
    }
    if (renderer) renderer->SetOverlapMasks(false);
    return;
  }

  const RoiMeta entry = m_roiList[size_t(index)];
  SetRoiBB(entry.bb.min, entry.bb.max, true);
  m_drawn = true;
  m_locked = true;
  // Makes the next Update send the box to the session and refresh the key frame.
  m_changed = true;
  if (project && project->GetMeshSetPtr()) project->GetMeshSetPtr()->ApplyRoiVisibility();

  const std::string key = MaskKey(id);
  std::string bytes;
  Raster stored;
  // An empty key, a missing record and an unreadable one all leave `stored` invalid and take the
  // same path below.
  if (!key.empty() && m_db.Get(key.c_str(), bytes)) stored = DecodeRaster(bytes, key);

  if (renderer) {
    if (stored.Valid()) {
      // The size is set and the mask refreshed before GetMaskRaster is called, so that the raster
      // fetched afterwards is the one made for the stored dimensions.
      renderer->SetMaskDimensions(stored.GetSize());
      renderer->RefreshMaskTexture(false);
      const std::shared_ptr<Raster> target = renderer->GetMaskRaster();
      Raster mask = stored;
      if (stored.GetDataType() == Raster::R8) {
        // An older mask: stored again as 16 bits in place, the region stays listed.
        mask = WidenTo16Bit(stored);
        // In demo mode the widened mask is shown but the record keeps its 8-bit form, and the
        // widening is repeated at the next selection.
        if (!DemoMode()) m_db.Put(key.c_str(), EncodeRaster(mask));
      }
      if (mask.GetDataType() != Raster::R16) {
        VXASSERT(false, "Unsupported data type!");
      } else if (!target || target->GetSize() != mask.GetSize() || target->GetDataSize() != mask.GetDataSize()) {
        const glm::ivec3 size = mask.GetSize();
        LOG_WITH_POSITION(LOG_WARNING, "The mask %s (%d x %d x %d) does not fit the renderer's mask; it is not loaded",
                          key.c_str(), size.x, size.y, size.z);
      } else {
        // One copy covers the volume because dimensions and byte counts were found equal. The byte
        // count also rules out a target with another voxel width: at equal dimensions an 8-bit
        // raster has half the bytes.
        std::memcpy(target->GetScanLinePtr(0, 0), mask.GetScanLinePtr(0, 0), mask.GetDataSize());
      }
      renderer->SetHasMaskData(true);
      // The fallbacks 0 and 1 let a flat axis span the full range instead of collapsing to a
      // point.
      renderer->SetRoi(Normalised(m_min, 0.0f), Normalised(m_max, 1.0f), false);
      renderer->RefreshMaskTexture(true);
    } else if (glm::all(glm::greaterThan(renderer->GetMaskDimensions(), glm::ivec3(0)))) {
      // Without a stored mask the region starts on a mask of the renderer's present size.
      renderer->RefreshMaskTexture(false);
    }
  }

  m_needRunCountShader = true;
  if (renderer) {
    // Among the listed regions, those with a negative id are shown with overlapping masks.
    renderer->SetOverlapMasks(id < 0);
    renderer->SetMaskID(m_maskId);
    renderer->ClearProbedMaskID();
    renderer->ResetScratchMaskTexture(false);
  }
  if (!project) return;
  project->CreateHistogram();
  project->CalculateColoc();
  VoxelProject::MVDMap& sources = project->GetMultivariateDataMap();
  const auto found = sources.find(MVD::DataSource::MaskStatistics);
  if (found != sources.end() && found->second) found->second->Refresh();
}

void ROIManager::ResetCurrentMask() {
  VoxelProject* project = Project();
  if (const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer()) {
    // A renderer that never had a mask has no size to make one of.
    if (glm::all(glm::greaterThan(renderer->GetMaskDimensions(), glm::ivec3(0)))) renderer->RefreshMaskTexture(false);
    // With this flag off, SaveRoiMask deletes the region's stored record instead of writing one.
    renderer->SetHasMaskData(false);
  }
  if (project) project->GetOctree()->ResetMaskedVolume();
}

void ROIManager::ResetROI() {
  // The all-zero box stands for "no region"; ApplySharedState tests a received box for the same
  // value.
  SetRoiBB(glm::vec3(0.0f), glm::vec3(0.0f), false);
  m_changed = true;
  ResetCurrentMask();
  if (MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr)
    client->UpdateROI({glm::vec3(0.0f), glm::vec3(0.0f)}, false, false);
}

// ---- Saving ----

void ROIManager::SaveRoiMask(bool markMenusDirty) {
  if (DemoMode()) return;
  const int id = m_selectedId;
  const std::string key = MaskKey(id);
  if (key.empty()) return;
  const std::shared_ptr<DenseVoxelRenderer> renderer = Renderer();
  if (!renderer || !renderer->HasMaskData()) {
    // A region without mask data must not keep an old record, or the next selection would bring
    // the erased mask back.
    m_db.Delete(Annotation::RecordKey(kMaskFamily, id).c_str());
    return;
  }
  const std::shared_ptr<Raster> raster = renderer->GetMaskRaster();
  const VoxelBlockTexture texture = renderer->GetMaskTexture();
  // The read-back below fills the raster with as many bytes as it holds, so the texture must have
  // its dimensions and the voxels must be 16 bits wide: 100 x 50 x 20 voxels are 200000 bytes.
  if (!raster || !raster->Valid() || raster->GetDataType() != Raster::R16 || texture.GetSize() != raster->GetSize()) {
    LOG_WITH_POSITION(LOG_WARNING, "The mask of region %d was not saved: the renderer holds no mask raster", id);
    return;
  }
  // Voxels painted by shaders through image stores become visible to the texture read only after
  // this barrier.
  glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glGetTextureImage(texture.GetTextureID(), 0, GL_RED, GL_UNSIGNED_SHORT, static_cast<GLsizei>(raster->GetDataSize()),
                    raster->GetScanLinePtr(0, 0));

  // The key and the bytes of now: painting on and selecting another region
  // before the worker runs change neither.
  std::string bytes = EncodeRaster(*raster);
  // While another job is counted, the save is done on the calling thread and the menus are marked
  // at once, as no completion will follow.
  if (GetHasRunningTasks()) {
    m_db.Put(key.c_str(), bytes);
    if (markMenusDirty) m_areMenusDirty = {true, true};
    LogMessage(LOG_INFO, "Mask raster saved from the main thread.");
    return;
  }
  // Counted before the task is queued, so its completion cannot take the count below zero.
  AddRunningTasks(1);
  LogMessage(LOG_INFO, "Saving mask raster from a sub-thread.");
  ProjectIO::DBAccessor db = m_db;
  // The worker gets its own accessor, key and bytes and touches no member. The menu flags are set
  // in the completion, which belongs to the pool's Update on the frame thread.
  m_taskPool->AddTask(new TaskManager::Task(
      [db, key, bytes = std::move(bytes)](std::function<void()>&) mutable { db.Put(key.c_str(), bytes); },
      [this, markMenusDirty] {
        LogMessage(LOG_INFO, "Mask raster saved.");
        if (markMenusDirty) m_areMenusDirty = {true, true};
        AddRunningTasks(-1);
      },
      [this](const std::string&) { AddRunningTasks(-1); }));
}

// False means that no octree or writer was found. True means the block was taken on, not that it
// was written: a failed write shows up as a log line and, if it can be retried, as a queued block.
bool ROIManager::SaveMaskBlock(int blockId, bool onWorker) {
  VoxelProject* project = Project();
  OctreeDriver* octree = m_ownOctree ? m_ownOctree : project ? project->GetOctree() : nullptr;
  const std::shared_ptr<ProjectIO::MaskOctreeWriter> writer = octree ? octree->GetMaskOctreeWriter() : nullptr;
  if (!writer) return false;
  // Read back here (GL); the worker writes through the file's one owner.
  const Raster raster = octree->ReadMaskBlockBack(blockId);
  // Taken now, so the block is filed under the frame it was read from even if the octree moves on
  // before the worker starts.
  const int frame = octree->GetFrame();
  const bool demo = DemoMode();
  // Painted voxels that did not reach a file that can take them are kept
  // for the next save; the queue is the frame thread's, so they wait here.
  auto keep = [this, octree, blockId, writer, painted = raster.Valid()] {
    // A raster that did not read back has nothing to retry, and on a file that cannot be written
    // each retry would fail again.
    if (!painted || !writer->IsWritable()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unsavedMaskBlocks.emplace_back(octree, blockId);
  };
  auto work = [this, writer, raster, frame, blockId, demo, octree, keep](std::function<void()>& completion) {
    bool written = true;
    if (!demo) {
      writer->Append(frame, blockId);
      // An invalid raster counts as a failure without a payload write; it is logged, and keep()
      // then drops it.
      written = raster.Valid() && writer->WritePayload(frame, blockId, raster);
      if (!written) {
        LogMessage(LOG_ERROR, "Failed saving mask block %d", blockId);
        keep();
      }
    }
    // The completion is handed back rather than run here because the octree's queue and saving
    // flag belong to the frame thread. Failed blocks are requeued before the flag is cleared, so
    // the next save finds them waiting.
    completion = [this, octree, written] {
      if (written) LogMessage(LOG_INFO, "Mask raster saved.");
      RequeueUnsavedMaskBlocks();
      octree->SetIsSavingMaskBlock(false);
    };
  };
  if (onWorker) {
    // If the work throws, its completion may not have been set, so the failure handler does the
    // same clean-up; otherwise the octree would stay marked as saving.
    m_taskPool->AddTask(new TaskManager::Task(std::move(work), nullptr, [this, octree, keep](const std::string&) {
      keep();
      RequeueUnsavedMaskBlocks();
      octree->SetIsSavingMaskBlock(false);
    }));
  } else {
    // On the synchronous path the completion is dropped: neither the saving flag nor the octree's
    // queue is touched.
    std::function<void()> discarded;
    work(discarded);
  }
  return true;
}

// The list is swapped out under the lock and walked without it, so workers in keep() are not held
// up by the octree calls. With `only` given, entries of other octrees are discarded and those
// octrees are not touched.
void ROIManager::RequeueUnsavedMaskBlocks(const OctreeDriver* only) {
  std::vector<std::pair<OctreeDriver*, int>> unsaved;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    unsaved.swap(m_unsavedMaskBlocks);
  }
  for (const auto& [octree, blockId] : unsaved) {
    if (!only || octree == only) octree->QueueMaskBlockForSaving(blockId);
  }
}

// ---- Masks from meshes and windows ----

void ROIManager::MeshToMask(aabbf roiBox, aabbf projectBounds, glm::mat4 voxelToMesh,
                            std::shared_ptr<DenseVoxelRenderer> renderer,
                            std::shared_ptr<const QX::CollisionMesh> mesh) {
  // The request is dropped, not queued, while another counted job runs.
  if (GetHasRunningTasks() || !renderer || !mesh) return;
  AddRunningTasks(1);
  renderer->RefreshMaskTexture(false);
  const std::shared_ptr<Raster> raster = renderer->GetMaskRaster();
  if (!raster || !raster->Valid()) {
    AddRunningTasks(-1);
    LOG_WITH_POSITION(LOG_WARNING, "No mask was made from the mesh: the renderer has no mask volume");
    return;
  }
  // A copy, so that all slabs use one id even if m_maskId changes while they run.
  const uint16_t id = m_maskId;
  // Slabs of slices, one per worker; the last one to finish hands over the
  // completion.
  const int depth = raster->GetSize().z;
  // Never more slabs than slices. The max keeps the upper bound at 1 or more, since std::clamp
  // needs its bounds in order even for a depth of 0.
  const int parts = std::clamp(static_cast<int>(m_taskPool->GetWorkerThreadIds().size()), 1, std::max(depth, 1));
  auto left = std::make_shared<std::atomic<int>>(parts);
  // Holds the renderer by shared pointer, so it outlives the workers. The new box is set before
  // SaveRoiMeta, which would otherwise run with the old one.
  std::function<void()> completion = [this, roiBox, projectBounds, renderer] {
    SetRoiBB(roiBox.min, roiBox.max, true);
    m_needRunCountShader = true;
    if (VoxelProject* project = Project()) project->GetOctree()->SetRoi(roiBox.min, roiBox.max);
    renderer->SetRoi(NormalisedIn(roiBox.min, projectBounds, 0.0f), NormalisedIn(roiBox.max, projectBounds, 1.0f),
                     false);
    renderer->RefreshMaskTexture(true);
    renderer->SetOverlapMasks(false);
    SaveRoiMeta(false);
    m_areMenusDirty = {true, true};
    AddRunningTasks(-1);
    m_locked = true;
  };
  for (int part = 0; part < parts; ++part) {
    // Depth 10 in 4 parts gives slices 0-1, 2-4, 5-6 and 7-9. Each slab begins where the one
    // before ends, so no slice is left out and no two workers write the same row, which is why the
    // raster needs no lock.
    const int zBegin = depth * part / parts;
    const int zEnd = depth * (part + 1) / parts;
    m_taskPool->AddTask(new TaskManager::Task(
        [this, raster, voxelToMesh, mesh, id, zBegin, zEnd, left, completion](std::function<void()>& done) {
          FillInsideOfMesh(*raster, zBegin, zEnd, voxelToMesh, *mesh, id, m_abort);
          // fetch_sub returns the count before the subtraction, so 1 marks the last slab, and just
          // one of them hands over the completion.
          if (left->fetch_sub(1) == 1) done = completion;
        },
        nullptr,
        [this, left](const std::string&) {
          // A throwing slab counts down too. If it is the last, the job's count is released
          // without a completion.
          if (left->fetch_sub(1) == 1) AddRunningTasks(-1);
        }));
  }
}

// Zeroes mask voxels whose data value lies outside the active renderer's intensity window.
// Whenever the window or the data cannot be used, the mask goes back as it came.
Raster ROIManager::ThresholdMask(Raster mask, Raster data, ProjectIO::DBAccessor accessor) {
  const Raster::DataType type = mask.GetDataType();
  if (type != Raster::R8 && type != Raster::R16) return mask;
  // Equal type and size let one pair of indices address both rasters in the loop below.
  if (!mask.Valid() || !data.Valid() || data.GetDataType() != type || data.GetSize() != mask.GetSize()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mask not thresholded: the data are not of the mask's type and size");
    return mask;
  }
  std::vector<std::pair<std::string, std::string>> settings;
  try {
    const std::string name = accessor.GetString(accessor.ExperimentKey("activeRenderer"), "");
    accessor.GetStringsWithPrefix(accessor.ExperimentKey("renders::" + name + "::"), settings);
  } catch (const std::runtime_error& error) {
    LOG_WITH_POSITION(LOG_WARNING, "Mask not thresholded: the render settings do not read (%s)", error.what());
    return mask;
  }
  std::optional<std::string> window;
  for (const auto& [key, value] : settings) {
    // Compares the part behind the last colon, so "renders::a::u_threshold" matches and
    // "renders::a::my_u_threshold" does not. The first match is used.
    const size_t colon = key.rfind(':');
    if (key.compare(colon == std::string::npos ? 0 : colon + 1, std::string::npos, "u_threshold") == 0) {
      window = value;
      break;
    }
  }
  if (!window) return mask;  // no window: nothing to cut
  std::istringstream text(*window);
  double first = 0.0, second = 0.0;
  // Both numbers must parse; text behind the second is ignored.
  if (!(text >> first >> second)) {
    LOG_WITH_POSITION(LOG_WARNING, "Mask not thresholded: the window \"%s\" is not two numbers", window->c_str());
    return mask;
  }
  // The window is stored as natural logarithms of fractions of full scale. For 8 bits, -0.6931 and
  // 0 become about 127.5 and 255: a data value of 127 clears the mask voxel, 128 keeps it. Both
  // limits count as inside.
  const double scale = type == Raster::R8 ? 255.0 : 65535.0;
  const double lower = std::exp(first) * scale;
  const double upper = std::exp(second) * scale;
  const glm::ivec3 size = mask.GetSize();
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y) {
      unsigned char* out = mask.GetScanLinePtr(y, z);
      const unsigned char* in = data.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) {
        if (type == Raster::R8) {
          if (in[x] < lower || in[x] > upper) out[x] = 0;
        } else {
          // Copied bytewise because the row is a byte buffer; reading it through a uint16_t
          // pointer would presume alignment.
          uint16_t value;
          std::memcpy(&value, in + 2 * x, 2);
          if (value < lower || value > upper) std::memset(out + 2 * x, 0, 2);
        }
      }
    }
  }
  return mask;
}
