// The DICOM element walker that sorts files into series and finds their
// pixel data, then the pixel data it located.
#include <cstdint>
#include <vector>

#include "foundation/voxels/dicomfileinfo.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(dicomwalk) {
  const std::string path = vxfuzz::WriteFile("image.dcm", data, size);
  DICOMFileInfo info(path);
  glm::vec3 voxelSize(1.0f);
  if (!WalkDICOMFile(path, info, &voxelSize)) return 0;
  std::vector<uint8_t> pixels;
  if (info.m_isJ2K) {
    info.GetJ2kData(pixels);
  } else if (info.GetDataSize() <= size) {
    info.GetData(pixels);
  }
  return 0;
}
