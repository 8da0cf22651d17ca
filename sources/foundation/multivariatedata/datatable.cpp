#include "foundation/multivariatedata/datatable.h"

#include <charconv>
#include <climits>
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
  if (!IsPlainNumber(text, pointAllowed)) return NumberRead::NotANumber;
  if (text.size() > kLongestNumber) return NumberRead::OutOfRange;
  if (text.front() == '+') text.remove_prefix(1);
  T read{};
  const std::from_chars_result result = std::from_chars(text.data(), text.data() + text.size(), read);
  if (result.ec == std::errc::result_out_of_range) return NumberRead::OutOfRange;
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return NumberRead::NotANumber;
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

template <typename Map>
const typename Map::mapped_type& Find(const Map& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) throw std::out_of_range("Value not found");
  return found->second;
}

}  // namespace

NumberRead ReadDecimal(std::string_view text, float& value) {
  return ReadPlainNumber(text, true, value);
}
NumberRead ReadInteger(std::string_view text, int32_t& value) {
  return ReadPlainNumber(text, false, value);
}

void Column::Clear() {
  m_max = -kRangeStart;
  m_min = kRangeStart;
  m_categories.clear();
}

void Column::Widen(float v) {
  if (v >= m_max) m_max = v;
  if (v <= m_min) m_min = v;
}

int FloatColumn::GetValueAsInt(const std::string& key) const { return static_cast<int>(Find(m_values, key)); }

void FloatColumn::AddValue(const std::string& key, const std::string& text) {
  float v = 0.0f;
  if (ReadDecimal(text, v) != NumberRead::Number) {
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
  Widen(static_cast<float>(v));
  m_values[key] = v;
}

void IntColumn::Clear() {
  Column::Clear();
  m_values.clear();
}

std::vector<std::string> IntColumn::GetKeys() const { return KeysOf(m_values); }
float IntColumn::GetNumber(const std::string& key) const { return static_cast<float>(Find(m_values, key)); }

int StringColumn::GetValueAsInt(const std::string& key) const { return std::stoi(Find(m_values, key)); }

void StringColumn::AddValue(const std::string& key, const std::string& text) {
  m_values[key] = text;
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
    m_columnTypes.push_back(static_cast<int32_t>(column ? column->GetType() : ColumnType::Float));
  }
}

void DataTable::AddRow(const std::string& key, const std::vector<std::string>& texts) {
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
  if (count < 0 || static_cast<size_t>(count) > s.Remaining() / minBytesEach) QX::ThrowIOError("ReadInt", __LINE__);
  return static_cast<size_t>(count);
}

template <typename Map>
void WriteValues(QX::Serialiser& s, const Map& values) {
  s.Write(static_cast<int32_t>(values.size()));
  for (const auto& entry : values) s.Write(entry.second);
}

template <typename Map>
void ReadValues(QX::Serialiser& s, Map& values, size_t minBytesEach) {
  const size_t count = ReadCount(s, minBytesEach);
  for (size_t i = 0; i < count; ++i) s.Read(values[std::to_string(i)]);
}

}  // namespace

std::string DataTable::Encode() const {
  QX::FileHandle file = ProjectIO::detail::NewMemoryFile();
  QX::Serialiser s(file, true, false);
  s.Write(static_cast<int32_t>(m_columns.size()));
  s.Write(m_name);
  s.Write(static_cast<int32_t>(m_columns.size()));
  for (const std::shared_ptr<Column>& column : m_columns) s.Write(static_cast<int32_t>(column->GetType()));
  for (const std::shared_ptr<Column>& column : m_columns) {
    s.Write(column->m_name);
    if (const auto* f = dynamic_cast<const FloatColumn*>(column.get())) WriteValues(s, f->m_values);
    if (const auto* i = dynamic_cast<const IntColumn*>(column.get())) WriteValues(s, i->m_values);
    if (const auto* t = dynamic_cast<const StringColumn*>(column.get())) WriteValues(s, t->m_values);
    s.Write(column->m_max);
    s.Write(column->m_min);
    s.Write(static_cast<int32_t>(column->m_categories.size()));
    for (const auto& [text, count] : column->m_categories) {
      s.Write(text);
      s.Write(count);
    }
  }
  return std::string(file.GetPointerConst(), file.GetSize());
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
