// Per-frame block selection, loading, eviction and the draw-list builders.
#include "foundation/voxels/octree/octreedriver.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "vrscene/tablet.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "geometryrenderer/usergeometrysync.h"
#include "foundation/roimanager/roimanager.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "projects/itransformation.h"
#include "qxframework/qxassert.h"

using octree_internal::IntPow;

namespace {

// Masks painted into per-block mask textures (else the renderer's single one).
bool MaskTypeOn(const DenseVoxelRenderer* renderer) { return renderer && renderer->GetMaskType(); }

bool IsZeroPlane(const glm::vec4& plane) { return plane == glm::vec4(0.0f); }

// Signed distance from p to the box (negative inside).
float SignedDistance(const glm::vec3& p, const glm::vec3& min, const glm::vec3& max) {
  // Folding p around the centre leaves q as the overshoot past each half extent. Outside, the
  // length of the positive parts is the distance; inside, every q is negative and the largest one
  // is the nearest face. For a box from 0 to 2 on each axis, (3,1,1) gives q = (1,-1,-1) and the
  // result 1, while (1,1,1.5) gives -0.5.
  const glm::vec3 centre = (min + max) * 0.5f;
  const glm::vec3 q = glm::abs(p - centre) - (max - min) * 0.5f;
  return glm::length(glm::max(q, glm::vec3(0.0f))) + std::min(std::max(q.x, std::max(q.y, q.z)), 0.0f);
}

// Measured to the centre of the box, not to its surface as in SignedDistance. It serves as the
// sort key for candidates and children.
float Distance(const glm::vec3& eye, const OctreeDriver::Box& box) {
  return glm::length((box.min + box.max) * 0.5f - eye);
}

bool CandidateNearer(const OctreeDriver::Candidate& a, const OctreeDriver::Candidate& b) {
  return a.distance < b.distance;
}

}  // namespace

// What the still-wanted predicate of a queued load looks at. Built once per
// frame and never changed, so the loading thread reads it without a lock.
struct OctreeDriver::VisibilitySnapshot {
  // The frustum is built with the model matrix included and head is the viewer brought into the
  // volume, so both can be tested against block boxes without transforming the boxes.
  ViewFrustum frustum;
  std::vector<glm::vec4> cutPlanes;
  int cutPlaneCount = 0;
  Box roi;
  bool roiActive = false;
  int mode = 0;
  bool forceHighRes = false;
  float levelOfDetailScale = 1.0f;
  glm::vec3 head{0.0f};
  glm::ivec3 blockSize{0};
  float blockStop = 0.0f;
  // This field and the three after it are filled only when forceHighRes is set. Otherwise they
  // keep their defaults, and the predicate does not look at them.
  std::set<int> drawnIds;
  bool drawListEmpty = true;
  int firstDrawn = -1;
  bool firstDrawnIsPlaceholder = false;

  bool IsBoxVisible(const Box& box) const;
};

namespace {

// Voxels per radian of view angle, taken per axis; the return line picks the middle of the three
// values (3, 9 and 5 give 5). With 64 voxels over an extent of 1, a distance of 1 gives about 81
// and a distance of 2 about 138, so the value grows as the block recedes. Inside the box it is 0,
// the nearest case.
float Detail(const glm::vec3& head, const glm::ivec3& blockSize, const OctreeDriver::Box& box) {
  const float t = SignedDistance(head, box.min, box.max);
  if (t < 0.0f) return 0.0f;
  const glm::vec3 extent = box.max - box.min;
  float v[3];
  for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(blockSize[i]) / std::atan(extent[i] / t);
  return std::max(std::min(v[0], v[1]), std::min(v[2], std::max(v[0], v[1])));
}

// The visibility rule shared by the selection and the predicates.
bool Visible(const OctreeDriver::Box& box, int mode, bool force, const ViewFrustum& frustum, const glm::vec3& head,
             const glm::ivec3& blockSize, float detailLimit, const glm::vec4* planes, int planeCount, bool roiActive,
             const OctreeDriver::Box& roi) {
  // Frustum and detail count only in mode 0; the other modes accept blocks outside the view.
  // Forcing returns before the cut planes and the region are looked at, so neither limits a forced
  // selection. A detail above the limit means the block is already fine enough for its distance,
  // which ends the descent there.
  if (mode == 0) {
    if (force) return true;
    if (!frustum.IntersectsBox(box.min, box.max)) return false;
    if (Detail(head, blockSize, box) > detailLimit) return false;
  }
  for (int i = 0; i < planeCount; ++i) {
    // An all-zero plane ends the list, so planes stored after it have no effect.
    if (IsZeroPlane(planes[i])) break;
    if (OctreeDriver::IsBoxBehindPlane(box, planes[i])) return false;
  }
  if (roiActive) {
    return octree_internal::BoxesOverlap(box.min, box.max, roi.min, roi.max);
  }
  return true;
}

}  // namespace

