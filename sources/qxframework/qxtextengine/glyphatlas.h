// GlyphAtlas: rasterises glyphs with FreeType at a style's size, outline and
// shadow and packs them in rows into one 1024 x 1024 two-channel texture
// (first channel outline coverage, second glyph coverage), keeping one
// GlyphRecord per glyph so each is rasterised once. When a row would pass the
// bottom the atlas empties itself (cache and texture) and starts again at the
// top-left; the reset hook runs first so whoever holds cells can let go.
//
// Threads: the thread that owns the GL context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/vec2.hpp>

#include "qxframework/qxtextengine/glyphrecord.h"
#include "qxframework/qxtextengine/textengine.h"

struct FT_LibraryRec_;
struct FT_StrokerRec_;
struct FT_Bitmap_;

namespace QX {
class Texture;
}

class GlyphAtlas {
 public:
  static constexpr int kSize = 1024;
  static constexpr int kMargin = 3;  // texels between cells and at the top and left

  explicit GlyphAtlas(FT_LibraryRec_* library);
  ~GlyphAtlas();
  GlyphAtlas(const GlyphAtlas&) = delete;
  GlyphAtlas& operator=(const GlyphAtlas&) = delete;

  // The record of a glyph of a face slot in a style at the current DPI,
  // rasterised and uploaded on first use. The previous glyph is not used (no
  // kerning). The reference stays valid until the atlas resets.
  const GlyphRecord& GetGlyph(const std::vector<TextEngine::FontStyle>& styles, const TextEngine& engine,
                              uint16_t glyphIndex, uint16_t previousGlyphIndex, int slot, int styleIndex,
                              uint16_t dpiSeed);

  glm::ivec2 GetSize() const { return {kSize, kSize}; }
  void SetDPI(int x, int y);
  glm::ivec2 GetDPI() const { return {m_dpiX, m_dpiY}; }
  // Made on first use while a GL context is current; null without one.
  const std::shared_ptr<QX::Texture>& GetTexture();

  // Called before a full atlas empties itself.
  void SetResetHook(std::function<void()> hook) { m_resetHook = std::move(hook); }
  // How often the atlas has emptied itself.
  uint32_t GetResetCount() const { return m_resets; }
  glm::ivec2 GetPen() const { return {m_penX, m_penY}; }

 private:
  // Every input a cached glyph depends on, so different glyphs never share
  // an entry.
  struct Key {
    int slot;
    int style;
    int dpiX;
    int dpiY;
    uint16_t glyph;
    bool operator==(const Key& other) const {
      return slot == other.slot && style == other.style && dpiX == other.dpiX && dpiY == other.dpiY &&
             glyph == other.glyph;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };

  void Rasterise(GlyphRecord& record, const TextEngine::FontStyle& style, FT_FaceRec_* face, uint16_t glyphIndex);
  void StoreBitmap(GlyphRecord& record, const FT_Bitmap_& glyph, const FT_Bitmap_* outline, int shadow);
  void Reset(int cellRows);

  std::unordered_map<Key, GlyphRecord, KeyHash> m_cache;
  std::shared_ptr<QX::Texture> m_texture;
  std::vector<unsigned char> m_staging;
  uint16_t m_penX = kMargin;
  uint16_t m_penY = kMargin;
  uint16_t m_rowBottom = kMargin;
  int m_dpiX = 72;
  int m_dpiY = 72;
  FT_StrokerRec_* m_stroker = nullptr;
  // The size last set on a face (faces are sized only through the atlas).
  FT_FaceRec_* m_sizedFace = nullptr;
  int m_sizedHeight = 0;
  int m_sizedDpiX = 0;
  int m_sizedDpiY = 0;
  std::function<void()> m_resetHook;
  uint32_t m_resets = 0;
};
