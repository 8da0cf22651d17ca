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
// volume), BeginFrame; for each visible block front to back SetBlockMatrices,
// SetBlockExtent, SetCutPlane..., the render's own uniforms, BindColorTarget,
// block voxels on unit 0, RenderBlock; then Blit. A slice view uses BeginSlice,
// its own draws and EndSlice, then reads GetColorTarget.
//
// In foveated mode the passes draw into a small target through a radially
// distorted grid (more target pixels near the centre) and the blit maps it
// back over the whole view.
//
// OpenGL thread only. The blit and depth programs belong to the shader cache,
// the noise texture to the texture cache; the renderer owns its targets.
#pragma once

#include <cstdint>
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

  // Painted masks. True while masks live in per-block mask textures, false
  // while the single mask texture (unit 6) is used.
  bool GetMaskType() const { return m_maskOctreeMode; }
  // The mask volume of one block: each edge rounded up to a multiple of 4.
  void SetMaskDimensions(const glm::ivec3& blockSize);
  glm::ivec3 GetMaskDimensions() const { return m_maskDimensions; }
  // No brush or shared strokes reach the renderer yet: no paint pass is ever
  // pending and no stroke waits.
  bool IsPaintPending() const { return false; }
  bool HasQueuedMaskStrokes() const { return false; }
  // One block for a mask dilation: its box normalised to the volume box and
  // the GL name of its voxels.
  struct DilationBlock {
    glm::vec3 min{0.0f};
    glm::vec3 max{0.0f};
    uint32_t texture = 0;
  };
  // 2 while a mask dilation needs the drawn blocks (no dilation runs yet: 0).
  int GetDilationState() const { return m_dilationState; }
  void SetDilationBlocks(std::vector<DilationBlock> blocks) { m_dilationBlocks = std::move(blocks); }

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
  // that lets nothing be skipped when the block has none.
  void BindRangeGrid();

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

  // Painted mask (dense mode): the mask and its scratch copy; unit 6.
  VoxelBlockTexture m_maskTexture;
  VoxelBlockTexture m_scratchMaskTexture;
  bool m_maskOctreeMode = false;
  glm::ivec3 m_maskDimensions{0};
  int32_t m_dilationState = 0;
  std::vector<DilationBlock> m_dilationBlocks;
  bool m_overlapMask = false;
  uint32_t m_paintValue = 0;
  uint32_t m_selectedMaskID = 0;
  int32_t m_fillCarved = 0;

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
};
