// CSV files a user hands to a project: the first byte picks the import
// (multivariate data, counts, another viewer's count markers, traces,
// measurements, onion series), the rest is the file. Imports run on the
// shared project and are deleted again after each input.
#include <string>

#include "fuzzing.h"
#include "projectfileio/projectio.h"

VX_FUZZ_TARGET(csv) {
  if (size == 0) return 0;
  const std::string path = vxfuzz::WriteFile("input.csv", data + 1, size - 1);
  ProjectIO::Project& project = vxfuzz::SharedProject();
  switch (data[0] % 6) {
    case 0:
      project.ImportMultivariateDataCSV("default", path);
      break;
    case 1:
      project.ImportCountCSV("default", path);
      break;
    case 2:
      project.ImportCountCSVFromVaa3D("default", path, glm::vec3(64.0f, 32.0f, 16.0f));
      break;
    case 3:
      project.ImportTraceCSV("default", path);
      break;
    case 4:
      project.ImportMeasurementCSV("default", path);
      break;
    default:
      project.ImportOnionSeriesCSV("default", path);
      break;
  }
  vxfuzz::ClearSharedProject();
  return 0;
}
