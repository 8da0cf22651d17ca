#include "foundation/multivariatedata/datatable.h"

#include <climits>
#include <regex>
#include <stdexcept>

namespace MVD {

namespace {

bool Matches(const std::string& text, const char* pattern) {
  static const std::regex decimal("^[-+]?[0-9]*\\.?[0-9]+$");
  static const std::regex integer("^[-+]?[0-9]+$");
  return !text.empty() && std::regex_match(text, pattern[0] == 'd' ? decimal : integer);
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
  if (!Matches(text, "decimal")) {
    m_values[key] = -kRangeStart;
    return;
  }
  const float v = std::stof(text);  // out of range throws before anything is stored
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
  if (!Matches(text, "integer")) {
    m_values[key] = INT_MIN;
    return;
  }
  const int v = std::stoi(text);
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
