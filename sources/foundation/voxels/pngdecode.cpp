/*
 * Turns PNG bytes held in memory into packed rows or a raster through libpng. DecodePng checks the
 * signature, lets ReadHeader apply the pixel cap and choose the transforms, sizes the buffer from
 * the transformed row length and has ReadRows fill it. libpng pulls its input through ReadBytes
 * and reports failure by a long jump out of OnError, so ReadHeader and ReadRows each set their own
 * recovery point. DecodePngRaster runs the same path in eight-bit mode and copies the rows into a
 * raster.
 */
#include "foundation/voxels/pngdecode.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Serves libpng both as the input source and as the place for the error text. libpng keeps a
// pointer to it, so it must outlive the handles; DecodePng declares it before them for that
// reason.
struct ReadState {
  const unsigned char* data;
  size_t size;
  size_t position;
  char error[200];
};

void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
  // position never passes size, so the subtraction cannot wrap, whereas position + length could.
  // With size 100 and position 90, a request for 20 bytes exceeds the 10 left and ends the
  // decoding.
  if (length > state->size - state->position) png_error(png, "the picture ends early");
  std::memcpy(out, state->data + state->position, length);
  state->position += length;
}

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
  std::snprintf(state->error, sizeof(state->error), "%s", message ? message : "libpng error");
  // libpng requires that an error handler never returns, so the text is copied first and the jump
  // comes last.
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// The functions that set libpng's recovery point keep only trivially
// destructible locals, so a decoding error's long jump skips no destructor.
bool ReadHeader(png_structp png, png_infop info, bool eightBit, uint64_t maxPixels, ReadState& state) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const uint64_t width = png_get_image_width(png, info);
  const uint64_t height = png_get_image_height(png, info);
  // libpng's dimensions fit in 32 bits, so the 64-bit product cannot overflow. At the default cap
  // of 67108864 pixels, 8192 x 8192 passes and 8193 x 8192 is refused.
  if (width == 0 || height == 0 || width * height > maxPixels) {
    std::snprintf(state.error, sizeof(state.error), "%llu x %llu pixels are more than the %llu allowed",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                  static_cast<unsigned long long>(maxPixels));
    return false;
  }
  if (eightBit) {
    png_set_expand(png);
    png_set_strip_16(png);
  }
  png_set_interlace_handling(png);
  // Must follow all the transform calls: from here on the row length, channels and depth that
  // DecodePng asks for describe the transformed rows.
  png_read_update_info(png, info);
  return true;
}

bool ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

struct ReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadHandles() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

}  // namespace

bool DecodePng(const unsigned char* data, size_t size, PngImage& image, std::string& error, bool eightBit,
               uint64_t maxPixels) {
  image = PngImage();
  if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
    error = "not a PNG picture";
    return false;
  }
  // The initial text is what the caller sees if creating the handles fails without OnError being
  // called.
  ReadState state{data, size, 0, "cannot create the PNG reader"};
  ReadHandles handles;
  handles.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (handles.png) handles.info = png_create_info_struct(handles.png);
  if (!handles.png || !handles.info) {
    error = state.error;
    return false;
  }
  png_set_read_fn(handles.png, &state, ReadBytes);
  if (!ReadHeader(handles.png, handles.info, eightBit, maxPixels, state)) {
    error = state.error;
    return false;
  }
  const uint32_t width = png_get_image_width(handles.png, handles.info);
  const uint32_t height = png_get_image_height(handles.png, handles.info);
  const size_t rowBytes = png_get_rowbytes(handles.png, handles.info);
  std::unique_ptr<png_bytep[]> rows;
  try {
    image.pixels.resize(rowBytes * height);
    rows.reset(new png_bytep[height]);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    image = PngImage();
    return false;
  }
  // libpng writes through these pointers straight into the packed buffer, so the vector must not
  // be resized until ReadRows is done.
  for (uint32_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + rowBytes * y;
  if (!ReadRows(handles.png, rows.get())) {
    error = state.error;
    image = PngImage();
    return false;
  }
  image.width = width;
  image.height = height;
  image.channels = png_get_channels(handles.png, handles.info);
  image.depth = png_get_bit_depth(handles.png, handles.info);
  return true;
}

Raster DecodePngRaster(const unsigned char* data, size_t size, std::string& error, uint64_t maxPixels) {
  PngImage image;
  if (!DecodePng(data, size, image, error, true, maxPixels)) return Raster();
  // Indexed by the channel count minus one, which is why the count is checked to be 1 to 4 before
  // the lookup.
  static const Raster::DataType kTypes[] = {Raster::R8, Raster::RG8, Raster::RGB8, Raster::RGBA8};
  if (image.depth != 8 || image.channels < 1 || image.channels > 4) {
    error = "unexpected sample layout";
    return Raster();
  }
  Raster raster = Raster::ConstructEmpty(kTypes[image.channels - 1],
                                         glm::ivec3(static_cast<int>(image.width), static_cast<int>(image.height), 1));
  if (!raster.Valid()) {
    error = "out of memory";
    return Raster();
  }
  const size_t rowBytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels);
  for (uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(raster.GetScanLinePtr(static_cast<int>(y), 0), image.pixels.data() + rowBytes * y, rowBytes);
  }
  return raster;
}
