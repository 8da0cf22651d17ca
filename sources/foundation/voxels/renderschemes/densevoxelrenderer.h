// DenseVoxelRenderer: the GPU side of one opened volume project. The volume is
// ray-cast block by block: each visible brick is drawn as a full-screen pass
// over a screen grid with the active render's program into an off-screen
// colour target (each pass reads what the blocks in front left there, unit 3,
// and composites behind it), and Blit puts the result onto the caller's
// framebuffer. A depth pre-pass first turns the scene's depth texture (unit 4)
// into the parameter along each view ray at which opaque geometry starts, so
// rays stop there.
//
// One 3-D frame, as the octree driver runs it: SetBlockMatrices (whole
// volume), in dense mask mode UpdateMask and ProcessQueuedStrokes, BeginFrame; for each visible block front to back SetBlockMatrices,
// SetBlockExtent, SetCutPlane..., the render's own uniforms, BindColorTarget,
// block voxels on unit 0, RenderBlock; then Blit. A slice view uses BeginSlice,
// its own draws and EndSlice, then reads GetColorTarget.
//
// In foveated mode the passes draw into a small target through a radially
// distorted grid (more target pixels near the centre) and the blit maps it
// back over the whole view.
//
// OpenGL thread only. The blit, depth and mask-octree programs belong to the
// shader cache, the noise texture to the texture cache; the renderer owns its
// targets, its other compute programs and its mask volumes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "foundation/voxels/renderschemes/voxelblocktexture.h"
#include "qxframework/qxfbo.h"

namespace QX {
class Camera;
class Shader;
class Texture;
}  // namespace QX

// One paint stroke waiting in the renderer's queue, as the region-of-interest
// manager and the peers of a shared session send it (84 bytes).
struct StrokeRecord {
  static constexpr int32_t kIdBits = 0xFF;
  static constexpr int32_t kErase = 1 << 9;
  static constexpr int32_t kClear = 1 << 10;  // clear the id instead of painting it
  static constexpr int32_t kHidden = 1 << 12;  // paint also where the data is not shown

  glm::vec3 position{0.0f};  // brush centre, world units
  float radius = 0.0f;
  int32_t flags = 0;         // other bits are not read
  glm::mat4 rotation{1.0f};  // brush rotation, shape in element (3, 3)
};
static_assert(sizeof(StrokeRecord) == 84, "stroke records are exchanged as 84 bytes");

class DenseVoxelRenderer {
 public:
  static constexpr int kMaxCutPlanes = 10;

  // One grid vertex: a_pos (clip space, distorted in the distorted grid) and
  // a_uv (undistorted grid coordinate), both in [-1, 1].
  struct GridVertex {
    glm::vec2 pos;
    glm::vec2 uv;
  };
  // Rows of columns vertices, v growing with the row; coefficient k scales the
  // centre by k and keeps the unit circle; k = 1 gives the plain grid.
  static std::vector<GridVertex> BuildGridVertices(int columns, int rows, float k);
  // Two triangles per cell; 6 x (rows - 1) x (columns - 1) indices. Empty when
  // the grid has more than 65,536 vertices or fewer than 2 per side.
  static std::vector<uint16_t> BuildGridIndices(int columns, int rows);
  // The size the passes render at: the requested size when either component is
  // set, else the viewport's; in foveated mode the fixed foveated size, or with
  // highRes 75 % of that with a floor of 1024 per axis.
  static glm::ivec2 TargetSize(glm::ivec2 requested, glm::ivec2 viewport, bool foveated, bool highRes,
                               glm::ivec2 foveatedSize);
  // Blending of the block passes and the blit: 0 off, 1 max, 2 add,
  // 3 alpha over, 4 premultiplied over; other values leave the state alone.
  static void ApplyBlendMode(int mode);

  DenseVoxelRenderer();
  DenseVoxelRenderer(const DenseVoxelRenderer&) = delete;
  DenseVoxelRenderer& operator=(const DenseVoxelRenderer&) = delete;
  ~DenseVoxelRenderer();

  // Builds the GL objects; the context must be current.
  void Init(int16_t gridColumns, int16_t gridRows);

