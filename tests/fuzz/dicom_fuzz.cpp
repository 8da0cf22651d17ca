// DICOM series: one part per file, read as the reader reads a chosen series.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(dicom) {
  std::vector<std::string> files;
  for (std::string_view part : vxfuzz::SplitParts(data, size, 3))
    files.push_back(vxfuzz::WriteFile("image" + std::to_string(files.size()) + ".dcm", part));
  DataProvider reader = OpenDICOMs(files);
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
