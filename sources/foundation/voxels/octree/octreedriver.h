// OctreeDriver: streams the blocks of one opened project to the GPU by level
// of detail and draws them front to back through the project's volume
// renderer.
//
// The blocks form a complete K-ary tree (K = 8, or 4 for flat tiles): node 0
// is the root, the children of a are aK + 1 .. aK + K, level H is the full
// resolution. Each frame the owner calls Update (pick the blocks the view
// needs, request them from the project, upload the arrived ones within the
// video-memory budget, evict the least recently used), then Draw, then
// OnDrawFinish.
//
// Threads: the thread that owns the GL context, except the still-wanted
// predicates handed to the project, which the back end's reader runs; they
// read an immutable per-frame snapshot and an atomic missing count, never
// the driver itself, so a queued load may outlive the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/meshset/frustum.h"
#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "projectfileio/index.h"
#include "projectfileio/maskoctreewriter.h"
#include "projectfileio/minheap.h"
#include "projectfileio/projectio.h"
#include "qxframework/qxcamera.h"

namespace QX {
class FBO;
class Shader;
}  // namespace QX
class Core;
class DenseVoxelRenderer;
class ITransformation;
class RenderSchemes;

// One block to draw: its box in volume-local coordinates and its node id.
struct DrawListEntry {
  glm::vec3 min{0.0f};
  glm::vec3 max{0.0f};
  int32_t id = 0;
};

class OctreeDriver {
 public:
  // "blockStop" (voxels per radian at which refinement stops) for a working
  // set of 1 in the settings menu, which steps it from 0.1 to 2.0: the
  // default, about one voxel per screen pixel.
  static constexpr float kBlockStopPerWorkingSet = 1000.0f;

  // A node box in volume-local coordinates.
  struct Box {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
  };
  // A node the selection wants: nearest first by distance from the eye point
  // to the centre of its own box; the requesting box is the parent's for a
  // child requested by its parent.
  struct Candidate {
    int32_t id = 0;
    float distance = 0.0f;
    Box requesting;
    Box own;
  };
  // Everything the still-wanted predicate may look at, frozen per frame.
  struct VisibilitySnapshot;

  static constexpr int kCutPlaneCapacity = 10;
  static constexpr uint64_t kFrameUploadCap = 134217728;  // 128 MiB per frame
  static constexpr float kFarLimit = 7.0f;                // world units
  static constexpr int64_t kNeverUsed = INT64_MAX;
  // DrawAllBlocks stops waiting when no block got done for this long.
  static constexpr int64_t kForcedDrawWaitMs = 10000;

  OctreeDriver();
  OctreeDriver(const OctreeDriver&) = delete;
  OctreeDriver& operator=(const OctreeDriver&) = delete;
  ~OctreeDriver();

  // Binds the driver to an opened project and resets all per-node state.
  // schemes and dvr may be null (value queries only); without dvr no mask
  // octree is set up. core may be null: no head tracking, no tablet, the
  // free video memory from the setting. A tree read in place (MouseLight,
  // Imaris) whose per-node state would exceed the project's memory budget
  // (its cache size) is refused with an error line: false, and the driver
  // is left bound to nothing.
  bool Init(ProjectIO::Project project, ITransformation* transformation, RenderSchemes* schemes,
            DenseVoxelRenderer* dvr, Core* core, bool isAttached);
  // Bytes of per-node state a driver keeps for each node of a tree.
  static uint64_t StateBytesPerNode(bool withMasks);

  // ---- Tree arithmetic ----
  // (K^(H+1) - 1) / (K - 1).
  static int64_t NodeCount(int treeK, int height);
  // Steps to the root.
  static int LevelOfNode(int64_t node, int treeK);
  // The child's box; an unsupported K or child number is reported.
  static Box GetChildBox(const Box& parent, int child, int treeK);
  Box GetChildBox(const Box& parent, int child) const { return GetChildBox(parent, child, m_treeK); }

  // ---- Per frame ----
  void Update();
  void Draw(int depthTexture, bool multisampled, QX::Camera* camera);
  void DrawBlock(QX::Camera* camera, int node, DrawListEntry entry, QX::Shader* shader);
  void DrawFixedLevel(QX::Camera* camera);
  void DrawAllBlocks(QX::Camera* camera);
  void DrawSubBoundingBoxes();
  void SetPaintVisible(QX::Shader* program, int node, bool visible);
  void OnDrawFinish();
  // Nearest first from the head reference point.
  bool BlockDistanceLess(const DrawListEntry& a, const DrawListEntry& b) const;

