/*
 * Collects the glyph quads of many text runs in one vertex array and draws them with a single
 * call. A run is either laid out by Walk and written at once, or laid out once from pen (0, 0)
 * into a GlyphRunQuads and from then on only moved, scaled and shifted into place. The viewport
 * and atlas sizes must be set before runs are added, because vertices are stored already scaled.
 * When the batch is full, the caller's flush callback is expected to draw it; Draw empties the
 * batch.
 */
#include "qxframework/qxtextengine/glyphbatch.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"

// One vertex more than the quads need: cached quads are written with stores
// that reach 12 bytes past their last vertex.
GlyphBatch::GlyphBatch() : m_vertices(kMaxQuads * 4 + 1), m_indices(kMaxQuads * 6) {
  // The index pattern is the same for every batch, so it is written once; quad 1 gets 4, 5, 6, 5,
  // 7, 6. Indices and the vertex count have 16 bits, so 4 * kMaxQuads must stay within 65535.
  for (int q = 0; q < kMaxQuads; ++q) {
    const uint16_t base = static_cast<uint16_t>(4 * q);
    uint16_t* index = &m_indices[static_cast<size_t>(6 * q)];
    index[0] = base;
    index[1] = base + 1;
    index[2] = base + 2;
    index[3] = base + 1;
    index[4] = base + 3;
    index[5] = base + 2;
  }
}

// Maps pixels to a span of 2 units: at width 800, pixel 400 becomes 1.0. The y scale is negative
// because pixel rows grow downwards. Neither size may be zero, and quads already queued keep the
// scale they were written with.
void GlyphBatch::SetViewportSize(int width, int height) {
  m_viewportWidth = width;
  m_viewportHeight = height;
  m_xScale = 2.0f / static_cast<float>(width);
  m_yScale = -2.0f / static_cast<float>(height);
}

void GlyphBatch::SetAtlasSize(int width, int height) {
  m_atlasWidth = width;
  m_atlasHeight = height;
  // With a 1024 texel atlas, texel 512 becomes 0.5. The size must be that of the atlas the records
  // were placed in.
  m_texelScaleX = 1.0f / static_cast<float>(width);
  m_texelScaleY = 1.0f / static_cast<float>(height);
}

// Lays a run out on whole pixels and hands quad the top-left pixel of each glyph. The width is
// that of the widest line, measured by advances rather than bitmaps; sumLines adds the heights of
// the lines ended by a line feed, and extent is the largest ascender minus descender. All three
// are set afresh on every call, so a run can be walked twice.
template <typename Quad>
void GlyphBatch::Walk(const std::vector<GlyphRecord>& run, float x0, float y0, int& width, float& sumLines,
                      float& extent, Quad&& quad) const {
  const int startX = static_cast<int>(x0);
  int penX = startX;
  int penY = static_cast<int>(y0);
  int maxX = penX;
  float lineMax = 0.0f;
  sumLines = 0.0f;
  extent = 0.0f;
  for (const GlyphRecord& record : run) {
    extent = std::max(extent, record.ascender - record.descender);
    lineMax = std::max(lineMax, record.lineHeight);
    // The line feed's own line height was counted just above, so an empty line still moves the pen
    // down by it.
    if (record.code == 10) {
      penX = startX;
      penY += static_cast<int>(lineMax);
      sumLines += lineMax;
      lineMax = 0.0f;
      continue;
    }
    // A tab goes to the next multiple of its own advance; one without an
    // advance cannot define a stop and moves like any glyph.
    if (record.code == 9 && record.advanceX > 0.0f) {
      // With advance 20, pen 25 goes to 40, and pen 40 stays where it is. Stops count from pixel 0
      // and not from the start of the run, so the layout depends on where the run is placed.
      penX = static_cast<int>(std::ceil(static_cast<float>(penX) / record.advanceX) * record.advanceX);
      continue;
    }
    // The top bearing is measured upwards from the baseline: pen row 100 and top 12 put the first
    // row at 88.
    if (record.code != 9) quad(record, penX + record.left, penY - record.top);
    // The fraction is dropped for each glyph, so an advance of 7.6 moves the pen by 7 and the pen
    // stays on whole pixels.
    penX += static_cast<int>(record.advanceX);
    maxX = std::max(maxX, penX);
  }
  width = maxX - startX;
}

