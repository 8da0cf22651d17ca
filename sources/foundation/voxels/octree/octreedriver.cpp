// Set-up, accessors, cache, cut planes, mask queue and the value query.
#include "foundation/voxels/octree/octreedriver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <glm/gtc/packing.hpp>
#include <limits>
#include <system_error>
#include <thread>

#include "configsettings/configmanager.h"
#include "core/core.h"
#include "foundation/roimanager/roimanager.h"
#include "foundation/voxels/octree/octreeinternal.h"
#include "foundation/voxels/renderschemes/densevoxelrenderer.h"
#include "foundation/voxels/renderschemes/renderschemes.h"
#include "multiplayer/multiplayerclient.h"
#include "projectfileio/datatypes.h"
#include "projectfileio/projectimplreadonly.h"
#include "projects/itransformation.h"
#include "projects/raycaster.h"
#include "projects/voxelproject/voxelproject.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxfbo.h"
#include "qxframework/qxfilesystem/filesystem.h"

using octree_internal::CurrentRoiManager;
using octree_internal::IntPow;

namespace {

using octree_internal::kMaskedVolumeEntries;

// A float from a file as an int: truncated, clamped to the int range, 0 for NaN.
int SaturatedInt(float value) {
  // NaN fails both comparisons below, and casting it to int is undefined, so it is caught first.
  if (std::isnan(value)) return 0;
  // As a float this literal rounds up to 2147483648, the first value an int cannot hold. The
  // largest float below it, 2147483520, still casts exactly.
  if (value >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

}  // namespace

OctreeDriver::OctreeDriver() = default;

int64_t OctreeDriver::NodeCount(int treeK, int height) {
  // A branching factor below 2 would make the divisor of the sum zero or negative, so such trees
  // count as empty.
  if (treeK < 2 || height < 0) return 0;
  // Closed form of 1 + K + K^2 + ... + K^height. With K = 8 and height 2 this is (512 - 1) / 7 =
  // 73, that is 1 + 8 + 64.
  return (IntPow(treeK, height + 1) - 1) / (treeK - 1);
}

int OctreeDriver::LevelOfNode(int64_t node, int treeK) {
  // The parent of node n is (n - 1) / K, done here as a shift. In an octree node 9 goes to (9 - 1)
  // >> 3 = 1 and then to 0: two steps, so level 2. Node 0 takes no step and is level 0.
  const int shift = treeK == 8 ? 3 : 2;
  int level = 0;
  while (node > 0) {
    node = (node - 1) >> shift;
    ++level;
  }
  return level;
}

OctreeDriver::Box OctreeDriver::GetChildBox(const Box& parent, int child, int treeK) {
  if (treeK != 8 && treeK != 4) {
    VXASSERT(false, "Tree K %d is not supported", treeK);
    return {};
  }
  if (child < 0 || child >= treeK) {
    VXASSERT(false, "Child %d is outside the tree", child);
    return parent;
  }
  const glm::vec3 mid = (parent.min + parent.max) * 0.5f;
  Box box = parent;
  // A quadtree splits x and y only, so its children keep the parent's whole z range.
  const int axes = treeK == 8 ? 3 : 2;
  for (int axis = 0; axis < axes; ++axis) {
    // Bit number axis of the child index picks the upper half of that axis. Child 5 (binary 101)
    // takes the upper x, lower y and upper z half. GetValueAtPosition relies on the same bit order
    // when it computes node ids.
    if (child & (1 << axis))
      box.min[axis] = mid[axis];
    else
      box.max[axis] = mid[axis];
  }
  return box;
}

// Init multiplies this by the node count to weigh a tree against the memory budget before it
// allocates anything. A new per-node array in Init has to be counted here too, or the test lets
// through trees that are too large.
uint64_t OctreeDriver::StateBytesPerNode(bool withMasks) {
  // The flags are bits; one byte covers them all.
  return sizeof(BlockSlot) + sizeof(int64_t) + 1 + (withMasks ? sizeof(VoxelBlockTexture) : 0);
}

// Binds the driver to a project and resets its per-project state. A null dvr gives a driver
// without mask octree and without storage in the patch framebuffers, enough for value queries. The
// result is false only when the tree's state exceeds the memory budget, and then the driver is
// left unbound.
bool OctreeDriver::Init(ProjectIO::Project project, ITransformation* transformation, RenderSchemes* schemes,
                        DenseVoxelRenderer* dvr, Core* core, bool isAttached) {
  // A tree read in place takes its height from its description, not from a
  // conversion: nine levels of MouseLight blocks would need gigabytes of
  // per-node state before the first block is read.
  if (project.IsBound() && dynamic_cast<ProjectIO::ProjectImplReadOnly*>(project.GetImpl())) {
    const uint64_t nodes =
        uint64_t(std::max<int64_t>(NodeCount(project.GetTreeK(), project.GetPyramidHeight()), 0));
    // Mask textures are made per node only when there is a renderer, so they are counted only
    // then.
    const uint64_t bytes = nodes * StateBytesPerNode(dvr != nullptr);
    const uint64_t budget = project.GetCacheSize();
    if (bytes > budget) {
      LOG_WITH_POSITION(
          LOG_ERROR,
          "The tree of %s has %llu blocks, whose state needs %llu MiB, more than the project's memory "
          "budget of %llu MiB: it is not shown.",
          project.GetProjectName().c_str(), static_cast<unsigned long long>(nodes),
          static_cast<unsigned long long>(bytes >> 20), static_cast<unsigned long long>(budget >> 20));
      // The previous project goes as well, so a refused tree does not leave the old one on show.
      Unbind();
      return false;
    }
  }

  // Binding and tree geometry.
  m_isAttached = isAttached;
  // The parameter is moved from here, so everything below has to ask m_project.
  m_project = std::move(project);
  m_blockSize = m_project.GetBlockSize();
  m_treeK = m_project.GetTreeK();
  m_height = m_project.GetPyramidHeight();
  m_nodeCount = NodeCount(m_treeK, m_height);
  const size_t nodes = static_cast<size_t>(std::max<int64_t>(m_nodeCount, 0));

  // Slots. Textures are made on their first upload, so a driver used only
  // for value queries needs no GL context.
  for (BlockSlot& slot : m_blocks)
    if (slot.texture.IsAllocated()) slot.texture.Release();
  // Resizing keeps slots that already exist, so the loop below clears what an earlier binding left
  // in them.
  m_blocks.resize(nodes);
  for (BlockSlot& slot : m_blocks) {
    slot.loaded = false;
    slot.frame = 0;
  }
  m_absent.assign(nodes, false);
  m_stop.resize(nodes, false);

  // Stamps; the heap keys on them (and starts empty).
  m_lastUse.assign(nodes, kNeverUsed);
  m_heap.SetKeys(&m_lastUse);

  // The raster type combines data type and channel count, so the block size below covers all
  // channels. A block of 64 x 64 x 64 voxels at 2 bytes each takes 524288 bytes.
  const Raster::DataType rasterType =
      ProjectIO::DataTypeAndChannelToRasterType(m_project.GetDataType(), m_project.GetChannelCount());
  m_blockBytes = static_cast<int32_t>(Raster::GetBytesPerVoxel(rasterType) * size_t(m_blockSize.x) *
                                      size_t(m_blockSize.y) * size_t(m_blockSize.z));

  m_transformation = transformation;
  m_schemes = schemes;
  m_renderer = dvr;

  // Mask octree.
  m_maskWriter.reset();
  if (m_renderer) {
    // Rounds each axis up to a multiple of 4: 62 becomes 65 & ~3 = 64, and 64 stays 64.
    m_maskDimensions = (m_blockSize + 3) & ~3;
    m_renderer->SetMaskDimensions(m_blockSize);
    m_maskRasterUpdated.resize(nodes, true);
    for (VoxelBlockTexture& texture : m_maskTextures)
      if (texture.IsAllocated()) texture.Release();
    m_maskTextures.resize(nodes);
    std::filesystem::path path = m_project.GetPathToVxgFile();
    // The mask file lies beside the project file and differs from it only in the extension.
    path.replace_extension(".vxk");
    m_maskOctreePath = path.string();
    // Reads m_maskOctreePath, m_maskDimensions, m_height and m_treeK, so it has to come after all
    // of them are set.
    ReadMaskOctreeFile();
  }
  // Two bytes per voxel, matching the UINT16 type that ReadMaskOctreeFile puts in the mask header.
  m_maskBlockBytes = 2 * m_maskDimensions.x * m_maskDimensions.y * m_maskDimensions.z;

  m_core = core;
  m_frame = 0;
  m_useCounter = 0;
  m_useHeadClipping = true;
  // The old textures were released above, so the count of resident blocks starts again from zero.
  m_residentBlocks.exchange(0);
  m_residentMaskBlocks = 0;
  m_frameBudget = 1073741824;
  m_requestLog.clear();
  m_candidates.clear();
  m_drawList.clear();
  m_drawnIds.clear();
  // A counter of this project's own: predicates of loads queued for an
  // earlier binding keep theirs.
  m_missingBlocks = std::make_shared<std::atomic<int32_t>>(0);

  // The cache ceiling, never below 27 blocks.
  const octree_internal::VideoMemory memory = octree_internal::QueryVideoMemory(m_core);
  m_videoMemoryFromSetting = memory.fromSetting;
  m_freeVideoMemoryKiB = memory.kib;
  // KiB times 8192 / 10 is 80 percent of the free memory in bytes: 1000000 KiB give 819200000. The
  // cast comes before the product because 4 GiB, or 4194304 KiB, times 8192 no longer fits in 32
  // bits.
  m_budgetCeiling = std::max(static_cast<uint64_t>(m_freeVideoMemoryKiB) * 8192 / 10,
                             static_cast<uint64_t>(std::max(m_blockBytes, 0)) * 27);
  // Without a block size there is nothing to divide by, so the cache limits are zero.
  if (m_blockBytes < 1) {
    m_maxCachedBlocks = 0;
    m_maxCachedBlocksWithMasks = 0;
  } else {
    // With masks, a cached block costs its own bytes plus those of its mask. A ceiling of
    // 819200000 bytes and 524288 bytes for each of the two gives 1562 blocks without masks and 781
    // with them.
    m_maxCachedBlocks = static_cast<int32_t>(m_budgetCeiling / uint64_t(m_blockBytes));
    m_maxCachedBlocksWithMasks =
        static_cast<int32_t>(m_budgetCeiling / (uint64_t(m_blockBytes) + uint64_t(std::max(m_maskBlockBytes, 0))));
  }

  m_levelOfDetailScale = 1.0f;
  m_cutPlaneCount = 0;
  m_cutPlaneIndex = 0;
  {
    std::lock_guard<std::mutex> lock(m_cutPlaneMutex);
    m_cutPlanes.resize(kCutPlaneCapacity, glm::vec4(0.0f));
  }

  m_roiActive = false;
  m_countVolume = false;
  m_maskedVolume.assign(kMaskedVolumeEntries, 0.0f);
  m_maskID = 1;
  m_forceHighRes = false;
  m_resolutionMode = 0;

  // "maxLevel" counts levels (1 = the root alone).
  const int maxLevel = ConfigManager::GetVariable<int>("maxLevel");
  // The limit is a level index while the setting is a count: 1 gives level 0, the root alone. A
  // count beyond the tree is cut to its height, and 0 sets no limit.
  m_levelLimit = maxLevel != 0 ? std::min(m_height, maxLevel - 1) : m_height;
  m_blockStop = ConfigManager::GetVariable<float>("blockStop");
  m_showSubBoxes = ConfigManager::GetVariable<bool>("showSubBoundBoxs");

  // The patch framebuffers need GL, which only a driver that draws has.
  m_saturatedPercentage = glm::vec2(0.0f);
  m_orthogonalPatches = false;
  m_patchFramebuffers.clear();
  for (int i = 0; i < 3; ++i) {
    m_patchFramebuffers.push_back(std::make_unique<QX::FBO>());
    if (m_renderer) m_patchFramebuffers.back()->Init(512, 512, false, true, true, false);
  }

  m_patchVector = glm::vec3(0.0f);
  m_patchMatrix = glm::mat4(1.0f);
  m_patchValue = 0.0f;
  std::lock_guard<std::mutex> lock(m_savingMutex);
  // A save flag left over from an earlier project would make GetNextMaskBlockToSave turn away
  // every call without force.
  m_savingMaskBlock = false;
  return true;
}

// The textures are released first, while the lists that hold them still exist; emptying the lists
// earlier would leave ClearCache and ClearMaskNodes nothing to walk over.
void OctreeDriver::Unbind() {
  ClearCache();
  ClearMaskNodes();
  m_maskWriter.reset();
  m_blocks = {};
  m_absent = {};
  m_stop = {};
  m_lastUse = {};
  // The heap orders its ids by these stamps, so it is set up anew once the list has been emptied.
  m_heap.SetKeys(&m_lastUse);
  m_maskTextures = {};
  m_maskRasterUpdated = {};
  m_drawList.clear();
  m_drawnIds.clear();
  m_candidates.clear();
  // A zero node count makes GetValueAtPosition answer 0 at once.
  m_nodeCount = 0;
  m_height = 0;
  m_project = ProjectIO::Project();
  m_missingBlocks = std::make_shared<std::atomic<int32_t>>(0);
}

void OctreeDriver::ReadMaskOctreeFile() {
  m_maskWriter = std::make_shared<ProjectIO::MaskOctreeWriter>();
  // Without a path the writer exists but is not opened.
  if (m_maskOctreePath.empty()) return;
  ProjectIO::MainHeader header;
  header.blockSize = m_maskDimensions;
  header.frameCount = std::max(m_project.GetFrameCount(), 1);
  header.pyramidHeight = m_height;
  header.channels = 1;
  header.dataType = ProjectIO::UINT16;
  if (!m_maskWriter->Open(m_maskOctreePath, header, m_treeK)) VXASSERT(false, "Vxk file is broken.");
}

std::vector<int> OctreeDriver::TakeRequestLog() {
  std::vector<int> log;
  // The swap hands over the entries and leaves the member empty, so each request is reported to
  // one caller only.
  log.swap(m_requestLog);
  return log;
}

OctreeDriver::Box OctreeDriver::GetRootBox() const {
  if (!m_transformation) return {};
  return {m_transformation->GetBoundingBox().min, m_transformation->GetBoundingBox().max};
}

bool OctreeDriver::IsNode(int node) const { return node >= 0 && static_cast<size_t>(node) < m_blocks.size(); }

VoxelBlockTexture& OctreeDriver::GetNodeByID(int node) {
  if (IsNode(node)) return m_blocks[static_cast<size_t>(node)].texture;
  LOG_WITH_POSITION(LOG_WARNING, "Node %d is outside the block tree of %lld nodes.", node,
                    static_cast<long long>(m_blocks.size()));
  m_outsideNode = VoxelBlockTexture();
  return m_outsideNode;
}

VoxelBlockTexture OctreeDriver::GetMaskOctreeVoxelGrid(int node) const {
  if (node >= 0 && static_cast<size_t>(node) < m_maskTextures.size()) return m_maskTextures[static_cast<size_t>(node)];
  return VoxelBlockTexture();
}

// A count that has dropped below zero reads as nothing missing.
int OctreeDriver::GetCountOfMissingBlock() const { return std::max(m_missingBlocks->load(), 0); }

uint64_t OctreeDriver::HeldVideoMemory() const {
  // Worked out from the two counters, not asked from the driver, so any code that makes or
  // releases a texture has to keep them in step.
  return m_residentBlocks.load() * uint64_t(std::max(m_blockBytes, 0)) +
         uint64_t(std::max(m_residentMaskBlocks, 0)) * uint64_t(std::max(m_maskBlockBytes, 0));
}

// The caller has to pass a valid node, as there is no range test here. The node's heap entry
// stays; ReduceCacheByIDs rebuilds the heap itself after its releases.
void OctreeDriver::ReleaseBlock(int node) {
  BlockSlot& slot = m_blocks[static_cast<size_t>(node)];
  if (slot.texture.IsAllocated()) {
    slot.texture.Release();
    if (m_residentBlocks.load() > 0) --m_residentBlocks;
  }
  slot.loaded = false;
}

// ---- Cache ----

void OctreeDriver::ClearCache() {
  for (BlockSlot& slot : m_blocks) {
    if (slot.texture.IsAllocated()) slot.texture.Release();
    slot.loaded = false;
  }
  m_residentBlocks.exchange(0);
  // Drains the heap too, since its ids refer to blocks that are no longer held.
  uint64_t id = 0;
  while (m_heap.Pop(id)) {
  }
}

void OctreeDriver::ReduceCacheByIDs(const std::set<int>& keep) {
  for (size_t node = 0; node < m_blocks.size(); ++node) {
    const BlockSlot& slot = m_blocks[node];
    // Either sign of use is enough: a slot may be marked loaded without a texture, or hold a
    // texture without the mark.
    if ((slot.loaded || slot.texture.IsAllocated()) && keep.count(static_cast<int>(node)) == 0)
      ReleaseBlock(static_cast<int>(node));
  }
  // Kept ids wait in a side list until the heap is empty. Pushed back at once they would be popped
  // again, and the loop would not end.
  std::vector<uint64_t> kept;
  uint64_t id = 0;
  while (m_heap.Pop(id))
    if (keep.count(static_cast<int>(id)) != 0) kept.push_back(id);
  for (uint64_t node : kept) m_heap.Push(node);
}

bool OctreeDriver::CanKeyFramingProceed() const {
  if (GetCountOfMissingBlock() == 0) return true;
  // Blocks are still missing, but if one more would not fit the budget, waiting cannot bring them
  // in. With the budget set by Init and blocks of 524288 bytes, 2048 fit: the answer is false at
  // 2047 resident blocks and true at 2048.
  return uint64_t(std::max(m_blockBytes, 0)) * (m_residentBlocks.load() + 1) > m_frameBudget;
}

uint64_t OctreeDriver::GetOctreeBlockOffsetByID(int node) const {
  // Looks in the table of the current frame. Having no writer counts as having no entry, and
  // callers have to take a result of 0 as "no block".
  const uint64_t entry = m_maskWriter ? m_maskWriter->GetOffset(m_frame, node) : 0;
  if (entry == 0) {
    VXASSERT(false, "Mask block meta data is corrupted.");
    return 0;
  }
  return entry + 20;
}

// ---- Cut planes ----

void OctreeDriver::ShareShaderVariant(int variant) {
  MultiplayerClient* client = m_core ? m_core->GetMultiplayerClient() : nullptr;
  if (client) client->UpdateShaderVariant(variant);
}

// Stores the plane at the current index and returns its position counted from 1, or 0 if it was
// not stored. The CUT_PLANE option is switched on either way; notify only decides whether the new
// shader variant is shared with other users.
int OctreeDriver::SetCutPlaneObject(glm::vec4 plane, bool notify) {
  RenderSchemes::Render* render = m_schemes ? m_schemes->GetCurrentRender() : nullptr;
  if (render && !render->IsOptionEnabled("CUT_PLANE")) {
    render->EnableOption("CUT_PLANE", true, false);
    if (notify) ShareShaderVariant(render->GetActiveVariant());
  }
  // The index is set without a bound test (SelectCutplaneIndex).
  if (m_cutPlaneIndex < 0 || m_cutPlaneIndex >= kCutPlaneCapacity) {
    LOG_WITH_POSITION(LOG_WARNING, "Cut plane %d is outside the %d planes; not stored.", m_cutPlaneIndex,
                      kCutPlaneCapacity);
    return 0;
  }
  // GetCutPlaneList copies the list under the same mutex, so it sees neither a half-done resize
  // nor a half-written plane.
  std::lock_guard<std::mutex> lock(m_cutPlaneMutex);
  // A plane may come before the driver is bound to a store (which sizes the list).
  if (m_cutPlanes.size() < size_t(kCutPlaneCapacity)) m_cutPlanes.resize(kCutPlaneCapacity, glm::vec4(0.0f));
  m_cutPlanes[size_t(m_cutPlaneIndex)] = plane;
  // The count reaches up to the highest index used. Storing at index 3 first gives a count of 4,
  // and DrawBlock turns the zero planes below it into ones that cut nothing.
  m_cutPlaneCount = std::max(m_cutPlaneCount, m_cutPlaneIndex + 1);
  return m_cutPlaneIndex + 1;
}

void OctreeDriver::RemoveCutplane(int index) {
  if (index < 0 || index >= kCutPlaneCapacity) return;
  {
    std::lock_guard<std::mutex> lock(m_cutPlaneMutex);
    if (m_cutPlanes.size() < size_t(kCutPlaneCapacity)) m_cutPlanes.resize(kCutPlaneCapacity, glm::vec4(0.0f));
    // Erasing moves later planes down by one, and the zero plane added at the end keeps the list
    // at full capacity. Removing plane 1 of three turns plane 2 into plane 1 and leaves count and
    // index at 2, the first free place.
    m_cutPlanes.erase(m_cutPlanes.begin() + index);
    m_cutPlanes.push_back(glm::vec4(0.0f));
  }
  m_cutPlaneCount = std::max(m_cutPlaneCount - 1, 0);
  m_cutPlaneIndex = m_cutPlaneCount;
  // The renderer still holds the last plane at its old place, which is now past the end, so that
  // place is zeroed.
  if (m_renderer) m_renderer->SetCutPlane(m_cutPlaneIndex, glm::vec4(0.0f));
}

void OctreeDriver::ResetCutplane(bool notify) {
  m_cutPlaneCount = 0;
  m_cutPlaneIndex = 0;
  {
    std::lock_guard<std::mutex> lock(m_cutPlaneMutex);
    m_cutPlanes.assign(kCutPlaneCapacity, glm::vec4(0.0f));
  }
  if (m_renderer) m_renderer->ClearCutPlanes();
  RenderSchemes::Render* render = m_schemes ? m_schemes->GetCurrentRender() : nullptr;
  // Without notify the option stays on, and the zero count leaves nothing to cut.
  if (render && render->IsOptionEnabled("CUT_PLANE") && notify) {
    render->EnableOption("CUT_PLANE", false, false);
    ShareShaderVariant(render->GetActiveVariant());
  }
}

std::vector<glm::vec4> OctreeDriver::GetCutPlaneList() const {
  std::lock_guard<std::mutex> lock(m_cutPlaneMutex);
  // The copy has the list's full length, unused zero planes included, so its size does not tell
  // how many planes are in use.
  return m_cutPlanes;
}

// Going forward wraps from the last plane to the first, while PreviousCutplane stops at 0.
void OctreeDriver::NextCutplane() { m_cutPlaneIndex = m_cutPlaneIndex < kCutPlaneCapacity - 1 ? m_cutPlaneIndex + 1 : 0; }

void OctreeDriver::PreviousCutplane() {
  if (m_cutPlaneIndex > 0) --m_cutPlaneIndex;
}

// ---- Mask saving queue ----

void OctreeDriver::SaveUpdatedMaskBlocks() {
  // In demo mode nothing is queued, yet the list of updated blocks is still emptied below, so
  // those changes are not saved later either.
  if (!ConfigManager::GetVariable<bool>("demoMode")) {
    for (int node : m_updatedMaskBlocks) {
      if (node < 0 || size_t(node) >= m_maskTextures.size() || !m_maskTextures[size_t(node)].IsAllocated()) continue;
      m_saveQueue.insert(node);
      m_downSampleBlocks.insert(node);
    }
  }
  m_updatedMaskBlocks.clear();
}

// Hands out one block at a time: the flag set here holds back further calls without force until
// SetIsSavingMaskBlock(false). The mutex guards that flag. The functions that fill the queue do
// not take it, so they belong on the same thread as this call.
int OctreeDriver::GetNextMaskBlockToSave(bool force) {
  if (m_saveQueue.empty()) return -1;
  std::lock_guard<std::mutex> lock(m_savingMutex);
  if (!force && m_savingMaskBlock) return -1;
  const int node = *m_saveQueue.begin();
  m_savingMaskBlock = true;
  m_saveQueue.erase(m_saveQueue.begin());
  return node;
}

void OctreeDriver::QueueMaskBlockForSaving(int node) {
  // Unlike SaveUpdatedMaskBlocks, this looks at neither demo mode nor whether the block has a
  // texture, and it does not mark the block for downsampling.
  if (node >= 0 && size_t(node) < m_maskTextures.size()) m_saveQueue.insert(node);
}

void OctreeDriver::ResetMaskedVolume() {
  std::fill(m_maskedVolume.begin(), m_maskedVolume.end(), 0.0f);
  if (ROIManager* roi = CurrentRoiManager(m_core)) roi->SetAreMenusDirty({true, true});
}

// Sized by the mask textures, so both lists keep one entry per node.
void OctreeDriver::ResetMaskRasterUpdated(bool value) { m_maskRasterUpdated.assign(m_maskTextures.size(), value); }

void OctreeDriver::ClearMaskNodes() {
  std::fill(m_maskRasterUpdated.begin(), m_maskRasterUpdated.end(), true);
  for (VoxelBlockTexture& texture : m_maskTextures)
    if (texture.IsAllocated()) texture.Release();
  m_residentMaskBlocks = 0;
}

void OctreeDriver::SetIsSavingMaskBlock(bool saving) {
  std::lock_guard<std::mutex> lock(m_savingMutex);
  m_savingMaskBlock = saving;
}

// ---- Value query and measurement requests ----

int OctreeDriver::GetValueAtPosition(int frame, int channel, glm::vec3 position) {
  if (!m_project.IsBound() || m_nodeCount <= 0) return 0;
  const int h = m_height;
  // Blocks along one axis at the deepest level.
  const int d = 1 << h;
  const glm::ivec3 b = m_blockSize;
  const int k = m_treeK;
  // Positions come in voxels measured from the volume's centre. With height 2 and blocks of 64 the
  // axis runs from -128 to 128, and the shift takes -100 to 28.
  position += glm::vec3(d) * glm::vec3(b) * 0.5f;
  // Outside the volume (NaN and infinities included): no block holds it.
  for (int axis = 0; axis < 3; ++axis)
    if (!(position[axis] >= 0.0f && position[axis] < float(d) * float(b[axis]))) return 0;
  glm::ivec3 q = glm::ivec3(position) / b;
  // Extent in blocks of the node reached so far; it halves with each level of the descent below.
  glm::ivec3 e(d);
  if (k == 4) e.z = 1;
  // Id of the first block on the deepest level, equal to the number of nodes above it: (64 - 1) /
  // 7 = 9 for an octree of height 2.
  int64_t node = (IntPow(k, h) - 1) / (k - 1);
  const int axes = k == 8 ? 3 : 2;
  // Descends from the root, adding for each upper half the number of leaves skipped. In an octree
  // of height 2, block (3, 0, 1) starts at 9, gains 8 for the upper x half, then 1 for x and 4 for
  // z, and ends as node 22. The position loses the same offsets and ends up relative to that
  // block.
  for (int c = h - 1; c >= 0; --c) {
    for (int i = 0; i < axes; ++i) {
      if (q[i] >= e[i] / 2) {
        q[i] -= e[i] / 2;
        position[i] -= static_cast<float>(e[i] * b[i] / 2);
        node += (int64_t(1) << i) * IntPow(k, c);
      }
      e[i] /= 2;
    }
  }
  const int id = static_cast<int>(node);

  // A block the project cannot deliver answers 0 instead of blocking.
  if (!m_project.DoesBlockExist(frame, id)) return 0;
  Raster raster = m_project.GetBlock(frame, id, true, [] { return true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kValueWaitMs);
  // The caller is held here until the block arrives or the deadline passes. Existence is asked
  // again on every turn, so a block found absent in the meantime ends the wait early.
  while (!raster.Valid()) {
    if (!m_project.DoesBlockExist(frame, id)) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      LogMessage(LOG_WARNING, "Block %d of frame %d did not arrive within %lld ms; value 0.", id, frame,
                 static_cast<long long>(kValueWaitMs));
      return 0;
    }
    std::this_thread::yield();
    raster = m_project.GetBlock(frame, id, false);
  }

  const int channels = static_cast<int>(m_project.GetChannelCount());
  if (channel < 0 || channel >= channels) return 0;
  const glm::ivec3 p(position);
  const glm::ivec3 size = raster.GetSize();
  // Tests against the raster that was delivered, not the nominal block size, before any row is
  // addressed.
  if (p.x < 0 || p.y < 0 || p.z < 0 || p.x >= size.x || p.y >= size.y || p.z >= size.z) return 0;
  const unsigned char* row = raster.GetScanLinePtr(p.y, p.z);
  // Channels are interleaved within a row: with 3 channels, channel 2 of voxel 10 is element 32,
  // which is byte 64 for 16-bit data.
  const size_t element = size_t(channel) + size_t(p.x) * size_t(channels);
  switch (m_project.GetDataType()) {
    case ProjectIO::UINT8:
      return row[element];
    case ProjectIO::UINT16: {
      uint16_t value = 0;
      // The row is a plain byte pointer, so wider values are copied out instead of being read
      // through a cast pointer.
      std::memcpy(&value, row + element * 2, 2);
      return value;
    }
    case ProjectIO::UINT32: {
      uint32_t value = 0;
      std::memcpy(&value, row + element * 4, 4);
      return static_cast<int>(value);
    }
    case ProjectIO::HALF_FLOAT: {
      uint16_t bits = 0;
      std::memcpy(&bits, row + element * 2, 2);
      // The fraction is lost, so 0.75 reads as 0, and infinity is clamped to the int limit.
      return SaturatedInt(glm::unpackHalf1x16(bits));
    }
    case ProjectIO::FLOAT: {
      float value = 0.0f;
      std::memcpy(&value, row + element * 4, 4);
      return SaturatedInt(value);
    }
  }
  return 0;
}

// While a request waits, later calls are dropped, and that includes one with create false, so this
// cannot cancel a request before a frame has had its chance to serve it.
void OctreeDriver::SetCreateHistogram(bool create, int mode, bool flag) {
  // A pending request waits for the pass of the next frame; one that a frame
  // could not serve gives way, so it never turns later requests away.
  if (m_histogramPending && !m_histogramUnserved) return;
  m_histogramUnserved = false;
  m_histogramPending = create;
  m_histogramMode = mode;
  m_histogramFlag = flag;
}

void OctreeDriver::ResetHistogram() {
  m_averageIntensities = glm::vec4(0.0f);
  const int channels = m_project.IsBound() ? static_cast<int>(m_project.GetChannelCount()) : 0;
  // Marks channels the project does not have: two channels give (0, 0, -1, -1), and no project
  // gives -1 throughout.
  for (int i = std::max(channels, 0); i < 4; ++i) m_averageIntensities[i] = -1.0f;
  m_porosity = 0.0f;
  m_histogram.assign(256, glm::vec4(0.0f));
}

// ---- Accessors ----

void OctreeDriver::SetRoi(glm::vec3 min, glm::vec3 max) {
  m_roi = {min, max};
  m_roiActive = true;
}

void OctreeDriver::SetAutoWindowSaturatedPercentage(glm::vec2 p) {
  if (p.x + p.y >= 1.0f) p = glm::vec2(std::min(p.x, p.y));
  m_saturatedPercentage = p;
}

float OctreeDriver::GetMaskedVolumeByID(int id) const {
  // Only the low 16 bits count, as mask tags are 16 bits wide: 65537 addresses entry 1 and -1
  // addresses entry 65535, which the size test then checks.
  const size_t index = static_cast<uint16_t>(id);
  return index < m_maskedVolume.size() ? m_maskedVolume[index] : 0.0f;
}

void OctreeDriver::SetMaskedVolumeByID(int id, float volume) {
  const size_t index = static_cast<uint16_t>(id);
  if (index < m_maskedVolume.size()) m_maskedVolume[index] = volume;
}

std::vector<uint16_t> OctreeDriver::GetMaskedTags() const {
  std::vector<uint16_t> tags;
  // Entry 0 is left out, and a tag is listed only with a volume above zero, so the list is empty
  // after ResetMaskedVolume.
  for (size_t id = 1; id < m_maskedVolume.size() && id < kMaskedVolumeEntries; ++id)
    if (m_maskedVolume[id] > 0.0f) tags.push_back(static_cast<uint16_t>(id));
  return tags;
}

int OctreeDriver::GetMaxCachedBlockCount() const {
  return m_renderer && m_renderer->GetMaskType() ? m_maxCachedBlocksWithMasks : m_maxCachedBlocks;
}

glm::mat4 OctreeDriver::GetColorMatrix() const { return m_renderer ? m_renderer->GetColorMatrix() : glm::mat4(1.0f); }

void OctreeDriver::EnableOrthogonalPatches(bool enable) {
  // While this is on, Draw returns before drawing any block.
  m_orthogonalPatches = enable;
  m_patchValue = 0.0f;
  m_patchSizeReported = false;
}

void OctreeDriver::SetOrthogonalPatches(glm::vec3 v, glm::mat4 m, float f) {
  m_patchVector = v;
  m_patchMatrix = m;
  // Has to be compared before the new value is stored, or a change would go unnoticed.
  if (f != m_patchValue) m_patchSizeReported = false;
  m_patchValue = f;
}