  // ---- Selection and loading ----
  void SelectLevelOfDetail(int node, const Box& box, int levelsLeft);
  void SelectFixedLevel(int node, const Box& box);
  bool IsBlockVisible(const Box& box) const;
  static bool IsBoxBehindPlane(const Box& box, const glm::vec4& plane);
  float GetBlockDetail(const Box& box) const;
  bool IntersectsRoi(const Box& box) const;
  float GetBlockDistance(const Box& box) const;
  void AddCandidate(int node, const Box& box);
  void AddChildCandidates(int node, const Box& box);
  void LoadCandidate(const Candidate& record);
  void CollectDrawList(int node, const Box& box);
  void CollectFixedLevelDrawList(int node, const Box& box, std::set<int>& kept);
  void CollectForcedDrawList(int node, const Box& box);

  // ---- Cache ----
  void ClearCache();
  void ReduceCacheByIDs(const std::set<int>& keep);
  bool CanKeyFramingProceed() const;
  uint64_t GetOctreeBlockOffsetByID(int node) const;

  // ---- Cut planes ----
  int SetCutPlaneObject(glm::vec4 plane, bool notify = true);
  void RemoveCutplane(int index);
  void ResetCutplane(bool notify = true);
  int GetCutPlaneCount() const { return m_cutPlaneCount; }
  int GetCutplaneIndex() const { return m_cutPlaneIndex; }
  void SelectCutplaneIndex(int index) { m_cutPlaneIndex = index; }
  std::vector<glm::vec4> GetCutPlaneList() const;
  void NextCutplane();
  void PreviousCutplane();

  // ---- Slices ----
  // Draws the loaded blocks seen through (view, projection) with the slice
  // render's program into the renderer's 512 x 512 colour target and returns
  // it; the caller's framebuffer, viewport and depth state are kept.
  QX::FBO* RenderSlice(glm::mat4 view, glm::mat4 projection, bool useIntensity);
  // The three orthogonal patches through the patch centre, rendered into the
  // driver's framebuffers and handed to the project's slice renderer. Does
  // nothing while patches are disabled, nor for a size of 0 or less.
  void RenderOrthogonalPatches();
  // Patch i's rotation in the patch frame (columns: the patch's axes).
  static glm::mat4 PatchRotation(int patch);
  QX::FBO* GetPatchFramebuffer(int patch) {
    return patch >= 0 && size_t(patch) < m_patchFramebuffers.size() ? m_patchFramebuffers[size_t(patch)].get()
                                                                     : nullptr;
  }

  // ---- Mask octree ----
  // Mask blocks are kept per (current frame, node), on the GPU as one R16
  // texture per node and in the ".vxk" file through the writer.
  // Loads the node's stored block when its texture is the placeholder; binds
  // the texture to unit 6 in every case.
  void EnsureMaskBlock(int node);
  // Loads each node's stored block as its mask texture; a node without a
  // record is reported and left as it is.
  void LoadMaskBlocks(const std::vector<int>& nodes);
  // A new texture (bound to unit 6 while set up) with the node's stored block,
  // or a zeroed 4 x 4 x 4 block without a record.
  VoxelBlockTexture GetMaskBlockFromFile(int node);
  // Paints the renderer's current stroke into the node's mask block, at most
  // once per node until the flags are re-armed. The stroke's erase mode is
  // the renderer's; `erase` is what the caller asked for, kept for the log.
  void PaintMaskBlock(int node, DrawListEntry entry, glm::vec3 volumeMin, glm::vec3 volumeMax, glm::vec3 roiMin,
                      glm::vec3 roiMax, bool erase);
  // Appends an empty record for the node (nothing with "demoMode" or when it
  // has one); false when the file could not take it (no offset recorded).
  bool AppendMaskBlock(int node);
  // Rebuilds the parents of the nodes from their children on the GPU, level
  // by level up to the root, and saves each rebuilt block.
  void DownSampleMaskBlocks(std::unordered_set<int> nodes, bool asynchronous);
  // The node's mask texture read back (R16 of the mask dimensions); empty
  // for a node without one.
  Raster ReadMaskBlockBack(int node);
  // Writes the node's mask texture into its record now. False when it has no
  // record or the write fails; the node is then queued again for saving.
  bool SaveMaskBlock(int node);
  std::shared_ptr<ProjectIO::MaskOctreeWriter> GetMaskOctreeWriter() const { return m_maskWriter; }
  // Another writer of the mask file in place of the driver's (tests put one
  // that fails there).
  void SetMaskOctreeWriter(std::shared_ptr<ProjectIO::MaskOctreeWriter> writer) { m_maskWriter = std::move(writer); }
  bool IsMaskBlockUpdated(int node) const {
    return node >= 0 && size_t(node) < m_maskRasterUpdated.size() && m_maskRasterUpdated[size_t(node)];
  }

