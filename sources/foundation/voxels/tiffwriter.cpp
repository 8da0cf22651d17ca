/*
 * Writes a caller's pixel block to disk through libtiff. Both writers take the same path: narrow
 * the file name, check the arguments, open the file, set its tags and stream the rows. They differ
 * in the callback handed to WriteRows, which either copies a whole row or gathers the chosen
 * samples of each pixel. The argument and mask checks come before the open because mode "w"
 * truncates an existing file. Once rows are being written, WriteRows owns the handle and closes it
 * whether or not they succeed.
 */
#include "foundation/voxels/tiffwriter.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/stringencoding.h"

namespace {

// Channel selection: flags per input channel; at most 8 channels can be chosen.
std::vector<bool> SelectChannels(int channelCount, unsigned int mask) {
  std::vector<bool> selected(static_cast<size_t>(channelCount), false);
  // Bit k of the mask stands for channel k, so mask 5 on four channels selects channels 0 and 2.
  // Channels from index 8 on stay unselected whatever the mask holds.
  for (int k = 0; k < channelCount && k < 8; ++k) selected[static_cast<size_t>(k)] = (mask >> k) & 1u;
  return selected;
}

bool ValidImage(const unsigned char* data, int width, int height, int bytesPerPixel, int channelCount,
                bool floatSamples, const std::string& path) {
  // The order of the tests matters: channelCount is known to be positive before the remainder is
  // taken, so a zero count fails the check instead of dividing by zero.
  bool valid = data && width > 0 && height > 0 && channelCount > 0 && bytesPerPixel > 0 &&
               bytesPerPixel % channelCount == 0;
  const int bits = valid ? bytesPerPixel * 8 / channelCount : 0;
  if (valid && floatSamples) valid = bits == 16 || bits == 32 || bits == 64;
  if (!valid)
    LOG_WITH_POSITION(LOG_ERROR, "TIFF image not written to %s: %dx%d, %d bytes per pixel, %d channels%s", path.c_str(),
                      width, height, bytesPerPixel, channelCount, floatSamples ? ", float" : "");
  return valid;
}

TIFF* OpenForWriting(const std::string& path) {
  // An empty path never reaches libtiff and takes the same failure route as a file that cannot be
  // opened.
  TIFF* tif = path.empty() ? nullptr : TIFFOpen(path.c_str(), "w");
  if (!tif) {
    std::printf("TIFFOpen Error: %s\n", path.c_str());
    std::fflush(stdout);
  }
  return tif;
}

void SetTags(TIFF* tif, int width, int height, int bitsPerSample, int samples, bool floatSamples) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(bitsPerSample));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(samples));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(COMPRESSION_NONE));
  // Readers show colour only for RGB; samples beyond the colour ones must be
  // declared, the fourth of an RGB image being its alpha.
  const bool rgb = samples >= 3;
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  // Two samples give one extra of unspecified meaning; five give two extras, the first marked as
  // alpha and the second unspecified.
  const int extra = samples - (rgb ? 3 : 1);
  if (extra > 0) {
    std::vector<uint16_t> kinds(static_cast<size_t>(extra), EXTRASAMPLE_UNSPECIFIED);
    if (rgb) kinds[0] = EXTRASAMPLE_UNASSALPHA;
    // libtiff copies the array into the directory, so the local vector may end with this block.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra), kinds.data());
  }
  // Without this tag samples count as unsigned integers, so only floating-point data has to
  // declare itself.
  if (floatSamples) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(SAMPLEFORMAT_IEEEFP));
  // The samples of a pixel lie side by side, which is how both row callbacks lay out the scanline.
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(ORIENTATION_TOPLEFT));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, static_cast<uint32_t>(width)));
}

