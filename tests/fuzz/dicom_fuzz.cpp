// DICOM series: one part per file, read as the reader reads a chosen series.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(dicom) {
  DataProvider reader = OpenDICOMs(vxfuzz::WriteParts(data, size, "image", ".dcm"));
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