bool OctreeDriver::VisibilitySnapshot::IsBoxVisible(const Box& box) const {
  // The count is kept apart from the vector, so it is clamped to keep Visible from reading past
  // the planes that were copied.
  const int count = std::clamp(cutPlaneCount, 0, static_cast<int>(cutPlanes.size()));
  return Visible(box, mode, forceHighRes, frustum, head, blockSize, blockStop * levelOfDetailScale, cutPlanes.data(),
                 count, roiActive, roi);
}

glm::vec3 OctreeDriver::HeadWorldPosition(bool tracked) const {
  // Passing tracked as true bypasses the fake head and asks for the real viewer; Update passes
  // false, so selection follows the fake one when it is set.
  if (!tracked && m_useFakeHeadPosition) return m_fakeHeadPosition;
  if (const QX::VRWorldTransform* placement = octree_internal::ViewerPlacement(m_core)) {
    return placement->GetWorldTrackedPoint();
  }
  // Without a session placement the viewer is the drawing camera, which Draw copies in.
  return m_selectionCamera.GetPosition();
}

bool OctreeDriver::FitsVideoMemorySetting(bool withMask) const {
  if (!m_videoMemoryFromSetting) return true;
  // Sizes are clamped at zero before the cast, since a negative int would turn into a huge
  // unsigned number and make each request fail. The mask's bytes are added only for a caller that
  // will need a mask beside the block.
  const uint64_t added = uint64_t(std::max(m_blockBytes, 0)) + (withMask ? uint64_t(std::max(m_maskBlockBytes, 0)) : 0);
  const uint64_t setting = uint64_t(std::max(octree_internal::QueryVideoMemory(m_core).kib, 0)) * 1024;
  return HeldVideoMemory() + added <= setting;
}

