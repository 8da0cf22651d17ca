// Writes one image, given as the voxel rows of a Raster slice, to an
// uncompressed single-page TIFF file.
//
// Input: height rows of width pixels, row 0 first, each row starting at a
// multiple of 4 bytes (the Raster row stride). A pixel is bytesPerPixel bytes
// holding channelCount samples of bytesPerPixel / channelCount bytes each,
// channel 0 first. Three or more samples are written as RGB (a fourth as
// alpha), fewer as grey; `floatSamples` marks IEEE floating-point samples.
//
// Results: 0 written; 1 when the arguments describe no image or the file
// cannot be opened ("TIFFOpen Error: <path>" on standard output); 2 when
// writing failed part way (the file at the path is then incomplete).
//
// Threads: every call works on its own file and buffers; calls for different
// paths may run at once on any threads.
#pragma once

#include <string>

namespace TIFFWriterResult {
constexpr int kWritten = 0;
constexpr int kNotOpened = 1;
constexpr int kWriteFailed = 2;
}  // namespace TIFFWriterResult

// Writes every channel.
int WriteTIFFImage(const unsigned char* data, int width, int height, int bytesPerPixel, int channelCount,
                   const std::wstring& path, bool floatSamples = false);

// Writes the channels whose bit is set in the low 8 bits of channelMask, in
// ascending channel order. A mask that selects no channel writes nothing and
// returns 1.
int WriteTIFFImageChannels(const unsigned char* data, int width, int height, int bytesPerPixel, int channelCount,
                           unsigned int channelMask, const std::wstring& path, bool floatSamples = false);

// The path in the narrow (UTF-8) form file functions take; a new string for
// every call. Empty when the path holds a value that is no Unicode character.
std::string WideToANSIPath(const std::wstring& path);
