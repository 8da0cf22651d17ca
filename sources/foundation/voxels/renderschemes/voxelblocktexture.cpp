#include "foundation/voxels/renderschemes/voxelblocktexture.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "configsettings/configmanager.h"
#include "platform/thread.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

constexpr GLenum R = GL_RED, G = GL_GREEN, B = GL_BLUE, A = GL_ALPHA, Z = GL_ZERO;

// The 32-bit unsigned types are stored as 16-bit normalised: the shaders read
// them through float samplers, and the driver converts on upload.
const VoxelBlockTexture::Format kFormats[] = {
    {GL_R8, GL_RED, GL_UNSIGNED_BYTE, {R, R, R, Z}},          // R8
    {GL_R16, GL_RED, GL_UNSIGNED_SHORT, {R, R, R, Z}},        // R16
    {GL_R16, GL_RED, GL_UNSIGNED_INT, {R, R, R, Z}},          // R32
    {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, {R, G, Z, Z}},          // RG8
    {GL_RG16, GL_RG, GL_UNSIGNED_SHORT, {R, G, Z, Z}},        // RG16
    {GL_RG16, GL_RG, GL_UNSIGNED_INT, {R, G, Z, Z}},          // RG32
    {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, {R, G, B, Z}},        // RGB8
    {GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT, {R, G, B, Z}},      // RGB16
    {GL_RGB16, GL_RGB, GL_UNSIGNED_INT, {R, G, B, Z}},        // RGB32
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, {R, G, B, A}},      // RGBA8
    {GL_RGBA16, GL_RGBA, GL_UNSIGNED_SHORT, {R, G, B, A}},    // RGBA16
    {GL_RGBA16, GL_RGBA, GL_UNSIGNED_INT, {R, G, B, A}},      // RGBA32
    {GL_R32F, GL_RED, GL_FLOAT, {R, R, R, Z}},                // RF
    {GL_RG32F, GL_RG, GL_FLOAT, {R, G, Z, Z}},                // RGF
    {GL_RGB32F, GL_RGB, GL_FLOAT, {R, G, B, Z}},              // RGBF
    {GL_RGBA32F, GL_RGBA, GL_FLOAT, {R, G, B, A}},            // RGBAF
    {GL_R16F, GL_RED, GL_HALF_FLOAT, {R, R, R, Z}},           // RHF
    {GL_RG16F, GL_RG, GL_HALF_FLOAT, {R, G, Z, Z}},           // RGHF
    {GL_RGB16F, GL_RGB, GL_HALF_FLOAT, {R, G, B, Z}},         // RGBHF
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, {R, G, B, A}},       // RGBAHF
};

const Raster& Placeholder() {
  static const Raster placeholder = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(4, 4, 4));
  return placeholder;
}

