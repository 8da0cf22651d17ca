/*
 * Turns strings into glyph quads and draws them with FreeType faces held in memory. Init opens the
 * faces and builds the splitter, atlas, pipeline and batch on top of them; before that, or when
 * FreeType fails to start, drawing does nothing. MeasureText and DrawText both get their glyph run
 * from the pipeline with the current DPI, and DrawText queues it in the batch. Nothing reaches the
 * GL target until Render, which also runs when the batch is full or the atlas is about to empty
 * itself.
 */
#include "qxframework/qxtextengine/textengine.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>

#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxshader/qxshader.h"
#include "qxframework/qxtextengine/glyphatlas.h"
#include "qxframework/qxtextengine/glyphbatch.h"
#include "qxframework/qxtextengine/textpipeline.h"
#include "qxframework/qxtexture/qxtexture.h"

TextEngine& TextEngine::GetInstance() {
  static TextEngine engine;
  return engine;
}

TextEngine::~TextEngine() { Free(); }

void TextEngine::Init(const std::vector<Typeface>& typefaces) {
  // A repeated Init starts from nothing: Free also drops the styles, so AddStyle has to follow
  // Init.
  Free();
  if (FT_Init_FreeType(&m_library) != 0) {
    m_library = nullptr;
    return;
  }
  m_defaultTypeface = 0;
  m_typefaces.reserve(typefaces.size());
  for (const Typeface& typeface : typefaces) {
    FontEntry entry;
    for (size_t style = 0; style < typeface.paths.size(); ++style) {
      if (typeface.paths[style].empty()) continue;
      entry.faces[style] = OpenFace(typeface.paths[style], typeface.faceIndex, entry.bytes[style]);
    }
    m_typefaces.push_back(std::move(entry));
  }
  m_splitter = std::make_unique<GlyphRunSplitter>(*this);
  m_atlas = std::make_unique<GlyphAtlas>(m_library);
  // A DPI set before Init was only stored, as there was no atlas to take it; it is handed on here.
  if (m_dpiX > 0 && m_dpiY > 0) m_atlas->SetDPI(m_dpiX, m_dpiY);
  // Queued quads use the cells of the atlas as it is: draw them before it
  // empties itself.
  m_atlas->SetResetHook([this] {
    if (m_batch && m_batch->GetQuadCount() > 0) Render();
  });
  m_pipeline = std::make_unique<TextPipeline>(*m_splitter, *m_atlas, *this, m_styles);
  m_batch = std::make_unique<GlyphBatch>();
  const glm::ivec2 size = m_atlas->GetSize();
  m_batch->SetAtlasSize(size.x, size.y);
}

FT_FaceRec_* TextEngine::OpenFace(const std::string& path, int faceIndex, std::vector<unsigned char>& bytes) {
  const QX::FileHandle file = QX::FileSystem::OpenFileAuto(path);
  if (!file.Valid()) return nullptr;
  const size_t size = file.GetSize();
  // An empty or oversized file is refused before any memory is set aside for it.
  if (size == 0 || size > kMaxFontFileBytes) return nullptr;
  bytes.resize(size);
  file.Seek(0);
  size_t done = 0;
  if (!file.Read(reinterpret_cast<char*>(bytes.data()), size, &done) || done != size) {
    bytes.clear();
    return nullptr;
  }
  FT_Face face = nullptr;
  // FreeType reads from this buffer for as long as the face lives and makes no copy, so the bytes
  // must neither move nor be freed before FT_Done_Face.
  if (FT_New_Memory_Face(m_library, bytes.data(), static_cast<FT_Long>(size), faceIndex, &face) != 0) {
    bytes.clear();
    return nullptr;
  }
  FT_Set_Pixel_Sizes(face, 0, kDefaultPixelSize);
  return face;
}

int TextEngine::AddStyle(const std::string& name, int height, int stroke, int shadow) {
  const int index = static_cast<int>(m_styles.size());
  m_styles.push_back(FontStyle{name, index, height, stroke, shadow});
  return index;
}

// The first style of that name wins when names repeat, and an unknown name gives style 0.
int TextEngine::GetStyleIndex(const std::string& name) const {
  for (const FontStyle& style : m_styles) {
    if (style.name == name) return style.index;
  }
  return 0;
}

void TextEngine::SetDPI(int x, int y) {
  m_dpiX = x;
  m_dpiY = y;
  if (m_atlas) m_atlas->SetDPI(x, y);
}

void TextEngine::SetViewportSize(glm::ivec2 size) {
  if (m_batch) m_batch->SetViewportSize(size.x, size.y);
}

int TextEngine::ValidStyle(int styleIndex) const {
  return styleIndex >= 0 && static_cast<size_t>(styleIndex) < m_styles.size() ? styleIndex : 0;
}

