// Decoding PNG pictures held in memory (peers' images, pictures inside card
// files, colour maps read whole). The header is read first and a picture of
// more pixels than the cap is refused before anything is allocated for it.
//
// Threads: any; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"

// Pictures larger than this are refused unless the caller gives its own cap.
constexpr uint64_t kMaxDecodedPngPixels = 8192ull * 8192ull;

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 0;
  int depth = 0;
  std::vector<unsigned char> pixels;  // rows packed, top row first
};

// eightBit false: samples as stored (16-bit big-endian, palette indices,
// packed low depths). eightBit true: palette and low-depth grey expanded,
// transparency to alpha, 16-bit samples reduced, so every sample is a byte.
// False, with the reason in error, for bytes that are not a whole PNG or a
// picture of more than maxPixels pixels.
bool DecodePng(const unsigned char* data, size_t size, PngImage& image, std::string& error, bool eightBit = false,
               uint64_t maxPixels = kMaxDecodedPngPixels);

// The picture as an R8, RG8, RGB8 or RGBA8 raster, its row 0 the picture's
// top; an empty raster (reason in error) when DecodePng refuses it.
Raster DecodePngRaster(const unsigned char* data, size_t size, std::string& error,
                       uint64_t maxPixels = kMaxDecodedPngPixels);
