#include "foundation/multivariatedata/mvdloader.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qxframework/qxassert.h"

namespace MVD {

namespace {

constexpr const char* kFamily = "multivariateData::";
constexpr const char* kCountKey = "mvdCount";
// Keys were formatted into 1024 bytes; a longer one is refused, not cut.
constexpr size_t kMaxKeyLength = 1023;
// A column is staged and stored in far more bytes than its two in the file,
// so a first line of endless commas is refused before columns are made.
constexpr size_t kMaxColumns = 65536;

bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The line trimmed, split at every comma (quotes mean nothing), each piece
// trimmed. A blank line gives one empty field. Stops after limit + 1 fields:
// callers only need to know that a line holds more than limit.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields, size_t limit) {
  fields.clear();
  line = Trim(line);
  while (fields.size() <= limit) {
    const size_t comma = line.find(',');
    fields.push_back(Trim(line.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

bool ReadWholeFile(const std::filesystem::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size > 0) text.reserve(static_cast<size_t>(size));
  std::vector<char> chunk(size_t(1) << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  return !in.bad();
}

// One column's values in row order, kept as a column's AddValue keeps them,
// so the record can be written without a map entry per cell.
struct StagedColumn {
  std::string name;
  bool numeric = false;
  std::vector<float> numbers;
  std::vector<std::string_view> texts;
  std::unordered_map<std::string_view, int32_t> categories;
  float max = -Column::kRangeStart;
  float min = Column::kRangeStart;
};

constexpr uint64_t kPow10[20] = {1ull,
                                10ull,
                                100ull,
                                1000ull,
                                10000ull,
                                100000ull,
                                1000000ull,
                                10000000ull,
                                100000000ull,
                                1000000000ull,
                                10000000000ull,
                                100000000000ull,
                                1000000000000ull,
                                10000000000000ull,
                                100000000000000ull,
                                1000000000000000ull,
                                10000000000000000ull,
                                100000000000000000ull,
                                1000000000000000000ull,
                                10000000000000000000ull};

int Digits(uint64_t v) {
  int d = 1;
  while (d < 20 && v >= kPow10[d]) ++d;
  return d;
}

// Whether key a (da digits) sorts before key b (db digits) as decimal texts
// compared byte-wise: the shorter one padded with zeros, then a prefix first.
bool Before(uint64_t a, int da, uint64_t b, int db) {
  if (da == db) return a < b;
  if (da < db) return a * kPow10[db - da] <= b;
  return a < b * kPow10[da - db];
}

// Positions of increasing row keys in the order the record keeps them. Keys
// of one length are already in that order, so the runs of each length are
// merged (keys stay below 10^19, far beyond any file).
std::vector<uint32_t> RecordOrder(const std::vector<uint64_t>& keys) {
  struct Run {
    size_t next, end;
    int digits;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int digits = Digits(keys[i]);
    if (runs.empty() || runs.back().digits != digits) runs.push_back({i, i, digits});
    runs.back().end = i + 1;
  }
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  while (order.size() < keys.size()) {
    Run* best = nullptr;
    for (Run& run : runs) {
      if (run.next == run.end) continue;
      if (!best || Before(keys[run.next], run.digits, keys[best->next], best->digits)) best = &run;
    }
    order.push_back(static_cast<uint32_t>(best->next++));
  }
  return order;
}

}  // namespace

bool Loader::IngestFromCSV(const std::filesystem::path& path, bool header) {
  std::string text;
  if (!ReadWholeFile(path, text)) {
    LOG_WITH_POSITION(LOG_WARNING, "Path provided to MVD::Loader::IngestFromCSV could not be used to open file.");
    return false;
  }

  // Lines are the pieces between line feeds; a final line feed leaves an
  // empty last line.
  const std::string_view all(text);
  size_t at = 0;
  bool linesLeft = true;
  auto nextLine = [&](std::string_view& line) {
    if (!linesLeft) return false;
    const size_t feed = all.find('\n', at);
    line = all.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    if (feed == std::string_view::npos) {
      linesLeft = false;
    } else {
      at = feed + 1;
    }
    return true;
  };

  std::vector<std::string_view> fields;
  std::vector<std::string_view> names;
  std::string_view line;
  if (header && nextLine(line)) {
    SplitFields(line, fields, kMaxColumns);
    names = fields;
  }

  std::vector<StagedColumn> columns;
  const bool haveData = nextLine(line);
  if (haveData) {
    SplitFields(line, fields, kMaxColumns);
    if (fields.size() < 3) {
      NotificationMessage("CSV must contain at least 3 columns, delimited by commas.");
      return false;
    }
    if (fields.size() > kMaxColumns) {
      NotificationMessage("CSV must contain at most %zu columns.", kMaxColumns);
      return false;
    }
    columns.resize(fields.size());
    for (size_t j = 0; j < fields.size(); ++j) {
      if (j < names.size()) columns[j].name = names[j];
      float number = 0.0f;
      columns[j].numeric = ReadDecimal(fields[j], number) != NumberRead::NotANumber;
    }
  }

  const std::string stem = path.stem().string();
  const std::string key = m_db.ExperimentKey(kFamily + stem);
  if (key.size() > kMaxKeyLength) {
    LOG_WITH_POSITION(LOG_WARNING, "The data set name %s is too long", stem.c_str());
    return false;
  }

  // Row keys count every line after the header, skipped ones included.
  std::vector<uint64_t> rowKeys;
  for (uint64_t row = 0; haveData; ++row) {
    // Blank lines (the one after a final line feed among them) are no rows;
    // a short line's missing fields take the columns' missing values, so a
    // row's values stay together.
    if (!Trim(line).empty()) {
      SplitFields(line, fields, columns.size());
      if (fields.size() <= columns.size()) {
        fields.resize(columns.size());
        for (size_t j = 0; j < columns.size(); ++j) {
          StagedColumn& column = columns[j];
          if (!column.numeric) {
            column.texts.push_back(fields[j]);
            auto [category, added] = column.categories.emplace(fields[j], 0);
            if (!added) ++category->second;
            continue;
          }
          float v = 0.0f;
          const NumberRead read = ReadDecimal(fields[j], v);
          if (read == NumberRead::OutOfRange) {
            const size_t lineNumber = static_cast<size_t>(row) + (header ? 2 : 1);
            LOG_WITH_POSITION(
                LOG_ERROR,
                "Multivariate data %s: the number in line %zu, column %zu is beyond the float range; "
                "nothing is imported",
                path.string().c_str(), lineNumber, j + 1);
            NotificationMessage("The number in line %zu, column %zu of %s is beyond the float range; "
                                "nothing was imported.",
                                lineNumber, j + 1, path.filename().string().c_str());
            return false;
          }
          if (read == NumberRead::NotANumber) {
            v = -Column::kRangeStart;
          } else {
            if (v >= column.max) column.max = v;
            if (v <= column.min) column.min = v;
          }
          column.numbers.push_back(v);
        }
        rowKeys.push_back(row);
      }
    }
    if (!nextLine(line)) break;
  }
  if (rowKeys.size() > static_cast<size_t>(INT32_MAX)) {
    LOG_WITH_POSITION(LOG_WARNING, "Multivariate data %s holds too many rows", path.string().c_str());
    return false;
  }

  std::vector<int32_t> types;
  for (const StagedColumn& column : columns) {
    types.push_back(static_cast<int32_t>(column.numeric ? ColumnType::Float : ColumnType::String));
  }
  const std::vector<uint32_t> order = RecordOrder(rowKeys);
  RecordWriter record(stem, types);
  for (StagedColumn& column : columns) {
    record.BeginColumn(column.name, order.size());
    std::map<std::string, int32_t> categories;
    if (column.numeric) {
      for (const uint32_t i : order) record.Value(column.numbers[i]);
    } else {
      for (const uint32_t i : order) record.Value(column.texts[i]);
      for (const auto& [category, count] : column.categories) categories.emplace(category, count);
      if (!categories.empty()) {
        column.max = static_cast<float>(categories.size()) - 1.0f;
        column.min = 0.0f;
      }
    }
    record.EndColumn(column.max, column.min, categories);
  }

  ProjectIO::DBWriteBatch batch(m_db);
  batch.Put(key, record.Finish());
  batch.PutExperimentInt(kCountKey, static_cast<int32_t>(rowKeys.size()));
  return batch.Write();
}

DataTable Loader::LoadTable(const ProjectIO::DBAccessor& db, const std::string& name) {
  const std::string key = db.ExperimentKey(kFamily + name);
  if (key.size() > kMaxKeyLength) return {};
  return db.GetDataTable(key.c_str(), DataTable());
}

}  // namespace MVD
