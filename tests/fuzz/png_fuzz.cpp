// PNG stacks: one part per file.
#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(png) {
  std::vector<std::string> files;
  for (std::string_view part : vxfuzz::SplitParts(data, size, 3))
    files.push_back(vxfuzz::WriteFile("plane" + std::to_string(files.size()) + ".png", part));
  DataProvider reader = OpenPNGs(files);
  if (reader.Valid()) vxfuzz::ExerciseReader(reader);
  return 0;
}