  // (0, 0) as size: the current viewport. A zero-size target skips the frame
  // (logged): the block passes draw nothing and Blit only restores the state.
  void BeginFrame(const QX::Camera& camera, bool multisampled, glm::ivec2 requestedSize);
  // The caller has made program current and set the render's own uniforms.
  void RenderBlock(const QX::Camera& camera, QX::Shader& program, const glm::vec3& headPosition);
  void Blit();
  void BeginSlice(glm::ivec2 requestedSize);
  void EndSlice();
  void BindColorTarget();
  QX::FBO& GetColorTarget() { return m_colorTarget; }

  void SetBlockMatrices(const glm::mat4& inverseWorld, const glm::mat4& world);
  void SetBlockExtent(const glm::vec3& extent) { m_blockExtent = extent; }
  // Indices outside 0..9 are ignored. Setting a plane past the count raises
  // the count; setting a zero plane inside it lowers the count by one (the
  // driver shifts the later planes down first).
  void SetCutPlane(int index, const glm::vec4& plane);
  void ClearCutPlanes() { m_planeCount = 0; }
  int GetCutPlaneCount() const { return m_planeCount; }
  glm::vec4 GetCutPlane(int index) const { return m_planes[index]; }
  void SetColorMatrix(const glm::mat4& matrix) { m_colorMatrix = matrix; }
  glm::mat4 GetColorMatrix() const { return m_colorMatrix; }
  void SetTime(float time) { m_time = time; }
  void SetVoxelSize(const glm::vec3& size) { m_voxelSize = size; }
  void SetVolumeBlendMode(int mode) { m_volumeBlendMode = mode; }
  void SetBlitBlendMode(int mode) { m_blitBlendMode = mode; }
  glm::mat4 GetROIInverseTransform() const { return m_roiInverseTransform; }
  // The extent of the whole volume box (local units) of the frame being drawn.
  void SetVolumeExtent(const glm::vec3& extent) { m_volumeExtent = extent; }
  glm::vec3 GetVolumeExtent() const { return m_volumeExtent; }

  // ---- Painted masks ----
  // The mask is a 16-bit label volume: each voxel holds a mask id, or in
  // overlapping-mask mode a set of ids 1-16 as bits 0-15. In dense mode one
  // mask texture (unit 6) covers the region-of-interest box and UpdateMask
  // paints it once per frame; in mask-octree mode the octree driver keeps one
  // mask block per node and calls PaintMaskBlock for the blocks a stroke can
  // touch. Positions and radii of strokes are in the volume's local units
  // with the volume centred on the origin ("world" below); boxes handed to
  // PaintMaskBlock share one unit of the caller's; the region-of-interest box
  // of SetRoi is in the volume's normalised coordinates (0..1 per axis).

  // The value an id is painted with: in overlapping-mask mode bit id - 1 for
  // ids 1-16 and 0 for any other id; otherwise the id kept to 16 bits.
  static uint16_t MaskValueOf(uint32_t id, bool overlapping);
  // The value in 1..65535 with the largest count, the lowest on ties; 0 when
  // all of them are 0. `counts` holds 65,536 entries.
  static uint16_t MostCountedValue(const uint32_t* counts);

  bool GetMaskType() const { return m_maskOctreeMode; }
  void SetMaskType(bool maskOctree) { m_maskOctreeMode = maskOctree; }
  bool GetOverlapMasks() const { return m_overlapMask; }
  void SetOverlapMasks(bool overlap) { m_overlapMask = overlap; }
  void SetMaskID(uint32_t id) { m_paintValue = MaskValueOf(id, m_overlapMask); }
  uint16_t GetPaintValue() const { return m_paintValue; }
  void SetSelectedMaskID(uint16_t id) { m_selectedMaskID = id; }
  void SetFillCarved(int fill) { m_fillCarved = fill; }
  int GetFillCarved() const { return m_fillCarved; }
  void SetFlatStroke(bool flat) { m_flatStroke = flat; }
  bool GetFlatStroke() const { return m_flatStroke; }
  // Element (3, 3) carries the brush shape: 2 a cylinder of radius r and
  // half-height r along the brush's z axis, anything else a ball of radius r.
  // The upper 3 x 3 part turns world offsets into the brush's frame.
  void SetBrushRotation(const glm::mat4& rotation) { m_brushRotation = rotation; }
  glm::mat4 GetBrushRotation() const { return m_brushRotation; }
  // The mask's unit cube onto the box (normalised volume coordinates), or the
  // whole volume with `reset`.
  void SetRoi(const glm::vec3& min, const glm::vec3& max, bool reset);

