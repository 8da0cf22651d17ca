// Zeiss CZI files.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

// Writes the input to disk, opens it by path and exercises only a valid reader.
VX_FUZZ_TARGET(czi) {
  const std::string path = vxfuzz::WriteFile("volume.czi", data, size);
  DataProvider reader = OpenCZI(path);
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
