// ROIManager: the regions of interest of one project. It holds the current
// axis-aligned box (project coordinates, kept inside the project's bounding
// box), the stored regions with their ids, the editing state the ROI tools
// and menus read and set, and the drawing of the box with its handles.
//
// Stored regions count up from 1; temporary ones count down from -1; 0 is
// "none". The list reads 1, 2, 3, ..., -1, -2, .... Records, under the
// current experiment of the project's database:
//   "roiMeta::<id>"  int32 id, then min and max (six float32) in voxel units
//                    (project coordinate / "voxelSize" per axis), 28 bytes
//   "roiMin::<id>",  "roiMax::<id>"  three float32 each, project coordinates,
//                    written for other readers (also in demo mode), never read
//   "roiMask::<id>"  the region's mask: the serialiser's raster form (int32
//                    type, three int32 sizes, voxel bytes), type R16
//
// "The project" is Core's attached volume project for the manager of the
// attached project, else Core's main project. Without it (or without a
// Core) the box is not clamped and nothing is drawn or handed to renderers.
//
// Slow mask work (saving a mask, writing a mask-octree block, filling a mask
// from a mesh) runs on a pool the manager owns; the completions run in Update.
//
// Threads: the frame thread (it owns the GL context), except the work of the
// private pool. The mutex guards the running-task counter and the list of
// unsaved mask blocks; a queued task holds copies of what it writes, never
// the manager's other members.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "projectfileio/dbaccessor.h"

class BaseProject;
class Core;
class DenseVoxelRenderer;
class GeometryRenderer;
class LabelTextureFactory;
class OctreeDriver;
class Raster;
class TaskManager;
class VoxelProject;
namespace QX {
class CollisionMesh;
}

class ROIManager {
 public:
  // An axis-aligned box. The default one is empty (min above max), so the
  // first Extend makes it the point.
  struct aabbf {
    glm::vec3 min{1e12f};
    glm::vec3 max{-1e24f};
    // Grows the box to hold the point; true when the point lay outside.
    bool Extend(const glm::vec3& point);
  };
  // A stored region: its id and its box (project coordinates).
  struct RoiMeta {
    int32_t id = 0;
    aabbf bb;
  };
  using RoiMetaList = std::vector<RoiMeta>;
  using BoolPair = std::pair<bool, bool>;
  using IdPair = std::pair<int, int>;
  using Edge = std::pair<glm::vec3, glm::vec3>;

  // Corner i takes max on x, y, z when bit 2, 1, 0 of i is set.
  static constexpr int kCornerCount = 8;
  static constexpr int kEdgeCount = 12;
  // The corner indices of each edge, in the order of the edge list.
  static const std::pair<int, int> kEdgeCorners[kEdgeCount];

  // The list's order: positive ids ascending, then negative ids descending.
  static bool RoiMetaCompare(const RoiMeta& a, const RoiMeta& b);

  ROIManager(Core* core, bool attached);
  ~ROIManager();
  ROIManager(const ROIManager&) = delete;
  ROIManager& operator=(const ROIManager&) = delete;

  // ---- Records ----
  // Keeps the accessor and replaces the list by the stored regions. Records
  // too short, with non-finite corners or with id 0 are skipped (logged); a
  // box with min above max is reordered (logged).
  void InjectDB(ProjectIO::DBAccessor accessor);
  // Stores the current box as a new region (a temporary one with a negative
  // id), selects it and shares it; a box with all six coordinates 0 does
  // nothing.
  void SaveRoiMeta(bool temporary = false);
  // Removes the first region with the id and its records ("roiMeta::<id>"
  // unless keepMeta, "roiMask::<id>"); an unknown id changes nothing.
  void EraseROI(int id, bool keepMeta);

  RoiMetaList GetRoiList() const { return m_roiList; }
  int GetROICount() const { return m_roiCount; }
  int GetSelectedRoiID() const { return m_selectedId; }
  // |max - min| per axis.
  glm::vec3 GetROIDimensions() const { return m_extent; }
  // Bytes of the region's voxels over all frames for the given channel
  // count: id 0 is the current box, another id a stored region (0 bytes when
  // none has it).
  uint64_t GetROIDataSize(int id, int channels) const;
  // "%.2f  TB" (GB, MB, KB, B) with decimal units: 2048 gives "2.05  KB".
  static std::string ConvertROIDataSizeToString(uint64_t bytes);

  // ---- Undo id pairs of the mask editing tool (a stack) ----
  // Ignored when first is 0, first equals second, or it equals the top.
  void PushUndoIdPair(IdPair pair);
  // The top pair, removed; (0, 0) when empty.
  IdPair PopUndoIdPair();
  void ClearUndoIdPairs() { m_undoIdPairs.clear(); }

