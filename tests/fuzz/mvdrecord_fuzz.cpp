// The stored record of a multivariate data table: a record that reads is
// written again and must read back whole; one that does not is refused by the
// IO error. Reading renumbers the rows "0", "1", ... and writing takes them
// in byte-wise key order ("10" before "2"), so from eleven values on a
// column's values come back in another order: what must hold is the size,
// the columns and their values as a set.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "foundation/multivariatedata/datatable.h"
#include "fuzzing.h"

namespace {

// A column's values in sorted order: floats by their bits, ints as numbers,
// texts by their count (the column offers no way back to its texts).
std::vector<std::string> Values(const MVD::Column& column) {
  std::vector<std::string> values;
  if (const auto* f = dynamic_cast<const MVD::FloatColumn*>(&column)) {
    for (const auto& entry : f->GetValues()) values.emplace_back(reinterpret_cast<const char*>(&entry.second), 4);
  } else if (column.GetType() == MVD::ColumnType::Int) {
    for (const std::string& key : column.GetKeys()) values.push_back(std::to_string(column.GetValueAsInt(key)));
  } else {
    values.resize(column.GetValueCount());
  }
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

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
  const MVD::DataTable back = MVD::DataTable::Decode(again);
  if (back.Encode().size() != again.size() || back.GetColumns().size() != table.GetColumns().size()) std::abort();
  for (size_t c = 0; c < table.GetColumns().size(); ++c) {
    if (Values(*back.GetColumns()[c]) != Values(*table.GetColumns()[c])) std::abort();
  }
  return 0;
}
