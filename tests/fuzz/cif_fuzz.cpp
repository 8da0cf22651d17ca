// CIF files read by the CIF reader, as a structure reader would: the audit
// categories (so styled files are read at column offsets), an atom table,
// a bond table that depends on it and a name-value category, every value
// taken both as a range (each byte touched) and as a number.
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "fuzzing.h"
#include "molecules/cifreader.h"

namespace {

class FuzzCIFReader : public CIFReader {
 public:
  FuzzCIFReader() {
    RegisterAuditCategories();
    RegisterCategory("atom_site", [this] { ReadAll({"group_PDB", "id", "label_atom_id", "Cartn_x", "Cartn_y"}); });
    RegisterCategory("struct_conn", [this] { ReadAll({"id", "ptnr1_label_atom_id"}); }, {"atom_site"});
    RegisterCategory("cell", [this] { ReadAll({"length_a", "title"}); });
  }
  unsigned sum = 0;

 private:
  void ReadAll(const std::vector<std::string>& columns) {
    std::vector<ColumnHandler> handlers;
    for (size_t i = 0; i < columns.size(); ++i) {
      const int32_t column = FindColumn(columns[i], i == 0);
      if (i % 2 == 0) {
        handlers.emplace_back(column, ColumnHandler::RangeCallback([this](const char* begin, const char* end) {
                                for (const char* p = begin; p < end; ++p) sum += static_cast<unsigned char>(*p);
                              }));
      } else {
        handlers.emplace_back(column, ColumnHandler::ValueCallback([this](const char* value) {
                                sum += std::strtod(value, nullptr) > 0.0 ? 1u : 0u;
                              }));
      }
    }
    while (ParseRow(handlers)) GetParseOffset();
  }

  void OnGlobal() override {}
};

}  // namespace

VX_FUZZ_TARGET(cif) {
  const std::string path = vxfuzz::WriteFile("input.cif", data, size);
  FuzzCIFReader reader;
  try {
    reader.ParseFile(path);
  } catch (const std::exception&) {
  }
  return 0;
}