// Finds a face that has the codepoint, asking the default typeface first and then the others in
// order. A slot is typeface * 4 + style, with 1 for bold and 2 for italic: the italic face of
// typeface 2 is slot 10. When no face has the glyph the result is 0 and glyphIndex keeps the
// caller's value.
int TextEngine::GetFontSlot(int32_t codepoint, bool bold, bool italic, int& glyphIndex) const {
  if (m_typefaces.empty()) return 0;
  const int wanted = (bold ? 1 : 0) + (italic ? 2 : 0);
  // The wanted face of a typeface, else the first it has.
  auto choose = [wanted](const FontEntry& entry, int& style) -> FT_Face {
    if (entry.faces[static_cast<size_t>(wanted)]) {
      style = wanted;
      return entry.faces[static_cast<size_t>(wanted)];
    }
    for (style = 0; style < 4; ++style) {
      if (entry.faces[static_cast<size_t>(style)]) return entry.faces[static_cast<size_t>(style)];
    }
    style = 0;
    return nullptr;
  };
  int style = 0;
  const FT_Face first = choose(m_typefaces[static_cast<size_t>(m_defaultTypeface)], style);
  // FT_Get_Char_Index gives 0 for a character the face lacks, so 0 means the search goes on.
  FT_UInt index = first ? FT_Get_Char_Index(first, static_cast<FT_ULong>(codepoint)) : 0;
  if (index != 0) {
    glyphIndex = static_cast<int>(index);
    return m_defaultTypeface * 4 + style;
  }
  for (size_t typeface = 0; typeface < m_typefaces.size(); ++typeface) {
    const FT_Face face = choose(m_typefaces[typeface], style);
    // The default typeface comes round again in this loop; its face has already been asked.
    if (!face || face == first) continue;
    index = FT_Get_Char_Index(face, static_cast<FT_ULong>(codepoint));
    if (index != 0) {
      glyphIndex = static_cast<int>(index);
      return static_cast<int>(typeface) * 4 + style;
    }
  }
  return 0;
}

// The width is that of the widest line, and the height is the sum of the ended lines plus one
// extent for the last. With line heights of 20 and an extent of 18, two lines measure 38.
glm::ivec2 TextEngine::MeasureText(const std::string& text, const glm::ivec4& colour, int styleIndex,
                                   float* extentOut) {
  float widest = 0.0f;
  float total = 0.0f;
  float extent = 0.0f;
  if (m_pipeline) {
    const std::vector<GlyphRecord>& run = m_pipeline->GetGlyphRun(
        text, {colour.r, colour.g, colour.b, colour.a}, ValidStyle(styleIndex), m_dpiX, m_dpiY, true, false, false);
    float lineWidth = 0.0f;
    float lineMax = 0.0f;
    for (const GlyphRecord& record : run) {
      extent = std::max(extent, record.ascender - record.descender);
      lineMax = std::max(lineMax, record.lineHeight);
      // The newline's own line height is counted before its line is closed, so an empty line still
      // adds to the total.
      if (record.code == 10) {
        lineWidth = 0.0f;
        total += lineMax;
        lineMax = 0.0f;
      } else {
        lineWidth += record.advanceX;
        widest = std::max(widest, lineWidth);
      }
    }
  }
  if (extentOut) *extentOut = extent;
  const int w = static_cast<int>(widest);
  // The width always comes out odd, with at least 4 pixels to spare: 10 gives 15, and so does 11.
  // An empty run gives 5 by 0.
  return {w + 4 + (w % 2 == 0 ? 1 : 0), static_cast<int>(total + extent)};
}

void TextEngine::DrawText(const std::string& text, const glm::ivec4& colour, int styleIndex, glm::vec2 position,
                          int alignment, bool convert) {
  ++m_drawTextCalls;
  if (!m_pipeline) return;
  GlyphRunQuads* quads = nullptr;
  const std::vector<GlyphRecord>& run =
      m_pipeline->GetGlyphRun(text, {colour.r, colour.g, colour.b, colour.a}, ValidStyle(styleIndex), m_dpiX, m_dpiY,
                              convert, false, false, &quads);
  constexpr float kPointsToInches = 1.0f / 72.0f;
  // Positions are in points of 1/72 inch: at 144 DPI an x of 10 becomes pixel 20.
  const float x = position.x * kPointsToInches * static_cast<float>(m_dpiX);
  const float y = position.y * kPointsToInches * static_cast<float>(m_dpiY);
  // The run is fetched before it is queued, so an atlas reset during the fetch draws only earlier
  // quads. The callback lets the batch make room in the middle of a run.
  m_batch->AddRun(run, quads, x, y, alignment, [this] { Render(); });
}

void TextEngine::Render() {
  if (!m_batch) return;
  const std::shared_ptr<QX::Texture>& texture = m_batch->GetQuadCount() > 0 ? m_atlas->GetTexture() : nullptr;
  if (!m_shader || !m_shader->IsLinked() || !texture) {
    // Quads that cannot be drawn are dropped, so the batch has room again after every Render,
    // which AddRun counts on when it flushes.
    m_batch->Clear();
    return;
  }
  m_shader->Use();
  texture->Bind(0);
  m_batch->Draw(*m_shader);
  texture->Unbind();
}

FT_FaceRec_* TextEngine::GetFace(int slot) const {
  // Negative slots must go first, since -1 / 4 is 0 and would pass the range check below.
  if (slot < 0) return nullptr;
  const size_t typeface = static_cast<size_t>(slot / 4);
  if (typeface >= m_typefaces.size()) return nullptr;
  const FontEntry& entry = m_typefaces[typeface];
  // The reverse of GetFontSlot's numbering: slot 10 is typeface 2, style 2. A missing style falls
  // back to the first face the typeface has.
  if (FT_FaceRec_* face = entry.faces[static_cast<size_t>(slot % 4)]) return face;
  for (FT_FaceRec_* face : entry.faces) {
    if (face) return face;
  }
  return nullptr;
}

void TextEngine::Free() {
  // Users go before what they use: the pipeline was built on the atlas and the splitter. Faces are
  // closed before clear releases their font bytes, and the library goes last.
  m_batch.reset();
  m_pipeline.reset();
  m_atlas.reset();  // its stroker belongs to the library
  m_splitter.reset();
  for (FontEntry& entry : m_typefaces) {
    for (FT_FaceRec_*& face : entry.faces) {
      if (face) FT_Done_Face(face);
      face = nullptr;
    }
  }
  m_typefaces.clear();
  m_styles.clear();
  if (m_library) FT_Done_FreeType(m_library);
  m_library = nullptr;
}