// Gives the shift in scaled units, where the whole viewport is 2 wide. A run of 100 pixels in a
// viewport of 800 moves by -0.25 for RIGHT, its full width, and by -0.125 for HCENTER, half of it.
// RIGHT and TOP win when both flags of an axis are set, and a positive y shift moves the run up.
inline GlyphBatch::Shift GlyphBatch::AlignmentShift(int alignment, int width, float sumLines, float extent) const {
  Shift shift;
  const float w = static_cast<float>(width);
  if (alignment & RIGHT) {
    shift.x = -2.0f * w / static_cast<float>(m_viewportWidth);
  } else if (alignment & HCENTER) {
    shift.x = -w / static_cast<float>(m_viewportWidth);
  }
  if (alignment & TOP) {
    shift.y = (sumLines - extent) / static_cast<float>(m_viewportHeight);
  } else if (alignment & VCENTER) {
    shift.y = (sumLines - extent / 2.0f) / static_cast<float>(m_viewportHeight);
  }
  return shift;
}

inline void GlyphBatch::WriteQuad(const GlyphRecord& record, const float x[2], const float y[2],
                                  GlyphVertex* v) const {
  const float ua = static_cast<float>(record.atlasX) * m_texelScaleX;
  const float va = static_cast<float>(record.atlasY) * m_texelScaleY;
  const float ub = static_cast<float>(record.atlasX + record.width) * m_texelScaleX;
  const float vb = static_cast<float>(record.atlasY + record.rows) * m_texelScaleY;
  // The corners go top-left, top-right, bottom-left, bottom-right, the order the index pattern
  // relies on. ExpandQuad must produce the same one.
  v[0] = {x[0], y[0], ua, va, record.red, record.green, record.blue, record.alpha};
  v[1] = {x[1], y[0], ub, va, record.red, record.green, record.blue, record.alpha};
  v[2] = {x[0], y[1], ua, vb, record.red, record.green, record.blue, record.alpha};
  v[3] = {x[1], y[1], ub, vb, record.red, record.green, record.blue, record.alpha};
}

// Inline: called once per glyph of every queued string.
inline void GlyphBatch::PutQuad(const GlyphRecord& record, int xa, int ya, Shift shift) {
  const int xb = xa + record.width;
  const int yb = ya + record.rows;
  const float x[2] = {static_cast<float>(xa) * m_xScale + shift.x, static_cast<float>(xb) * m_xScale + shift.x};
  const float y[2] = {static_cast<float>(ya) * m_yScale + shift.y, static_cast<float>(yb) * m_yScale + shift.y};
  // There is no check for room here: callers make sure that four more vertices fit.
  WriteQuad(record, x, y, &m_vertices[m_vertexCount]);
  m_vertexCount = static_cast<uint16_t>(m_vertexCount + 4);
  m_indexCount += 6;
}

