// TIFF: one multi-page file, and a stack of files (one part per file; a
// single part is stacked twice).
#include <exception>

#include "foundation/voxels/readerfactories.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(tiff) {
  std::vector<std::string> files = vxfuzz::WriteParts(data, size, "plane", ".tif");
  if (files.size() == 1) files.push_back(files.front());
  // The reader reports a broken file by exception, which a conversion catches.
  try {
    DataProvider single = OpenTIFF(files.front());
    if (single.Valid()) vxfuzz::ExerciseReader(single);
  } catch (const std::exception&) {
  }
  try {
    DataProvider stack = OpenTIFFs(files, false);
    if (stack.Valid()) vxfuzz::ExerciseReader(stack);
  } catch (const std::exception&) {
  }
  return 0;
}