  // ---- The box ----
  // The box spanned by two opposite corners, clamped into the project; in
  // 2-D segmentation mode moved onto the slice. Then shown or hidden.
  void SetRoiBB(const glm::vec3& a, const glm::vec3& b, bool show);
  glm::vec3 GetMin() const { return m_min; }
  glm::vec3 GetMax() const { return m_max; }
  // Drag the highlighted corner, or move the box by the highlighted edge, to
  // target; target is clamped in place. Positions are those last drawn.
  void DragCorner(glm::vec3& target);
  void DragEdge(glm::vec3& target);
  void HighlightCorner(int index) { m_highlightedCorner = index; }
  void HighlightEdge(int index) { m_highlightedEdge = index; }
  int GetHighlightedCornerIndex() const { return m_highlightedCorner; }
  int GetHighlightedEdgeIndex() const { return m_highlightedEdge; }
  // The handles as last drawn; empty while the box is not drawn.
  std::vector<glm::vec3> GetRoiCorners() const { return m_corners; }
  std::vector<Edge> GetRoiEdges() const { return m_edges; }
  // The same without a copy, for steps run every frame; valid until the
  // next drawing.
  const std::vector<glm::vec3>& RoiCorners() const { return m_corners; }
  const std::vector<Edge>& RoiEdges() const { return m_edges; }
  // Showing applies the box to the project's rendering (the "ROI" option,
  // the octree driver and the volume renderer); hiding gives the renderer
  // the whole volume back.
  void SetShowRoi(bool show);
  bool GetShowRoi() const { return m_showRoi; }
  // True when hidden, else when the box spans at least two voxels per axis.
  bool IsRoiValid() const;
  // The box in the project box's unit cube; the unit box while hidden.
  aabbf GetNormalizedRoiForMarchingCubes() const;
  // With a fixed octree level, shrinks the box about its centre until the
  // blocks it covers fit in the octree's block cache.
  void LimitRoiForFixedResolutionLevel();

  // ---- 2-D segmentation: a one-voxel slab normal to the setting
  // "imagingPlaneFor2DSegmentation" (0 x, 1 y, 2 z; other values: none) ----
  int Get2DSegmentationSliceCount() const;
  int Get2DSegmentationSliceNumber() const { return m_sliceNumber; }
  // Slices count from 1; 0 or less selects 1, past the end the last one.
  // The box moves with the next Perform2DSegmentationSlice.
  void Set2DSegmentationSlice(int slice);
  void Perform2DSegmentationSlice();
  bool GetIs2DSegmentationMode() const { return m_2DSegmentationMode; }
  // True also turns resizing for the mask octree off.
  void SetIs2DSegmentationMode(bool on);

  // ---- Drawing ----
  // The wire box, its corner and edge handles (while unlocked or resizing)
  // and, with the setting "roiShowDimensions", its dimension labels. Not
  // drawn while hidden, while a key-frame video is captured or without the
  // draw-bounding-box flag: the handles are then forgotten.
  void DrawBox(GeometryRenderer* renderer);
  // One label per axis beside the min corner: the extent and the project's
  // unit, or the slice number along the segmentation plane's axis.
  void DrawDimensionBillboard(LabelTextureFactory* factory, GeometryRenderer* renderer, VoxelProject* project);

  // ---- Flags ----
  bool GetIsRoiDrawn() const { return m_drawn; }
  // Also turns 2-D segmentation mode off.
  void SetIsRoiDrawn(bool drawn);
  bool GetLocked() const { return m_locked; }
  void SetLocked(bool locked) { m_locked = locked; }
  void SetPerformRoi(bool changed) { m_changed = changed; }
  uint16_t GetMaskID() const { return m_maskId; }
  void SetMaskID(uint16_t id) { m_maskId = id; }
  int GetMaskEditMode() const { return m_maskEditMode; }
  void SetMaskEditMode(int mode) { m_maskEditMode = mode; }
  void SetNeedRunCountShader() { m_needRunCountShader = true; }
  // The flag, cleared.
  bool ResetNeedRunCountShader();
  // index 0 or 1.
  void SetColocChannels(int index, int channel);
  glm::ivec2 GetColocChannels() const { return m_colocChannels; }
  BoolPair GetAreMenusDirty() const { return m_areMenusDirty; }
  void SetAreMenusDirty(BoolPair dirty) { m_areMenusDirty = dirty; }
  bool GetShowDataSize() const { return m_showDataSize; }
  void SetShowDataSize(bool show) { m_showDataSize = show; }
  int GetMaskDilateChannel() const { return m_maskDilateChannel; }
  void SetMaskDilateChannel(int channel) { m_maskDilateChannel = channel; }
  bool GetEnableResizingForMaskOctree() const { return m_resizingForMaskOctree; }
  void SetEnableResizingForMaskOctree(bool on) { m_resizingForMaskOctree = on; }
  void SetDrawBoundingBox(bool draw) { m_drawBoundingBox = draw; }
  bool GetDrawBoundingBox() const { return m_drawBoundingBox; }