// Fills the cached form of a run. AddRun looks only at the made flag and compares nothing, so
// whoever holds the quads must have them made again when the run's records change, for example
// after the atlas has moved its cells.
void GlyphBatch::MakeQuads(const std::vector<GlyphRecord>& run, GlyphRunQuads& quads) const {
  quads.quads.clear();
  quads.made = true;
  quads.inFull = false;
  for (const GlyphRecord& record : run) {
    // A tab stop depends on the real pen position, so such a run cannot be laid out at (0, 0) and
    // moved later. It is marked for full layout each time.
    if (record.code == 9 && record.advanceX > 0.0f) quads.inFull = true;
  }
  if (quads.inFull) return;
  quads.quads.reserve(run.size());
  // Whole pixels from pen (0, 0): adding the pen later gives the same floats
  // as laying the run out there.
  Walk(run, 0.0f, 0.0f, quads.width, quads.sumLines, quads.extent, [&](const GlyphRecord& record, int xa, int ya) {
    const int xb = xa + record.width;
    const int yb = ya + record.rows;
    const int ub = record.atlasX + record.width;
    const int vb = record.atlasY + record.rows;
    // Corners are stored as signed and texels as unsigned 16-bit values; one glyph out of range
    // sends the whole run to full layout.
    if (xa < INT16_MIN || xb > INT16_MAX || ya < INT16_MIN || yb > INT16_MAX || ub > UINT16_MAX ||
        vb > UINT16_MAX) {
      quads.inFull = true;
      return;
    }
    quads.quads.push_back(GlyphQuad{{static_cast<int16_t>(xa), static_cast<int16_t>(xb)},
                                    {static_cast<int16_t>(ya), static_cast<int16_t>(yb)},
                                    {record.atlasX, static_cast<uint16_t>(ub)},
                                    {record.atlasY, static_cast<uint16_t>(vb)},
                                    record.red,
                                    record.green,
                                    record.blue,
                                    record.alpha});
  });
  // Walk cannot be stopped early, so glyphs after the one that did not fit may have been added;
  // the partial list is dropped.
  if (quads.inFull) quads.quads.clear();
}

