/*
 * Turns glyphs into cells of one shared texture. GetGlyph looks up the cache; on a miss Rasterise
 * sizes the face, reads the metrics and renders the fill and, if wanted, the outline, and
 * StoreBitmap merges both into the staging buffer, picks a place and uploads it. The pen and the
 * row bottom describe the free space: cells go left to right, and a new row starts below the
 * tallest cell so far. A full atlas is reset in the middle of storing a glyph, so a record enters
 * the cache only after it has been placed.
 */
#include "qxframework/qxtextengine/glyphatlas.h"

#include <epoxy/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/glcontext.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace {

constexpr size_t kStagingBytes = 131072;  // two bytes per texel of a 256 x 256 cell
// The largest cell needs 255 * 255 * 2 = 130050 bytes, which fits the staging buffer.
constexpr int kMaxCell = 255;             // cell sizes are kept in 8 bits

// Row r of an 8-bit grey bitmap.
const unsigned char* Row(const FT_Bitmap& bitmap, unsigned r) {
  // A negative pitch means the rows are stored bottom-up. With 3 rows and pitch -8, row 0 starts
  // at byte 16 and row 2 at byte 0.
  const int pitch = bitmap.pitch;
  if (pitch >= 0) return bitmap.buffer + static_cast<size_t>(r) * static_cast<size_t>(pitch);
  return bitmap.buffer + static_cast<size_t>(bitmap.rows - 1 - r) * static_cast<size_t>(-pitch);
}

bool FitsInt8(int value) { return value >= -128 && value <= 127; }

}  // namespace

size_t GlyphAtlas::KeyHash::operator()(const Key& key) const {
  // Going through uint32_t keeps a negative slot or style from spreading its sign over the upper
  // bits.
  uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(key.slot)) << 40) ^
               (static_cast<uint64_t>(static_cast<uint32_t>(key.style)) << 24) ^ key.glyph;
  h ^= (static_cast<uint64_t>(static_cast<uint32_t>(key.dpiX)) << 16) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(static_cast<uint32_t>(key.dpiY)) * 0xC2B2AE3D27D4EB4Full;
  // Folds the high bits, where the slot sits, into the low ones. A collision costs only an extra
  // key comparison.
  return static_cast<size_t>(h ^ (h >> 29));
}

GlyphAtlas::GlyphAtlas(FT_LibraryRec_* library) : m_staging(kStagingBytes, 0xFF) {
  // Without a library the stroker stays null, and Rasterise then draws stroked styles without
  // their outline.
  if (library) FT_Stroker_New(library, &m_stroker);
}

GlyphAtlas::~GlyphAtlas() {
  // Releasing the stroker uses the library's memory manager, so the library must outlive the
  // atlas.
  if (m_stroker) FT_Stroker_Done(m_stroker);
  m_cache.clear();
}

// Cached glyphs stay: the DPI is part of the key, so glyphs of the former DPI are found again when
// it returns.
void GlyphAtlas::SetDPI(int x, int y) {
  m_dpiX = x;
  m_dpiY = y;
}

const std::shared_ptr<QX::Texture>& GlyphAtlas::GetTexture() {
  if (!m_texture && Platform::HasCurrentGLContext()) {
    m_texture = QX::Texture::Create();
    m_texture->Bind(0);
    // Storage made from a null pointer has undefined contents, hence the clear below.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RG8, kSize, kSize, 0, GL_RG, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    m_texture->Unbind();
    // The gaps between cells are sampled at cell edges; keep them empty.
    const unsigned char zero[2] = {0, 0};
    glClearTexImage(m_texture->GetName(), 0, GL_RG, GL_UNSIGNED_BYTE, zero);
  }
  return m_texture;
}

const GlyphRecord& GlyphAtlas::GetGlyph(const std::vector<TextEngine::FontStyle>& styles, const TextEngine& engine,
                                        uint16_t glyphIndex, uint16_t /*previousGlyphIndex*/, int slot,
                                        int styleIndex, uint16_t /*dpiSeed*/) {
  const Key key{slot, styleIndex, m_dpiX, m_dpiY, glyphIndex};
  auto found = m_cache.find(key);
  if (found != m_cache.end()) return found->second;
  GlyphRecord record;
  FT_Face face = engine.GetFace(slot);
  // A missing face or a style index out of range leaves the record at its defaults. It is cached
  // all the same, so the lookup is not repeated.
  if (face && styleIndex >= 0 && static_cast<size_t>(styleIndex) < styles.size()) {
    Rasterise(record, styles[static_cast<size_t>(styleIndex)], face, glyphIndex);
  }
  // Inserted only now, because Rasterise may reset the atlas and empty the map. References into an
  // unordered_map survive later insertions.
  return m_cache.emplace(key, record).first->second;
}

