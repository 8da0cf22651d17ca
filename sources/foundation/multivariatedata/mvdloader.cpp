#include "foundation/multivariatedata/mvdloader.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/filemapping.h"
#include "platform/thread.h"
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

// The line split at every comma (quotes mean nothing), each piece trimmed
// (which trims the line too). A blank line gives one empty field. Stops
// after limit + 1 fields: callers only need to know that a line holds more
// than limit.
void SplitFields(std::string_view line, std::vector<std::string_view>& fields, size_t limit) {
  fields.clear();
  const char* p = line.data();
  const char* const end = p + line.size();
  for (;;) {
    const char* const start = p;
    while (p != end && *p != ',') ++p;
    fields.push_back(Trim(std::string_view(start, static_cast<size_t>(p - start))));
    if (p == end || fields.size() > limit) return;
    ++p;
  }
}

// The file's bytes: mapped in place when it can be, read otherwise (an empty
// file or one that cannot be mapped). False when it cannot be opened.
struct FileText {
  Platform::ReadOnlyMapping mapping;
  std::string copy;
  std::string_view bytes;
};

bool ReadWholeFile(const std::filesystem::path& path, FileText& text) {
  text.mapping = Platform::MapFileReadOnly(path.string());
  if (text.mapping.data) {
    text.bytes = std::string_view(text.mapping.data.get(), static_cast<size_t>(text.mapping.size));
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> chunk(size_t(1) << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    text.copy.append(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  text.bytes = text.copy;
  return !in.bad();
}

// One column's values in row order, kept as a column's AddValue keeps them,
// so the record can be written without a map entry per cell.
struct StagedColumn {
  std::vector<float> numbers;
  std::vector<std::string_view> texts;
  // Occurrences less one, as a text column counts its categories.
  std::unordered_map<std::string_view, int32_t> categories;
  size_t textBytes = 0;
  float max = -Column::kRangeStart;
  float min = Column::kRangeStart;
};

// Whole lines of the file, parsed on a thread of their own. Every part but
// the last ends with its line feed.
struct Part {
  std::string_view text;
  bool last = false;
  std::vector<StagedColumn> columns;
  std::vector<uint64_t> rows;  // the part's line numbers of the rows taken
  uint64_t lines = 0;
  bool beyondFloat = false;  // then lines ends with that line
  size_t badColumn = 0;
  bool failed = false;
};

// Parts of at least this many bytes, at most this many of them.
constexpr size_t kPartBytes = size_t(64) << 10;
constexpr size_t kMostParts = 8;

void ParsePart(Part& part, const std::vector<char>& numeric, size_t rowsGuessed) {
  const size_t count = numeric.size();
  part.columns.resize(count);
  for (size_t j = 0; j < count; ++j) {
    if (numeric[j]) {
      part.columns[j].numbers.reserve(rowsGuessed);
    } else {
      part.columns[j].texts.reserve(rowsGuessed);
    }
  }
  part.rows.reserve(rowsGuessed);
  std::vector<std::string_view> fields;
  std::string_view text = part.text;
  for (uint64_t row = 0;; ++row) {
    const size_t feed = text.find('\n');
    if (feed == std::string_view::npos && !part.last) return;
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    part.lines = row + 1;
    // Blank lines (the one after a final line feed among them) are no rows;
    // a short line's missing fields take the columns' missing values, so a
    // row's values stay together.
    if (!Trim(line).empty()) {
      SplitFields(line, fields, count);
      if (fields.size() <= count) {
        fields.resize(count);
        for (size_t j = 0; j < count; ++j) {
          StagedColumn& column = part.columns[j];
          if (!numeric[j]) {
            column.texts.push_back(fields[j]);
            column.textBytes += fields[j].size();
            auto [category, added] = column.categories.emplace(fields[j], 0);
            if (!added) ++category->second;
            continue;
          }
          float v = 0.0f;
          const NumberRead read = ReadDecimal(fields[j], v);
          if (read == NumberRead::OutOfRange) {
            part.beyondFloat = true;
            part.badColumn = j;
            return;
          }
          if (read == NumberRead::NotANumber) {
            v = -Column::kRangeStart;
          } else {
            if (v >= column.max) column.max = v;
            if (v <= column.min) column.min = v;
          }
          column.numbers.push_back(v);
        }
        part.rows.push_back(row);
      }
    }
    if (feed == std::string_view::npos) return;
  }
}

constexpr uint64_t kPow10[19] = {1ull,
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
                                 1000000000000000000ull};

int Digits(uint64_t v) {
  int d = 1;
  while (d < 19 && v >= kPow10[d]) ++d;
  return d;
}

// Positions of increasing row keys in the order the record keeps them: the
// byte-wise order of their decimal texts, which is the order of the keys
// padded with zeros to one length, a shorter key before the longer ones it
// begins. Keys of one length are already in that order, so the runs of each
// length are merged (keys stay below 10^18, far beyond any file).
std::vector<uint32_t> RecordOrder(const std::vector<uint64_t>& keys) {
  struct Run {
    size_t next, end;
    uint64_t scale;  // pads a key of the run to the longest length
    int digits;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < keys.size(); ++i) {
    const int digits = Digits(keys[i]);
    if (runs.empty() || runs.back().digits != digits) runs.push_back({i, i, 1, digits});
    runs.back().end = i + 1;
  }
  const int longest = runs.empty() ? 1 : runs.back().digits;
  for (Run& run : runs) run.scale = kPow10[longest - run.digits];
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  while (order.size() < keys.size()) {
    Run* best = nullptr;
    uint64_t bestPadded = 0;
    for (Run& run : runs) {
      if (run.next == run.end) continue;
      const uint64_t padded = keys[run.next] * run.scale;
      // Runs are in length order, so on a tie the one found first is shorter.
      if (!best || padded < bestPadded) {
        best = &run;
        bestPadded = padded;
      }
    }
    order.push_back(static_cast<uint32_t>(best->next++));
  }
  return order;
}

}  // namespace

// Nothing a file does (memory it would need, a field beyond what a record
// holds) leaves the import as an exception: it fails with nothing stored.
bool Loader::IngestFromCSV(const std::filesystem::path& path, bool header) try {
  FileText text;
  if (!ReadWholeFile(path, text)) {
    LOG_WITH_POSITION(LOG_WARNING,
                      "Path provided to MVD::Loader::IngestFromCSV could not be used to open file.");
    return false;
  }

  // Lines are the pieces between line feeds; a final line feed leaves an
  // empty last line.
  const std::string_view all = text.bytes;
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

  std::vector<char> numeric;
  std::vector<std::string> columnNames;
  size_t rowsGuessed = 0;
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
    // About as many rows as lines like the first fit the file.
    rowsGuessed = std::min<size_t>(all.size() / (line.size() + 1) / 4 * 5 + 16, size_t(1) << 24);
    for (size_t j = 0; j < fields.size(); ++j) {
      columnNames.emplace_back(j < names.size() ? names[j] : std::string_view());
      float number = 0.0f;
      numeric.push_back(ReadDecimal(fields[j], number) != NumberRead::NotANumber);
    }
  }

  const std::string stem = path.stem().string();
  const std::string key = m_db.ExperimentKey(kFamily + stem);
  if (key.size() > kMaxKeyLength) {
    LOG_WITH_POSITION(LOG_WARNING, "The data set name %s is too long", stem.c_str());
    return false;
  }

  // The lines from the first data line on, in parts cut after line feeds.
  std::vector<Part> parts;
  if (haveData) {
    std::string_view rest = all.substr(static_cast<size_t>(line.data() - all.data()));
    const size_t wanted = std::clamp<size_t>(rest.size() / kPartBytes, 1, kMostParts);
    const size_t step = rest.size() / wanted;
    while (parts.size() + 1 < wanted) {
      const size_t feed = rest.find('\n', step);
      if (feed == std::string_view::npos) break;
      parts.emplace_back().text = rest.substr(0, feed + 1);
      rest.remove_prefix(feed + 1);
    }
    Part& last = parts.emplace_back();
    last.text = rest;
    last.last = true;
  }
  Platform::RunOnThreads("MVD import", parts.size(), [&](size_t i) {
    try {
      ParsePart(parts[i], numeric, rowsGuessed / parts.size() + 16);
    } catch (const std::exception&) {
      parts[i].failed = true;
    }
  });

  // Row keys count every line after the header, skipped ones included.
  std::vector<uint64_t> rowKeys;
  std::vector<uint64_t> where;  // part << 32 | its row
  uint64_t linesBefore = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    const Part& part = parts[p];
    if (part.failed) throw std::runtime_error("a part of the file could not be read");
    if (part.beyondFloat) {
      const size_t lineNumber = static_cast<size_t>(linesBefore + part.lines) + (header ? 1 : 0);
      LOG_WITH_POSITION(LOG_ERROR,
                        "Multivariate data %s: the number in line %zu, column %zu is beyond the float range; "
                        "nothing is imported",
                        path.string().c_str(), lineNumber, part.badColumn + 1);
      NotificationMessage(
          "The number in line %zu, column %zu of %s is beyond the float range; "
          "nothing was imported.",
          lineNumber, part.badColumn + 1, path.filename().string().c_str());
      return false;
    }
    for (size_t r = 0; r < part.rows.size(); ++r) {
      rowKeys.push_back(linesBefore + part.rows[r]);
      where.push_back(uint64_t(p) << 32 | r);
    }
    linesBefore += part.lines;
  }
  if (rowKeys.size() > static_cast<size_t>(INT32_MAX)) {
    LOG_WITH_POSITION(LOG_WARNING, "Multivariate data %s holds too many rows", path.string().c_str());
    return false;
  }

  std::vector<int32_t> types;
  for (const char isNumeric : numeric) {
    types.push_back(static_cast<int32_t>(isNumeric ? ColumnType::Float : ColumnType::String));
  }
  const std::vector<uint32_t> order = RecordOrder(rowKeys);
  RecordWriter record(stem, types);
  size_t recordBytes = 0;
  for (size_t j = 0; j < numeric.size(); ++j) {
    recordBytes += columnNames[j].size() + 20 + 4 * order.size();
    for (const Part& part : parts) {
      recordBytes += part.columns[j].textBytes;
      for (const auto& category : part.columns[j].categories) recordBytes += category.first.size() + 8;
    }
  }
  record.Reserve(recordBytes);
  for (size_t j = 0; j < numeric.size(); ++j) {
    auto staged = [&](size_t i) -> const StagedColumn& { return parts[where[order[i]] >> 32].columns[j]; };
    auto row = [&](size_t i) { return static_cast<uint32_t>(where[order[i]]); };
    record.BeginColumn(columnNames[j], order.size());
    // The parts' ranges and counts, taken in file order as one column takes its values.
    float max = -Column::kRangeStart, min = Column::kRangeStart;
    std::map<std::string, int32_t> categories;
    if (numeric[j]) {
      record.Numbers(order.size(), [&](size_t i) { return staged(i).numbers[row(i)]; });
      for (const Part& part : parts) {
        if (part.columns[j].max >= max) max = part.columns[j].max;
        if (part.columns[j].min <= min) min = part.columns[j].min;
      }
    } else {
      for (size_t i = 0; i < order.size(); ++i) record.Value(staged(i).texts[row(i)]);
      for (const Part& part : parts) {
        for (const auto& [category, count] : part.columns[j].categories) {
          auto [merged, added] = categories.emplace(category, count);
          if (!added) merged->second += count + 1;
        }
      }
      if (!categories.empty()) {
        max = static_cast<float>(categories.size()) - 1.0f;
        min = 0.0f;
      }
    }
    record.EndColumn(max, min, categories);
  }

  ProjectIO::DBWriteBatch batch(m_db);
  batch.Put(key, record.Finish());
  batch.PutExperimentInt(kCountKey, static_cast<int32_t>(rowKeys.size()));
  return batch.Write();
} catch (const std::exception& error) {
  LOG_WITH_POSITION(LOG_ERROR, "Multivariate data %s not imported: %s", path.string().c_str(), error.what());
  return false;
}

DataTable Loader::LoadTable(const ProjectIO::DBAccessor& db, const std::string& name) {
  const std::string key = db.ExperimentKey(kFamily + name);
  if (key.size() > kMaxKeyLength) return {};
  return db.GetDataTable(key.c_str(), DataTable());
}

}  // namespace MVD
