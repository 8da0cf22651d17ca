#include "foundation/multivariatedata/mvdloader.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "qxframework/qxassert.h"

namespace MVD {

namespace {

constexpr const char* kFamily = "multivariateData::";
constexpr const char* kCountKey = "mvdCount";
// Keys were formatted into 1024 bytes; a longer one is refused, not cut.
constexpr size_t kMaxKeyLength = 1023;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> TrimmedFields(const std::string& line) {
  std::vector<std::string> fields = Split(Trim(line), ',');
  for (std::string& field : fields) field = Trim(field);
  return fields;
}

}  // namespace

bool Loader::IngestFromCSV(const std::filesystem::path& path, bool header) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG_WITH_POSITION(LOG_WARNING, "Path provided to MVD::Loader::IngestFromCSV could not be used to open file.");
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines = Split(text, '\n');

  std::vector<std::string> names;
  size_t first = 0;
  if (header && !lines.empty()) {
    names = TrimmedFields(lines[0]);
    first = 1;
  }

  std::vector<std::shared_ptr<Column>> columns;
  if (first < lines.size()) {
    const std::vector<std::string> fields = TrimmedFields(lines[first]);
    if (fields.size() < 3) {
      NotificationMessage("CSV must contain at least 3 columns, delimited by commas.");
      return false;
    }
    for (size_t j = 0; j < fields.size(); ++j) {
      const std::string name = j < names.size() ? names[j] : std::string();
      float number = 0.0f;
      if (ReadDecimal(fields[j], number) != NumberRead::NotANumber) {
        columns.push_back(std::make_shared<FloatColumn>(name));
      } else {
        columns.push_back(std::make_shared<StringColumn>(name));
      }
    }
  }

  const std::string stem = path.stem().string();
  const std::string key = m_db.ExperimentKey(kFamily + stem);
  if (key.size() > kMaxKeyLength) {
    LOG_WITH_POSITION(LOG_WARNING, "The data set name %s is too long", stem.c_str());
    return false;
  }

  DataTable table(stem, columns);
  int32_t rows = 0;
  for (size_t i = first; i < lines.size(); ++i) {
    // Blank lines (the one after a final line feed among them) are no rows;
    // a short line's missing fields take the columns' missing values, so a
    // row's values stay together.
    if (Trim(lines[i]).empty()) continue;
    std::vector<std::string> fields = TrimmedFields(lines[i]);
    if (fields.size() > columns.size()) continue;
    fields.resize(columns.size());
    for (size_t j = 0; j < columns.size(); ++j) {
      float number = 0.0f;
      if (columns[j]->GetType() == ColumnType::Float &&
          ReadDecimal(fields[j], number) == NumberRead::OutOfRange) {
        LOG_WITH_POSITION(
            LOG_ERROR,
            "Multivariate data %s: the number in line %zu, column %zu is beyond the float range; "
            "nothing is imported",
            path.string().c_str(), i + 1, j + 1);
        return false;
      }
    }
    const std::string rowKey = std::to_string(i - first);
    for (size_t j = 0; j < columns.size(); ++j) columns[j]->AddValue(rowKey, fields[j]);
    ++rows;
  }

  ProjectIO::DBWriteBatch batch(m_db);
  batch.Put(key, table.Encode());
  batch.PutExperimentInt(kCountKey, rows);
  return batch.Write();
}

DataTable Loader::LoadTable(const ProjectIO::DBAccessor& db, const std::string& name) {
  std::string record;
  if (!db.Get(db.ExperimentKey(kFamily + name).c_str(), record)) return {};
  return DataTable::Decode(record);
}

}  // namespace MVD
