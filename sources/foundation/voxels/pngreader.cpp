/*
 * Serves a list of PNG files as z-slices. OpenFiles reads the header of the first file and keeps
 * its layout as the reference; ReadBlock accepts whole planes only and hands them to
 * ReadImagePlane, which opens the slice's file afresh, compares its layout and decodes it. PngFile
 * owns the handles for one such pass, and its Open must succeed before ReadRows is called. Plane
 * reads only look at the file list and the reference layout, so both must stay unchanged while
 * they run.
 */
#include "foundation/voxels/pngreader.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qxframework/qxassert.h"

namespace {

// libpng holds a pointer to this for error and warning calls, so it lives inside PngFile beside
// the handles that use it.
struct ErrorContext {
  char message[256] = {};
  const char* path = "";
};

void PngError(png_structp png, png_const_charp message) {
  auto* context = static_cast<ErrorContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof(context->message), "%s", message ? message : "libpng error");
  png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp message) {
  auto* context = static_cast<ErrorContext*>(png_get_error_ptr(png));
  LogMessage(LOG_WARNING, "PNG file %s: %s", context->path, message ? message : "");
}

// One file being decoded: its stdio handle and libpng's handles, released on
// every path. The functions that set libpng's recovery point keep only
// trivially destructible locals, so the jump skips no destructor.
class PngFile {
 public:
  // Only the character pointer is kept, so the caller's string must outlive this object; a
  // temporary string would leave it dangling.
  explicit PngFile(const std::string& path) { m_context.path = path.c_str(); }
  ~PngFile() {
    // The decoder goes before the stream it reads from. Either handle may still be null here when
    // Open stopped early.
    if (m_png) png_destroy_read_struct(&m_png, &m_info, nullptr);
    if (m_file) std::fclose(m_file);
  }
  PngFile(const PngFile&) = delete;
  PngFile& operator=(const PngFile&) = delete;

  // Opens the file and reads its header with the transforms set.
  bool Open(PNGReader::Description& d) {
    m_file = std::fopen(m_context.path, "rb");
    if (!m_file) {
      std::snprintf(m_context.message, sizeof(m_context.message), "%s", std::strerror(errno));
      return false;
    }
    m_png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &m_context, PngError, PngWarning);
    if (m_png) m_info = png_create_info_struct(m_png);
    if (!m_png || !m_info) {
      std::snprintf(m_context.message, sizeof(m_context.message), "libpng handles cannot be made");
      return false;
    }
    return ReadHeader(d);
  }

  // Decodes every row into rows (one pointer per image row).
  bool ReadRows(png_bytepp rows) {
    // The recovery point set in ReadHeader ended with that call, so a new one is needed before
    // libpng can raise an error here.
    if (setjmp(png_jmpbuf(m_png))) return false;
    png_read_image(m_png, rows);
    png_read_end(m_png, nullptr);
    return true;
  }

  const char* Error() const { return m_context.message; }

 private:
  bool ReadHeader(PNGReader::Description& d) {
    if (setjmp(png_jmpbuf(m_png))) return false;
    png_init_io(m_png, m_file);
    png_read_info(m_png, m_info);
    d.width = static_cast<int>(png_get_image_width(m_png, m_info));
    d.height = static_cast<int>(png_get_image_height(m_png, m_info));
    d.bitDepth = png_get_bit_depth(m_png, m_info);
    d.colorType = png_get_color_type(m_png, m_info);
    if (d.colorType & PNG_COLOR_MASK_PALETTE) {
      png_colorp palette = nullptr;
      int count = 0;
      // The palette memory belongs to the info handle, so the pointer in the description may be
      // used only while this PngFile exists.
      png_get_PLTE(m_png, m_info, &palette, &count);
      d.palette = reinterpret_cast<const unsigned char*>(palette);
      d.paletteSize = palette ? count : 0;
      // One byte per index, mapped to colours by the reader.
      if (d.bitDepth < 8) png_set_packing(m_png);
    } else if (d.bitDepth < 8) {
      png_set_expand_gray_1_2_4_to_8(m_png);  // scaled to 0..255
    }
    // PNG stores 16-bit samples most significant byte first.
    if (d.bitDepth == 16) png_set_swap(m_png);
    png_set_interlace_handling(m_png);
    // Fixes the transforms chosen above; the channel count read next is that of the transformed
    // rows, and ReadImagePlane sizes its row buffers for the same layout.
    png_read_update_info(m_png, m_info);
    d.samplesPerPixel = png_get_channels(m_png, m_info);
    // libpng counts one channel for palette rows because they hold indices. Three is reported
    // instead, since ReadImagePlane expands every index to an RGB triple.
    if (d.colorType == PNG_COLOR_TYPE_PALETTE) d.samplesPerPixel = 3;
    d.dataType = d.bitDepth == 16 ? ProjectIO::UINT16 : ProjectIO::UINT8;
    // Zero marks a layout that no raster type fits; OpenFiles refuses such a first file.
    d.channels = d.samplesPerPixel >= 1 && d.samplesPerPixel <= 4 ? d.samplesPerPixel : 0;
    return true;
  }

  ErrorContext m_context;
  FILE* m_file = nullptr;
  png_structp m_png = nullptr;
  png_infop m_info = nullptr;
};

