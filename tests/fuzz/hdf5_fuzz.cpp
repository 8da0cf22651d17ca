// HDF5 files of the Imaris layout, with the extras hosts read. Every input
// is checked in a separate process first, as a file the reader has not seen.
#include "foundation/voxels/hdf5probe.h"
#include "foundation/voxels/hdf5reader.h"
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(hdf5) {
  // A check that hangs counts as a refusal well within the search's time limit.
  HDF5Probe::SetTimeoutMs(1500);
  HDF5Probe::ClearCache();
  const std::string path = vxfuzz::WriteFile("volume.ims", data, size);
  DataProvider reader = OpenHDF5(path);
  if (reader.Valid()) {
    vxfuzz::ExerciseReader(reader);
    if (HDF5Reader* native = reader.GetNativeHDF5Reader()) {
      native->GetDataRangeUsage();
      native->GetCounts();
      native->GetSWCGraph();
    }
  }
  return 0;
}
