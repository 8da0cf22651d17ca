// PNG stacks: one part per file.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(png) {
  DataProvider reader = OpenPNGs(vxfuzz::WriteParts(data, size, "plane", ".png"));
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
