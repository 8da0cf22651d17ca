// Writing 2-D rasters as PNG pictures (8-bit grey, grey-alpha, RGB or RGBA;
// the first row in memory is the top of the picture). The file is replaced
// whole: written beside the target, synced and renamed over it, so a failed
// write leaves no partial picture.
//
// Threads: any.
#pragma once

#include <string>

#include <glm/vec2.hpp>

#include "foundation/voxels/raster.h"

// A copy resampled (nearest neighbour) to the size; the depth stays 1.
Raster Resize(const Raster& raster, const glm::ivec2& size);
// The PNG bytes of the raster; empty for a raster that is not a valid 2-D
// R8, RG8, RGB8 or RGBA8 image. bottomUp: the raster's last row in memory is
// the picture's top (captured frames).
std::string EncodePng(const Raster& raster, bool bottomUp = false);
// False (and a log line) when the raster cannot be encoded or the file not written.
bool WritePngFile(const Raster& raster, const std::string& path);