  // ---- Mask saving queue ----
  void SaveUpdatedMaskBlocks();
  int GetNextMaskBlockToSave(bool force);
  // Puts a node back on the queue: a save of it did not reach the file.
  void QueueMaskBlockForSaving(int node);
  void ResetMaskedVolume();
  void ResetMaskRasterUpdated(bool value);
  void ClearMaskNodes();
  void SetIsSavingMaskBlock(bool saving);

  // ---- Value query and measurement requests ----
  // The voxel of the finest block at a position (voxels of the finest level,
  // centred on the volume); 0 outside the volume, for an absent block, or
  // when the block does not arrive within the wait limit.
  int GetValueAtPosition(int frame, int channel, glm::vec3 position);
  static constexpr int64_t kValueWaitMs = 10000;
  void SetCreateHistogram(bool create, int mode = 0, bool flag = false);
  void ResetHistogram();

  // ---- Accessors ----
  void SetFrame(int frame) { m_frame = frame; }
  int GetFrame() const { return m_frame; }
  void SetResolutionMode(int mode) { m_resolutionMode = mode; }
  bool GetIsLevelFixed() const { return m_resolutionMode != 0; }
  int GetFixedLevel() const { return m_levelLimit; }
  void SetForceHighRes(bool force) { m_forceHighRes = force; }
  bool GetForceHighRes() const { return m_forceHighRes; }
  void SetForcedDrawWaitMs(int64_t ms) { m_forcedDrawWaitMs = ms; }
  void SetUseHeadClipping(bool use) { m_useHeadClipping = use; }
  bool GetUseHeadClipping() const { return m_useHeadClipping; }
  void SetUseFakeHeadPosition(bool use) { m_useFakeHeadPosition = use; }
  void SetFakeHeadPosition(glm::vec3 position) { m_fakeHeadPosition = position; }
  glm::vec3 GetFakeHeadPosition() const { return m_fakeHeadPosition; }
  void SetRoi(glm::vec3 min, glm::vec3 max);
  Box GetRoi() const { return m_roi; }
  void SetCullMask(bool cull) { m_cullMask = cull; }
  bool GetCullMask() const { return m_cullMask; }
  void SetMaskID(int id) { m_maskID = static_cast<uint16_t>(id); }
  uint16_t GetMaskID() const { return m_maskID; }
  void SetCountVolume(bool count) { m_countVolume = count; }
  bool GetCountVolume() const { return m_countVolume; }
  void SetCalculateColoc(bool calculate) { m_calculateColoc = calculate; }
  bool GetCalculateColoc() const { return m_calculateColoc; }
  void SetGetIntenVsDis(bool get) { m_intenVsDis = get; }
  bool GetGetIntenVsDis() const { return m_intenVsDis; }
  // The finishing steps of Draw's measurement passes (called by it only):
  // the histogram (plain, automatic window or threshold, or the list of
  // values present), the masked volume per id, and the cast rays of the
  // intensity-versus-distance pass handed to the owner's ray caster.
  void FinishHistogram();
  void FinishCountVolume();
  void FinishIntensityVsDistance();
  int GetDisIntervalCount() const { return m_disIntervalCount; }
  void SetIsHistogramReady(bool ready) { m_histogramReady = ready; }
  bool GetIsHistogramReady() const { return m_histogramReady; }
  void SetIsColocReady(bool ready) { m_colocReady = ready; }
  bool GetIsColocReady() const { return m_colocReady; }
  void SetIsIntensityListReady(bool ready) { m_intensityListReady = ready; }
  bool GetIsIntensityListReady() const { return m_intensityListReady; }
  bool GetIsHistogramPending() const { return m_histogramPending; }
  int GetHistogramMode() const { return m_histogramMode; }
  void SetAutoWindowSaturatedPercentage(glm::vec2 p);
  glm::vec2 GetAutoWindowSaturatedPercentage() const { return m_saturatedPercentage; }
  std::vector<glm::vec4> GetHistogram() const { return m_histogram; }
  std::vector<float> GetIntensityList() const { return m_intensityList; }
  glm::vec4 GetAverageIntensities() const { return m_averageIntensities; }
  // Where the measurement passes leave a mask's mean intensities and volume.
  void SetAverageIntensities(glm::vec4 means) { m_averageIntensities = means; }
  void SetMaskedVolumeByID(int id, float volume);
  glm::vec2 GetColocCoeff() const { return m_colocCoeff; }
  float GetPorosity() const { return m_porosity; }
  float GetMaskedVolumeByID(int id) const;
  std::vector<uint16_t> GetMaskedTags() const;
  std::unordered_set<int> GetUpdatedMaskIDs() const { return m_updatedMaskBlocks; }
  std::unordered_set<int> GetBlockIDsForDownSample() const { return m_downSampleBlocks; }
  void ClearBlockIDsForDownSample() { m_downSampleBlocks.clear(); }
  std::string GetMaskOctreePath() const { return m_maskOctreePath; }
  // An empty texture for a node outside the tree.
  VoxelBlockTexture GetMaskOctreeVoxelGrid(int node) const;
  // A node outside the tree is reported and gets a scratch placeholder.
  VoxelBlockTexture& GetNodeByID(int node);
  // Blocks the last frame wanted and did not get; never below 0 (the count
  // belongs to the frame: loads queued by earlier frames do not change it).
  int GetCountOfMissingBlock() const;
  int GetMaxCachedBlockCount() const;
  glm::mat4 GetColorMatrix() const;
  void EnableOrthogonalPatches(bool enable);
  bool GetIsOrthogonalPatchesEnabled() const { return m_orthogonalPatches; }
  void SetOrthogonalPatches(glm::vec3 v, glm::mat4 m, float f);

