// JPEG 2000 code streams as DICOM files carry them.
#include <stdexcept>

#include "foundation/voxels/dicomfileinfo.h"
#include "foundation/voxels/j2khelper/j2kdecoder.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(j2k) {
  DICOMFileInfo info;
  info.m_isJ2K = true;
  info.m_fWindowWidth = 400.0f;
  info.m_fWindowCenter = 40.0f;
  try {
    DecodeJ2K(data, size, info);
  } catch (const std::logic_error&) {
    // Every refusal of the decoder.
  }
  return 0;
}
