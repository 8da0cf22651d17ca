// VoxelBlockTexture: the GPU copy of one block of voxels, a single OpenGL 3-D
// texture holding a Raster. Upload picks the GL formats from the raster's type
// so every voxel type reaches a shader as a normalised or float value, with a
// swizzle that makes one-, two- and three-channel data read as (r, r, r, 0),
// (r, g, 0, 0) and (r, g, b, 0).
//
// A texture that holds no block keeps a 4 x 4 x 4 placeholder, so its name
// stays valid (the octree driver reuses slots without generating names).
// A small value: copies share the GL texture.
//
// Beside the voxels, Upload keeps a coarse value-range grid of the first
// channel (RangeTextureOf) that the ray casters use to step over cells no
// sample of which can show.
//
// OpenGL thread only.
#pragma once

#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>

#include "foundation/voxels/raster.h"

namespace QX {
class Texture3D;
}

class VoxelBlockTexture {
 public:
  // The GL formats and swizzle a raster type uploads with.
  struct Format {
    uint32_t internalFormat;
    uint32_t format;
    uint32_t type;
    uint32_t swizzle[4];
  };
  // Types outside the raster's list map to the GL_R8 row.
  static Format FormatOf(Raster::DataType type);

  // A fresh GL texture (releasing the one held before) with the placeholder.
  void Create();
  // Uploads the block. A raster that cannot be read safely (an unknown type,
  // or fewer bytes than its size needs) is refused with a log line and leaves
  // the placeholder, so nothing of it is drawn.
  void Upload(Raster raster);
  // The same for a mask volume, which no ray caster skips through: no
  // value-range grid is made.
  void UploadMask(Raster raster);
  // The raster's bytes as an 8-bit single-channel volume of width
  // width x bytes per voxel; always nearest filtering.
  void UploadBytes(Raster raster);
  // Back to the placeholder: the storage goes, the name stays.
  void Release();

  void Bind(int unit);
  void Unbind();

  // Voxels per range cell along each axis.
  static constexpr int kRangeCell = 4;
  // The value-range grid of the block held by the GL texture `name`: an
  // RG32F 3-D texture of one level whose first `cells` (ceil(size /
  // kRangeCell)) are the fine cells, each the smallest and largest
  // first-channel value (as a shader reads it) of the cell's voxels and their
  // one-voxel rim, so any linear sample inside the cell lies in it.
  // The slices after them hold the cells of a coarse level, so a ray can step
  // over wide empty space in one go: level coarseLevel (kCoarseRangeLevel,
  // or as far as the grid's longest side allows; 0: none) of a chain whose
  // levels each join 2 x 2 x 2 cells of the one below, sized as GL halves
  // mipmaps (rounding down, at least 1); the last cell of a level also takes
  // in the cells left over below it, so every fine cell lies inside its
  // coarse cell's range. Fine cell c belongs to coarse cell
  // min(c >> coarseLevel, coarse cells - 1), stored at z + cells.z.
  // texture 0 when the texture holds no block uploaded with a range
  // (placeholder, raw bytes, half floats, a texture not made here).
  struct RangeGrid {
    uint32_t texture = 0;
    glm::ivec3 cells{0};
    int coarseLevel = 0;
  };
  static RangeGrid RangeGridOf(uint32_t name);
  static uint32_t RangeTextureOf(uint32_t name);
  static constexpr int kCoarseRangeLevel = 2;

  glm::ivec3 GetSize() const { return m_size; }
  uint32_t GetTextureID() const;
  // True while a block (not the placeholder) is loaded.
  bool IsAllocated() const { return m_allocated; }

 private:
  void UploadPlaceholder();
  void UploadRange(const Raster& raster);
  // The texture part of Upload; false when the raster was refused.
  bool UploadVoxels(const Raster& raster);

  glm::ivec3 m_size{0, 0, 0};
  std::shared_ptr<QX::Texture3D> m_texture;
  std::shared_ptr<QX::Texture3D> m_range;
  bool m_allocated = false;
};
