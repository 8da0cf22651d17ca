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

// The quads of a cached run laid out once from pen (0, 0): x and y in whole
// pixels, so drawing it again is adding the pen and scaling, not walking the
// records. Made for one atlas size (its texel scales, -1 until made); it lives
// and dies with its run in the run cache.
struct GlyphRunQuads {
  std::vector<GlyphVertex> vertices;
  int width = 0;  // pen travel of the widest line
  float sumLines = 0.0f;
  float extent = 0.0f;
  float texelScaleX = -1.0f;
  float texelScaleY = -1.0f;
  bool positionDependent = false;  // a tab stop depends on where the pen starts
};