void OctreeDriver::Update() {
  // Budget from what the driver holds plus what is free. A setting standing
  // in for the driver's query is the whole budget: what is held comes off it.
  const octree_internal::VideoMemory memory = octree_internal::QueryVideoMemory(m_core);
  m_videoMemoryFromSetting = memory.fromSetting;
  const uint64_t held = HeldVideoMemory();
  uint64_t freeBytes = uint64_t(memory.kib) * 1024;
  // Both values are unsigned, so the comparison comes first: holding more than the setting must
  // give 0 free bytes, not a wrapped huge number.
  if (memory.fromSetting) freeBytes = freeBytes > held ? freeBytes - held : 0;
  m_freeVideoMemoryKiB = static_cast<int32_t>(freeBytes / 1024);
  const uint64_t blockBytes = static_cast<uint64_t>(std::max(m_blockBytes, 0));
  // Four fifths of what the blocks occupy plus what is free. With 100 resident blocks of 1 MiB and
  // 50 MiB free the budget is 120 MiB, leaving room for 20 more blocks.
  m_frameBudget = (m_residentBlocks.load() * blockBytes + uint64_t(m_freeVideoMemoryKiB) * 1024) * 80 / 100;

  // A counter of this frame's own: predicates of loads queued by earlier
  // frames count against theirs.
  m_missingBlocks = std::make_shared<std::atomic<int32_t>>(0);
  m_uploadedThisFrame.exchange(0);
  if (!m_project.IsBound() || m_nodeCount <= 0 || m_project.GetFrameCount() == 0) return;
  m_blockStop = ConfigManager::GetVariable<float>("blockStop");
  m_showSubBoxes = ConfigManager::GetVariable<bool>("showSubBoundBoxs");

  // Where the viewer is and what it sees.
  const Box root = GetRootBox();
  m_headWorld = HeadWorldPosition(false);
  const QX::VRWorldTransform* placement = octree_internal::ViewerPlacement(m_core);
  glm::vec4 direction(placement ? glm::vec3(0.0f, 0.0f, -1.0f) : m_selectionCamera.GetDirection(), 0.0f);
  if (placement) direction = placement->GetWorldPoseMatrix() * direction;
  m_viewDirectionWorld = glm::normalize(glm::vec3(direction));
  m_selectionCamera.SetFOV(1.0f, 1.0f, 0.9f, 1.2f);
  m_selectionCamera.SetPosition(m_headWorld);
  m_selectionCamera.UpdateProjection();
  const glm::mat4 model = m_transformation ? m_transformation->GetCorrectedTransform() : glm::mat4(1.0f);
  const glm::mat4 inverseModel = m_transformation ? m_transformation->GetInverseCorrectedTransform() : glm::mat4(1.0f);
  // The camera must already stand at the head position with its projection updated. Including the
  // model matrix puts the frustum in volume space, where the block boxes are.
  m_frustum = ViewFrustum(m_selectionCamera.GetProjectionMatrix() * m_selectionCamera.GetViewMatrix() * model);
  m_headInVolume = glm::vec3(inverseModel * glm::vec4(m_headWorld, 1.0f));
  // The w of 0 keeps the translation out of a direction, whereas the head position above uses 1
  // because it is a point.
  m_viewDirectionInVolume = glm::normalize(glm::vec3(inverseModel * glm::vec4(m_viewDirectionWorld, 0.0f)));

  // Level limit, and the region fitted to a newly raised fixed level.
  const int maxLevel = ConfigManager::GetVariable<int>("maxLevel");
  const int previousLimit = m_levelLimit;
  // A maxLevel of 0 means no limit; otherwise it counts levels from 1 while m_levelLimit counts
  // from 0. With a height of 5, maxLevel 3 gives limit 2 and maxLevel 1 leaves just the root. Mode
  // 2 ignores the setting and uses the full height.
  m_levelLimit = (m_resolutionMode != 2 && maxLevel != 0) ? std::min(m_height, maxLevel - 1) : m_height;
  ROIManager* roiManager = nullptr;
  if (m_core && m_core->GetCurrentProject()) roiManager = m_core->GetCurrentProject()->GetROIManager();
  if (m_resolutionMode == 1 && m_levelLimit > previousLimit && roiManager && roiManager->GetIsRoiDrawn()) {
    if (roiManager->GetLocked()) {
      roiManager->SelectRoiByID(0);
      roiManager->SetIsRoiDrawn(true);
      // The edge is halved once per level, so at level 3 the region spans 0.125 of the root box
      // along each axis, starting from its minimum corner.
      const float f = std::pow(0.5f, static_cast<float>(m_levelLimit));
      roiManager->SetRoiBB(root.min, root.min + (root.max - root.min) * f, true);
    } else {
      roiManager->LimitRoiForFixedResolutionLevel();
    }
  }

  // The root block, which every view needs.
  if (m_resolutionMode == 0) {
    BlockSlot& slot = m_blocks[0];
    // A root that holds another frame's data is fetched again. Its predicate accepts
    // unconditionally, and neither the budget nor the upload cap is consulted, because the coarser
    // levels have nothing else to fall back on.
    if (!(slot.loaded && slot.frame == m_frame) && !m_absent[0]) {
      m_requestLog.push_back(0);
      Raster raster = m_project.GetBlock(m_frame, 0, true, [] { return true; });
      if (raster.Valid()) {
        slot.loaded = true;
        // Counted and pushed only when the slot has no texture yet. Replacing the data of an
        // allocated slot must not add a second heap entry or raise the resident count. The test
        // has to come before the upload.
        if (!slot.texture.IsAllocated()) {
          ++m_residentBlocks;
          m_heap.Push(0);
        }
        Stamp(0);
        if (slot.texture.GetTextureID() == 0) slot.texture.Create();
        slot.texture.Upload(raster);
        if (m_core && m_core->GetTablet() && m_core->GetTablet()->GetIsShown()) {
          m_histogramPending = true;
          m_histogramUnserved = false;
        }
        slot.frame = m_frame;
        ++m_uploadedThisFrame;
      } else {
        ++*m_missingBlocks;
        // An unreadable root would keep key framing waiting for ever.
        if (!m_project.DoesBlockExist(m_frame, 0)) m_absent[0] = true;
      }
    }
  }

  Stamp(0);
  m_candidates.clear();
  if (m_project.GetFrameCount() == 0) return;

  // Selection.
  if (m_resolutionMode == 0) {
    // The count of levels left drops by one per level and the walk stops at 1: starting with 3 it
    // reaches the root's grandchildren, matching a level limit of 2. Starting with 0 it goes
    // negative and never meets 1, so there is no limit.
    SelectLevelOfDetail(0, root, maxLevel);
  } else {
    SelectFixedLevel(0, root);
    DrawSubBoundingBoxes();
  }
  m_roiActive = false;

  // Nearest first.
  TakeVisibilitySnapshot();
  // The order matters because LoadCandidate turns blocks away once the room or the upload cap is
  // used up, so the nearest ones get the first claim. Eviction comes last, when this frame's
  // selection has stamped the nodes it visited and the new blocks are counted.
  std::sort(m_candidates.begin(), m_candidates.end(), CandidateNearer);
  for (const Candidate& candidate : m_candidates) LoadCandidate(candidate);

  Evict();
}

