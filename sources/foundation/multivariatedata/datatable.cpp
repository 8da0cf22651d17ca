/*
 * Parses field texts into numbers, keeps typed column values by row key, and turns a whole table
 * into a binary record and back. A row's texts go from AddRow to each column's AddValue, which
 * stores the value or a missing marker and keeps the range that axes and views read. Encode pushes
 * the column maps through RecordWriter, and Decode takes the same fields back in the same order,
 * so a change to one side needs the matching change on the other. Decode fills the maps directly
 * instead of going through AddValue, which is why range and categories travel in the record.
 */
#include "foundation/multivariatedata/datatable.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <system_error>

#include "projectfileio/detail/binaryio.h"
#include "qxframework/qxfilesystem/serialiser.h"

namespace MVD {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The sign, if any, and whether the rest is digits with at most one point
// (allowed only when pointAllowed) and a digit at the end.
bool IsPlainNumber(std::string_view text, bool pointAllowed) {
  if (text.empty()) return false;
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  // Checking the last character refuses "5." and a lone sign or point, while ".5" and "-.5" pass.
  if (text.empty() || !IsDigit(text.back())) return false;
  bool point = false;
  for (const char c : text) {
    if (c == '.' && pointAllowed && !point) {
      point = true;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  return true;
}

template <typename T>
NumberRead ReadPlainNumber(std::string_view text, bool pointAllowed, T& value) {
  // This shape check comes first because from_chars alone would also take "inf", "nan" and
  // exponents for a float. It also means an overlong text that is no number still reports
  // NotANumber rather than OutOfRange.
  if (!IsPlainNumber(text, pointAllowed)) return NumberRead::NotANumber;
  if (text.size() > kLongestNumber) return NumberRead::OutOfRange;
  // from_chars accepts a leading minus but not a plus. The shape check has already ruled out a
  // second sign after it.
  if (text.front() == '+') text.remove_prefix(1);
  T read{};
  const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), read);
  if (result.ec == std::errc::result_out_of_range) return NumberRead::OutOfRange;
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return NumberRead::NotANumber;
  // A subnormal result underflows, as the standard stof reports it.
  if constexpr (std::is_floating_point_v<T>) {
    if (read != T(0) && std::fabs(read) < std::numeric_limits<T>::min()) return NumberRead::OutOfRange;
  }
  // Reached only on success, so the caller's variable keeps its old content on every other result.
  value = read;
  return NumberRead::Number;
}

template <typename Map>
std::vector<std::string> KeysOf(const Map& values) {
  std::vector<std::string> keys;
  keys.reserve(values.size());
  for (const auto& entry : values) keys.push_back(entry.first);
  return keys;
}

// Returns a reference into the map, valid only while that entry exists.
template <typename Map>
const typename Map::mapped_type& Find(const Map& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) throw std::out_of_range("Value not found");
  return found->second;
}

}  // namespace

NumberRead ReadDecimalInFull(std::string_view text, float& value) { return ReadPlainNumber(text, true, value); }
NumberRead ReadInteger(std::string_view text, int32_t& value) {
  return ReadPlainNumber(text, false, value);
}

void Column::Clear() {
  // The range starts inverted, the maximum at the lowest float and the minimum at the highest, so
  // the first value passed to Widen replaces both. That is why Widen tests the two bounds
  // independently: a first value of 5 gives 5 to 5.
  m_max = -kRangeStart;
  m_min = kRangeStart;
  m_categories.clear();
}

void Column::Widen(float v) {
  if (v >= m_max) m_max = v;
  if (v <= m_min) m_min = v;
}

int FloatColumn::GetValueAsInt(const std::string& key) const {
  // The missing value and other floats beyond int would make the cast undefined.
  const float v = Find(m_values, key);
  // The missing value, -kRangeStart, lands here and becomes INT_MIN, the same marker an IntColumn
  // stores.
  if (std::isnan(v) || v <= -2147483648.0f) return INT_MIN;
  // The bound is 2^31 because INT_MAX has no exact float. The largest float below it, 2147483520,
  // still fits an int.
  if (v >= 2147483648.0f) return INT_MAX;
  return static_cast<int>(v);
}

void FloatColumn::AddValue(const std::string& key, const std::string& text) {
  float v = 0.0f;
  if (ReadDecimal(text, v) != NumberRead::Number) {
    // The row keeps an entry, so it counts in GetValueCount, but Widen is skipped so that the
    // marker does not become the column's minimum.
    m_values[key] = -kRangeStart;
    return;
  }
  Widen(v);
  m_values[key] = v;
}

void FloatColumn::Clear() {
  Column::Clear();
  m_values.clear();
}

