// SWC neuron traces handed to a project: the first byte picks the plain
// import (up to three files, split by the part separator) or the import of
// another viewer's file; the rest is the files. Imports run on the shared
// project and are deleted again after each input.
#include <string>
#include <vector>

#include "fuzzing.h"
#include "projectfileio/projectio.h"

VX_FUZZ_TARGET(swc) {
  if (size == 0) return 0;
  const std::vector<std::string> files = vxfuzz::WriteParts(data + 1, size - 1, "trace", ".swc");
  ProjectIO::Project& project = vxfuzz::SharedProject();
  if (data[0] % 2 == 0)
    project.ImportSkeletonSWC("default", files);
  else
    project.ImportSkeletonSWCFromVaa3D("default", files.front(), glm::vec3(64.0f, 32.0f, 16.0f));
  project.GetNumberOfSkeletonNodes("default");
  vxfuzz::ClearSharedProject();
  return 0;
}
