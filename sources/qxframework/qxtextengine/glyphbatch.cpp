#include "qxframework/qxtextengine/glyphbatch.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qxframework/qxframestatistics.h"
#include "qxframework/qxshader/qxshader.h"

GlyphBatch::GlyphBatch() : m_vertices(kMaxQuads * 4), m_indices(kMaxQuads * 6) {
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

void GlyphBatch::SetViewportSize(int width, int height) {
  m_viewportWidth = width;
  m_viewportHeight = height;
  m_xScale = 2.0f / static_cast<float>(width);
  m_yScale = -2.0f / static_cast<float>(height);
}

void GlyphBatch::SetAtlasSize(int width, int height) {
  m_atlasWidth = width;
  m_atlasHeight = height;
  m_texelScaleX = 1.0f / static_cast<float>(width);
  m_texelScaleY = 1.0f / static_cast<float>(height);
}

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
      penX = static_cast<int>(std::ceil(static_cast<float>(penX) / record.advanceX) * record.advanceX);
      continue;
    }
    if (record.code != 9) quad(record, penX + record.left, penY - record.top);
    penX += static_cast<int>(record.advanceX);
    maxX = std::max(maxX, penX);
  }
  width = maxX - startX;
}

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
  WriteQuad(record, x, y, &m_vertices[m_vertexCount]);
  m_vertexCount = static_cast<uint16_t>(m_vertexCount + 4);
  m_indexCount += 6;
}

void GlyphBatch::MakeQuads(const std::vector<GlyphRecord>& run, GlyphRunQuads& quads) const {
  quads.vertices.clear();
  quads.positionDependent = false;
  for (const GlyphRecord& record : run) {
    if (record.code == 9 && record.advanceX > 0.0f) quads.positionDependent = true;
  }
  quads.texelScaleX = m_texelScaleX;
  quads.texelScaleY = m_texelScaleY;
  if (quads.positionDependent) return;
  // Whole pixels from pen (0, 0): adding the pen later gives the same floats
  // as laying the run out there.
  Walk(run, 0.0f, 0.0f, quads.width, quads.sumLines, quads.extent, [&](const GlyphRecord& record, int xa, int ya) {
    const float x[2] = {static_cast<float>(xa), static_cast<float>(xa + record.width)};
    const float y[2] = {static_cast<float>(ya), static_cast<float>(ya + record.rows)};
    quads.vertices.resize(quads.vertices.size() + 4);
    WriteQuad(record, x, y, &quads.vertices[quads.vertices.size() - 4]);
  });
}

void GlyphBatch::AddRun(const std::vector<GlyphRecord>& run, GlyphRunQuads* quads, float x0, float y0,
                        int alignment, const std::function<void()>& flush) {
  const size_t room = static_cast<size_t>(kMaxQuads) - m_vertexCount / 4;
  if (!quads || run.size() > room) {
    AddRun(run, x0, y0, alignment, flush);
    return;
  }
  if (quads->texelScaleX != m_texelScaleX || quads->texelScaleY != m_texelScaleY) MakeQuads(run, *quads);
  if (quads->positionDependent) {
    AddRun(run, x0, y0, alignment, flush);
    return;
  }
  const Shift shift = AlignmentShift(alignment, quads->width, quads->sumLines, quads->extent);
  const float penX = static_cast<float>(static_cast<int>(x0));
  const float penY = static_cast<float>(static_cast<int>(y0));
  // Copied whole, then only x and y are moved to the pen and scaled, in the
  // same order of operations as laying the run out there.
  const size_t count = quads->vertices.size();
  GlyphVertex* to = &m_vertices[m_vertexCount];
  std::memcpy(to, quads->vertices.data(), count * sizeof(GlyphVertex));
  for (size_t i = 0; i < count; ++i) {
    to[i].x = (to[i].x + penX) * m_xScale + shift.x;
    to[i].y = (to[i].y + penY) * m_yScale + shift.y;
  }
  m_vertexCount = static_cast<uint16_t>(m_vertexCount + count);
  m_indexCount += static_cast<int32_t>(count / 4 * 6);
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
  const Shift shift = AlignmentShift(alignment, width, sumLines, extent);
  Walk(run, x0, y0, width, sumLines, extent, [&](const GlyphRecord& record, int xa, int ya) {
    if (m_vertexCount / 4 >= kMaxQuads) {
      if (flush) flush();
      if (m_vertexCount / 4 >= kMaxQuads) Clear();  // nothing could draw it
    }
    PutQuad(record, xa, ya, shift);
  });
}

void GlyphBatch::Draw(const QX::Shader& shader) {
  if (m_indexCount > 0) {
    const int texture = shader.GetSlot(QX::Shader::U_TEXTURE).location;
    if (texture >= 0) glUniform1i(texture, 0);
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
      glVertexAttribPointer(color, 4, GL_UNSIGNED_BYTE, GL_FALSE, stride, base + 16);
    }
    glDrawElements(GL_TRIANGLES, m_indexCount, GL_UNSIGNED_SHORT, m_indices.data());
    for (int location : {pos, uv, color}) {
      if (location >= 0) glDisableVertexAttribArray(location);
    }
    QX::FrameStatistics::Get().AddDrawCall();
    QX::FrameStatistics::Get().AddTriangles(m_indexCount / 3);
  }
  Clear();
}

void GlyphBatch::Clear() {
  m_vertexCount = 0;
  m_indexCount = 0;
}