// Bit depth and colour type are left out on purpose of matching the decoded result: a 4-bit grey
// slice fits an 8-bit grey stack, and a palette slice fits an 8-bit RGB one.
bool SameLayout(const PNGReader::Description& a, const PNGReader::Description& b) {
  return a.width == b.width && a.height == b.height && a.dataType == b.dataType &&
         a.channels == b.channels;
}

}  // namespace

PNGReader::PNGReader() = default;
PNGReader::~PNGReader() = default;

bool PNGReader::OpenFiles(const std::vector<std::string>& files) {
  m_files = files;
  // The old description is dropped before anything can fail, and a failed open also clears the
  // list, so GetSize then gives zero on every axis.
  m_description = Description();
  if (m_files.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "PNG stack without files");
    return false;
  }
  PngFile file(m_files[0]);
  Description d;
  if (!file.Open(d) || d.channels == 0 || d.width <= 0 || d.height <= 0) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read PNG file %s: %s", m_files[0].c_str(), file.Error());
    m_files.clear();
    return false;
  }
  // Only the layout is kept; the handles go with the file.
  d.palette = nullptr;
  d.paletteSize = 0;
  m_description = d;
  return true;
}

glm::ivec3 PNGReader::GetSize() const {
  return glm::ivec3(m_description.width, m_description.height, static_cast<int>(m_files.size()));
}

// The box must cover exactly one full plane; offset.z picks the file, and frame is ignored because
// the stack has a single frame.
Raster PNGReader::ReadBlock(glm::ivec3 offset, glm::ivec3 size, int frame) {
  if (offset.x == 0 && offset.y == 0 && size.z == 1 && size.x == m_description.width &&
      size.y == m_description.height) {
    return ReadImagePlane(offset.z);
  }
  VXASSERT(false, "Reading arbitrary block from a sequence of pngs is not supported");
  return Raster();
}

Raster PNGReader::ReadImagePlane(int z) const {
  if (m_files.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "PNG read without files");
    return Raster();
  }
  const int64_t count = static_cast<int64_t>(m_files.size());
  // Wraps z into the list instead of failing. With 5 files, z = 7 gives 2, and z = -1 gives (-1 +
  // 5) % 5 = 4; the added count is needed because % keeps the sign in C++.
  const std::string& path = m_files[static_cast<size_t>(((z % count) + count) % count)];
  PngFile file(path);
  Description d;
  if (!file.Open(d)) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot read PNG file %s: %s", path.c_str(), file.Error());
    return Raster();
  }
  // The raster and the row pointers are sized from this file's own header, so the check is what
  // keeps every plane of the stack the same shape.
  if (!SameLayout(d, m_description)) {
    LOG_WITH_POSITION(LOG_ERROR,
                      "PNG file %s (%d x %d, %d channels of %d bits) differs from the stack's first "
                      "file (%d x %d, %d channels)",
                      path.c_str(), d.width, d.height, d.channels, d.bitDepth, m_description.width,
                      m_description.height, m_description.channels);
    return Raster();
  }
  Raster raster = Raster::ConstructEmpty(
      ProjectIO::DataTypeAndChannelToRasterType(d.dataType, d.channels),
      glm::ivec3(d.width, d.height, 1));
  if (!raster.Valid()) return Raster();

  const bool palette = (d.colorType & PNG_COLOR_MASK_PALETTE) != 0;
  const size_t width = static_cast<size_t>(d.width);
  std::unique_ptr<uint8_t[]> indices;
  std::unique_ptr<png_bytep[]> rows(new png_bytep[static_cast<size_t>(d.height)]);
  if (palette) {
    // Indices take one byte per pixel while the raster's rows take three, so palette images are
    // decoded into a buffer of their own and expanded afterwards.
    indices.reset(new uint8_t[width * static_cast<size_t>(d.height)]);
    for (int y = 0; y < d.height; ++y) rows[static_cast<size_t>(y)] = indices.get() + width * static_cast<size_t>(y);
  } else {
    // Other images are decoded in place: the transforms already give the sample size and channel
    // count of the raster type.
    for (int y = 0; y < d.height; ++y) rows[static_cast<size_t>(y)] = raster.GetScanLinePtr(y, 0);
  }
  if (!file.ReadRows(rows.get())) {
    LOG_WITH_POSITION(LOG_ERROR, "Cannot decode PNG file %s: %s", path.c_str(), file.Error());
    return Raster();
  }
  if (palette) {
    for (int y = 0; y < d.height; ++y) {
      const uint8_t* source = rows[static_cast<size_t>(y)];
      uint8_t* target = raster.GetScanLinePtr(y, 0);
      for (size_t x = 0; x < width; ++x) {
        const int index = source[x];
        // A damaged file can hold indices beyond its palette. With 16 colours the last valid index
        // is 15; a 16 drops the whole plane rather than reading past the table.
        if (index >= d.paletteSize) {
          LOG_WITH_POSITION(LOG_ERROR, "PNG file %s: palette index %d outside its %d colours",
                            path.c_str(), index, d.paletteSize);
          return Raster();
        }
        // Colours are packed triples: index 5 copies palette bytes 15 to 17.
        std::memcpy(target + 3 * x, d.palette + 3 * index, 3);
      }
    }
  }
  return raster;
}
