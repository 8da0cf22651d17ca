// The units text is laid out in: one GlyphRecord per codepoint or mark-up
// newline of a glyph run, and the GlyphVertex layout the text shader reads.
#pragma once

#include <cstdint>
#include <vector>

struct GlyphRecord {
  int32_t code = 0;  // Unicode codepoint; 10 a line break, 9 a tab
  float advanceX = 0.0f;  // pixels
  float advanceY = 0.0f;
  float lineHeight = 0.0f;  // of the face at this size
  float ascender = 0.0f;
  float descender = 0.0f;  // negative below the baseline
  uint16_t atlasX = 0;  // top-left texel of the cell
  uint16_t atlasY = 0;
  int8_t left = 0;  // bitmap bearing from the pen (top is upwards)
  int8_t top = 0;
  uint8_t width = 0;  // cell size in texels
  uint8_t rows = 0;
  uint8_t outlineWidth = 0;  // 0 without a stroke
  uint8_t outlineRows = 0;
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 0;
};

#pragma pack(push, 1)
struct GlyphVertex {
  float x, y;  // pixel offset from the top-left corner times 2/W and -2/H
  float u, v;
  uint8_t red, green, blue, alpha;  // 0-255, not normalised
};
#pragma pack(pop)
static_assert(sizeof(GlyphVertex) == 20, "the text shader reads 20-byte vertices");

// One quad of a cached run in 20 bytes instead of the 80 of its four
// vertices: whole-pixel corners from pen (0, 0) and atlas texel corners,
// turned into vertices while the run is queued.
struct GlyphQuad {
  int16_t x[2];  // left, right
  int16_t y[2];  // top, bottom
  uint16_t u[2];  // atlas texels, left and right
  uint16_t v[2];  // top and bottom
  uint8_t red, green, blue, alpha;
};
static_assert(sizeof(GlyphQuad) == 20, "a cached quad is kept in 20 bytes");

// The quads of a cached run laid out once from pen (0, 0), so drawing it
// again is adding the pen and scaling, not walking the records. It lives and
// dies with its run in the run cache.
struct GlyphRunQuads {
  std::vector<GlyphQuad> quads;
  int width = 0;  // pen travel of the widest line
  float sumLines = 0.0f;
  float extent = 0.0f;
  bool made = false;
  // Laid out in full every time: a tab stop depends on where the pen starts,
  // or a corner lies past what 16 bits hold.
  bool inFull = false;
};
