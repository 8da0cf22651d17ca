// JPEG stacks: one part per file.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(jpeg) {
  DataProvider reader = OpenJPEGs(vxfuzz::WriteParts(data, size, "plane", ".jpg"));
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
