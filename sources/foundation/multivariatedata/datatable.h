// MVD::DataTable: a table of named columns whose rows are keyed by text.
// Columns are shared: copies of a table and the views showing it hold the
// same column objects.
//
// Threads: the frame thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace MVD {

enum class ColumnType : int32_t { Float = 0, Int = 1, String = 2 };

// How a field reads as a column's number: plain decimals (an optional sign,
// digits with at most one point, no exponent) or integers (sign and digits),
// read without exceptions. A decimal whose float would be subnormal counts
// as out of range, and so does a number longer than kLongestNumber
// characters, without being read.
enum class NumberRead { Number, NotANumber, OutOfRange };
inline constexpr size_t kLongestNumber = 1024;
NumberRead ReadInteger(std::string_view text, int32_t& value);
// ReadDecimal without its quick path for short numbers.
NumberRead ReadDecimalInFull(std::string_view text, float& value);

// Inline: the CSV import reads every field of a float column through it.
inline NumberRead ReadDecimal(std::string_view text, float& value) {
  // Up to seven digits, m and 10^k are exact floats and the one division
  // rounds as the full conversion does; anything else takes the full path.
  if (text.size() <= 9) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    uint32_t m = 0;
    int digits = 0, after = -1;
    for (; at < text.size(); ++at) {
      const char c = text[at];
      if (c >= '0' && c <= '9') {
        m = m * 10 + static_cast<uint32_t>(c - '0');
        ++digits;
        if (after >= 0) ++after;
      } else if (c == '.' && after < 0) {
        after = 0;
      } else {
        break;
      }
    }
    if (at == text.size() && digits > 0 && digits <= 7 && after != 0) {
      constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
      const float v = static_cast<float>(m) / kPow10[after < 0 ? 0 : after];
      value = negative ? -v : v;
      return NumberRead::Number;
    }
  }
  return ReadDecimalInFull(text, value);
}

class Column {
 public:
  static constexpr float kRangeStart = 3.4028235e38f;

  virtual ~Column() = default;

  virtual std::string GetName() const { return m_name; }
  virtual void SetName(const std::string& name) { m_name = name; }
  virtual ColumnType GetType() const = 0;
  // Throws std::out_of_range "Value not found" for a key without a value.
  // A text reads as the standard stoi reads it ("invalid stoi argument",
  // "stoi argument out of range"); a float is truncated toward zero and held
  // to the int range.
  virtual int GetValueAsInt(const std::string& key) const = 0;
  // A text the column cannot read (a number out of its range too) stores
  // the column's missing value and leaves the range alone.
  virtual void AddValue(const std::string& key, const std::string& text) = 0;
  // 0 while the column holds no value.
  virtual float GetMax() const { return HasValues() ? m_max : 0.0f; }
  virtual float GetMin() const { return HasValues() ? m_min : 0.0f; }
  virtual const std::map<std::string, int32_t>* GetCategories() const { return &m_categories; }
  // Values, categories and range go; the name stays.
  virtual void Clear();

  // Number of rows with a value.
  virtual size_t GetValueCount() const = 0;
  // The keys in the column's order (byte-wise text order).
  virtual std::vector<std::string> GetKeys() const = 0;
  // The number a row stands for on an axis (a text's category position).
  virtual float GetNumber(const std::string& key) const = 0;

 protected:
  Column() = default;
  bool HasValues() const { return GetValueCount() != 0; }
  void Widen(float v);

  friend class DataTable;
  std::string m_name;
  float m_max = -kRangeStart;
  float m_min = kRangeStart;
  std::map<std::string, int32_t> m_categories;
};

class FloatColumn final : public Column {
 public:
  explicit FloatColumn(const std::string& name = "") { m_name = name; }
  ColumnType GetType() const override { return ColumnType::Float; }
  int GetValueAsInt(const std::string& key) const override;
  void AddValue(const std::string& key, const std::string& text) override;
  void Clear() override;
  size_t GetValueCount() const override { return m_values.size(); }
  std::vector<std::string> GetKeys() const override;
  float GetNumber(const std::string& key) const override;
  const std::map<std::string, float>& GetValues() const { return m_values; }

