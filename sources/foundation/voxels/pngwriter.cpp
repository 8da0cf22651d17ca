/*
 * Encodes a 2-D raster as PNG bytes in memory and, on request, puts them into a file. EncodePng
 * checks the raster, creates the libpng handles and lets EncodeInto write header, rows and end
 * through AppendBytes into a string. An empty string stands for failure throughout, and
 * WritePngFile touches the target only once the complete picture has been encoded.
 */
#include "foundation/voxels/pngwriter.h"

#include <png.h>

#include <bit>
#include <csetjmp>

#include "foundation/swcmanager/detail/filereplace.h"
#include "qxframework/qxassert.h"

namespace {

int PngColorType(Raster::DataType type) {
  switch (type) {
    case Raster::R8:
    case Raster::R16: return PNG_COLOR_TYPE_GRAY;
    case Raster::RG8:
    case Raster::RG16: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case Raster::RGB8: return PNG_COLOR_TYPE_RGB;
    case Raster::RGBA8: return PNG_COLOR_TYPE_RGBA;
    // -1 marks a raster type with no PNG counterpart here; EncodePng then returns an empty string
    // before creating any handle.
    default: return -1;
  }
}

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A string needs no flushing, but the function must be given: for a null one libpng falls back to
// its stdio flush, which would take the string pointer for a FILE.
void FlushNothing(png_structp) {}

// The encoder's state, released on every path; the function that sets the
// recovery point keeps no object that needs a destructor.
struct Encoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // libpng accepts null handles here, so this also serves the returns taken before both have been
  // created.
  ~Encoder() { png_destroy_write_struct(&png, &info); }
};

bool EncodeInto(Encoder& encoder, const Raster& raster, int colorType, bool bottomUp, std::string& out) {
  // After a jump, out may hold the start of a picture; EncodePng discards it by returning a fresh
  // empty string.
  if (setjmp(png_jmpbuf(encoder.png))) return false;
  const glm::ivec3 size = raster.GetSize();
  const bool wide = raster.GetDataType() == Raster::R16 || raster.GetDataType() == Raster::RG16;
  png_set_write_fn(encoder.png, &out, AppendBytes, FlushNothing);
  png_set_IHDR(encoder.png, encoder.info, png_uint_32(size.x), png_uint_32(size.y), wide ? 16 : 8, colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(encoder.png, encoder.info);
  // PNG stores 16-bit samples big-endian; the raster holds them in host order.
  if (wide && std::endian::native == std::endian::little) png_set_swap(encoder.png);
  // With bottomUp and a height of 3, memory rows 2, 1, 0 are written in that order, which turns
  // the picture the right way up.
  for (int y = 0; y < size.y; ++y) png_write_row(encoder.png, raster.GetScanLinePtr(bottomUp ? size.y - 1 - y : y, 0));
  png_write_end(encoder.png, nullptr);
  return true;
}

}  // namespace

std::string EncodePng(const Raster& raster, bool bottomUp) {
  const int colorType = PngColorType(raster.GetDataType());
  const glm::ivec3 size = raster.GetSize();
  if (!raster.Valid() || colorType < 0 || size.z != 1 || size.x <= 0 || size.y <= 0) return std::string();
  Encoder encoder;
  // Without handlers of our own libpng prints the error and jumps to the recovery point that
  // EncodeInto sets.
  encoder.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!encoder.png) return std::string();
  encoder.info = png_create_info_struct(encoder.png);
  if (!encoder.info) return std::string();
  std::string out;
  if (!EncodeInto(encoder, raster, colorType, bottomUp, out)) return std::string();
  return out;
}

bool WritePngFile(const Raster& raster, const std::string& path) {
  const std::string bytes = EncodePng(raster);
  // Empty is an unambiguous failure sign, because even the smallest PNG begins with an 8-byte
  // signature.
  if (bytes.empty()) {
    LOG_WITH_POSITION(LOG_ERROR, "No PNG picture can be made of this raster for %s.", path.c_str());
    return false;
  }
  if (SWCP::detail::ReplaceFileContent(path, bytes) != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "The picture %s could not be written.", path.c_str());
    return false;
  }
  return true;
}