// Uploads with the rows' 4-byte padding and restores the unpack alignment.
void TexImage(const VoxelBlockTexture::Format& format, glm::ivec3 size, const void* data) {
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage3D(GL_TEXTURE_3D, 0, static_cast<GLint>(format.internalFormat), size.x, size.y, size.z, 0,
               format.format, format.type, data);
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

void SetSampling(GLenum filter, const uint32_t swizzle[4]) {
  const GLint values[4] = {static_cast<GLint>(swizzle[0]), static_cast<GLint>(swizzle[1]),
                           static_cast<GLint>(swizzle[2]), static_cast<GLint>(swizzle[3])};
  glTexParameteriv(GL_TEXTURE_3D, GL_TEXTURE_SWIZZLE_RGBA, values);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(filter));
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

// A range grid's one texture level (see RangeAtlasOf): `size` cells.
struct RangeAtlas {
  glm::ivec3 size{0};
  std::vector<float> texels;
};

// A grid still being computed for a large block, on a thread of its own.
struct PendingRange {
  std::future<RangeAtlas> atlas;
};

// Voxel texture name -> its range grid. Weak: the grid goes with the last copy
// of the block texture, and a name reused after that finds nothing.
struct RangeEntry {
  std::weak_ptr<QX::Texture3D> texture;
  std::shared_ptr<PendingRange> pending;
  glm::ivec3 cells{0};
  int coarseLevel = 0;
};
std::unordered_map<uint32_t, RangeEntry>& RangeRegistry() {
  static std::unordered_map<uint32_t, RangeEntry> registry;
  return registry;
}

// Blocks of more voxels get their grid off the drawing thread: until it is
// there the block is drawn without skipping (the same picture, a little
// slower), and its upload does not hold the frame.
constexpr uint64_t kAsyncRangeVoxels = uint64_t(8) << 20;
// The threads that make the grids.
constexpr const char* kHelperName = "vx-blockrange";

struct Span {
  float low = std::numeric_limits<float>::max();
  float high = std::numeric_limits<float>::lowest();
  void Add(float v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  void Add(const Span& s) {
    low = std::min(low, s.low);
    high = std::max(high, s.high);
  }
};

// First voxel and one past the last of cell `cell` and its one-voxel rim.
int RimBegin(int cell) {
  return std::max(cell * VoxelBlockTexture::kRangeCell - 1, 0);
}
int RimEnd(int cell, int size) {
  return std::min((cell + 1) * VoxelBlockTexture::kRangeCell + 1, size);
}

// Per cell (x fastest) the span of the first channel over the cell and its
// rim, in the units a shader reads; separable, one axis at a time. Planes
// are reduced in x and y on their own, side by side on several threads:
// blocks reach 128 MiB, and this runs on the thread that draws.
template <typename T>
std::vector<Span> CellSpans(const Raster& raster, int channels, float scale, glm::ivec3 cells) {
  const glm::ivec3 size = raster.GetSize();
  const size_t plane = static_cast<size_t>(cells.x) * cells.y;
  std::vector<Span> columns(plane * size.z);
  auto reducePlane = [&](int z, std::vector<T>& line, std::vector<Span>& rows) {
    for (int y = 0; y < size.y; ++y) {
      const unsigned char* bytes = raster.GetScanLinePtr(y, z);
      for (int x = 0; x < size.x; ++x) {
        std::memcpy(&line[static_cast<size_t>(x)], bytes + static_cast<size_t>(x) * channels * sizeof(T),
                    sizeof(T));
      }
      Span* out = &rows[static_cast<size_t>(y) * cells.x];
      for (int cx = 0; cx < cells.x; ++cx) {
        // Raw values first, scaled once per cell.
        T low = line[static_cast<size_t>(RimBegin(cx))], high = low;
        for (int x = RimBegin(cx) + 1; x < RimEnd(cx, size.x); ++x) {
          low = std::min(low, line[static_cast<size_t>(x)]);
          high = std::max(high, line[static_cast<size_t>(x)]);
        }
        out[cx].low = static_cast<float>(low) * scale;
        out[cx].high = static_cast<float>(high) * scale;
      }
    }
    Span* column = &columns[static_cast<size_t>(z) * plane];
    for (int cy = 0; cy < cells.y; ++cy) {
      for (int y = RimBegin(cy); y < RimEnd(cy, size.y); ++y) {
        for (int cx = 0; cx < cells.x; ++cx) {
          column[static_cast<size_t>(cy) * cells.x + cx].Add(rows[static_cast<size_t>(y) * cells.x + cx]);
        }
      }
    }
  };
  const uint64_t voxels = uint64_t(std::max(size.x, 0)) * uint64_t(std::max(size.y, 0)) * uint64_t(std::max(size.z, 0));
  const int threads = static_cast<int>(std::clamp<uint64_t>(
      std::min<uint64_t>(std::max(1u, std::thread::hardware_concurrency()), voxels >> 20), 1, uint64_t(std::max(size.z, 1))));
  std::atomic<int> next{0};
  auto work = [&] {
    std::vector<T> line(static_cast<size_t>(size.x));
    std::vector<Span> rows(static_cast<size_t>(cells.x) * size.y);
    for (int z = next++; z < size.z; z = next++) reducePlane(z, line, rows);
  };
  Platform::RunOnThreads(kHelperName, static_cast<size_t>(threads), [&](size_t) { work(); });
  std::vector<Span> result(plane * cells.z);
  for (int cz = 0; cz < cells.z; ++cz) {
    for (int z = RimBegin(cz); z < RimEnd(cz, size.z); ++z) {
      for (size_t i = 0; i < plane; ++i) {
        result[static_cast<size_t>(cz) * plane + i].Add(columns[static_cast<size_t>(z) * plane + i]);
      }
    }
  }
  return result;
}

// The same spans for integer voxels, reduced in the raw type with lows and
// highs in arrays of their own so the loops become vector code: each row is
// first reduced over three-voxel windows, and a cell with its rim (six
// voxels) is two such windows. This runs on the drawing thread for every
// uploaded block; vectorised it is about four times faster.
#pragma GCC push_options
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
template <typename T>
std::vector<Span> IntegerCellSpans(const Raster& raster, int channels, float scale, glm::ivec3 cells) {
  const glm::ivec3 size = raster.GetSize();
  const size_t plane = static_cast<size_t>(cells.x) * cells.y;
  const size_t columns = plane * static_cast<size_t>(std::max(size.z, 0));
  std::vector<T> columnLow(columns), columnHigh(columns);
  auto reducePlane = [&](int z, std::vector<T>& line, std::vector<T>& windowLow, std::vector<T>& windowHigh,
                         std::vector<T>& rowLow, std::vector<T>& rowHigh) {
    // Locals, not the captured references, so the loop counts are known.
    const int sx = size.x, sy = size.y, cellsX = cells.x, cellsY = cells.y;
    for (int y = 0; y < sy; ++y) {
      const unsigned char* bytes = raster.GetScanLinePtr(y, z);
      T* __restrict v = line.data();
      if (channels == 1) {
        std::memcpy(v, bytes, static_cast<size_t>(sx) * sizeof(T));
      } else {
        for (int x = 0; x < sx; ++x)
          std::memcpy(v + x, bytes + static_cast<size_t>(x) * channels * sizeof(T), sizeof(T));
      }
      T* __restrict lo = windowLow.data();
      T* __restrict hi = windowHigh.data();
      lo[0] = std::min(v[0], v[std::min(1, sx - 1)]);
      hi[0] = std::max(v[0], v[std::min(1, sx - 1)]);
      for (int x = 1; x < sx - 1; ++x) {
        // Plain selects: std::min's references keep the loop scalar.
        const T a = v[x - 1], b = v[x], c = v[x + 1];
        const T low = a < b ? a : b, high = a < b ? b : a;
        lo[x] = low < c ? low : c;
        hi[x] = high < c ? c : high;
      }
      if (sx > 1) {
        lo[sx - 1] = std::min(v[sx - 2], v[sx - 1]);
        hi[sx - 1] = std::max(v[sx - 2], v[sx - 1]);
      }
      T* outLow = &rowLow[static_cast<size_t>(y) * cellsX];
      T* outHigh = &rowHigh[static_cast<size_t>(y) * cellsX];
      for (int cx = 0; cx < cellsX; ++cx) {
        const int a = cx * VoxelBlockTexture::kRangeCell;
        const int b = std::min(a + VoxelBlockTexture::kRangeCell - 1, sx - 1);
        outLow[cx] = std::min(lo[a], lo[b]);
        outHigh[cx] = std::max(hi[a], hi[b]);
      }
    }
    T* __restrict low = &columnLow[static_cast<size_t>(z) * plane];
    T* __restrict high = &columnHigh[static_cast<size_t>(z) * plane];
    for (int cy = 0; cy < cellsY; ++cy) {
      T* __restrict l = low + static_cast<size_t>(cy) * cellsX;
      T* __restrict h = high + static_cast<size_t>(cy) * cellsX;
      const int begin = RimBegin(cy), end = RimEnd(cy, sy);
      std::memcpy(l, &rowLow[static_cast<size_t>(begin) * cellsX], static_cast<size_t>(cellsX) * sizeof(T));
      std::memcpy(h, &rowHigh[static_cast<size_t>(begin) * cellsX], static_cast<size_t>(cellsX) * sizeof(T));
      for (int y = begin + 1; y < end; ++y) {
        const T* __restrict rl = &rowLow[static_cast<size_t>(y) * cellsX];
        const T* __restrict rh = &rowHigh[static_cast<size_t>(y) * cellsX];
        for (int cx = 0; cx < cellsX; ++cx) {
          l[cx] = l[cx] < rl[cx] ? l[cx] : rl[cx];
          h[cx] = h[cx] < rh[cx] ? rh[cx] : h[cx];
        }
      }
    }
  };
  const uint64_t voxels = uint64_t(std::max(size.x, 0)) * uint64_t(std::max(size.y, 0)) * uint64_t(std::max(size.z, 0));
  const int threads = static_cast<int>(std::clamp<uint64_t>(
      std::min<uint64_t>(std::max(1u, std::thread::hardware_concurrency()), voxels >> 20), 1, uint64_t(std::max(size.z, 1))));
  std::atomic<int> next{0};
  auto work = [&] {
    std::vector<T> line(static_cast<size_t>(std::max(size.x, 1))), windowLow(line.size()), windowHigh(line.size());
    std::vector<T> rowLow(static_cast<size_t>(cells.x) * size.y), rowHigh(rowLow.size());
    for (int z = next++; z < size.z; z = next++) reducePlane(z, line, windowLow, windowHigh, rowLow, rowHigh);
  };
  Platform::RunOnThreads(kHelperName, static_cast<size_t>(threads), [&](size_t) { work(); });
  std::vector<T> low(plane), high(plane);
  std::vector<Span> result(plane * cells.z);
  for (int cz = 0; cz < cells.z; ++cz) {
    const int begin = RimBegin(cz), end = RimEnd(cz, size.z);
    std::memcpy(low.data(), &columnLow[static_cast<size_t>(begin) * plane], plane * sizeof(T));
    std::memcpy(high.data(), &columnHigh[static_cast<size_t>(begin) * plane], plane * sizeof(T));
    for (int z = begin + 1; z < end; ++z) {
      const T* __restrict cl = &columnLow[static_cast<size_t>(z) * plane];
      const T* __restrict ch = &columnHigh[static_cast<size_t>(z) * plane];
      T* __restrict l = low.data();
      T* __restrict h = high.data();
      for (size_t i = 0; i < plane; ++i) {
        l[i] = l[i] < cl[i] ? l[i] : cl[i];
        h[i] = h[i] < ch[i] ? ch[i] : h[i];
      }
    }
    Span* out = &result[static_cast<size_t>(cz) * plane];
    for (size_t i = 0; i < plane; ++i) {
      out[i].low = static_cast<float>(low[i]) * scale;
      out[i].high = static_cast<float>(high[i]) * scale;
    }
  }
  return result;
}
#pragma GCC pop_options

}  // namespace

namespace {

// The grid's texels (low and high per cell, x fastest); empty for types that
// get no grid (half floats).
std::vector<float> RangeTexels(const Raster& raster, glm::ivec3 cells) {
  const Raster::DataType type = raster.GetDataType();
  std::vector<Span> spans;
  float pad = 0.0f;
  if (type <= Raster::RGBA32) {
    const int channels = static_cast<int>(type) / 3 + 1;
    switch (static_cast<int>(type) % 3) {
      case 0:
        spans = IntegerCellSpans<uint8_t>(raster, channels, 1.0f / 255.0f, cells);
        break;
      case 1:
        spans = IntegerCellSpans<uint16_t>(raster, channels, 1.0f / 65535.0f, cells);
        break;
      default:
        // Stored as 16-bit normalised: allow for the rounding.
        spans = IntegerCellSpans<uint32_t>(raster, channels, 1.0f / 4294967295.0f, cells);
        pad = 1.0f / 65535.0f;
        break;
    }
  } else if (type <= Raster::RGBAF) {
    spans = CellSpans<float>(raster, static_cast<int>(type) - Raster::RF + 1, 1.0f, cells);
    for (Span& span : spans) {
      // NaN voxels would make every comparison false: never skip such a cell.
      if (!(span.low <= span.high))
        span = Span{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
    }
  } else {
    return {};
  }
  // A relative margin for rounding in the driver and the filter; zero stays
  // exactly zero, so empty cells are skipped whatever the threshold.
  std::vector<float> texels;
  texels.reserve(spans.size() * 2);
  for (const Span& span : spans) {
    texels.push_back(span.low - pad - std::abs(span.low) * 1e-6f);
    texels.push_back(span.high + pad + std::abs(span.high) * 1e-6f);
  }
  return texels;
}

// The next coarser level of a range grid of `below` cells (RG texels, x
// fastest): each cell joins 2 x 2 x 2 cells, sizes halve rounding down as GL's
// do, and the last cell along an axis also joins the cell left over past it.
std::vector<float> CoarserRangeLevel(const std::vector<float>& texels, glm::ivec3 below) {
  const glm::ivec3 size = glm::max(below >> 1, glm::ivec3(1));
  const size_t count = static_cast<size_t>(size.x) * size.y * size.z;
  const bool whole = texels.size() >= static_cast<size_t>(below.x) * below.y * below.z * 2;
  std::vector<float> result(count * 2);
  for (size_t i = 0; i < count; ++i) {
    // Without the level below, cells that rule nothing out.
    result[2 * i] = whole ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
    result[2 * i + 1] = whole ? std::numeric_limits<float>::lowest() : std::numeric_limits<float>::max();
  }
  if (!whole) return result;
  for (int z = 0; z < below.z; ++z) {
    const int cz = std::min(z >> 1, size.z - 1);
    for (int y = 0; y < below.y; ++y) {
      const int cy = std::min(y >> 1, size.y - 1);
      const float* in = &texels[(static_cast<size_t>(z) * below.y + y) * below.x * 2];
      float* row = &result[(static_cast<size_t>(cz) * size.y + cy) * size.x * 2];
      for (int x = 0; x < below.x; ++x) {
        float* out = row + 2 * std::min(x >> 1, size.x - 1);
        out[0] = std::min(out[0], in[2 * x]);
        out[1] = std::max(out[1], in[2 * x + 1]);
      }
    }
  }
  return result;
}

// The coarse level of a grid of `cells` fine cells: kCoarseRangeLevel, or
// as many halvings as its longest side allows.
int CoarseLevelOf(glm::ivec3 cells) {
  const int longest = std::max({cells.x, cells.y, cells.z, 1});
  int level = 0;
  while (level < VoxelBlockTexture::kCoarseRangeLevel && (longest >> (level + 1)) > 0) ++level;
  return level;
}

// The grid's one texture level: the fine cells, then the coarse cells in
// the slices after them. A ray then picks either by its coordinates alone; a
// level of detail chosen per sample costs a software renderer a gather of the
// level's strides and offsets on every look. Made where the fine cells are,
// so that the frame thread only uploads it.
RangeAtlas RangeAtlasOf(const std::vector<float>& texels, glm::ivec3 cells) {
  const int coarseLevel = CoarseLevelOf(cells);
  std::vector<float> coarse;
  const std::vector<float>* below = &texels;
  glm::ivec3 coarseCells = cells;
  for (int level = 0; level < coarseLevel; ++level) {
    coarse = CoarserRangeLevel(*below, coarseCells);
    below = &coarse;
    coarseCells = glm::max(coarseCells >> 1, glm::ivec3(1));
  }
  RangeAtlas atlas;
  atlas.size = glm::ivec3(cells.x, cells.y, cells.z + (coarseLevel > 0 ? coarseCells.z : 0));
  const glm::ivec3 size = atlas.size;
  // Cells that rule nothing out where nothing is copied: the coarse slices
  // past the coarse grid (never read), all of it without the fine cells.
  atlas.texels.resize(static_cast<size_t>(size.x) * size.y * size.z * 2);
  for (size_t i = 0; i < atlas.texels.size(); i += 2) {
    atlas.texels[i] = std::numeric_limits<float>::lowest();
    atlas.texels[i + 1] = std::numeric_limits<float>::max();
  }
  const size_t fineTexels = static_cast<size_t>(cells.x) * cells.y * cells.z * 2;
  if (texels.size() >= fineTexels) std::copy_n(texels.begin(), fineTexels, atlas.texels.begin());
  if (coarseLevel > 0) {
    for (int z = 0; z < coarseCells.z; ++z)
      for (int y = 0; y < coarseCells.y; ++y)
        std::copy_n(&coarse[(static_cast<size_t>(z) * coarseCells.y + y) * coarseCells.x * 2], coarseCells.x * 2,
                    &atlas.texels[(static_cast<size_t>(cells.z + z) * size.y + y) * size.x * 2]);
  }
  return atlas;
}

// Leaves the active unit and unit 0's binding as it found them: a late grid
// is uploaded while a block's voxels are bound there for drawing.
void UploadRangeTexels(QX::Texture3D& range, const RangeAtlas& atlas) {
  const glm::ivec3 size = atlas.size;
  GLint active = GL_TEXTURE0, bound = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE0);
  glGetIntegerv(GL_TEXTURE_BINDING_3D, &bound);
  glBindTexture(GL_TEXTURE_3D, range.GetName());
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RG32F, size.x, size.y, size.z, 0, GL_RG, GL_FLOAT, atlas.texels.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(bound));
  glActiveTexture(static_cast<GLenum>(active));
}

}  // namespace

