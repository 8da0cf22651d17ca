// TextEngine: the one process-wide text engine. Every text drawer queues
// marked-up UTF-8 strings into its single glyph batch with DrawText and
// flushes it with Render (one draw call for all text); MeasureText gives the
// size a string takes, and GetWordWrappedString fits text to a width
// (wordwrap.cpp). It owns the FreeType library and the faces of all
// typefaces, the named font styles, the glyph atlas, the mark-up pipeline with
// its run cache, and the batch.
//
// Every codepoint is looked up in the first typeface, in the wanted face
// style (or the first face it has), then in the others in order.
//
// Typefaces and styles are set up by whoever reads "fonts/fonts.xml" (Core):
// Init with the typefaces, then AddStyle once per style. Init starts from an
// empty engine every time, so reading the fonts file again (each project
// opening does) replaces the tables instead of adding to them.
//
// Font files are read through QX::FileSystem (the data archive first, then
// the search folders) into memory, and FreeType opens each face from there.
//
// Threads: the thread that owns the GL context; nothing is locked.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

struct FT_LibraryRec_;
struct FT_FaceRec_;
class GlyphAtlas;
class GlyphBatch;
class GlyphRunSplitter;
class TextPipeline;

namespace QX {
class Shader;
}

class TextEngine {
 public:
  // Face styles of a typeface, the low two bits of a font slot.
  enum FaceStyle : int { Regular = 0, Bold = 1, Italic = 2, BoldItalic = 3 };

  struct Typeface {
    // Font file paths in FaceStyle order; an empty path means no such face.
    std::array<std::string, 4> paths;
    int faceIndex = 0;
  };

  struct FontStyle {
    std::string name;
    int index = 0;   // its position in the list
    int height = 0;  // points
    int stroke = 0;  // outline radius in pixels, 0 for none
    int shadow = 0;  // extra cell size in pixels, 0 for none
  };

  // Faces are opened at this pixel size until a style asks for another.
  static constexpr int kDefaultPixelSize = 16;
  // A font file larger than this is not read.
  static constexpr size_t kMaxFontFileBytes = size_t(64) << 20;

  static TextEngine& GetInstance();

  TextEngine() = default;
  ~TextEngine();
  TextEngine(const TextEngine&) = delete;
  TextEngine& operator=(const TextEngine&) = delete;

  // Releases what an earlier Init made, then opens every non-empty path of
  // every typeface; a face that cannot be read or opened stays empty (no
  // message). Typefaces are numbered in list order; the style list starts
  // empty.
  void Init(const std::vector<Typeface>& typefaces);

  // Appends a style and returns its index.
  int AddStyle(const std::string& name, int height, int stroke, int shadow);
  // The index of the first style of that name (byte for byte); 0 when none.
  int GetStyleIndex(const std::string& name) const;
  const std::vector<FontStyle>& GetStyles() const { return m_styles; }

  // The target's dots per inch (also the atlas's rasterising resolution).
  void SetDPI(int x, int y);
  glm::ivec2 GetDPI() const { return {m_dpiX, m_dpiY}; }
  // The size in pixels of the target drawn into.
  void SetViewportSize(glm::ivec2 size);

  // The pixel size a string takes: the widest line's pen travel plus 4, made
  // odd, and the ended lines' heights plus the largest ascender-descender
  // extent (stored in extentOut when given). Tabs count their advance. The
  // text is taken in the system's code page. A style index outside the list
  // is style 0.
  glm::ivec2 MeasureText(const std::string& text, const glm::ivec4& colour, int styleIndex,
                         float* extentOut = nullptr);
  // Queues the string's quads; position in points from the top-left corner,
  // y downwards, the first baseline there. alignment is GlyphBatch::Alignment
  // flags. With convert the text is taken in the system's code page, else as
  // UTF-8. A full batch is drawn early, never dropped.
  void DrawText(const std::string& text, const glm::ivec4& colour, int styleIndex, glm::vec2 position,
                int alignment, bool convert);
  // How often DrawText was called since the process started: drawers that
  // cache their text show with it that they did not draw again.
  uint64_t GetDrawTextCount() const { return m_drawTextCalls; }
  // Draws and empties the batch (emptied without drawing when there is no
  // linked shader or GL context).
  void Render();

  // The marked-up text broken into lines that measure at most maxWidth pixels
  // (MeasureText at the current DPI) in the style, joined by "<n>". Words are
  // split at blanks and line feeds; a word too wide on its own is cut into
  // pieces that each end in "-", at codepoint boundaries. Mark-up stays in
  // the text but does not count towards the width. A width that cannot hold
  // one character and a hyphen is logged and gives the empty string.
  std::string GetWordWrappedString(const std::string& text, int maxWidth, int styleIndex);

  // The program glyphs are drawn with; not owned.
  void SetShader(QX::Shader* shader) { m_shader = shader; }
  QX::Shader* GetShader() const { return m_shader; }

  int GetTypefaceCount() const { return static_cast<int>(m_typefaces.size()); }
  // The font slot (typeface x 4 + face style) that draws the codepoint, its
  // glyph index written to glyphIndex; slot 0 with glyphIndex untouched when
  // no typeface has it.
  int GetFontSlot(int32_t codepoint, bool bold, bool italic, int& glyphIndex) const;
  // Face (slot mod 4) of typeface (slot / 4), or the first face that
  // typeface has, or null.
  FT_FaceRec_* GetFace(int slot) const;

  // Releases the batch, the pipeline with its cache, the atlas, every face,
  // the FreeType library and the style list. The engine can be set up again
  // with Init.
  void Free();

  // The parts, null before Init.
  GlyphAtlas* GetAtlas() const { return m_atlas.get(); }
  TextPipeline* GetPipeline() const { return m_pipeline.get(); }
  GlyphBatch* GetBatch() const { return m_batch.get(); }

 private:
  struct FontEntry {
    std::array<FT_FaceRec_*, 4> faces{};
    // The file bytes each face reads from; they live as long as the face.
    std::array<std::vector<unsigned char>, 4> bytes;
  };

  FT_FaceRec_* OpenFace(const std::string& path, int faceIndex, std::vector<unsigned char>& bytes);
  int ValidStyle(int styleIndex) const;

  std::vector<FontEntry> m_typefaces;
  int m_defaultTypeface = 0;
  FT_LibraryRec_* m_library = nullptr;
  std::unique_ptr<GlyphRunSplitter> m_splitter;
  std::vector<FontStyle> m_styles;
  std::unique_ptr<GlyphAtlas> m_atlas;
  std::unique_ptr<TextPipeline> m_pipeline;
  std::unique_ptr<GlyphBatch> m_batch;
  int m_dpiX = 0;
  int m_dpiY = 0;
  QX::Shader* m_shader = nullptr;
  uint64_t m_drawTextCalls = 0;
};