  // ---- Measurement arithmetic ----
  // Weighted sums of a histogram pass's counters: `values` holds n x C x B
  // bin counters then n extra counters, `weights` one weight per block.
  struct HistogramSums {
    std::vector<glm::vec4> bins;  // B bins, channel c in lane c
    glm::vec4 totals{0.0f};
    float extra = 0.0f;           // the weighted extra counters (empty voxels)
  };
  static HistogramSums SumHistogram(const std::vector<uint32_t>& values, const std::vector<float>& weights,
                                    int channels, int bins);
  // On a normalised 256-bin histogram: the automatic window (low, high) and
  // threshold (low) of each channel as log-scale slider values; channels
  // from `channels` on keep -4 (and 0 for the window's high).
  static std::pair<glm::vec4, glm::vec4> AutoWindowValues(const std::vector<glm::vec4>& histogram, int channels,
                                                          glm::vec2 saturated);
  static glm::vec4 AutoThresholdValues(const std::vector<glm::vec4>& histogram, int channels);
  // A block's voxel volume in the volume's local units.
  static float BlockWeight(const DrawListEntry& entry, glm::ivec3 blockSize);

  // Read-only views for owners and tests.
  // The storage buffer of a measurement pass; 0 between passes.
  uint32_t GetMeasureBuffer() const { return m_measureBuffer; }
  int64_t GetNodeCount() const { return m_nodeCount; }
  int GetTreeK() const { return m_treeK; }
  int GetPyramidHeight() const { return m_height; }
  int32_t GetBlockByteSize() const { return m_blockBytes; }
  uint64_t GetResidentBlockCount() const { return m_residentBlocks.load(); }
  uint64_t GetUploadedThisFrame() const { return m_uploadedThisFrame.load(); }
  uint64_t GetFrameBudget() const { return m_frameBudget; }
  uint64_t GetBudgetCeiling() const { return m_budgetCeiling; }
  int32_t GetFreeVideoMemoryKiB() const { return m_freeVideoMemoryKiB; }
  float GetLevelOfDetailScale() const { return m_levelOfDetailScale; }
  void SetLevelOfDetailScale(float scale) { m_levelOfDetailScale = scale; }
  bool IsLoaded(int node) const { return IsNode(node) && m_blocks[static_cast<size_t>(node)].loaded; }
  bool IsAbsent(int node) const { return IsNode(node) && m_absent[static_cast<size_t>(node)]; }
  bool IsStop(int node) const { return IsNode(node) && m_stop[static_cast<size_t>(node)]; }
  int64_t GetLastUse(int node) const { return IsNode(node) ? m_lastUse[static_cast<size_t>(node)] : kNeverUsed; }
  // Bytes of block and mask textures resident on the GPU.
  uint64_t HeldVideoMemory() const;
  const std::vector<Candidate>& GetCandidates() const { return m_candidates; }
  const std::vector<DrawListEntry>& GetDrawList() const { return m_drawList; }
  // Every node id in the order LoadCandidate asked the project for it since
  // the last call (kept for tests and diagnostics; cleared by Init).
  std::vector<int> TakeRequestLog();
  Box GetRootBox() const;
  const ViewFrustum& GetFrustum() const { return m_frustum; }
  glm::vec3 GetHeadPositionInVolume() const { return m_headInVolume; }
  glm::vec3 GetHeadReferencePoint() const { return m_headReference; }
  void SetHeadReferencePoint(glm::vec3 point) { m_headReference = point; }
  const QX::Camera& GetSelectionCamera() const { return m_selectionCamera; }
  void SetSelectionCamera(const QX::Camera& camera) { m_selectionCamera = camera; }