  // One stroke; the next UpdateMask paints (or erases) it.
  void Paint(const glm::vec3& position, float radius, bool erase, int brushShape);
  // Removes the id everywhere in the next pass.
  void ClearMask(uint32_t id);
  // Mode 0 finds the id under the brush (GetProbedMaskID); mode 1 finds a
  // second id under the brush and joins it to the probed one in the next
  // pass; mode 2 finds an id under the brush and clears it in the next pass.
  void Probe(const glm::vec3& position, float radius, int mode);
  // The next pass gives the voxels of `second` the id `first`; a zero first
  // id does nothing.
  void SetRelabelPair(uint32_t first, uint32_t second);
  void QueueStroke(const StrokeRecord& stroke) { m_strokeQueue.push_back(stroke); }
  bool HasQueuedStrokes() const { return !m_strokeQueue.empty(); }
  void ClearStrokeQueue() { m_strokeQueue.clear(); }
  // Applies every queued stroke in order (dense mode), then puts back the
  // erase flag, clear value and paint value the queue changed.
  void ProcessQueuedStrokes();
  bool HasPendingPaintPass() const { return m_passPending && !m_probe; }
  // The dense pass: the pending paint, clear, probe or relabel pass, else a
  // dilation step. The setting "eraseCurrentMask" decides erase-current; the
  // argument is not used.
  void UpdateMask(bool erase);
  // Mask-octree mode: paints the current stroke into the block mask the
  // caller bound at image unit 0. Boxes as (min x, y, z, max x, y, z) in one
  // unit: the block, the volume, the region of interest. True when a probe
  // was read back.
  bool PaintMaskBlock(const std::array<float, 6>& block, const std::array<float, 6>& volume,
                      const std::array<float, 6>& region);
  // Whether the current stroke cannot touch the block (min then max, world).
  bool IsBlockOutsideStroke(const std::array<float, 6>& block) const;
  bool GetAllBlocksPass() const { return m_allBlocksPass; }
  // False also drops the clear value.
  void SetAllBlocksPass(bool on);
  bool GetAllBlocksPassRequested() const { return m_allBlocksPassRequested; }
  void SetAllBlocksPassRequested(bool requested) { m_allBlocksPassRequested = requested; }
  uint16_t GetProbedMaskID() const { return m_probedID; }
  // (second probed id, probed id).
  std::pair<uint16_t, uint16_t> GetProbedMaskPair() const { return {m_secondProbedID, m_probedID}; }
  void ClearProbedMaskID() { m_probedID = m_secondProbedID = 0; }

  // Each edge rounded up to a multiple of 4. Sizes with an edge of 0 or less,
  // beyond the GL's largest 3-D texture, or of more bytes than the setting
  // "freeVideoMemoryKiB" allows are refused with a log line.
  void SetMaskDimensions(const glm::ivec3& size);
  glm::ivec3 GetMaskDimensions() const { return m_maskDimensions; }
  // A copy sharing the GL texture.
  VoxelBlockTexture GetMaskTexture() const { return m_maskTexture; }
  std::shared_ptr<Raster> GetMaskRaster() const { return m_maskRaster; }
  bool HasMaskData() const { return m_hasMaskData; }
  void SetHasMaskData(bool has) { m_hasMaskData = has; }
  // Without keep the raster becomes a zero raster of the mask dimensions;
  // then it is uploaded into the mask texture (nearest filtering).
  void RefreshMaskTexture(bool keep);
  // A zero scratch volume of the mask dimensions, or 4 x 4 x 4.
  void ResetScratchMaskTexture(bool fullSize);

  // ---- Mask dilation and voxel counts ----
  // One block for a mask dilation: its box normalised to the volume box and
  // the GL name of its voxels.
  struct DilationBlock {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    uint32_t texture = 0;
  };
  // 0 idle; 1, 2, 3 the steps of a cycle (2 grows and needs the drawn blocks).
  int GetDilationState() const { return m_dilationState; }
  void StartDilation(int channel, const glm::vec2& thresholds);
  void StopDilation() { m_dilationState = 0; }
  void SetAllowDilation(bool allow) { m_allowDilation = allow; }
  void SetDilationBlocks(std::vector<DilationBlock> blocks) { m_dilationBlocks = std::move(blocks); }
  // Non-zero: growth of every value stops at the current count of `value`
  // (left off, with a log line, before any count); 0: no limit.
  void SetCountLimitFromMask(uint16_t value);
  bool HasCountLimit() const { return m_hasCountLimit; }
  uint32_t GetCountLimit() const { return m_countLimit; }
  // Counts the voxels of every mask value on the GPU.
  void RecountMaskVoxels();
  // Voxels per mask value (65,536 entries) as of the last recount; empty
  // before the first.
  const std::vector<uint32_t>& GetMaskVoxelCounts() const { return m_counts; }

