// JSON files a user hands to the program: the first byte picks the reader
// (a MouseLight tree description, the count, trace, measurement and mesh
// review imports of a project, a dropped MouseLight neuron), the rest is the
// file. Imports run on the shared project and are deleted again after each
// input.
#include <filesystem>
#include <string>

#include "foundation/swcmanager/swcmanager.h"
#include "fuzzing.h"
#include "projectfileio/projectimplmouselight.h"
#include "projectfileio/projectio.h"

VX_FUZZ_TARGET(json) {
  if (size == 0) return 0;
  const std::string path = vxfuzz::WriteFile("input.json", data + 1, size - 1);
  ProjectIO::Project& project = vxfuzz::SharedProject();
  switch (data[0] % 6) {
    case 0: {
      ProjectIO::MouselightDescription description;
      std::string error;
      ProjectIO::ParseMouselightDescription(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                                            vxfuzz::Folder(), description, error);
      break;
    }
    case 1:
      project.ImportCountJSON("default", path);
      break;
    case 2:
      project.ImportTraceJSON("default", path);
      break;
    case 3:
      project.ImportMeasurementJSON("default", path);
      break;
    case 4:
      project.ImportMeshReviewJSON("default", path);
      project.GetNumberOfReviewedMeshes("default");
      break;
    default: {
      SWCManager manager;
      manager.InjectDB(project.GetDBAccessor());
      manager.ImportDragAndDroppedMouseLightJSON(path);
      break;
    }
  }
  vxfuzz::ClearSharedProject();
  return 0;
}