VoxelBlockTexture::RangeGrid VoxelBlockTexture::RangeGridOf(uint32_t name) {
  auto& registry = RangeRegistry();
  const auto found = registry.find(name);
  if (found == registry.end()) return {};
  const std::shared_ptr<QX::Texture3D> range = found->second.texture.lock();
  if (!range) {
    registry.erase(found);
    return {};
  }
  if (std::shared_ptr<PendingRange> pending = found->second.pending) {
    if (pending->atlas.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};
    found->second.pending.reset();
    const RangeAtlas atlas = pending->atlas.get();
    if (atlas.texels.empty()) {
      registry.erase(found);
      return {};
    }
    UploadRangeTexels(*range, atlas);
  }
  return RangeGrid{range->GetName(), found->second.cells, found->second.coarseLevel};
}

uint32_t VoxelBlockTexture::RangeTextureOf(uint32_t name) { return RangeGridOf(name).texture; }

void VoxelBlockTexture::UploadRange(const Raster& raster) {
  RangeRegistry().erase(m_texture->GetName());
  const Raster::DataType type = raster.GetDataType();
  if (type > Raster::RGBAF) {
    m_range.reset();
    return;  // half floats: no grid, nothing skipped
  }
  const glm::ivec3 size = raster.GetSize();
  const glm::ivec3 cells = (size + (kRangeCell - 1)) / kRangeCell;
  if (!m_range) m_range = QX::Texture3D::Create();
  const uint64_t voxels = uint64_t(std::max(size.x, 0)) * uint64_t(std::max(size.y, 0)) * uint64_t(std::max(size.z, 0));
  if (voxels > kAsyncRangeVoxels) {
    auto pending = std::make_shared<PendingRange>();
    // The copy shares the voxels; blocks are not changed after their upload.
    // A detached task: dropping an unfinished grid (the slot gets another
    // block) must not wait for it.
    // The task's state lives as long as the registry entry: it lets go of
    // the block once the grid is made.
    // A block whose type has no grid gets none (an empty atlas).
    std::packaged_task<RangeAtlas()> task([block = Raster(raster), cells]() mutable {
      const std::vector<float> texels = RangeTexels(block, cells);
      block = Raster();
      return texels.empty() ? RangeAtlas{} : RangeAtlasOf(texels, cells);
    });
    pending->atlas = task.get_future();
    std::thread maker = Platform::StartThread(kHelperName, std::move(task));
    if (maker.joinable()) {
      maker.detach();
      RangeRegistry()[m_texture->GetName()] = RangeEntry{m_range, std::move(pending), cells, CoarseLevelOf(cells)};
      return;
    }
    // No thread to be had (logged): the grid is made here and now.
  }
  UploadRangeTexels(*m_range, RangeAtlasOf(RangeTexels(raster, cells), cells));
  RangeRegistry()[m_texture->GetName()] = RangeEntry{m_range, nullptr, cells, CoarseLevelOf(cells)};
}

