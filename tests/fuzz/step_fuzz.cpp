// STEP files read and meshed as the helper program "voxenta-stepimport" does
// it, in this process: the modelling library is known to crash on some
// damaged files (that is why the application runs it in the helper), so long
// runs of this target use scripts/fuzz.sh's keep-going mode and sort what it
// keeps by where it crashed.
#include <string>

#include "foundation/meshset/stepimport.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(step) {
  const std::string path = vxfuzz::WriteFile("model.step", data, size);
  StepImport::RunHelper(path, vxfuzz::Folder() + "/triangles");
  return 0;
}
