// TextEngine: the one process-wide text engine. So far it holds the
// typefaces (their faces opened through FreeType), the list of named font
// styles, the target's dots per inch and the program glyphs are drawn with.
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
#include <string>
#include <vector>

#include <glm/vec2.hpp>

struct FT_LibraryRec_;
struct FT_FaceRec_;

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

  void SetDPI(int x, int y);
  glm::ivec2 GetDPI() const { return {m_dpiX, m_dpiY}; }

  // The program glyphs are drawn with; not owned.
  void SetShader(QX::Shader* shader) { m_shader = shader; }
  QX::Shader* GetShader() const { return m_shader; }

  int GetTypefaceCount() const { return static_cast<int>(m_typefaces.size()); }
  // Face (slot mod 4) of typeface (slot / 4), or the first face that
  // typeface has, or null.
  FT_FaceRec_* GetFace(int slot) const;

  // Releases every face, the FreeType library and the style list. The engine
  // can be set up again with Init.
  void Free();

 private:
  struct FontEntry {
    std::array<FT_FaceRec_*, 4> faces{};
    // The file bytes each face reads from; they live as long as the face.
    std::array<std::vector<unsigned char>, 4> bytes;
  };

  FT_FaceRec_* OpenFace(const std::string& path, int faceIndex, std::vector<unsigned char>& bytes);

  std::vector<FontEntry> m_typefaces;
  int m_defaultTypeface = 0;
  FT_LibraryRec_* m_library = nullptr;
  std::vector<FontStyle> m_styles;
  int m_dpiX = 0;
  int m_dpiY = 0;
  QX::Shader* m_shader = nullptr;
};