  // ---- Masks ----
  // Makes a stored region current and loads its mask into the project's
  // renderer (an 8-bit mask is stored again as 16 bits); an id that is not
  // stored clears the box, the mask and the overlap mode. Empties the undo
  // pairs.
  void SelectRoiByID(int id);
  // Stores the renderer's mask (read back from the GPU) under
  // "roiMask::<selected id>", on the pool; the key and a copy of the voxels
  // are taken now, so a later selection or paint does not change what is
  // stored. No mask data deletes the key; demo mode changes nothing.
  void SaveRoiMask(bool markMenusDirty = false);
  // Writes one mask-octree block of the owning project (read back from its
  // texture now) into the mask octree file: on the pool, or at once.
  // False without a mask octree. A painted block whose write fails goes
  // back on the driver's save queue (when the pool's completions run, or at
  // close), so the next save writes it.
  bool SaveMaskBlock(int blockId, bool onWorker);
  // Fills the renderer's mask with the voxels inside a closed mesh (odd
  // crossings along +x of the voxel grid that voxelToMesh maps into mesh
  // space) on the pool; the completion stores the box as a new region.
  // Ignored while a task of the pool runs. The tasks share the mesh, so it
  // may leave its set meanwhile.
  void MeshToMask(aabbf roiBox, aabbf projectBounds, glm::mat4 voxelToMesh,
                  std::shared_ptr<DenseVoxelRenderer> renderer, std::shared_ptr<const QX::CollisionMesh> mesh);
  // The mask with every voxel zeroed whose data value lies outside the
  // active render's stored "u_threshold" window (exp of each bound, times
  // 255 or 65535). No window, or data of another type or size than the
  // mask: the mask unchanged (the latter logged).
  static Raster ThresholdMask(Raster mask, Raster data, ProjectIO::DBAccessor accessor);
  void ResetCurrentMask();
  // Zero box, hidden; the mask cleared; the zero box shared unlocked.
  void ResetROI();
  bool GetHasRunningTasks() const;
  void AddRunningTasks(int count);
  // The driver of the owning volume project: the destructor writes its
  // pending mask blocks (the manager of the main project only).
  void SetOwnOctree(OctreeDriver* octree) { m_ownOctree = octree; }
  // The private pool (the owner's tests and benchmarks wait on it).
  TaskManager& GetTaskPool() { return *m_taskPool; }

  // ---- Per frame ----
  // Runs the pool's completions, draws the box, publishes a changed box, or
  // follows the shared state of a session or a narration (box, lock,
  // overlap and fill modes, painted strokes).
  void Update(GeometryRenderer* renderer, BaseProject* project);
  // Stores the shared state into the world-state key-frame track.
  void UpdateKeyFrame();

 private:
  VoxelProject* Project() const;
  // The project's box, ordered per axis; false without a project.
  bool ProjectBox(glm::vec3& lo, glm::vec3& hi) const;
  glm::vec3 VoxelSize() const;
  glm::vec3 ClampToProject(glm::vec3 p) const;
  glm::vec3 ClampEdgeDrag(glm::vec3 target, const Edge& edge) const;
  // p in the project box's unit cube; an axis without extent gives `flat`.
  glm::vec3 Normalised(const glm::vec3& p, float flat) const;
  void RefreshCountsForRoi();
  void StoreCorners(int id);
  void UpdateExtent();
  std::shared_ptr<DenseVoxelRenderer> Renderer() const;
  // "<experiment>::roiMask::<id>"; empty (logged) when too long.
  std::string MaskKey(int id) const;
  // Takes the shared box when it arrived from a session or a narration.
  void ApplySharedState(VoxelProject* volume);
  // Puts the blocks whose write failed back on their drivers' save queues;
  // with `only`, those of that driver (the others are dropped).
  void RequeueUnsavedMaskBlocks(const OctreeDriver* only = nullptr);

  Core* m_core = nullptr;
  ProjectIO::DBAccessor m_db;
  glm::vec3 m_max{0.0f};
  glm::vec3 m_min{0.0f};
  glm::vec3 m_extent{0.0f};
  std::vector<glm::vec3> m_corners;
  std::vector<Edge> m_edges;
  uint16_t m_maskId = 1;
  int m_highlightedCorner = -1;
  int m_highlightedEdge = -1;
  std::unique_ptr<TaskManager> m_taskPool;
  std::atomic<bool> m_abort{false};
  glm::ivec2 m_colocChannels{0, 0};
  bool m_attached = false;
  bool m_showRoi = false;
  bool m_changed = false;
  bool m_drawn = false;
  bool m_locked = false;
  bool m_needRunCountShader = false;
  BoolPair m_areMenusDirty{true, true};
  std::deque<IdPair> m_undoIdPairs;
  int m_maskEditMode = 0;
  mutable std::mutex m_mutex;
  int m_runningTasks = 0;  // guarded by m_mutex
  // Mask blocks a worker could not write, with their driver; guarded by m_mutex.
  std::vector<std::pair<OctreeDriver*, int>> m_unsavedMaskBlocks;
  int m_roiCount = 0;
  int m_nextId = 0;
  int m_nextTemporaryId = -1;
  int m_selectedId = 0;
  RoiMetaList m_roiList;
  bool m_showDataSize = false;
  int m_maskDilateChannel = 0;
  bool m_resizingForMaskOctree = false;
  bool m_drawBoundingBox = true;
  bool m_2DSegmentationMode = false;
  int m_sliceNumber = 1;
  OctreeDriver* m_ownOctree = nullptr;
};