// Writes `height` rows, each filled into the scanline buffer by `fill`; closes
// the file. The directory is flushed before closing so that its failure is seen too.
template <typename Fill>
int WriteRows(TIFF* tif, int height, size_t rowBytes, const std::string& path, Fill fill) {
  // Large enough for what the callback writes and for what libtiff reads per scanline, whichever
  // is greater.
  std::vector<unsigned char> scanline(std::max(static_cast<size_t>(TIFFScanlineSize64(tif)), rowBytes));
  bool ok = true;
  for (int i = 0; i < height && ok; ++i) {
    fill(i, scanline.data());
    // The first row that fails ends the loop, and the flush below is then skipped.
    ok = TIFFWriteScanline(tif, scanline.data(), static_cast<uint32_t>(i), 0) >= 0;
  }
  ok = ok && TIFFFlush(tif) == 1;
  // TIFFClose returns nothing, so the outcome has to be settled in ok before this call.
  TIFFClose(tif);
  if (!ok) {
    LOG_WITH_POSITION(LOG_ERROR, "Writing the TIFF file %s failed", path.c_str());
    return TIFFWriterResult::kWriteFailed;
  }
  return TIFFWriterResult::kWritten;
}

size_t InputStride(int width, int bytesPerPixel) {
  // Rounds the row up to a multiple of 4: 5 pixels of 3 bytes are 15 bytes and give 16, while 16
  // stays 16. Widening before the multiplication keeps large rows from overflowing int.
  return (static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel) + 3) & ~static_cast<size_t>(3);
}

}  // namespace

std::string WideToANSIPath(const std::wstring& path) { return WStringToString(path); }

int WriteTIFFImage(const unsigned char* data, int width, int height, int bytesPerPixel, int channelCount,
                   const std::wstring& path, bool floatSamples) {
  const std::string narrow = WideToANSIPath(path);
  if (!ValidImage(data, width, height, bytesPerPixel, channelCount, floatSamples, narrow))
    return TIFFWriterResult::kNotOpened;
  TIFF* tif = OpenForWriting(narrow);
  if (!tif) return TIFFWriterResult::kNotOpened;

  SetTags(tif, width, height, bytesPerPixel * 8 / channelCount, channelCount, floatSamples);
  const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
  const size_t stride = InputStride(width, bytesPerPixel);
  return WriteRows(tif, height, rowBytes, narrow, [&](int row, unsigned char* out) {
    // The source advances by the padded stride but only rowBytes are copied, so row padding never
    // reaches the file.
    std::memcpy(out, data + static_cast<size_t>(row) * stride, rowBytes);
  });
}

int WriteTIFFImageChannels(const unsigned char* data, int width, int height, int bytesPerPixel, int channelCount,
                           unsigned int channelMask, const std::wstring& path, bool floatSamples) {
  const std::string narrow = WideToANSIPath(path);
  if (!ValidImage(data, width, height, bytesPerPixel, channelCount, floatSamples, narrow))
    return TIFFWriterResult::kNotOpened;
  const std::vector<bool> selected = SelectChannels(channelCount, channelMask);
  // This count goes into the tags and the row size, so it must equal the number of samples the
  // callback below emits per pixel.
  const int samples = static_cast<int>(std::count(selected.begin(), selected.end(), true));
  if (samples == 0) {
    LOG_WITH_POSITION(LOG_ERROR, "TIFF image not written to %s: the mask %u selects none of %d channels",
                      narrow.c_str(), channelMask, channelCount);
    return TIFFWriterResult::kNotOpened;
  }
  TIFF* tif = OpenForWriting(narrow);
  if (!tif) return TIFFWriterResult::kNotOpened;

  const size_t sampleBytes = static_cast<size_t>(bytesPerPixel / channelCount);
  SetTags(tif, width, height, bytesPerPixel * 8 / channelCount, samples, floatSamples);
  // Only chosen samples count here, while the stride covers the full input pixel: 3 of 4 two-byte
  // channels at width 10 give 60 output bytes from an 80-byte input row.
  const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(samples) * sampleBytes;
  const size_t stride = InputStride(width, bytesPerPixel);
  return WriteRows(tif, height, rowBytes, narrow, [&](int row, unsigned char* out) {
    const unsigned char* in = data + static_cast<size_t>(row) * stride;
    // The input moves on by a whole pixel and the output only by each copied sample, which packs
    // the chosen channels without gaps.
    for (int x = 0; x < width; ++x, in += bytesPerPixel) {
      for (int k = 0; k < channelCount; ++k) {
        if (!selected[static_cast<size_t>(k)]) continue;
        std::memcpy(out, in + static_cast<size_t>(k) * sampleBytes, sampleBytes);
        out += sampleBytes;
      }
    }
  });
}
