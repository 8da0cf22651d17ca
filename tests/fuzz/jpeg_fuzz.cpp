// JPEG stacks: one part per file.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(jpeg) {
  std::vector<std::string> files;
  for (std::string_view part : vxfuzz::SplitParts(data, size, 3))
    files.push_back(vxfuzz::WriteFile("plane" + std::to_string(files.size()) + ".jpg", part));
  DataProvider reader = OpenJPEGs(files);
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