namespace {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using UInt4 = uint32_t __attribute__((vector_size(16)));
using Short8 = int16_t __attribute__((vector_size(16)));

// Cached quads become vertices four lanes at a time: corners (x0, x1, y0, y1)
// plus the pen, times the scale, plus the shift; texels (u0, u1, v0, v1) times
// the texel scale. The same operations in the same order as PutQuad and
// WriteQuad, so the same floats.
struct QuadTransform {
  Float4 pen;
  Float4 scale;
  Float4 shift;
  Float4 texelScale;
};

// The expansion copies the first 16 bytes of a quad as eight shorts and the colour from byte 16,
// so the field order must not change.
static_assert(offsetof(GlyphQuad, u) == 8 && offsetof(GlyphQuad, red) == 16);

inline void ExpandQuad(const GlyphQuad& from, const QuadTransform& transform, unsigned char* to) {
  Short8 packed;  // x0 x1 y0 y1 u0 u1 v0 v1
  std::memcpy(&packed, &from, sizeof packed);
  // Widened by putting each in the high half of 32 bits and shifting it
  // down: corners with their sign, texels without.
  const Int4 corners = reinterpret_cast<Int4>(__builtin_shufflevector(packed, packed, 0, 0, 1, 1, 2, 2, 3, 3)) >> 16;
  // The unsigned shift matters for large texels: 40000 is 0x9C40, which a signed shift would turn
  // into -25536.
  const Int4 texels = reinterpret_cast<Int4>(
      reinterpret_cast<UInt4>(__builtin_shufflevector(packed, packed, 4, 4, 5, 5, 6, 6, 7, 7)) >> 16);
  const Float4 p = (__builtin_convertvector(corners, Float4) + transform.pen) * transform.scale + transform.shift;
  const Float4 t = __builtin_convertvector(texels, Float4) * transform.texelScale;
  // Lanes 0 to 3 come from p and 4 to 7 from t, so the second entry (1, 2, 5, 6) is x1, y0, u1,
  // v0: the top-right corner.
  const Float4 corner[4] = {__builtin_shufflevector(p, t, 0, 2, 4, 6), __builtin_shufflevector(p, t, 1, 2, 5, 6),
                            __builtin_shufflevector(p, t, 0, 3, 4, 7), __builtin_shufflevector(p, t, 1, 3, 5, 7)};
  for (int k = 0; k < 4; ++k) {
    // Position and texel fill the first 16 bytes of a vertex and the colour the next 4, so unlike
    // the paired version this writes nothing past the vertex.
    std::memcpy(to + k * sizeof(GlyphVertex), &corner[k], sizeof(Float4));
    std::memcpy(to + k * sizeof(GlyphVertex) + offsetof(GlyphVertex, red), &from.red, 4);
  }
}

#if defined(__x86_64__)
using Float8 = float __attribute__((vector_size(32)));
using Int8 = int32_t __attribute__((vector_size(32)));
using UInt8 = uint32_t __attribute__((vector_size(32)));
using Short16 = int16_t __attribute__((vector_size(32)));

// Two quads at a time, one in each 128-bit half. Each vertex goes out in one
// 32-byte store (x, y, u, v, colour and 12 bytes the next store overwrites),
// so the batch keeps 12 spare bytes past its last vertex. Gives the number
// of quads done.
__attribute__((target("avx2"))) size_t ExpandQuadPairs(const GlyphQuad* from, size_t count,
                                                       const QuadTransform& transform, unsigned char* to) {
  // The transform is repeated in both halves so that one operation serves both quads.
  const Float8 pen = __builtin_shufflevector(transform.pen, transform.pen, 0, 1, 2, 3, 0, 1, 2, 3);
  const Float8 scale = __builtin_shufflevector(transform.scale, transform.scale, 0, 1, 2, 3, 0, 1, 2, 3);
  const Float8 shift = __builtin_shufflevector(transform.shift, transform.shift, 0, 1, 2, 3, 0, 1, 2, 3);
  const Float8 texelScale =
      __builtin_shufflevector(transform.texelScale, transform.texelScale, 0, 1, 2, 3, 0, 1, 2, 3);
  size_t i = 0;
  // An odd last quad is left to the caller: a count of 5 handles 4 quads and returns 4.
  for (; i + 2 <= count; i += 2, to += 8 * sizeof(GlyphVertex)) {
    Short8 first;
    Short8 second;
    std::memcpy(&first, &from[i], sizeof first);
    std::memcpy(&second, &from[i + 1], sizeof second);
    const Short16 packed =
        __builtin_shufflevector(first, second, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Indices 0 to 3 pick the corners of the first quad and 8 to 11 those of the second; the
    // texels below use 4 to 7 and 12 to 15.
    const Int8 corners = reinterpret_cast<Int8>(__builtin_shufflevector(packed, packed, 0, 0, 1, 1, 2, 2, 3, 3, 8, 8,
                                                                        9, 9, 10, 10, 11, 11)) >>
                         16;
    const Int8 texels = reinterpret_cast<Int8>(
        reinterpret_cast<UInt8>(__builtin_shufflevector(packed, packed, 4, 4, 5, 5, 6, 6, 7, 7, 12, 12, 13, 13, 14, 14,
                                                        15, 15)) >>
        16);
    const Float8 p = (__builtin_convertvector(corners, Float8) + pen) * scale + shift;
    const Float8 t = __builtin_convertvector(texels, Float8) * texelScale;
    int32_t colours[2];
    std::memcpy(&colours[0], &from[i].red, 4);
    std::memcpy(&colours[1], &from[i + 1].red, 4);
    // The colour bytes are only reinterpreted as floats, never converted or calculated with, so
    // the shuffles carry their bits unchanged.
    const Float8 colour = reinterpret_cast<Float8>(Int8{colours[0], 0, 0, 0, colours[1], 0, 0, 0});
    // Vertex k of both quads; each store reaches into the next vertex, so
    // they go out in order.
    const Float8 v0 = __builtin_shufflevector(p, t, 0, 2, 8, 10, 4, 6, 12, 14);
    const Float8 v1 = __builtin_shufflevector(p, t, 1, 2, 9, 10, 5, 6, 13, 14);
    const Float8 v2 = __builtin_shufflevector(p, t, 0, 3, 8, 11, 4, 7, 12, 15);
    const Float8 v3 = __builtin_shufflevector(p, t, 1, 3, 9, 11, 5, 7, 13, 15);
    auto put = [&](int vertex, const Float8& out) {
      std::memcpy(to + vertex * sizeof(GlyphVertex), &out, sizeof out);
    };
    put(0, __builtin_shufflevector(v0, colour, 0, 1, 2, 3, 8, 9, 10, 11));
    put(1, __builtin_shufflevector(v1, colour, 0, 1, 2, 3, 8, 9, 10, 11));
    put(2, __builtin_shufflevector(v2, colour, 0, 1, 2, 3, 8, 9, 10, 11));
    put(3, __builtin_shufflevector(v3, colour, 0, 1, 2, 3, 8, 9, 10, 11));
    // The upper halves hold the second quad, which becomes vertices 4 to 7.
    put(4, __builtin_shufflevector(v0, colour, 4, 5, 6, 7, 12, 13, 14, 15));
    put(5, __builtin_shufflevector(v1, colour, 4, 5, 6, 7, 12, 13, 14, 15));
    put(6, __builtin_shufflevector(v2, colour, 4, 5, 6, 7, 12, 13, 14, 15));
    put(7, __builtin_shufflevector(v3, colour, 4, 5, 6, 7, 12, 13, 14, 15));
  }
  return i;
}
#endif

void ExpandQuads(const GlyphQuad* from, size_t count, const QuadTransform& transform, GlyphVertex* vertices) {
  auto* to = reinterpret_cast<unsigned char*>(vertices);
  size_t i = 0;
#if defined(__x86_64__)
  // The processor is asked once, on the first call, because the paired version contains AVX2
  // instructions that other processors cannot run.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = ExpandQuadPairs(from, count, transform, to);
#endif
  // Finishes what the pairs left over: the last quad of an odd count, or all of them without AVX2.
  for (; i < count; ++i) ExpandQuad(from[i], transform, to + i * 4 * sizeof(GlyphVertex));
}

}  // namespace

// Queues a run from its cached quads, making them on first use. Without a cache object, for a run
// of more than kMaxQuads records or for one marked inFull it falls back to full layout. The size
// limit ensures that the quads fit an empty batch.
void GlyphBatch::AddRun(const std::vector<GlyphRecord>& run, GlyphRunQuads* quads, float x0, float y0,
                        int alignment, const std::function<void()>& flush) {
  if (!quads || run.size() > static_cast<size_t>(kMaxQuads)) {
    AddRun(run, x0, y0, alignment, flush);
    return;
  }
  if (!quads->made) MakeQuads(run, *quads);
  if (quads->inFull) {
    AddRun(run, x0, y0, alignment, flush);
    return;
  }
  const size_t count = quads->quads.size();
  // A run that fits an empty batch is queued whole after a flush.
  if (count > static_cast<size_t>(kMaxQuads - m_vertexCount / 4)) {
    // The callback has to empty the batch, as Draw does. If there is none or too little room
    // results, the queued quads are discarded to stay within the array.
    if (flush) flush();
    if (count > static_cast<size_t>(kMaxQuads - m_vertexCount / 4)) Clear();  // nothing could draw it
  }
  const Shift shift = AlignmentShift(alignment, quads->width, quads->sumLines, quads->extent);
  // Cut to whole pixels just as Walk does with its start, so 10.7 becomes 10 on both paths.
  const float penX = static_cast<float>(static_cast<int>(x0));
  const float penY = static_cast<float>(static_cast<int>(y0));
  // Lanes are x, x, y, y, matching the corner order x0, x1, y0, y1 of a cached quad.
  const QuadTransform transform{Float4{penX, penX, penY, penY}, Float4{m_xScale, m_xScale, m_yScale, m_yScale},
                                Float4{shift.x, shift.x, shift.y, shift.y},
                                Float4{m_texelScaleX, m_texelScaleX, m_texelScaleY, m_texelScaleY}};
  ExpandQuads(quads->quads.data(), count, transform, &m_vertices[m_vertexCount]);
  m_vertexCount = static_cast<uint16_t>(m_vertexCount + count * 4);
  m_indexCount += static_cast<int32_t>(count * 6);
}

void GlyphBatch::AddRun(const std::vector<GlyphRecord>& run, float x0, float y0, int alignment,
                        const std::function<void()>& flush) {
  int width = 0;
  float sumLines = 0.0f;
  float extent = 0.0f;
  // Records bound the quads from above; the usual run fits the room left and
  // is laid out in one pass, shifted afterwards.
  const size_t room = static_cast<size_t>(kMaxQuads) - m_vertexCount / 4;
  if (run.size() <= room) {
    const uint16_t first = m_vertexCount;
    Walk(run, x0, y0, width, sumLines, extent,
         [this](const GlyphRecord& record, int xa, int ya) { PutQuad(record, xa, ya, Shift{}); });
    const Shift shift = AlignmentShift(alignment, width, sumLines, extent);
    if (shift.x != 0.0f || shift.y != 0.0f) {
      // Starts at this run's first vertex, since earlier ones already carry their own shift.
      for (size_t i = first; i < m_vertexCount; ++i) {
        m_vertices[i].x += shift.x;
        m_vertices[i].y += shift.y;
      }
    }
    return;
  }
  // A long run: the shift is known before the quads are written, so the batch
  // can be flushed in the middle of it.
  Walk(run, x0, y0, width, sumLines, extent, [](const GlyphRecord&, int, int) {});
  // Fixed before the second walk, so quads drawn by a flush and those queued after it line up.
  const Shift shift = AlignmentShift(alignment, width, sumLines, extent);
  Walk(run, x0, y0, width, sumLines, extent, [&](const GlyphRecord& record, int xa, int ya) {
    // Checked before each quad. After a flush the counts start at 0 again while the pen goes on,
    // so the run continues where it stopped.
    if (m_vertexCount / 4 >= kMaxQuads) {
      if (flush) flush();
      if (m_vertexCount / 4 >= kMaxQuads) Clear();  // nothing could draw it
    }
    PutQuad(record, xa, ya, shift);
  });
}

// Draws what is queued with the given shader, which must already be current, and with the atlas
// bound to texture unit 0; neither is done here. Inputs the program lacks have location -1 and are
// skipped.
void GlyphBatch::Draw(const QX::Shader& shader) {
  if (m_indexCount > 0) {
    const int texture = shader.GetSlot(QX::Shader::U_TEXTURE).location;
    if (texture >= 0) glUniform1i(texture, 0);
    // With no buffers bound, GL takes the pointers below as addresses in client memory; with one
    // bound they would be read as offsets into it.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    const int pos = shader.GetAttribute(QX::Shader::A_POS).location;
    const int uv = shader.GetAttribute(QX::Shader::A_UV).location;
    const int color = shader.GetAttribute(QX::Shader::A_COLOR).location;
    const char* base = reinterpret_cast<const char*>(m_vertices.data());
    const GLsizei stride = sizeof(GlyphVertex);
    if (pos >= 0) {
      glEnableVertexAttribArray(pos);
      glVertexAttribPointer(pos, 2, GL_FLOAT, GL_FALSE, stride, base);
    }
    if (uv >= 0) {
      glEnableVertexAttribArray(uv);
      glVertexAttribPointer(uv, 2, GL_FLOAT, GL_FALSE, stride, base + 8);
    }
    if (color >= 0) {
      glEnableVertexAttribArray(color);
      // The colour is not normalised, so a byte of 255 reaches the shader as 255.0.
      glVertexAttribPointer(color, 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, base + 16);
    }
    glDrawElements(GL_TRIANGLES, m_indexCount, GL_UNSIGNED_SHORT, m_indices.data());
    // Arrays left enabled would make later draws read through these pointers.
    for (int location : {pos, uv, color}) {
      if (location >= 0) glDisableVertexAttribArray(location);
    }
    QX::FrameStatistics::Get().AddDrawCall();
    QX::FrameStatistics::Get().AddTriangles(m_indexCount / 3);
  }
  // Client arrays have been read by the time glDrawElements returns, so the vertices may be
  // overwritten from here on.
  Clear();
}

// Only the counts go back to zero; the index pattern must stay as the constructor wrote it.
void GlyphBatch::Clear() {
  m_vertexCount = 0;
  m_indexCount = 0;
}