// Call this after the frustum, head and selection settings of the frame are in place. It fills a
// new object instead of editing the old one, because queued predicates still hold the snapshot
// they were created with.
void OctreeDriver::TakeVisibilitySnapshot() {
  auto snapshot = std::make_shared<VisibilitySnapshot>();
  snapshot->frustum = m_frustum;
  snapshot->cutPlanes = GetCutPlaneList();
  snapshot->cutPlaneCount = m_cutPlaneCount;
  snapshot->roi = m_roi;
  snapshot->roiActive = m_roiActive;
  snapshot->mode = m_resolutionMode;
  snapshot->forceHighRes = m_forceHighRes;
  snapshot->levelOfDetailScale = m_levelOfDetailScale;
  snapshot->head = m_headInVolume;
  snapshot->blockSize = m_blockSize;
  snapshot->blockStop = m_blockStop;
  if (m_forceHighRes) {
    snapshot->drawnIds = m_drawnIds;
    snapshot->drawListEmpty = m_drawList.empty();
    if (!m_drawList.empty()) {
      const int first = m_drawList.front().id;
      snapshot->firstDrawn = first;
      // The front entry can lack a texture because CollectForcedDrawList adds blocks without
      // checking for one. The id is range-checked before it indexes m_blocks.
      snapshot->firstDrawnIsPlaceholder =
          first >= 0 && size_t(first) < m_blocks.size() && !m_blocks[size_t(first)].texture.IsAllocated();
    }
  }
  m_snapshot = std::move(snapshot);
}

