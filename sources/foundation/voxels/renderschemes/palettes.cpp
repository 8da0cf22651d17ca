// Palettes: the built-in and user colour maps of the catalogue, the palette
// added at run time, and palette selection of one project.
#include <epoxy/gl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/voxels/renderschemes/renderschemes.h"
#include "foundation/voxels/pngdecode.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/utilities.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxtexture/qxtexture.h"
#include "qxframework/qxtexture/qxtexturemanager.h"

// Holds the loaded colour map textures by id, the sha256 digest of their pixels. As a function
// static the map is built on the first call, so it does not depend on the initialisation order of
// translation units. The two loaders fill it and Free empties it.
std::map<std::string, std::shared_ptr<QX::Texture>>& GetPalettes() {
  static std::map<std::string, std::shared_ptr<QX::Texture>> palettes;
  return palettes;
}

// Rasters under the same ids as the textures of GetPalettes. LoadUserColorMap adds to it; the
// built-in loader does not.
std::map<std::string, Raster>& GetPaletteRaster() {
  static std::map<std::string, Raster> rasters;
  return rasters;
}

// Maps a palette number to its id. Numbers start at 0, so ColorMap_1.pvr is number 0 and
// ColorMap_2.pvr is number 1.
std::map<int, std::string>& GetOldPalettes() {
  static std::map<int, std::string> ids;
  return ids;
}

namespace {

namespace fs = std::filesystem;

constexpr glm::ivec3 kPaletteRasterSize(1, 255, 1);

// Appends the file to bytes in blocks of 64 KiB. On a read error bytes may already hold part of
// the file, so a caller must not use it after false.
bool ReadWholeFile(const fs::path& path, std::vector<unsigned char>& bytes) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char buffer[65536];
  size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0) bytes.insert(bytes.end(), buffer, buffer + count);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, and must
  // be asked before the stream is closed.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

// Creates the folder and every missing folder above it, private to the user.
void MakeFolders(const fs::path& folder) {
  std::error_code ignored;
  if (folder.empty() || fs::is_directory(folder, ignored)) return;
  // Parents are made first. The recursion ends at a folder that exists, at a relative path with
  // one part, or at the root, whose parent path is itself.
  if (folder.has_parent_path() && folder.parent_path() != folder) MakeFolders(folder.parent_path());
  QX::FileSystem::MkDir(folder);
}

bool IsPngName(const fs::path& path) {
  std::string extension = path.extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".png";
}

// The reason an image is no usable colour map, or null.
const char* UnusableReason(const PngImage& image) {
  if (image.channels != 3 && image.channels != 4) return "colour maps need RGB or RGBA pixels";
  if (image.depth != 8 && image.depth != 16) return "colour maps need 8 or 16 bits per sample";
  // The size limit comes from the driver, so a GL context must be current here.
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  if (image.width > static_cast<uint32_t>(maxSize) || image.height > static_cast<uint32_t>(maxSize)) {
    return "the image is larger than a texture can be";
  }
  return nullptr;
}

