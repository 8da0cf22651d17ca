// Leica LIF containers.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(lif) {
  const std::string path = vxfuzz::WriteFile("volume.lif", data, size);
  DataProvider reader = OpenLIF(path);
  // A container the reader refuses ends here; only a valid one is read further.
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