void OctreeDriver::LoadCandidate(const Candidate& record) {
  const int id = record.id;
  // The predicate runs on the back end's reader, possibly after this driver
  // is gone: it holds only the frame's snapshot and the shared counter.
  std::shared_ptr<const VisibilitySnapshot> snapshot = m_snapshot;
  if (!snapshot) {
    TakeVisibilitySnapshot();
    snapshot = m_snapshot;
  }
  std::shared_ptr<std::atomic<int32_t>> missing = m_missingBlocks;
  // For a child requested by its parent this is the parent's box. The parent can hand over to its
  // children only when all the present ones are ready, so a child outside the view must still load
  // while its parent is visible.
  const Box requesting = record.requesting;
  auto stillWanted = [snapshot, missing, requesting, id] {
    bool wanted = snapshot->IsBoxVisible(requesting);
    if (wanted && snapshot->forceHighRes) {
      // A forced load is dropped if the block has been drawn, if nothing is in the draw list, or
      // if the list starts with a different block that still has no texture.
      if (snapshot->drawnIds.count(id) != 0 || snapshot->drawListEmpty ||
          (snapshot->firstDrawn != id && snapshot->firstDrawnIsPlaceholder))
        wanted = false;
    }
    // The reader may get here before LoadCandidate counted the block: the
    // count can dip below zero for that moment (the getter shows 0).
    if (!wanted) --*missing;
    return wanted;
  };
  m_requestLog.push_back(id);
  Raster raster = m_project.GetBlock(m_frame, id, true, stillWanted);

  const uint64_t blockBytes = static_cast<uint64_t>(std::max(m_blockBytes, 0));
  const uint64_t maskBytes = static_cast<uint64_t>(std::max(m_maskBlockBytes, 0));
  const uint64_t resident = m_residentBlocks.load();
  // Fixed modes test the resident blocks against the ceiling. With masks, the sum includes one
  // more block and one more mask. Plain mode 0 uses the frame budget and also wants space for
  // eight blocks free: with 2 MiB blocks, at least 16 MiB. That free figure is the one Update
  // sampled, so it does not shrink during the frame.
  bool room = false;
  if (m_resolutionMode != 0) {
    room = resident * blockBytes <= m_budgetCeiling;
  } else if (MaskTypeOn(m_renderer)) {
    room = (resident + 1) * blockBytes + (uint64_t(std::max(m_residentMaskBlocks, 0)) + 1) * maskBytes <=
           m_budgetCeiling;
  } else {
    room = resident * blockBytes <= m_frameBudget && uint64_t(m_freeVideoMemoryKiB) * 1024 >= 8 * blockBytes;
  }
  room = room && FitsVideoMemorySetting(m_resolutionMode == 0 && MaskTypeOn(m_renderer));
  // The comparison uses what has been uploaded so far, without the block at hand. With nothing
  // uploaded the product is 0, so even a block larger than the cap gets through.
  const bool underCap = m_uploadedThisFrame.load() * blockBytes <= kFrameUploadCap;

  if (raster.Valid() && room && underCap) {
    BlockSlot& slot = m_blocks[size_t(id)];
    slot.loaded = true;
    if (!slot.texture.IsAllocated()) {
      ++m_residentBlocks;
      m_heap.Push(uint64_t(id));
    }
    slot.frame = m_frame;
    Stamp(id);
    if (slot.texture.GetTextureID() == 0) slot.texture.Create();
    slot.texture.Upload(std::move(raster));
    ++m_uploadedThisFrame;
    return;
  }
  // Reached when the data is not there yet, or when room or the cap refused it. The slot stays
  // unfilled for this frame, so a later selection can request it again. For an unwanted load this
  // increment cancels the predicate's decrement, leaving the count unchanged. A block the project
  // does not hold is marked absent, which keeps it out of later requests.
  ++*m_missingBlocks;
  if (!m_project.DoesBlockExist(m_frame, id)) m_absent[size_t(id)] = true;
}

// A popped node is no longer in the heap, so the caller has to release its block; a later upload
// then pushes it again. False means the heap is empty, which is what ends the eviction loops.
bool OctreeDriver::PopLeastRecentlyUsed(uint64_t& node) {
  // Stamps changed since the entries were pushed.
  m_heap.RestoreOrder();
  return m_heap.Pop(node);
}