  // ---- Compute programs ----
  // Built on first use from the files of the same names (".cs") under the
  // shader folder, owned by the renderer. A missing or broken file is
  // reported by the shader layer; the program then is not linked.
  QX::Shader* GetCarveProgram() { return ComputeProgram(kCarve); }
  // The mask pass of surface extraction runs it over the mask texture.
  QX::Shader* GetMaskProgram() { return ComputeProgram(kMask); }
  QX::Shader* GetCountProgram() { return ComputeProgram(kCount); }
  QX::Shader* GetHistogramProgram() { return ComputeProgram(kHistogram); }
  QX::Shader* GetColocalProgram() { return ComputeProgram(kColocal); }
  QX::Shader* GetIntensityVsDistanceProgram() { return ComputeProgram(kIntensityVsDistance); }
  QX::Shader* GetDilateProgram() { return ComputeProgram(kDilate); }
  // "MaskOctree.cs" of the shader cache.
  QX::Shader* GetMaskOctreeProgram();

  // Off: the plain grid and coefficient 1. On: re-reads "voxelDistortionCoeff"
  // and rebuilds the distorted grid.
  void SetFoveated(bool on);
  bool GetFoveated() const { return m_foveated; }
  float GetDistortionCoefficient() const { return m_distortionCoefficient; }
  int GetGridIndexCount() const { return m_gridIndexCount; }
  // 0 distorted vertices, 1 indices, 2 plain vertices.
  uint32_t GetGridBuffer(int index) const { return m_gridBuffers[index]; }

 private:
  // The whole grid; or with `cells` and the plain grid, its cells from
  // columns cells.x..cells.z and rows cells.y..cells.w merged into one quad.
  void DrawGrid(const QX::Shader& program, const glm::ivec4* cells = nullptr);
  void UploadGrid(uint32_t buffer, uint32_t target, const void* data, size_t bytes);
  // Binds the saved framebuffer and viewport and restores the depth state.
  void RestoreFrameState();
  // The target size within what the driver's framebuffers allow, keeping its
  // shape; a clamp is logged once per size.
  glm::ivec2 ClampToDriver(glm::ivec2 size);
  // Limits the block pass to the block's rectangle on the target (plain grid
  // only); false when the block covers the whole target or lies partly
  // behind the eye.
  bool ScissorToBlock(const glm::mat4& worldViewProjection, glm::ivec4& cells);
  // Binds the value-range grid of the block on unit 0 to unit 7, or a grid
  // that lets nothing be skipped when the block has none, and gives the
  // program its layout (u_rangeCells, u_rangeCoarse).
  void BindRangeGrid(QX::Shader& program);

  uint32_t m_gridBuffers[3] = {0, 0, 0};
  uint32_t m_noRangeTexture = 0;
  uint32_t m_quadIndexBuffer = 0;  // six indices: the cells under one block
  int32_t m_gridIndexCount = 0;
  glm::vec3 m_blockExtent{0.0f};
  glm::vec3 m_volumeExtent{0.0f};
  glm::mat4 m_roiInverseTransform{1.0f};
  glm::mat4 m_roiTransform{1.0f};
  int32_t m_planeCount = 0;
  glm::vec4 m_planes[kMaxCutPlanes];
  QX::FBO m_colorTarget;
  float m_time = 0.0f;
  glm::ivec2 m_foveatedTargetSize{0, 0};
  uint32_t m_savedFramebuffer = 0;
  // The caller's read framebuffer: its next copy of the frame reads from it.
  uint32_t m_savedReadFramebuffer = 0;
  int32_t m_savedViewport[4] = {0, 0, 0, 0};
  bool m_savedDepthMask = true;
  bool m_savedSRGB = false;
  uint32_t m_savedDepthFunc = 0;
  bool m_distanceFade = false;
  QX::Shader* m_blitProgram = nullptr;
  glm::mat4 m_world{1.0f};
  glm::mat4 m_inverseWorld{1.0f};
  glm::mat4 m_brushRotation{1.0f};
  glm::vec3 m_voxelSize{1.0f};
  glm::mat4 m_colorMatrix{1.0f};
  bool m_foveated = false;
  std::shared_ptr<QX::Texture> m_noiseTexture;
  int32_t m_volumeBlendMode = 0;
  int32_t m_blitBlendMode = 4;
  int16_t m_gridColumns = 0;
  int16_t m_gridRows = 0;
  float m_distortionCoefficient = 1.0f;
  QX::FloatFBO m_depthTarget;
  QX::Shader* m_depthBlitProgram = nullptr;
  QX::Shader* m_depthBlitMSProgram = nullptr;