std::vector<std::string> FloatColumn::GetKeys() const { return KeysOf(m_values); }
float FloatColumn::GetNumber(const std::string& key) const { return Find(m_values, key); }

int IntColumn::GetValueAsInt(const std::string& key) const { return Find(m_values, key); }

void IntColumn::AddValue(const std::string& key, const std::string& text) {
  int32_t v = 0;
  if (ReadInteger(text, v) != NumberRead::Number) {
    m_values[key] = INT_MIN;
    return;
  }
  // The range is held in floats, so large integers are rounded there: 16777217 widens it to
  // 16777216, while the map keeps the exact value.
  Widen(static_cast<float>(v));
  m_values[key] = v;
}

void IntColumn::Clear() {
  Column::Clear();
  m_values.clear();
}

std::vector<std::string> IntColumn::GetKeys() const { return KeysOf(m_values); }
float IntColumn::GetNumber(const std::string& key) const { return static_cast<float>(Find(m_values, key)); }

// Skips leading white space, takes one optional sign, then reads digits up to the first other
// character, so " -12abc" gives -12.
int StringColumn::GetValueAsInt(const std::string& key) const {
  const std::string& text = Find(m_values, key);
  size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  if (at == text.size() || !IsDigit(text[at])) throw std::invalid_argument("invalid stoi argument");
  int64_t magnitude = 0;
  for (; at < text.size() && IsDigit(text[at]); ++at) {
    magnitude = magnitude * 10 + (text[at] - '0');
    // Testing after each digit keeps the magnitude at 2^31 or less before the next multiplication,
    // so the 64-bit value cannot overflow however long the text is. The one extra above INT_MAX is
    // let through for "-2147483648"; without the minus, the check after the loop refuses it.
    if (magnitude > int64_t(INT_MAX) + 1) throw std::out_of_range("stoi argument out of range");
  }
  if (!negative && magnitude > INT_MAX) throw std::out_of_range("stoi argument out of range");
  return static_cast<int>(negative ? -magnitude : magnitude);
}

void StringColumn::AddValue(const std::string& key, const std::string& text) {
  m_values[key] = text;
  // A category starts at 0 and grows with each repeat, so it holds occurrences less one: "a", "b",
  // "a" leaves a at 1 and b at 0, with a range of 0 to 1.
  auto [category, added] = m_categories.emplace(text, 0);
  if (!added) ++category->second;
  m_max = static_cast<float>(m_categories.size()) - 1.0f;
  m_min = 0.0f;
}

void StringColumn::Clear() {
  Column::Clear();
  m_values.clear();
}

std::vector<std::string> StringColumn::GetKeys() const { return KeysOf(m_values); }

// The position is found by walking the sorted categories, so it can shift as texts are added: "b"
// alone is 0, and becomes 1 once "a" exists.
float StringColumn::GetNumber(const std::string& key) const {
  const std::string& text = Find(m_values, key);
  float position = 0.0f;
  for (const auto& category : m_categories) {
    if (category.first == text) break;
    position += 1.0f;
  }
  return position;
}

DataTable::DataTable(const std::string& name, const std::vector<std::shared_ptr<Column>>& columns)
    : m_columns(columns), m_name(name) {
  for (const std::shared_ptr<Column>& column : m_columns) {
    // A null entry is listed as Float, which keeps the type list as long as the column list.
    m_columnTypes.push_back(static_cast<int32_t>(column ? column->GetType() : ColumnType::Float));
  }
}

void DataTable::AddRow(const std::string& key, const std::vector<std::string>& texts) {
  // With fewer texts than columns, the remaining columns get no entry for this key, and looking up
  // a new key there throws.
  for (size_t i = 0; i < texts.size() && i < m_columns.size(); ++i) {
    if (m_columns[i]) m_columns[i]->AddValue(key, texts[i]);
  }
  m_modified = true;
}

}  // namespace MVD