// Reads, decodes and checks one file before it makes a GL object, so a file that is refused leaves
// nothing behind but a log line.
void LoadUserColorMap(const fs::path& path) {
  std::vector<unsigned char> bytes;
  PngImage image;
  std::string error;
  if (!ReadWholeFile(path, bytes)) {
    LOG_WITH_POSITION(LOG_WARNING, "Colour map %s skipped: it cannot be read", path.c_str());
    return;
  }
  if (!DecodePng(bytes.data(), bytes.size(), image, error)) {
    LOG_WITH_POSITION(LOG_WARNING, "Colour map %s skipped: %s", path.c_str(), error.c_str());
    return;
  }
  if (const char* reason = UnusableReason(image)) {
    LOG_WITH_POSITION(LOG_WARNING, "Colour map %s skipped: %d channels of %d bits, %ux%u; %s", path.c_str(),
                      image.channels, image.depth, image.width, image.height, reason);
    return;
  }

  // The id is the digest of the pixels as the file stores them.
  const std::string id = sha256(image.pixels.data(), static_cast<unsigned>(image.pixels.size()));
  // The digest above is taken before the bytes are swapped. Moving it below the swap would give
  // 16-bit maps a different id and break stored references to them.
  const bool wide = image.depth == 16;
  if (wide) {
    // PNG samples are big-endian; GL and Raster take them in native order.
    for (size_t i = 0; i + 1 < image.pixels.size(); i += 2) std::swap(image.pixels[i], image.pixels[i + 1]);
  }

  std::shared_ptr<QX::Texture> texture = QX::Texture::Create();
  texture->Bind(0);
  const bool rgb = image.channels == 3;
  const GLint internalFormat = rgb ? (wide ? GL_RGB16 : GL_RGB8) : (wide ? GL_RGBA16 : GL_RGBA8);
  // Rows of RGB pixels need not end on a multiple of 4 bytes: 3 RGB8 pixels take 9 bytes, but with
  // an alignment of 4 GL would step 12 per row. The old setting is put back after the upload for
  // other code.
  GLint alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);  // the rows are packed
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, static_cast<GLsizei>(image.width),
               static_cast<GLsizei>(image.height), 0, rgb ? GL_RGB : GL_RGBA,
               wide ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE, image.pixels.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
  // Just level 0 is uploaded, and GL's default minifying filter expects mipmaps; without this call
  // the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  texture->Unbind();
  // emplace keeps an entry that exists, so a second file with the same pixel bytes adds nothing.
  GetPalettes().emplace(id, texture);

  const Raster::DataType type = rgb ? (wide ? Raster::RGB16 : Raster::RGB8) : (wide ? Raster::RGBA16 : Raster::RGBA8);
  Raster raster = Raster::ConstructEmpty(type, glm::ivec3(image.width, image.height, 1));
  // Bytes of one packed row: 256 RGB8 pixels give 768, 256 RGBA16 pixels give 2048.
  const size_t rowBytes = image.pixels.size() / image.height;
  for (uint32_t y = 0; y < image.height; ++y) {
    std::copy_n(image.pixels.data() + rowBytes * y, rowBytes, raster.GetScanLinePtr(static_cast<int>(y), 0));
  }
  // The raster is brought to the common palette size, while the texture keeps the size of the
  // image.
  GetPaletteRaster().emplace(id, raster.Resize(kPaletteRasterSize, true));
}

}  // namespace

void RenderSchemes::LoadColorMaps() {
  // The built-in maps come first, so a user map with the same id does not replace their texture.
  LoadBuiltInColorMaps();
  LoadUserColorMaps();
}

void RenderSchemes::LoadBuiltInColorMaps() {
  for (int i = 1; i <= kBuiltInColorMapCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "ColorMap_%d.pvr", i);
    std::shared_ptr<QX::Texture> texture = QX::TextureManager::GetInstance().GetTexture(name, false);
    // A negative size is taken as 0; the raster is then empty and the read back below is skipped.
    const int width = std::max(texture->GetWidth(), 0);
    const int height = std::max(texture->GetHeight(), 0);
    Raster pixels = Raster::ConstructEmpty(Raster::RGBA8, glm::ivec3(width, height, 1));
    if (pixels.GetDataSize() > 0) {
      texture->Bind(0);
      // GL converts the texels to RGBA8 whatever the texture stores. Rows of 4-byte pixels meet
      // the default pack alignment, so a 256 x 1 map fills exactly 1024 bytes.
      glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.GetScanLinePtr(0, 0));
      texture->Unbind();
    }
    const std::string id = sha256(pixels.GetScanLinePtr(0, 0), static_cast<unsigned>(pixels.GetDataSize()));
    GetPalettes().emplace(id, texture);
    GetOldPalettes().emplace(i - 1, id);
  }
}

void RenderSchemes::LoadUserColorMaps() {
  MakeFolders(QX::FileSystem::GetAbsolutePath("", QX::Location::UserPictures));
  const fs::path folder = QX::FileSystem::GetAbsolutePath(kUserColorMapFolder, QX::Location::UserPictures);
  MakeFolders(folder);
  // With an error code the iterator does not throw when the folder cannot be opened; it equals the
  // end iterator and the loop does nothing.
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    // The type is checked as well as the name, because a folder may also be called something.png.
    if (!IsPngName(entry.path()) || !entry.is_regular_file(error)) continue;
    LoadUserColorMap(entry.path());
  }
}

// Drops the shared references to the textures; a project that still holds one in m_paletteTextures
// keeps that texture alive. The rasters and the numbers stay.
void RenderSchemes::Free() { GetPalettes().clear(); }

