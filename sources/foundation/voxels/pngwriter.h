// Writing 2-D rasters as PNG pictures (8- or 16-bit grey and grey-alpha,
// 8-bit RGB or RGBA; the first row in memory is the top of the picture).
// The file is replaced whole: written beside the target, synced and renamed over it, so a failed
// write leaves no partial picture.
//
// Threads: any.
#pragma once

#include <string>

#include "foundation/voxels/raster.h"

// The PNG bytes of the raster; empty for a raster that is not a valid 2-D
// R8, R16, RG8, RG16, RGB8 or RGBA8 image, or when libpng fails. bottomUp:
// the raster's last row in memory is the picture's top (captured frames).
std::string EncodePng(const Raster& raster, bool bottomUp = false);
// False (and a log line) when the raster cannot be encoded or the file not written.
bool WritePngFile(const Raster& raster, const std::string& path);
