// HOC neuron morphologies handed to a project (up to three files, split by
// the part separator). Imports run on the shared project and are deleted
// again after each input.
#include <string>
#include <vector>

#include "fuzzing.h"
#include "projectfileio/projectio.h"

VX_FUZZ_TARGET(hoc) {
  const std::vector<std::string> files = vxfuzz::WriteParts(data, size, "neuron", ".hoc");
  ProjectIO::Project& project = vxfuzz::SharedProject();
  project.ImportSkeletonHOC("default", files);
  project.GetNumberOfSkeletonNodes("default");
  vxfuzz::ClearSharedProject();
  return 0;
}