void GlyphAtlas::Rasterise(GlyphRecord& record, const TextEngine::FontStyle& style, FT_FaceRec_* face,
                           uint16_t glyphIndex) {
  // Setting a size runs the font's size program: only when it changes.
  if (face != m_sizedFace || style.height != m_sizedHeight || m_dpiX != m_sizedDpiX || m_dpiY != m_sizedDpiY) {
    // The height is in 1/64 point, so 12 is passed as 768, and width 0 means the same as the
    // height. At 72 DPI a point is one pixel.
    FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(style.height) * 64, static_cast<FT_UInt>(m_dpiX),
                     static_cast<FT_UInt>(m_dpiY));
    m_sizedFace = face;
    m_sizedHeight = style.height;
    m_sizedDpiX = m_dpiX;
    m_sizedDpiY = m_dpiY;
  }
  // Embedded bitmaps are ignored, since the stroker needs outlines. A glyph that fails to load
  // keeps the default record.
  if (FT_Load_Glyph(face, glyphIndex, FT_LOAD_NO_BITMAP) != 0) return;
  FT_Glyph glyph = nullptr;
  const FT_Error got = FT_Get_Glyph(face->glyph, &glyph);
  // Metrics come in 1/64 pixel, so 640 becomes 10.0. They are taken before the copy's result is
  // checked, so a failed copy still leaves a usable advance.
  record.advanceX = static_cast<float>(face->glyph->metrics.horiAdvance) / 64.0f;
  record.advanceY = static_cast<float>(face->glyph->metrics.vertAdvance) / 64.0f;
  record.lineHeight = static_cast<float>(face->size->metrics.height) / 64.0f;
  record.ascender = static_cast<float>(face->size->metrics.ascender) / 64.0f;
  record.descender = static_cast<float>(face->size->metrics.descender) / 64.0f;
  if (got != 0) return;

  FT_Glyph outline = nullptr;
  bool ok = true;
  if (style.stroke > 0 && m_stroker) {
    // The radius is in 1/64 pixel too: stroke 2 is passed as 128 and widens the shape by about 2
    // pixels on each side.
    FT_Stroker_Set(m_stroker, static_cast<FT_Fixed>(style.stroke) * 64, FT_STROKER_LINECAP_ROUND,
                   FT_STROKER_LINEJOIN_ROUND, 0);
    // Starts as an alias of glyph. With the last argument 0, FT_Glyph_StrokeBorder puts a new
    // glyph here and keeps the original for the fill; after a failure the pointer must be null, or
    // glyph would be released twice below.
    outline = glyph;
    if (FT_Glyph_StrokeBorder(&outline, m_stroker, 0, 0) != 0) {
      outline = nullptr;
      ok = false;
    } else if (outline->format != FT_GLYPH_FORMAT_BITMAP) {
      ok = FT_Glyph_To_Bitmap(&outline, FT_RENDER_MODE_NORMAL, nullptr, 1) == 0;
    }
  }
  if (ok && glyph->format != FT_GLYPH_FORMAT_BITMAP) {
    ok = FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) == 0;
  }
  if (ok) {
    const FT_BitmapGlyph bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(glyph);
    const FT_Bitmap& bitmap = bitmapGlyph->bitmap;
    const FT_Bitmap* outlineBitmap = outline ? &reinterpret_cast<FT_BitmapGlyph>(outline)->bitmap : nullptr;
    // Keeps the low eight bits, so the shadow lies between 0 and 255.
    const int shadow = style.shadow & 255;
    int cellWidth = static_cast<int>(bitmap.width);
    int cellRows = static_cast<int>(bitmap.rows);
    if (outlineBitmap) {
      cellWidth = std::max(cellWidth, static_cast<int>(outlineBitmap->width));
      cellRows = std::max(cellRows, static_cast<int>(outlineBitmap->rows));
    } else if (shadow > 0) {
      // The shadow adds half its size to the right and its full size below: with shadow 4 a 20 x
      // 30 glyph takes a 22 x 34 cell. StoreBitmap must use the same growth.
      cellWidth += shadow / 2;
      cellRows += shadow;
    }
    // A cell must fit the record's 8-bit sizes and bearings, and the staging
    // buffer; a larger glyph keeps its advance and draws nothing.
    if (cellWidth > kMaxCell || cellRows > kMaxCell || !FitsInt8(bitmapGlyph->left) ||
        !FitsInt8(bitmapGlyph->top)) {
      LogMessage(LOG_WARNING, "Glyph %u of text style %s is too large for the glyph atlas (%dx%d); skipped",
                 static_cast<unsigned>(glyphIndex), style.name.c_str(), cellWidth, cellRows);
    } else {
      // These are the bare glyph's sizes; StoreBitmap replaces them with those of the whole cell.
      record.width = static_cast<uint8_t>(bitmap.width);
      record.rows = static_cast<uint8_t>(bitmap.rows);
      record.left = static_cast<int8_t>(bitmapGlyph->left);
      record.top = static_cast<int8_t>(bitmapGlyph->top);
      if (outlineBitmap) {
        record.outlineWidth = static_cast<uint8_t>(outlineBitmap->width);
        record.outlineRows = static_cast<uint8_t>(outlineBitmap->rows);
      }
      StoreBitmap(record, bitmap, outlineBitmap, shadow);
    }
  }
  // Both glyphs are released here on success and failure alike, which is why nothing returns
  // between the copy and this point.
  if (outline) FT_Done_Glyph(outline);
  FT_Done_Glyph(glyph);
}

