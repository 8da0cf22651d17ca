// GlyphBatch: the one buffer of glyph quads every text drawer queues into and
// the text engine draws with a single call. Quads are positioned at integer
// pen positions so the atlas cells map texel for texel; indices are prepared
// once.
//
// Threads: the thread that owns the GL context.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "qxframework/qxtextengine/glyphrecord.h"

namespace QX {
class Shader;
}

class GlyphBatch {
 public:
  static constexpr int kMaxQuads = 2048;

  // Alignment flags; LEFT and BOTTOM are the unshifted placement.
  enum Alignment : int { TOP = 1, BOTTOM = 2, VCENTER = 4, LEFT = 8, RIGHT = 16, HCENTER = 32 };

  GlyphBatch();

  void SetViewportSize(int width, int height);
  void SetAtlasSize(int width, int height);

  // Queues the quads of a run whose first baseline starts at (x0, y0) pixels.
  // When the run does not fit the room left, flush is called to draw and empty
  // the batch, as often as needed: no quad is dropped.
  void AddRun(const std::vector<GlyphRecord>& run, float x0, float y0, int alignment,
              const std::function<void()>& flush);
  // The same for a cached run: its quads are made once into quads and then
  // only moved to the pen and scaled. A run that does not fit the room left
  // is queued whole after a flush; runs with tabs, runs longer than a batch
  // and a null quads are laid out in full.
  void AddRun(const std::vector<GlyphRecord>& run, GlyphRunQuads* quads, float x0, float y0, int alignment,
              const std::function<void()>& flush);

  // Draws the queued quads with the shader (the atlas bound on unit 0) and
  // empties the batch.
  void Draw(const QX::Shader& shader);
  // Empties the batch without drawing.
  void Clear();

  int GetQuadCount() const { return m_vertexCount / 4; }
  int GetIndexCount() const { return m_indexCount; }
  const GlyphVertex* GetVertices() const { return m_vertices.data(); }

 private:
  struct Shift {
    float x = 0.0f;
    float y = 0.0f;
  };
  // The shift of an alignment for a run of that pen travel and those lines.
  Shift AlignmentShift(int alignment, int width, float sumLines, float extent) const;
  // Walks the run from the pen start; quad(record, xa, ya) is called for every
  // drawn glyph. Gives the pen travel, the ended lines' heights and the extent.
  template <typename Quad>
  void Walk(const std::vector<GlyphRecord>& run, float x0, float y0, int& width, float& sumLines, float& extent,
            Quad&& quad) const;
  void PutQuad(const GlyphRecord& record, int xa, int ya, Shift shift);
  // Writes the four vertices of the record's cell at x[2] by y[2].
  void WriteQuad(const GlyphRecord& record, const float x[2], const float y[2], GlyphVertex* v) const;
  void MakeQuads(const std::vector<GlyphRecord>& run, GlyphRunQuads& quads) const;

  std::vector<GlyphVertex> m_vertices;
  std::vector<uint16_t> m_indices;
  uint16_t m_vertexCount = 0;
  int32_t m_indexCount = 0;
  float m_xScale = 0.0f;
  float m_yScale = 0.0f;
  int m_viewportWidth = 0;
  int m_viewportHeight = 0;
  float m_texelScaleX = 0.0f;
  float m_texelScaleY = 0.0f;
  int m_atlasWidth = 0;
  int m_atlasHeight = 0;
};
