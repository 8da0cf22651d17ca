#include "qxframework/qxtextengine/textengine.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include "qxframework/qxfilesystem/filesystem.h"

TextEngine& TextEngine::GetInstance() {
  static TextEngine engine;
  return engine;
}

TextEngine::~TextEngine() { Free(); }

void TextEngine::Init(const std::vector<Typeface>& typefaces) {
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
}

FT_FaceRec_* TextEngine::OpenFace(const std::string& path, int faceIndex, std::vector<unsigned char>& bytes) {
  const QX::FileHandle file = QX::FileSystem::OpenFileAuto(path);
  if (!file.Valid()) return nullptr;
  const size_t size = file.GetSize();
  if (size == 0 || size > kMaxFontFileBytes) return nullptr;
  bytes.resize(size);
  file.Seek(0);
  size_t done = 0;
  if (!file.Read(reinterpret_cast<char*>(bytes.data()), size, &done) || done != size) {
    bytes.clear();
    return nullptr;
  }
  FT_Face face = nullptr;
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

int TextEngine::GetStyleIndex(const std::string& name) const {
  for (const FontStyle& style : m_styles) {
    if (style.name == name) return style.index;
  }
  return 0;
}

void TextEngine::SetDPI(int x, int y) {
  m_dpiX = x;
  m_dpiY = y;
}

FT_FaceRec_* TextEngine::GetFace(int slot) const {
  if (slot < 0) return nullptr;
  const size_t typeface = static_cast<size_t>(slot / 4);
  if (typeface >= m_typefaces.size()) return nullptr;
  const FontEntry& entry = m_typefaces[typeface];
  if (FT_FaceRec_* face = entry.faces[static_cast<size_t>(slot % 4)]) return face;
  for (FT_FaceRec_* face : entry.faces) {
    if (face) return face;
  }
  return nullptr;
}

void TextEngine::Free() {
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
