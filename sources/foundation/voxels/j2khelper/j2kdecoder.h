// JPEG 2000 decoding of the pixel data of one DICOM file, in memory, with
// OpenJPEG. The result is a DICOMReader::Description of unsigned 8- or 16-bit
// voxels, mapped like the uncompressed path: signed samples shifted by
// 2^(precision - 1), 9..16-bit samples widened to 16 bits.
//
// Every failure raises std::logic_error with the reason; no exception passes
// through OpenJPEG's own frames. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/voxels/dicomreader.h"

struct opj_image;

// data/length: the code stream (it may be followed by other bytes). The
// file's window members of info are converted to voxel units.
DICOMReader::Description DecodeJ2K(const uint8_t* data, size_t length, DICOMFileInfo& info);
DICOMReader::Description ConvertJ2KImage(const opj_image* image, DICOMFileInfo& info);