namespace MVD {

namespace {

// A text is at least its int32 length; a category a text and an int32.
constexpr size_t kMinTextBytes = 4;

size_t ReadCount(QX::Serialiser& s, size_t minBytesEach) {
  int32_t count = 0;
  s.Read(count);
  // Dividing the remaining bytes avoids an overflowing product and bounds the caller's loop before
  // it starts. With 40 bytes left and 8 per item, 5 passes and 6 throws.
  if (count < 0 || static_cast<size_t>(count) > s.Remaining() / minBytesEach) QX::ThrowIOError("ReadInt", __LINE__);
  return static_cast<size_t>(count);
}

template <typename Map>
void WriteValues(RecordWriter& w, const std::string& name, const Map& values) {
  w.BeginColumn(name, values.size());
  for (const auto& entry : values) w.Value(entry.second);
}

template <typename Map>
void ReadValues(QX::Serialiser& s, Map& values, size_t minBytesEach) {
  const size_t count = ReadCount(s, minBytesEach);
  // The new keys are unpadded, so the map does not iterate in reading order beyond ten values: the
  // third value read has key "2" and sorts after "10".
  for (size_t i = 0; i < count; ++i) s.Read(values[std::to_string(i)]);
}

}  // namespace

RecordWriter::RecordWriter(const std::string& tableName, const std::vector<int32_t>& types) {
  PutInt(static_cast<int32_t>(types.size()));
  PutText(tableName);
  // The count is written a second time as the length of the type list; Decode reads the two
  // separately.
  PutInt(static_cast<int32_t>(types.size()));
  for (const int32_t type : types) PutInt(type);
}

void RecordWriter::BeginColumn(const std::string& name, size_t valueCount) {
  if (valueCount > static_cast<size_t>(INT32_MAX)) QX::ThrowIOError("WriteInt", __LINE__);
  PutText(name);
  PutInt(static_cast<int32_t>(valueCount));
}

void RecordWriter::EndColumn(float max, float min, const std::map<std::string, int32_t>& categories) {
  PutFloat(max);
  PutFloat(min);
  PutInt(static_cast<int32_t>(categories.size()));
  for (const auto& [text, count] : categories) {
    PutText(text);
    PutInt(count);
  }
}

// Little-endian hosts: the bytes as they lie in memory.
void RecordWriter::PutInt(int32_t value) { m_bytes.append(reinterpret_cast<const char*>(&value), 4); }
void RecordWriter::PutFloat(float value) { m_bytes.append(reinterpret_cast<const char*>(&value), 4); }

void RecordWriter::PutText(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) QX::ThrowIOError("WriteInt", __LINE__);
  PutInt(static_cast<int32_t>(text.size()));
  m_bytes.append(text);
}

std::string DataTable::Encode() const {
  std::vector<int32_t> types;
  // Types come from the columns themselves, not from m_columnTypes, so the codes match the blocks
  // written below.
  for (const std::shared_ptr<Column>& column : m_columns) types.push_back(static_cast<int32_t>(column->GetType()));
  RecordWriter w(m_name, types);
  for (const std::shared_ptr<Column>& column : m_columns) {
    if (const auto* f = dynamic_cast<const FloatColumn*>(column.get())) WriteValues(w, column->m_name, f->m_values);
    if (const auto* i = dynamic_cast<const IntColumn*>(column.get())) WriteValues(w, column->m_name, i->m_values);
    if (const auto* t = dynamic_cast<const StringColumn*>(column.get())) WriteValues(w, column->m_name, t->m_values);
    w.EndColumn(column->m_max, column->m_min, column->m_categories);
  }
  return w.Finish();
}

DataTable DataTable::Decode(std::string_view record) {
  QX::Serialiser s(ProjectIO::detail::ViewOf(record.data(), record.size()), false, true);
  DataTable table;
  const size_t columns = ReadCount(s, kMinTextBytes);
  s.Read(table.m_name);
  const size_t types = ReadCount(s, 4);
  // One type per column; a shorter list only comes from damage.
  if (types < columns) QX::ThrowIOError("ReadInt", __LINE__);
  table.m_columnTypes.resize(types);
  for (int32_t& type : table.m_columnTypes) s.Read(type);
  for (size_t c = 0; c < columns; ++c) {
    std::shared_ptr<Column> column;
    std::string name;
    s.Read(name);
    switch (table.m_columnTypes[c]) {
      case 0: {
        auto f = std::make_shared<FloatColumn>(name);
        ReadValues(s, f->m_values, 4);
        column = f;
        break;
      }
      case 1: {
        auto i = std::make_shared<IntColumn>(name);
        ReadValues(s, i->m_values, 4);
        column = i;
        break;
      }
      // Any code other than 0 or 1 is read as text, while m_columnTypes keeps the code as stored.
      default: {
        auto t = std::make_shared<StringColumn>(name);
        ReadValues(s, t->m_values, kMinTextBytes);
        column = t;
        break;
      }
    }
    s.Read(column->m_max);
    s.Read(column->m_min);
    const size_t categories = ReadCount(s, kMinTextBytes + 4);
    for (size_t k = 0; k < categories; ++k) {
      std::string text;
      int32_t count = 0;
      s.Read(text);
      s.Read(count);
      column->m_categories[text] = count;
    }
    table.m_columns.push_back(std::move(column));
  }
  return table;
}

}  // namespace MVD