  enum ComputeProgramId { kCarve, kMask, kCount, kHistogram, kColocal, kIntensityVsDistance, kDilate, kProgramCount };
  QX::Shader* ComputeProgram(ComputeProgramId id);
  // The pending paint, clear, probe or relabel pass of the dense mask.
  void RunPaintPass();
  // A plain stroke: the painting variant of Carve over the brush's box.
  void RunStrokePass(QX::Shader& carve);
  // Returns the flat-stroke scale it set.
  float SetStrokeUniforms(const QX::Shader& carve);
  // Carve compiled to paint only, with or without the data test; `plain`
  // for a non-zero id painted without erasing or overlapping.
  QX::Shader* StrokeProgram(bool visible, bool plain);
  void RunDilationStep();
  // Reads a probe's counts back and frees the buffer; the most counted value.
  uint16_t FinishProbe(uint32_t buffer);
  // A zero R16 raster of `size` into `texture`, nearest filtering; false
  // (logged) when the size is refused.
  bool UploadZeroMask(VoxelBlockTexture& texture, const glm::ivec3& size, std::shared_ptr<Raster>* raster);
  uint32_t StorageBuffer();

  // Painted mask. The mask (unit 6) and its scratch copy; maskRaster is the
  // CPU copy, null until the first refresh.
  VoxelBlockTexture m_maskTexture;
  std::shared_ptr<Raster> m_maskRaster;
  bool m_allBlocksPass = false;
  bool m_allBlocksPassRequested = false;
  bool m_maskOctreeMode = false;
  VoxelBlockTexture m_scratchMaskTexture;
  std::deque<StrokeRecord> m_strokeQueue;
  glm::ivec3 m_maskDimensions{0};
  bool m_hasMaskData = false;
  bool m_passPending = false;
  bool m_flatStroke = false;
  glm::vec3 m_strokePosition{0.0f};
  float m_strokeRadius = 0.0f;
  bool m_erase = false;
  int32_t m_fillCarved = 1;
  bool m_overlapMask = false;
  uint16_t m_paintValue = 1;
  uint16_t m_clearValue = 0;
  uint16_t m_selectedMaskID = 0;
  uint16_t m_probedID = 0;
  uint16_t m_secondProbedID = 0;
  bool m_probe = false;
  bool m_probeMode1 = false;
  bool m_probeMode2 = false;
  bool m_relabelPending = false;
  uint32_t m_relabelPair[2] = {0, 0};

  // Dilation and counts.
  bool m_allowDilation = false;
  glm::vec2 m_thresholds{0.0f, 1.0f};
  int32_t m_channel = 0;
  std::vector<DilationBlock> m_dilationBlocks;
  int32_t m_dilationState = 0;
  std::vector<uint32_t> m_counts;
  bool m_hasCountLimit = false;
  uint32_t m_countLimit = 0;
  uint32_t m_storageBuffer = 0;

  std::unique_ptr<QX::Shader> m_computePrograms[kProgramCount];
  std::unique_ptr<QX::Shader> m_strokePrograms[4];
  QX::Shader* m_maskOctreeProgram = nullptr;

  // Size of the targets of the frame in progress.
  glm::ivec2 m_targetSize{0, 0};
  glm::ivec2 m_clampReported{0, 0};  // the last oversized target that was logged
  // The caller uses the scissor test: leave it alone.
  bool m_callerScissor = false;
  // The frame in progress draws nothing (zero-size target).
  bool m_frameSkipped = false;
  // Blocks drawn since BeginFrame; a frame that ends with none is logged once.
  int m_blocksThisFrame = 0;
  bool m_reportedEmptyFrame = false;
  // The DVR shaders read the colour target through framebuffer fetch.
  bool m_readsOwnTarget = false;
};