 private:
  friend class DataTable;
  std::map<std::string, float> m_values;
};

class IntColumn final : public Column {
 public:
  explicit IntColumn(const std::string& name = "") { m_name = name; }
  ColumnType GetType() const override { return ColumnType::Int; }
  int GetValueAsInt(const std::string& key) const override;
  void AddValue(const std::string& key, const std::string& text) override;
  void Clear() override;
  size_t GetValueCount() const override { return m_values.size(); }
  std::vector<std::string> GetKeys() const override;
  float GetNumber(const std::string& key) const override;

 private:
  friend class DataTable;
  std::map<std::string, int32_t> m_values;
};

class StringColumn final : public Column {
 public:
  explicit StringColumn(const std::string& name = "") { m_name = name; }
  ColumnType GetType() const override { return ColumnType::String; }
  int GetValueAsInt(const std::string& key) const override;
  void AddValue(const std::string& key, const std::string& text) override;
  void Clear() override;
  size_t GetValueCount() const override { return m_values.size(); }
  std::vector<std::string> GetKeys() const override;
  float GetNumber(const std::string& key) const override;

 private:
  friend class DataTable;
  std::map<std::string, std::string> m_values;
};

// Writes the table record one column block at a time. Encode writes through
// it, and so does the CSV import, which holds its values outside column maps.
class RecordWriter {
 public:
  // One type code per column, in column order.
  RecordWriter(const std::string& tableName, const std::vector<int32_t>& types);
  // A block: BeginColumn, exactly valueCount values of the column's type in
  // its key order, then EndColumn.
  void BeginColumn(const std::string& name, size_t valueCount);
  void Value(float value) { PutFloat(value); }
  void Value(int32_t value) { PutInt(value); }
  void Value(std::string_view text) { PutText(text); }
  // count numbers at once, valueAt(i) for i from 0 (a float or an int32).
  template <typename ValueAt>
  void Numbers(size_t count, ValueAt valueAt) {
    const size_t at = m_bytes.size();
    m_bytes.resize(at + 4 * count);
    char* out = m_bytes.data() + at;
    for (size_t i = 0; i < count; ++i, out += 4) {
      const auto v = valueAt(i);
      static_assert(sizeof(v) == 4);
      std::memcpy(out, &v, 4);
    }
  }
  void EndColumn(float max, float min, const std::map<std::string, int32_t>& categories);
  // Room for bytes more, so a large record is not copied while it grows.
  void Reserve(size_t bytes) { m_bytes.reserve(m_bytes.size() + bytes); }
  std::string Finish() { return std::move(m_bytes); }

 private:
  void PutInt(int32_t value);
  void PutFloat(float value);
  void PutText(std::string_view text);
  std::string m_bytes;
};

class DataTable {
 public:
  DataTable() = default;
  DataTable(const std::string& name, const std::vector<std::shared_ptr<Column>>& columns);

  std::vector<std::shared_ptr<Column>>& GetColumns() { return m_columns; }
  const std::vector<std::shared_ptr<Column>>& GetColumns() const { return m_columns; }
  const std::vector<int32_t>& GetColumnTypes() const { return m_columnTypes; }
  const std::string& GetName() const { return m_name; }
  // Text i goes to column i; texts beyond the last column are dropped.
  void AddRow(const std::string& key, const std::vector<std::string>& texts);
  bool IsModified() const { return m_modified; }

  // The record kept in the project database: values in key order, range and
  // categories as they are. Reading renumbers the rows "0", "1", ... in the
  // stored order and never marks the table modified; a record that ends
  // early or holds counts past its bytes throws the IO error.
  std::string Encode() const;
  static DataTable Decode(std::string_view record);
  void SetModified(bool modified) { m_modified = modified; }

 private:
  std::vector<std::shared_ptr<Column>> m_columns;
  std::vector<int32_t> m_columnTypes;
  std::string m_name;
  bool m_modified = false;
};

}  // namespace MVD
