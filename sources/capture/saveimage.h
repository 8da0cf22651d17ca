// Captured pictures as image bytes and image files: PNG and JPEG encoding,
// resizing, and PNG, JPEG and TIFF files, the writes optionally on the
// thread pool. Rasters here are 2-D; captured ones hold the picture
// bottom-up (the first row in memory is the bottom line), and the PNG and
// JPEG encoders write the raster's last row first. TIFF rows go in memory
// order.
//
// Threads: any; a background write works on its own copy of the raster.
#pragma once

#include <functional>
#include <glm/vec2.hpp>
#include <string>
#include <vector>

#include "foundation/voxels/raster.h"
#include "qxframework/qxfilesystem/location.h"

// The PNG bytes of a captured picture. R8 and R16 become grey, RG8 and RG16
// grey with alpha, RGB8 and RGBA8 colour (16-bit samples big-endian, as PNG
// stores them). Empty, with a log line, for any other type, a raster that is
// not a 2-D image, or an encoder error.
std::string Raster2PNG(const Raster& raster);

// The baseline JPEG bytes of a captured RGB8 picture at quality 0-100. Empty,
// with a log line, for another type or quality, or an encoder error.
std::string Raster2JPEG(const Raster& raster, int quality);

// A new raster of the size and the same type: R8, RGB8 and RGBA8 pictures
// resampled, every other type zero-filled. Empty, with a log line, for a
// raster that is not a 2-D image or a size without pixels.
Raster Resize(const Raster& raster, const glm::ivec2& size);

// Told where a picture went: the absolute path written, or empty when
// nothing could be written.
using PictureWrittenCallback = std::function<void(const std::string& path)>;

// Writes a captured picture as a PNG file in the location's folder, created
// (0700, with its parents) when missing. The file is new: it is created
// exclusively, and when the name is taken the first free
// "<stem>_<n><extension>" is used instead, so nothing already there is
// overwritten and no partial file is left. In the background on the thread
// pool (on a copy of the raster), or at once; done, when given, runs on the
// thread that runs the pool's Update (or here, when written at once). A
// raster with more than one slice is refused with "This function is only for
// images". False when refused or, written at once, when the write failed.
bool WritePngFile(const Raster& raster, const std::string& fileName, QX::Location::Type location,
                  bool background, PictureWrittenCallback done = nullptr);

// As WritePngFile, as a JPEG of the quality (0-100), always in the
// background. False when refused at once (not a 2-D RGB8 image, a quality
// out of range).
bool WriteJpegFile(const Raster& raster, const std::string& fileName, QX::Location::Type location,
                   int quality, PictureWrittenCallback done = nullptr);

// Writes a 2-D raster with `channels` samples per pixel as an uncompressed
// TIFF at path (used as given; float types as IEEE samples), replacing the
// file whole (a temporary file beside it renamed over it); in the background
// on the thread pool (on a copy of the raster), or at once. A raster with
// more than one slice is refused with "This function is only for images", an
// empty one writes nothing. False when refused or empty or, written at once,
// when the write failed.
bool WriteTiffFile(const Raster& raster, int channels, const std::string& path, bool async = true);

// As above, only the selected channels (each 0-7 and below `channels`,
// each once, at least one), in ascending order; other selections are refused
// with a log line.
bool WriteTiffFile(const Raster& raster, int channels, const std::vector<int>& selected,
                   const std::string& path, bool async = true);
