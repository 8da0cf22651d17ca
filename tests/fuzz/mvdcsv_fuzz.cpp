// A CSV file imported as a project's multivariate data set: the first byte
// sets the header flag, the rest is the file. An accepted file stores a
// table whose columns all hold the stored row count of values.
#include <cstdlib>
#include <string>

#include "foundation/multivariatedata/mvdloader.h"
#include "fuzzing.h"
#include "projectfileio/projectio.h"

VX_FUZZ_TARGET(mvdcsv) {
  if (size == 0) return 0;
  const std::string path = vxfuzz::WriteFile("input.csv", data + 1, size - 1);
  ProjectIO::DBAccessor db = vxfuzz::SharedProject().GetDBAccessor();
  if (MVD::Loader(db).IngestFromCSV(path, data[0] % 2 == 1)) {
    const int32_t rows = db.GetExperimentInt("mvdCount", -1);
    const MVD::DataTable table = MVD::Loader::LoadTable(db, "input");
    for (const auto& column : table.GetColumns()) {
      if (column->GetValueCount() != static_cast<size_t>(rows)) std::abort();
    }
  }
  vxfuzz::ClearSharedProject();
  return 0;
}