VoxelBlockTexture::Format VoxelBlockTexture::FormatOf(Raster::DataType type) {
  if (type < Raster::R8 || type > Raster::RGBAHF) return kFormats[Raster::R8];
  return kFormats[type];
}

void VoxelBlockTexture::Create() {
  m_texture = QX::Texture3D::Create();
  m_range.reset();
  UploadPlaceholder();
}

void VoxelBlockTexture::UploadPlaceholder() {
  if (!m_texture) return;
  const Raster& placeholder = Placeholder();
  m_size = placeholder.GetSize();
  m_allocated = false;
  RangeRegistry().erase(m_texture->GetName());
  m_texture->Bind(0);
  const Format& format = kFormats[Raster::RGBA8];
  SetSampling(GL_NEAREST, format.swizzle);
  TexImage(format, m_size, placeholder.GetScanLinePtr(0, 0));
  m_texture->Unbind();
}

bool VoxelBlockTexture::UploadVoxels(const Raster& raster) {
  if (!m_texture) return false;
  const Raster::DataType type = raster.GetDataType();
  if (Raster::GetBytesPerVoxel(type) == 0 || !raster.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Voxel block not uploaded: type %d, size %dx%dx%d, %zu bytes",
                      static_cast<int>(type), raster.GetSize().x, raster.GetSize().y, raster.GetSize().z,
                      raster.GetDataSize());
    UploadPlaceholder();
    return false;
  }
  m_size = raster.GetSize();
  m_allocated = true;
  m_texture->Bind(0);
  const Format& format = FormatOf(type);
  const GLenum filter = ConfigManager::GetVariable<bool>("interpolateVoxels") ? GL_LINEAR : GL_NEAREST;
  TexImage(format, m_size, raster.GetScanLinePtr(0, 0));
  SetSampling(filter, format.swizzle);
  m_texture->Unbind();
  return true;
}