void OctreeDriver::Evict() {
  const uint64_t blockBytes = static_cast<uint64_t>(std::max(m_blockBytes, 0));
  const uint64_t maskBytes = static_cast<uint64_t>(std::max(m_maskBlockBytes, 0));
  uint64_t node = 0;
  auto evictOne = [&]() {
    if (!PopLeastRecentlyUsed(node)) return false;
    ReleaseBlock(static_cast<int>(node));
    return true;
  };
  if (m_resolutionMode != 0) {
    m_frameBudget = m_budgetCeiling;
    if (m_resolutionMode == 2 && !m_saveQueue.empty()) {
      bool start = false;
      int id = -1;
      {
        // The lock covers just the claiming of the flag and the id. SaveMaskBlock is called after
        // it is dropped, and the flag set here keeps a second save from starting meanwhile.
        std::lock_guard<std::mutex> lock(m_savingMutex);
        if (!m_savingMaskBlock) {
          id = *m_saveQueue.begin();
          m_saveQueue.erase(m_saveQueue.begin());
          m_savingMaskBlock = true;
          start = true;
        }
      }
      if (start && id >= 0) {
        ROIManager* roi = m_core && m_core->GetCurrentProject() ? m_core->GetCurrentProject()->GetROIManager() : nullptr;
        // Without anyone to save it the flag would block every later save.
        if (!roi || !roi->SaveMaskBlock(id, true)) SetIsSavingMaskBlock(false);
      }
    }
    // The work is done in the condition. The size test must stay on the left, otherwise a block
    // would be evicted even when everything fits.
    while (m_residentBlocks.load() * blockBytes > m_frameBudget && evictOne()) {
    }
  } else if (MaskTypeOn(m_renderer)) {
    // Blocks and masks share one ceiling here, so a block's mask goes with it and both shares of
    // the total shrink.
    while (m_residentBlocks.load() * blockBytes + uint64_t(std::max(m_residentMaskBlocks, 0)) * maskBytes >
               m_budgetCeiling &&
           PopLeastRecentlyUsed(node)) {
      ReleaseBlock(static_cast<int>(node));
      VoxelBlockTexture& mask = m_maskTextures[size_t(node)];
      if (mask.IsAllocated()) {
        mask.Release();
        --m_residentMaskBlocks;
      }
    }
  } else {
    while (m_residentBlocks.load() * blockBytes > m_frameBudget && evictOne()) {
    }
  }
}

void OctreeDriver::OnDrawFinish() {
  // A probe in per-block painting that found an id pair or an id to clear
  // asks for a pass over every block: it runs in the next frame, with every
  // block painted again, and ends at the end of that frame.
  if (!MaskTypeOn(m_renderer)) return;
  // A request raised during the pass itself takes this branch again, so the pass continues for
  // another frame instead of ending.
  if (m_renderer->GetAllBlocksPassRequested()) {
    m_renderer->SetAllBlocksPassRequested(false);
    m_renderer->SetAllBlocksPass(true);
    ResetMaskRasterUpdated(false);
  } else if (m_renderer->GetAllBlocksPass()) {
    m_renderer->SetAllBlocksPass(false);
  }
}

void OctreeDriver::SelectLevelOfDetail(int node, const Box& box, int levelsLeft) {
  const size_t a = static_cast<size_t>(node);
  const bool stop = !IsBlockVisible(box) || levelsLeft == 1;
  m_stop[a] = stop;
  // Nodes are numbered level by level, so child i of node n is n * K + 1 + i. With K = 8 the
  // root's children are 1 to 8 and those of node 1 are 9 to 16. The product is computed in 64 bits
  // so it cannot overflow an int near the last level.
  const int64_t first = int64_t(node) * m_treeK + 1;
  bool childrenReady = true;
  bool allAbsent = true;
  for (int i = 0; i < m_treeK && first + i < m_nodeCount; ++i) {
    const size_t c = size_t(first + i);
    if (m_absent[c]) continue;
    allAbsent = false;
    const BlockSlot& slot = m_blocks[c];
    // A texture from another frame does not count as ready, so changing frames makes the walk
    // request the children anew. Absent children are passed over above and do not hold the parent
    // back.
    if (!slot.texture.IsAllocated() || slot.frame != m_frame) childrenReady = false;
  }
  // Forced mode replaces readiness by position in the tree. With K = 8 and height 3 there are 585
  // nodes, and 585 - 512 - 64 = 9, so nodes 0 to 8 count as ready. The walk therefore reaches the
  // level above the leaves without waiting for textures and requests the leaves from there.
  if (m_forceHighRes && m_height > 0)
    childrenReady = node < m_nodeCount - IntPow(m_treeK, m_height) - IntPow(m_treeK, m_height - 1);
  const bool hasChildren = first < m_nodeCount;

  if (hasChildren && !stop && childrenReady && !allAbsent) {
    if (!m_forceHighRes) {
      for (int i = 0; i < m_treeK; ++i) SelectLevelOfDetail(int(first + i), GetChildBox(box, i), levelsLeft - 1);
    } else {
      for (const Candidate& child : SortedChildren(node, box)) SelectLevelOfDetail(child.id, child.own, levelsLeft - 1);
    }
  } else {
    // A stopped node requests nothing in normal mode, as its own block was requested by its parent
    // or, for the root, by Update. Only forcing adds the node itself. A node that wants to descend
    // but cannot yet asks for its missing children.
    if (!m_absent[a]) {
      if (stop) {
        if (m_forceHighRes) AddCandidate(node, box);
      } else if (!childrenReady) {
        AddChildCandidates(node, box);
      }
    }
    if (m_showSubBoxes && m_core) {
      BaseProject* project = m_isAttached ? m_core->GetAttachedProject() : m_core->GetCurrentProject();
      if (project && project->GetGrFront()) {
        UserGeometrySync local;  // drawn for this user only
        const glm::ivec4 style = hasChildren ? glm::ivec4(1, 10, 1, 255) : glm::ivec4(10, 10, 1, 255);
        project->GetGrFront()->AddWireBox(&local, box.min, box.max, glm::mat4(1.0f), -1.0f, 0.0005f, style);
      }
    }
  }
  Stamp(node);
}

