// JPEG 2000 code streams as DICOM files carry them. The first two bytes stand
// for the file's columns and rows (1..256 each), as the DICOM header gives
// them before the code stream is decoded; the rest is the code stream.
#include <stdexcept>

#include "foundation/voxels/dicomfileinfo.h"
#include "foundation/voxels/j2khelper/j2kdecoder.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(j2k) {
  if (size < 3) return 0;
  DICOMFileInfo info;
  info.m_isJ2K = true;
  info.m_ivSize = glm::ivec3(1 + data[0], 1 + data[1], 1);
  info.m_fWindowWidth = 400.0f;
  info.m_fWindowCenter = 40.0f;
  try {
    DecodeJ2K(data + 2, size - 2, info);
  } catch (const std::logic_error&) {
    // Every refusal of the decoder.
  }
  return 0;
}
