// The image side of the registration: reading a series of slice files into
// one volume and writing volumes as unsigned 16-bit files stretched over
// 0..65535. ITK stays behind this header.
//
// Every function throws std::runtime_error on failure, with a text that names
// the file concerned. Images are immutable once read: any thread may use one.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Registration::detail {

class SeriesImage;  // one volume in the pixel type its files store
using SeriesImagePtr = std::shared_ptr<const SeriesImage>;

// Reads the files as the slices of one volume in this order (one file that
// holds a whole volume is read as it is). The pixel type comes from the first
// file; colour pixels are read as their grey level. A volume larger than the
// machine's memory is refused before anything is allocated.
SeriesImagePtr ReadImageSeries(const std::vector<std::string>& names);

// Writes the image as unsigned 16-bit stretched to 0..65535: signed 16-bit
// values first have their sign bit flipped (v + 32768 read as unsigned),
// unsigned 16-bit values are stretched as they are, every other type is
// stretched in floating point and then truncated. The format follows the
// path's extension.
void WriteStretched(const SeriesImage& image, const std::string& path);

// Writes the image in its own pixel type, for the registration program.
void WriteUnchanged(const SeriesImage& image, const std::string& path);

// Reads any image file and writes it as WriteStretched does.
void WriteStretchedFile(const std::string& source, const std::string& path);

}  // namespace Registration::detail