// Visibility is tested only at the limit level; the nodes above it are walked regardless. Clearing
// m_stop on the others matters because CollectFixedLevelDrawList takes a set flag at that level as
// the mark of a selected block.
void OctreeDriver::SelectFixedLevel(int node, const Box& box) {
  const size_t a = static_cast<size_t>(node);
  const int level = LevelOfNode(node, m_treeK);
  const bool selected = level == m_levelLimit && IsBlockVisible(box);
  if (selected) {
    m_stop[a] = true;
    if (!m_absent[a]) AddCandidate(node, box);
  } else {
    m_stop[a] = false;
    if (level < m_levelLimit) {
      const int64_t first = int64_t(node) * m_treeK + 1;
      for (int i = 0; i < m_treeK && first + i < m_nodeCount; ++i) SelectFixedLevel(int(first + i), GetChildBox(box, i));
    }
  }
  Stamp(node);
}

// Must apply the same rule and inputs as the snapshot's IsBoxVisible. If the two drift apart,
// loads requested by the selection would be refused by their own predicate.
bool OctreeDriver::IsBlockVisible(const Box& box) const {
  return Visible(box, m_resolutionMode, m_forceHighRes, m_frustum, m_headInVolume, m_blockSize,
                 m_blockStop * m_levelOfDetailScale, m_cutPlanes.data(),
                 std::clamp(m_cutPlaneCount, 0, static_cast<int>(m_cutPlanes.size())), m_roiActive, m_roi);
}

bool OctreeDriver::IsBoxBehindPlane(const Box& box, const glm::vec4& plane) {
  // Each max picks the box corner farthest along the plane's normal; if even that one is negative,
  // the whole box is behind. For plane (1,0,0,-5), a box with x from 0 to 4 gives -1 and is
  // behind, while 0 to 6 gives 1 and stays. A result of exactly 0 stays too.
  return plane.w + std::max(plane.x * box.min.x, plane.x * box.max.x) +
             std::max(plane.y * box.min.y, plane.y * box.max.y) + std::max(plane.z * box.min.z, plane.z * box.max.z) <
         0.0f;
}

float OctreeDriver::GetBlockDetail(const Box& box) const { return Detail(m_headInVolume, m_blockSize, box); }

bool OctreeDriver::IntersectsRoi(const Box& box) const {
  return octree_internal::BoxesOverlap(box.min, box.max, m_roi.min, m_roi.max);
}

float OctreeDriver::GetBlockDistance(const Box& box) const {
  const float scale = m_transformation ? m_transformation->GetScale() : 1.0f;
  // The distance is found in volume units and then scaled by the transformation. It remains
  // negative when the head is inside the box, given a positive scale.
  return SignedDistance(m_headInVolume, box.min, box.max) * scale;
}

