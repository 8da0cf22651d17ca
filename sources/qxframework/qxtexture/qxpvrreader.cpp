/*
 * Loads a PVR texture file, either a flat image or a cube map, into the GL texture behind a
 * Texture. ReadPVRTexture reads the fixed header, checks its fields, the size limits and the
 * file's length in turn, and only then binds the texture and uploads level by level. LevelBytes
 * serves both the length check and the steps through the data, so the two agree on where each
 * image lies. Once a header read has been tried, a failure is logged and leaves m_mipLevelCount at
 * 0. A GL context must be current.
 */
#include "qxframework/qxtexture/qxpvrreader.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qxframework/qxassert.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxtexture/qxtexture.h"

namespace QX {

namespace {

constexpr uint32_t kPvrVersion = 0x03525650;
constexpr uint32_t kFormatDXT1 = 7;
constexpr uint32_t kFormatDXT5 = 11;

// Filled straight from the file's bytes, so the order and width of the fields are the file layout
// and must not change; note that height comes before width.
struct PvrHeader {
  uint32_t version;
  uint32_t flags;
  uint32_t pixelFormat;
  uint32_t pixelFormatHigh;
  uint32_t colourSpace;
  uint32_t channelType;
  uint32_t height;
  uint32_t width;
  uint32_t depth;
  uint32_t numSurfaces;
  uint32_t numFaces;
  uint32_t mipLevels;
  uint32_t metadataSize;
};
static_assert(sizeof(PvrHeader) == 52);

// Halves the size once per level but not below 1, so an 8 x 2 image has a level 2 of 2 x 1. The
// level must be below 32 for the shift. The 64-bit result keeps the products in LevelBytes from
// overflowing.
uint64_t LevelExtent(uint32_t size, uint32_t level) { return std::max<uint64_t>(1, size >> level); }

// Bytes of one face of one level.
uint64_t LevelBytes(const PvrHeader& header, uint32_t level) {
  const uint64_t w = LevelExtent(header.width, level);
  const uint64_t h = LevelExtent(header.height, level);
  if (header.pixelFormatHigh != 0) return w * h * 4;
  // Compressed data comes in blocks of 4 x 4 pixels, and a partly covered block counts in full: 10
  // x 6 pixels take 3 * 2 = 6 blocks, 48 bytes in DXT1 or 96 in DXT5.
  const uint64_t blocks = ((w + 3) / 4) * ((h + 3) / 4);
  return blocks * (header.pixelFormat == kFormatDXT1 ? 8 : 16);
}

// The first accepted-value check the header breaks, or null.
const char* BrokenHeaderRule(const PvrHeader& header) {
  if (!(header.flags == 0 || header.flags == 2)) return "flags == 0 || flags == 2";
  // The byte count and the upload cover neither volumes nor arrays, so depth and numSurfaces must
  // both be 1.
  if (!(header.depth == 1)) return "depth == 1";
  if (!(header.colourSpace == 1 || header.colourSpace == 0)) {
    return "header.colourSpace == 1 || header.colourSpace == 0";
  }
  if (!(header.channelType == 0)) return "channelType == 0";
  if (!(header.numSurfaces == 1)) return "numSurfaces == 1";
  if (!(header.numFaces == 1 || header.numFaces == 6)) return "numFaces == 1 || numFaces == 6";
  return nullptr;
}

}  // namespace

void ReadPVRTexture(Texture& texture, const FileHandle& file, bool sRGB) {
  if (!file.Valid()) return;
  const char* path = file.GetPath().c_str();

  PvrHeader header{};
  file.Seek(0);
  if (!file.Read(reinterpret_cast<char*>(&header), sizeof(header))) {
    texture.m_mipLevelCount = 0;
    LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' is shorter than its header", path);
    return;
  }
  // Stored before the checks, so a rejected file still leaves its format and size in the texture.
  texture.m_pixelFormat = header.pixelFormat;
  texture.m_pixelFormatHigh = header.pixelFormatHigh;
  texture.m_colourSpace = header.colourSpace;
  texture.m_height = static_cast<int32_t>(header.height);
  texture.m_width = static_cast<int32_t>(header.width);
  texture.m_mipLevelCount = 0;

  if (header.version != kPvrVersion) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading texture\n");
    return;
  }
  if (const char* rule = BrokenHeaderRule(header)) {
    LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' is not supported: %s", path, rule);
    return;
  }
  if (header.pixelFormatHigh == 0 && header.pixelFormat != kFormatDXT1 && header.pixelFormat != kFormatDXT5) {
    LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' has the unsupported pixel format %u", path,
                      header.pixelFormat);
    return;
  }
  // Stays 0 if the query yields nothing, and then no size passes. Cube faces have their own limit
  // and must be square.
  GLint maxSize = 0;
  glGetIntegerv(header.numFaces == 6 ? GL_MAX_CUBE_MAP_TEXTURE_SIZE : GL_MAX_TEXTURE_SIZE, &maxSize);
  if (header.width == 0 || header.height == 0 || header.width > static_cast<uint32_t>(maxSize) ||
      header.height > static_cast<uint32_t>(maxSize) || (header.numFaces == 6 && header.width != header.height)) {
    LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' has an unusable size %u x %u", path, header.width,
                      header.height);
    return;
  }
  // Levels past 1 x 1 do not exist; GL refuses them.
  uint32_t levels = header.mipLevels;
  // Counts the bits of the larger side: 256 has 23 leading zeros, giving 9 levels from 256 down to
  // 1. The builtin is undefined for 0, which the size check above has ruled out.
  const uint32_t possibleLevels = 32 - static_cast<uint32_t>(__builtin_clz(std::max(header.width, header.height)));
  if (levels == 0 || levels > possibleLevels) {
    LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' has %u mip levels, %u x %u allows 1 to %u", path, levels,
                      header.width, header.height, possibleLevels);
    return;
  }
  // Comes before the byte count, so for a texture one pixel wide only the first level is required
  // and uploaded, whatever its height.
  if (header.width == 1) levels = 1;

  const size_t fileSize = file.GetSize();
  // The metadata is skipped, not read. Adding in 64 bits keeps a huge metadataSize from wrapping
  // round.
  const uint64_t dataStart = uint64_t{sizeof(header)} + header.metadataSize;
  uint64_t needed = 0;
  // A 4 x 4 DXT1 cube map with 3 levels needs one 8-byte block per face and level: 8 * 3 * 6 = 144
  // bytes.
  for (uint32_t level = 0; level < levels; ++level) needed += LevelBytes(header, level) * header.numFaces;
  // The first test must come first, since the unsigned subtraction would wrap if the data started
  // past the end.
  if (dataStart > fileSize || fileSize - dataStart < needed) {
    LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' is truncated: %llu image bytes expected, %llu present",
                      path, static_cast<unsigned long long>(needed),
                      static_cast<unsigned long long>(dataStart > fileSize ? 0 : fileSize - dataStart));
    return;
  }

  texture.m_cubeMap = header.numFaces == 6;
  file.Seek(static_cast<size_t>(dataStart));
  texture.Bind(0);

  // Files held in memory are uploaded in place; disk files are read once.
  std::vector<char> buffer;
  const char* data = file.GetPointerConst();
  if (data) {
    data += dataStart;
  } else {
    buffer.resize(static_cast<size_t>(needed));
    if (!file.Read(buffer.data(), buffer.size())) {
      texture.Unbind();
      LOG_WITH_POSITION(LOG_WARNING, "Texture file '%s' can not be read", path);
      return;
    }
    data = buffer.data();
  }

  // The alignment is state of the whole context, so the caller's value is saved here and put back
  // after the loop.
  GLint unpackAlignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // The data holds all faces of one level before the next level, so the nesting of these loops
  // must match the way the pointer advances.
  for (uint32_t level = 0; level < levels; ++level) {
    const GLsizei w = static_cast<GLsizei>(LevelExtent(header.width, level));
    const GLsizei h = static_cast<GLsizei>(LevelExtent(header.height, level));
    const uint64_t bytes = LevelBytes(header, level);
    for (uint32_t face = 0; face < header.numFaces; ++face) {
      // GL numbers the six face targets consecutively from positive X, so the face index can be
      // added.
      const GLenum target = texture.m_cubeMap ? GL_TEXTURE_CUBE_MAP_POSITIVE_X + face : GL_TEXTURE_2D;
      const GLint lod = static_cast<GLint>(level);
      if (header.pixelFormatHigh != 0) {
        // The sRGB argument alone picks the internal format; the header's colourSpace has no say
        // here.
        glTexImage2D(target, lod, sRGB ? GL_SRGB8_ALPHA8 : GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
      } else if (header.pixelFormat == kFormatDXT1) {
        // These DXT1 formats carry no alpha, so the texture samples as opaque.
        glCompressedTexImage2D(target, lod,
                               sRGB ? GL_COMPRESSED_SRGB_S3TC_DXT1_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT, w, h, 0,
                               static_cast<GLsizei>(bytes), data);
      } else {
        glCompressedTexImage2D(
            target, lod, sRGB ? GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT : GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, w, h,
            0, static_cast<GLsizei>(bytes), data);
      }
      data += bytes;
    }
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
  // Set only after the upload loop, so the count stays 0 on the earlier returns.
  texture.m_mipLevelCount = static_cast<int32_t>(levels);

  if (texture.m_cubeMap) {
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Without a mipmap filter a cube map is sampled from its first level only, even when more were
    // uploaded.
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
  } else {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  }
  // A file may stop its chain before 1 x 1; sampling must not see it incomplete.
  glTexParameteri(texture.m_cubeMap ? GL_TEXTURE_CUBE_MAP : GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL,
                  static_cast<GLint>(levels) - 1);
  texture.Unbind();
}

}  // namespace QX
