// The stored record of a multivariate data table: a record that reads is
// written again and must read back to the same bytes; one that does not is
// refused by the IO error.
#include <cstdlib>
#include <exception>
#include <string>

#include "foundation/multivariatedata/datatable.h"
#include "fuzzing.h"

VX_FUZZ_TARGET(mvdrecord) {
  const std::string record(reinterpret_cast<const char*>(data), size);
  MVD::DataTable table;
  try {
    table = MVD::DataTable::Decode(record);
  } catch (const std::exception&) {
    return 0;
  }
  if (table.IsModified()) std::abort();
  const std::string again = table.Encode();
  if (MVD::DataTable::Decode(again).Encode() != again) std::abort();
  return 0;
}