void OctreeDriver::AddCandidate(int node, const Box& box) {
  const BlockSlot& slot = m_blocks[size_t(node)];
  if (slot.loaded && slot.frame == m_frame) return;
  if (m_forceHighRes && m_drawnIds.count(node) != 0) return;
  // The block is its own requester here, so its predicate tests its own box, unlike the entries
  // made by AddChildCandidates.
  m_candidates.push_back({node, Distance(m_headReference, box), box, box});
}

void OctreeDriver::AddChildCandidates(int node, const Box& box) {
  const int64_t first = int64_t(node) * m_treeK + 1;
  for (int i = 0; i < m_treeK && first + i < m_nodeCount; ++i) {
    const int child = int(first + i);
    const BlockSlot& slot = m_blocks[size_t(child)];
    if (slot.loaded && slot.frame == m_frame) continue;
    if (m_absent[size_t(child)]) continue;  // the project does not hold it: nothing to wait for
    if (m_forceHighRes && m_drawnIds.count(child) != 0) continue;
    const Box own = GetChildBox(box, i);
    m_candidates.push_back({child, Distance(m_headReference, own), box, own});
  }
}

// Each box is paired with its child index before sorting, since GetChildBox depends on that index.
// Nearest first makes the draw lists built from it run front to back. Absent children are
// included, so callers have to check for them.
std::vector<OctreeDriver::Candidate> OctreeDriver::SortedChildren(int node, const Box& box) const {
  std::vector<Candidate> children;
  const int64_t first = int64_t(node) * m_treeK + 1;
  for (int i = 0; i < m_treeK && first + i < m_nodeCount; ++i) {
    const Box own = GetChildBox(box, i);
    children.push_back({int(first + i), Distance(m_headReference, own), box, own});
  }
  std::sort(children.begin(), children.end(), CandidateNearer);
  return children;
}

void OctreeDriver::CollectDrawList(int node, const Box& box) {
  const size_t a = static_cast<size_t>(node);
  const int64_t first = int64_t(node) * m_treeK + 1;
  bool drawSelf = first >= m_nodeCount || m_stop[a];
  if (!drawSelf) {
    bool allAbsent = true;
    for (int i = 0; i < m_treeK && first + i < m_nodeCount; ++i) {
      const size_t c = size_t(first + i);
      if (m_absent[c]) continue;
      allAbsent = false;
      // One present child without a texture makes the parent stand in for all of them, so no gap
      // appears. Only allocation is checked, not the frame, so children still holding another
      // frame's data go on being drawn while their replacements load.
      if (!m_blocks[c].texture.IsAllocated()) drawSelf = true;
    }
    drawSelf = drawSelf || allAbsent;
  }
  if (drawSelf) {
    if (!m_absent[a]) m_drawList.push_back({box.min, box.max, node});
    return;
  }
  for (const Candidate& child : SortedChildren(node, box)) CollectDrawList(child.id, child.own);
}

// Nothing stands in for a block that is not loaded: it is left out of the list, and no coarser
// parent is drawn. The ids that were added are also returned through kept.
void OctreeDriver::CollectFixedLevelDrawList(int node, const Box& box, std::set<int>& kept) {
  if (node < 0 || size_t(node) >= m_stop.size()) return;
  const size_t a = static_cast<size_t>(node);
  const int level = LevelOfNode(node, m_treeK);
  if (level == m_levelLimit) {
    if (m_stop[a] && !m_absent[a] && m_blocks[a].texture.IsAllocated()) {
      m_drawList.push_back({box.min, box.max, node});
      kept.insert(node);
    }
  } else if (level < m_levelLimit) {
    for (const Candidate& child : SortedChildren(node, box)) CollectFixedLevelDrawList(child.id, child.own, kept);
  }
}

// Depends on the m_stop flags left by SelectLevelOfDetail. Blocks are listed even without a
// texture, and ones already in m_drawnIds are left out so they are not listed again.
void OctreeDriver::CollectForcedDrawList(int node, const Box& box) {
  const int64_t first = int64_t(node) * m_treeK + 1;
  if (first >= m_nodeCount || m_stop[size_t(node)]) {
    if (m_drawnIds.count(node) == 0) m_drawList.push_back({box.min, box.max, node});
    return;
  }
  for (const Candidate& child : SortedChildren(node, box)) CollectForcedDrawList(child.id, child.own);
}