void VoxelBlockTexture::Upload(Raster raster) {
  if (UploadVoxels(raster)) UploadRange(raster);
}

void VoxelBlockTexture::UploadMask(Raster raster) {
  if (!UploadVoxels(raster)) return;
  RangeRegistry().erase(m_texture->GetName());
  m_range.reset();
}

void VoxelBlockTexture::UploadBytes(Raster raster) {
  if (!m_texture) return;
  const size_t bytesPerVoxel = raster.GetBytesPerVoxel();
  if (bytesPerVoxel == 0 || !raster.Valid()) {
    LOG_WITH_POSITION(LOG_WARNING, "Voxel block bytes not uploaded: type %d, %zu bytes",
                      static_cast<int>(raster.GetDataType()), raster.GetDataSize());
    UploadPlaceholder();
    return;
  }
  const glm::ivec3 size = raster.GetSize();
  m_size = glm::ivec3(size.x * static_cast<int>(bytesPerVoxel), size.y, size.z);
  m_allocated = true;
  RangeRegistry().erase(m_texture->GetName());
  m_texture->Bind(0);
  const Format& format = kFormats[Raster::R8];
  // The byte rows keep the raster's own 4-byte padding.
  TexImage(format, m_size, raster.GetScanLinePtr(0, 0));
  SetSampling(GL_NEAREST, format.swizzle);
  m_texture->Unbind();
}

void VoxelBlockTexture::Release() { UploadPlaceholder(); }

void VoxelBlockTexture::Bind(int unit) {
  if (m_texture) m_texture->Bind(unit);
}

void VoxelBlockTexture::Unbind() {
  if (m_texture) m_texture->Unbind();
}

uint32_t VoxelBlockTexture::GetTextureID() const { return m_texture ? m_texture->GetName() : 0; }