void RenderSchemes::AddPalette(std::string& id, Raster& raster) {
  const glm::ivec3 size = raster.GetSize();
  const Raster::DataType type = raster.GetDataType();
  if ((type != Raster::RGB8 && type != Raster::RGBA8) || !raster.Valid()) {
    LOG_WITH_POSITION(LOG_ERROR, "Palette %s not added: it must be an RGB8 or RGBA8 raster", id.c_str());
    return;
  }
  // The framebuffer is initialised on first use and resized afterwards; 0 means success in both
  // cases.
  const int made = m_paletteFBO.IsInitialised() ? m_paletteFBO.Resize(size.x, size.y)
                                                : m_paletteFBO.Init(size.x, size.y, false, true, false, true);
  const std::shared_ptr<QX::Texture> texture = m_paletteFBO.GetColorTexture();
  // Leaves before the current id, the raster and the texture map are changed, so the earlier
  // selection stays.
  if (made != 0 || !texture) {
    QX::FBO::BindDefault();
    LOG_WITH_POSITION(LOG_ERROR, "Palette %s not added: no texture of %d x %d can be made", id.c_str(), size.x,
                      size.y);
    return;
  }
  const bool rgb = type == Raster::RGB8;
  texture->Bind(0);
  glTexImage2D(GL_TEXTURE_2D, 0, rgb ? GL_RGB8 : GL_RGBA8, size.x, size.y, 0, rgb ? GL_RGB : GL_RGBA,
               GL_UNSIGNED_BYTE, raster.GetScanLinePtr(0, 0));
  texture->Unbind();

  m_currentPaletteID = id;
  m_paletteRaster = raster;
  // Only the framebuffer's own entry is replaced: an earlier id that named a
  // loaded colour map keeps that colour map.
  const auto earlier = m_paletteTextures.find(m_addedPaletteID);
  if (earlier != m_paletteTextures.end() && earlier->second == texture) m_paletteTextures.erase(earlier);
  // Adding the same id again works because its earlier entry was erased just above; emplace would
  // otherwise keep the old one.
  m_paletteTextures.emplace(id, texture);
  m_addedPaletteID = id;
}

void RenderSchemes::ApplyCurrentPalette() {
  if (m_currentPaletteID == k_transferFunctionPaletteID) {
    m_transferFunction.BindTexture();
    return;
  }
  if (m_currentPaletteID.empty()) return;
  const auto found = m_paletteTextures.find(m_currentPaletteID);
  if (found == m_paletteTextures.end() || !found->second) return;
  // glTexParameteri acts on the texture of the active unit, so the wrap modes must be set after
  // this Bind and before unit 0 is made active again. Clamping keeps a coordinate just outside 0
  // to 1 from blending in the opposite end of the palette.
  found->second->Bind(kPaletteTextureUnit);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glActiveTexture(GL_TEXTURE0);
}

std::shared_ptr<QX::Texture> RenderSchemes::GetCurrentPalette() const {
  // The transfer function id gets no special treatment here, unlike in ApplyCurrentPalette;
  // without an entry in the map the result is null.
  const auto found = m_paletteTextures.find(m_currentPaletteID);
  return found == m_paletteTextures.end() ? nullptr : found->second;
}

// Searches the number table backwards, by id. A result of 0 means either palette number 0 or an id
// without a number.
int RenderSchemes::GetCurrentPaletteIDint() const {
  for (const auto& [number, id] : m_paletteIDs) {
    if (id == m_currentPaletteID) return number;
  }
  return 0;
}

// Steps in the order of the map keys, which is the order of the ids and not of loading. A current
// id outside the map stays as it is.
void RenderSchemes::NextPalette() {
  auto current = m_paletteTextures.find(m_currentPaletteID);
  if (current == m_paletteTextures.end()) return;
  ++current;
  if (current == m_paletteTextures.end()) current = m_paletteTextures.begin();
  m_currentPaletteID = current->first;
}

void RenderSchemes::PreviousePalette() {
  auto current = m_paletteTextures.find(m_currentPaletteID);
  if (current == m_paletteTextures.end()) return;
  // Cycling backwards wraps from the first palette to the last, as forwards does.
  if (current == m_paletteTextures.begin()) current = m_paletteTextures.end();
  --current;
  m_currentPaletteID = current->first;
}

void RenderSchemes::SetCurrentPalette(int number) {
  if (number < 0) return;
  const auto found = m_paletteIDs.find(number);
  if (found == m_paletteIDs.end()) return;
  // A number can be known while its texture is not in this project's map; the selection then stays
  // unchanged.
  if (m_paletteTextures.count(found->second)) m_currentPaletteID = found->second;
}

// Takes the id without checking it: ApplyCurrentPalette binds nothing for an id it cannot find.
// The raster becomes an empty one when none is stored for the id.
void RenderSchemes::SetCurrentPalette(const std::string& id) {
  m_currentPaletteID = id;
  const auto found = m_paletteRasters.find(id);
  m_paletteRaster = found == m_paletteRasters.end() ? Raster() : found->second;
}