 private:
  // Hands the active shader variant to the session's multiplayer client.
  void ShareShaderVariant(int variant);

  struct BlockSlot {
    VoxelBlockTexture texture;
    bool loaded = false;
    int32_t frame = 0;  // time frame of the data the texture holds
  };

  bool IsNode(int node) const;
  // Whether one more block (and its mask) may go to the GPU when the
  // video-memory setting is the budget: never past the setting.
  bool FitsVideoMemorySetting(bool withMask) const;
  // Stamps a node with the use counter and advances the counter.
  void Stamp(int node) { m_lastUse[static_cast<size_t>(node)] = static_cast<int64_t>(m_useCounter++); }
  // Releases a node's block texture (back to the placeholder).
  void ReleaseBlock(int node);
  // Pops the least recently used node (rebuilding the heap first); false when empty.
  bool PopLeastRecentlyUsed(uint64_t& node);
  void Evict();
  // The frame's snapshot for the still-wanted predicates.
  void TakeVisibilitySnapshot();
  // Sorted child records of a node, nearest to the head reference point first.
  std::vector<Candidate> SortedChildren(int node, const Box& box) const;
  // Draws the draw list in order: far limit, mask blocks, DrawBlock.
  void DrawList(QX::Camera* camera);
  // Applies the renderer's queued strokes and asks for fresh measurements.
  void ReplayQueuedStrokes();
  // The measurement pass of this frame over the drawn blocks, if one was asked for.
  void RunMeasurementPass();
  // Sizes the ray grid and the profile buffer; false when the pass must wait.
  bool SetUpIntensityVsDistance();
  // A zeroed storage buffer of `entries` counters at the binding point and
  // its CPU copy; false (logged, nothing allocated) past what GL takes.
  bool CreateMeasureBuffer(uint64_t entries, uint32_t binding);
  // Reads the buffer back into the CPU copy and deletes it.
  void ReadMeasureBuffer(uint32_t binding);
  void ReleaseMeasureBuffer();
  // The colocalisation coefficients from the read-back counters.
  void FinishColoc();
  // Cull mask: the painted blocks join the save and down-sample sets, or
  // the dense mask is saved.
  void FinishCullMask();
  glm::vec3 HeadWorldPosition(bool tracked) const;
  void ReadMaskOctreeFile();
  // Back to the state of a new driver: no project, no per-node state.
  void Unbind();
  // Reads the node's record of the current frame into its mask texture.
  void LoadMaskBlock(int node);
  // Makes the texture hold the raster with nearest filtering, counting a
  // newly resident mask block.
  void UploadMaskTexture(int node, const Raster& raster);
  void ReleaseMaskTexture(int node);
  Raster ZeroMaskRaster() const;

  // Project binding.
  ProjectIO::Project m_project;
  int m_treeK = 8;
  int m_height = 0;
  int64_t m_nodeCount = 0;
  glm::ivec3 m_blockSize{0};
  int32_t m_blockBytes = 0;
  bool m_isAttached = false;

  // Collaborators (not owned).
  ITransformation* m_transformation = nullptr;
  RenderSchemes* m_schemes = nullptr;
  DenseVoxelRenderer* m_renderer = nullptr;
  Core* m_core = nullptr;

  // Per node.
  std::vector<BlockSlot> m_blocks;
  std::vector<bool> m_absent;
  std::vector<bool> m_stop;
  std::vector<int64_t> m_lastUse;