void GlyphAtlas::Reset(int cellRows) {
  // The hook runs while the cached records and their texels are still intact.
  if (m_resetHook) m_resetHook();
  m_cache.clear();
  m_penX = kMargin;
  m_penY = kMargin;
  // Reserves the first row for the glyph being stored: 30 rows put the bottom at 33.
  m_rowBottom = static_cast<uint16_t>(kMargin + cellRows);
  ++m_resets;
  if (GetTexture()) {
    const unsigned char zero[2] = {0, 0};
    glClearTexImage(m_texture->GetName(), 0, GL_RG, GL_UNSIGNED_BYTE, zero);
  }
}

void GlyphAtlas::StoreBitmap(GlyphRecord& record, const FT_Bitmap_& glyph, const FT_Bitmap_* outline, int shadow) {
  const int width = static_cast<int>(glyph.width);
  const int rows = static_cast<int>(glyph.rows);
  const int baseWidth = outline ? static_cast<int>(outline->width) : width;
  const int baseRows = outline ? static_cast<int>(outline->rows) : rows;
  // A cell may end exactly at the edge: from pen 1000 a width of 24 fits, while 25 starts a new
  // row 3 texels below the row bottom.
  if (m_penX + shadow + baseWidth > kSize) {
    m_penX = kMargin;
    m_penY = static_cast<uint16_t>(m_rowBottom + kMargin);
  }
  m_rowBottom = static_cast<uint16_t>(std::max<int>(m_rowBottom, m_penY + baseRows + shadow));
  // With the pen at row 1000, a cell of 30 rows would end at 1030, past 1024. The position is read
  // afterwards because both the row change and the reset move the pen.
  if (m_rowBottom > kSize) Reset(baseRows + shadow);
  record.atlasX = m_penX;
  record.atlasY = m_penY;

  int cellWidth = width;
  int cellRows = rows;
  if (outline) {
    cellWidth = baseWidth;
    cellRows = baseRows;
    // The buffer is reused, so the part for this cell is cleared of the previous glyph first.
    std::fill_n(m_staging.begin(), static_cast<size_t>(cellWidth * cellRows * 2), 0);
    for (int y = 0; y < cellRows; ++y) {
      const unsigned char* src = Row(*outline, static_cast<unsigned>(y));
      unsigned char* dst = &m_staging[static_cast<size_t>(y * cellWidth * 2)];
      for (int x = 0; x < cellWidth; ++x) dst[2 * x] = src[x];
    }
    // Centres the fill in the outline: widths 24 and 20 give an offset of 2. Fill texels that land
    // outside the cell are dropped.
    const int ox = static_cast<int>(std::lround((cellWidth - width) / 2.0));
    const int oy = static_cast<int>(std::lround((cellRows - rows) / 2.0));
    for (int y = 0; y < rows; ++y) {
      const int ty = oy + y;
      if (ty < 0 || ty >= cellRows) continue;
      const unsigned char* src = Row(glyph, static_cast<unsigned>(y));
      for (int x = 0; x < width; ++x) {
        const int tx = ox + x;
        if (tx >= 0 && tx < cellWidth) m_staging[static_cast<size_t>((ty * cellWidth + tx) * 2 + 1)] = src[x];
      }
    }
  } else {
    if (shadow > 0) {
      cellWidth = width + shadow / 2;
      cellRows = rows + shadow;
    }
    std::fill_n(m_staging.begin(), static_cast<size_t>(cellWidth * cellRows * 2), 0);
    for (int y = 0; y < rows; ++y) {
      const unsigned char* src = Row(glyph, static_cast<unsigned>(y));
      unsigned char* dst = &m_staging[static_cast<size_t>(y * cellWidth * 2)];
      // Without an outline both channels carry the glyph's coverage, and the texels added for the
      // shadow stay zero.
      for (int x = 0; x < width; ++x) dst[2 * x] = dst[2 * x + 1] = src[x];
    }
  }
  record.width = static_cast<uint8_t>(cellWidth);
  record.rows = static_cast<uint8_t>(cellRows);

  if (cellWidth > 0 && cellRows > 0 && GetTexture()) {
    m_texture->Bind(0);
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    // Staging rows are packed without padding. A cell 5 texels wide has 10-byte rows, where an
    // alignment of 4 would make GL step 12 bytes and skew the image.
    if (alignment != 1) glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, record.atlasX, record.atlasY, cellWidth, cellRows, GL_RG, GL_UNSIGNED_BYTE,
                    m_staging.data());
    m_texture->Unbind();
    if (alignment != 1) glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  }
  m_penX = static_cast<uint16_t>(m_penX + cellWidth + kMargin);
}