  // Residency and budget.
  uint64_t m_useCounter = 0;
  std::atomic<uint64_t> m_residentBlocks{0};
  std::atomic<uint64_t> m_uploadedThisFrame{0};
  int32_t m_residentMaskBlocks = 0;
  // Shared with the predicates of queued loads.
  std::shared_ptr<std::atomic<int32_t>> m_missingBlocks = std::make_shared<std::atomic<int32_t>>(0);
  int32_t m_freeVideoMemoryKiB = 0;
  // The figure is the setting (the whole budget), not the driver's free memory.
  bool m_videoMemoryFromSetting = true;
  uint64_t m_frameBudget = 1073741824;
  uint64_t m_budgetCeiling = 0;
  int32_t m_maxCachedBlocks = 0;
  int32_t m_maxCachedBlocksWithMasks = 0;

  ProjectIO::MinHeap m_heap;

  // Selection work lists.
  std::vector<Candidate> m_candidates;
  std::vector<DrawListEntry> m_drawList;
  std::set<int> m_drawnIds;
  std::vector<int> m_requestLog;

  // View state.
  glm::vec3 m_headWorld{0.0f};
  glm::vec3 m_headInVolume{0.0f};
  glm::vec3 m_viewDirectionWorld{0.0f, 0.0f, -1.0f};
  glm::vec3 m_viewDirectionInVolume{0.0f, 0.0f, -1.0f};
  glm::vec3 m_headReference{0.0f};
  QX::Camera m_selectionCamera;
  ViewFrustum m_frustum;
  float m_levelOfDetailScale = 1.0f;
  glm::vec3 m_fakeHeadPosition{0.0f};
  bool m_useFakeHeadPosition = false;
  bool m_useHeadClipping = true;
  std::shared_ptr<const VisibilitySnapshot> m_snapshot;
  // Settings read once per Update rather than per node.
  float m_blockStop = 0.0f;
  bool m_showSubBoxes = false;

  // Selection settings.
  int32_t m_resolutionMode = 0;
  int32_t m_levelLimit = 0;
  bool m_forceHighRes = false;
  int64_t m_forcedDrawWaitMs = kForcedDrawWaitMs;
  int32_t m_frame = 0;
  Box m_roi;
  bool m_roiActive = false;
  bool m_cullMask = false;

  // Cut planes.
  std::vector<glm::vec4> m_cutPlanes;
  int m_cutPlaneCount = 0;
  int m_cutPlaneIndex = 0;
  mutable std::mutex m_cutPlaneMutex;

  // Mask octree.
  glm::ivec3 m_maskDimensions{0};
  int32_t m_maskBlockBytes = 0;
  std::vector<VoxelBlockTexture> m_maskTextures;
  std::vector<bool> m_maskRasterUpdated;
  std::string m_maskOctreePath;
  std::shared_ptr<ProjectIO::MaskOctreeWriter> m_maskWriter;
  uint16_t m_maskID = 1;
  bool m_savingMaskBlock = false;
  mutable std::mutex m_savingMutex;
  std::unordered_set<int> m_updatedMaskBlocks;
  std::unordered_set<int> m_saveQueue;
  std::unordered_set<int> m_downSampleBlocks;

  // Measurement results and requests.
  std::vector<float> m_intensityList;
  std::vector<glm::vec4> m_histogram;
  glm::vec4 m_averageIntensities{0.0f};
  glm::vec2 m_colocCoeff{0.0f};
  float m_porosity = 0.0f;
  std::vector<float> m_maskedVolume;
  bool m_histogramPending = false;
  bool m_histogramUnserved = false;  // a frame ran no pass that could serve the pending request
  int m_histogramMode = 0;
  bool m_histogramFlag = false;
  bool m_histogramReady = false;
  bool m_colocReady = false;
  bool m_intensityListReady = false;
  bool m_calculateColoc = false;
  bool m_intenVsDis = false;
  int32_t m_disIntervalCount = 0;
  // The pass's storage buffer and the CPU copy it is read back into.
  uint32_t m_measureBuffer = 0;
  std::vector<uint32_t> m_measureValues;
  std::vector<float> m_blockWeights;
  bool m_reportedMissingSliders = false;
  bool m_countVolume = false;
  glm::vec2 m_saturatedPercentage{0.0f};

  // Orthogonal patches.
  bool m_orthogonalPatches = false;
  float m_patchValue = 0.0f;
  // A patch size that cannot be drawn was reported: every frame asks for the
  // patches, and the log says so once per size.
  bool m_patchSizeReported = false;
  glm::mat4 m_patchMatrix{1.0f};
  glm::vec3 m_patchVector{0.0f};
  std::vector<std::unique_ptr<QX::FBO>> m_patchFramebuffers;

  // Handed out for a node id outside the tree.
  VoxelBlockTexture m_outsideNode;
};
