// The stored record of a multivariate data table.
#include "foundation/multivariatedata/datatable.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <charconv>
#include <climits>
#include <random>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "support/jsontext.h"
#include "support/python.h"

namespace {

using namespace MVD;

// Checks that a table survives being written to a byte string and read back, and that text fields
// become numbers by fixed rules. Encode writes the table's name, the column types and then each
// column's values without their row keys, so Decode hands out new keys "0", "1", ... in stored
// order. Damaged copies of such a record must make Decode throw. The number tests hold ReadDecimal
// and ReadInteger against outside references, a Python script and std::from_chars, and then check
// how columns turn stored values into ints. A table shares its columns with the caller, so a
// column passed to the constructor shows the rows added through the table.
TEST(DataTableRecord, RowsComeBackRenumberedInKeyOrderAndTogether) {
  auto a = std::make_shared<FloatColumn>("a");
  auto b = std::make_shared<StringColumn>("b");
  DataTable table("t", {a, b});
  for (int i = 0; i < 12; ++i) table.AddRow(std::to_string(i), {std::to_string(i), "r" + std::to_string(i)});
  // Set so that the false read back below shows the flag does not travel with the record.
  table.SetModified(true);

  const DataTable back = DataTable::Decode(table.Encode());
  EXPECT_FALSE(back.IsModified());
  EXPECT_EQ(back.GetName(), "t");
  // The types are stored as codes: 0 for a float column, 2 for a string column.
  EXPECT_EQ(back.GetColumnTypes(), (std::vector<int32_t>{0, 2}));
  const auto& values = dynamic_cast<const FloatColumn&>(*back.GetColumns()[0]).GetValues();
  // Stored in key order 0, 1, 10, 11, 2, ...: key "2" now holds row 10, with its text.
  const int former[] = {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 12; ++i) {
    // Key "2" is the third stored row, former[2] = 10, so it must now give 10.0.
    EXPECT_EQ(values.at(std::to_string(i)), float(former[i]));
    EXPECT_EQ(back.GetColumns()[1]->GetNumber(std::to_string(i)),
              b->GetNumber(std::to_string(former[i])));
  }
  EXPECT_EQ(back.GetColumns()[0]->GetMax(), 11.0f);
  // Categories are numbered by the sorted texts, not by row keys, so the renumbering leaves them
  // unchanged.
  EXPECT_EQ(*back.GetColumns()[1]->GetCategories(), *b->GetCategories());
}

TEST(DataTableRecord, DamagedRecordsThrow) {
  auto a = std::make_shared<FloatColumn>("a");
  DataTable table("t", {a});
  table.AddRow("0", {"1.5"});
  const std::string record = table.Encode();
  std::string huge = record;
  const int32_t count = 0x7fffffff;
  // The offset adds up the fields in front: first count 4, name length 4 and "t" 1, type count 4,
  // one type 4, column name length 4 and "a" 1, which makes 22.
  std::memcpy(huge.data() + 4 + 4 + 1 + 4 + 4 + 4 + 1, &count, 4);  // the value count of column a
  // One byte missing at the end, a count far beyond the data, and a record of only four bytes
  // whose first count reads as -1.
  for (const std::string& bad : {record.substr(0, record.size() - 1), huge, std::string("\xff\xff\xff\xff", 4)}) {
    EXPECT_THROW(DataTable::Decode(bad), std::runtime_error);
  }
}

// The hand-written check accepts exactly what the two patterns match whole,
// as Python's re module runs them.
TEST(DataTableNumbers, AcceptanceAgreesWithThePatterns) {
  // "7\n" is here because a Python pattern ending in $ would also match before a final newline.
  // The last text gets an explicit length, as its zero byte would otherwise end it after "1".
  const std::vector<std::string> texts = {
      "12", "-0.5", ".5", "5.", "+7", "1e5", "0x1F", "1,5", "NaN", " 7", "7 ", "7\n", "", "-", "+", ".",
      "1.2.3", "--1", "+-1", "-.5", "0", "00012", std::string(50, '9'), "9." + std::string(50, '9'),
      std::string(1100, '1'), "٣", std::string("1\0", 2)};
  Json::Value list(Json::arrayValue);
  for (const std::string& text : texts) list.append(text);
  const vxtest::ProcessResult result =
      vxtest::RunOracle("mvd_records.py", {"patterns", Json::FastWriter().write(list)});
  ASSERT_ORACLE_OK(result);
  const Json::Value matches = vxtest::ParseJson(result.output);
  ASSERT_EQ(matches.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    float f = 0.0f;
    int32_t n = 0;
    // The test is against NotANumber, not for Number: fifty nines match the pattern yet come back
    // as OutOfRange, and that still counts as accepted.
    EXPECT_EQ(ReadDecimal(texts[i], f) != NumberRead::NotANumber, matches[int(i)][0].asBool()) << texts[i];
    EXPECT_EQ(ReadInteger(texts[i], n) != NumberRead::NotANumber, matches[int(i)][1].asBool()) << texts[i];
  }
  // Within the patterns: the float range decides, as stof's does.
  float f = 0.0f;
  EXPECT_EQ(ReadDecimal(std::string(50, '9'), f), NumberRead::OutOfRange);
  // Not zero, but below the smallest normal float of about 1.2e-38, so it is refused as too small.
  // The true zero on the next line is not.
  EXPECT_EQ(ReadDecimal("0.00000000000000000000000000000000000000001", f), NumberRead::OutOfRange);
  EXPECT_EQ(ReadDecimal("-0.000", f), NumberRead::Number);
  EXPECT_EQ(ReadDecimal(".5", f), NumberRead::Number);
  EXPECT_EQ(f, 0.5f);
}

// Short decimals take a quicker conversion; it must give the float the full
// reading gives, sign of zero included.
TEST(DataTableNumbers, ShortDecimalsConvertAsTheFullReading) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(197);
  for (int i = 0; i < 300000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 9);
    std::string text = std::to_string(random() % 1000000000u);
    // Makes the text exactly `digits` long: with 5 digits, 42 becomes "00042", while 123456789 is
    // cut to "12345". Leading zeros are thus covered too.
    text = std::string(digits > int(text.size()) ? digits - text.size() : 0, '0') + text.substr(0, digits);
    const size_t point = random() % (text.size() + 1);
    // A point at the very end is left out, because "5." is not a number to ReadDecimal. Position 0
    // gives the ".5" form.
    if (point < text.size()) text.insert(point, ".");
    const char* signs[] = {"", "-", "+"};
    const std::string sign = signs[random() % 3];
    // The two start out different, so a reader that leaves its output untouched cannot pass by
    // chance.
    float fast = 1.0f, full = 2.0f;
    ASSERT_EQ(ReadDecimal(sign + text, fast), NumberRead::Number) << sign + text;
    // std::from_chars accepts a leading minus but no plus, so the plus is dropped.
    const std::string plain = (sign == "-" ? "-" : "") + text;
    std::from_chars(plain.data(), plain.data() + plain.size(), full);
    // Compares the bytes, since == would call 0.0 and -0.0 equal.
    ASSERT_EQ(std::memcmp(&fast, &full, 4), 0) << sign + text << " " << fast << " " << full;
  }
}

TEST(DataTableNumbers, ValuesAsIntAndTheirErrors) {
  auto text = std::make_shared<StringColumn>("t");
  auto number = std::make_shared<FloatColumn>("f");
  struct Case {
    const char* text;
    int value;
    const char* error;  // the exception's text, or null
  };
  // A string column reads its text as std::stoi does: leading blanks are skipped and reading stops
  // at the first character that does not fit, so "+5.9" gives 5.
  const Case cases[] = {
      {"42", 42, nullptr},          {" \t-17abc", -17, nullptr},  {"+5.9", 5, nullptr},
      {"2147483647", INT_MAX, nullptr}, {"-2147483648", INT_MIN, nullptr},
      {"2147483648", 0, "stoi argument out of range"}, {"-99999999999999999999", 0, "stoi argument out of range"},
      {"abc", 0, "invalid stoi argument"}, {"", 0, "invalid stoi argument"}, {"-", 0, "invalid stoi argument"},
      {"- 1", 0, "invalid stoi argument"},
  };
  for (const Case& c : cases) {
    // The same key is used each time, so each text replaces the one before.
    text->AddValue("k", c.text);
    try {
      EXPECT_EQ(text->GetValueAsInt("k"), c.value) << c.text;
      // Reached only when nothing was thrown, so it catches a case that should have failed but
      // returned a value.
      EXPECT_EQ(c.error, nullptr) << c.text;
    } catch (const std::exception& error) {
      ASSERT_NE(c.error, nullptr) << c.text << ": " << error.what();
      EXPECT_STREQ(error.what(), c.error) << c.text;
    }
  }
  // Floats are cut toward zero and clamped to the int range. "abc" is held as the lowest float,
  // the mark for a missing value, and so ends at INT_MIN.
  const std::pair<const char*, int> floats[] = {{"-2.7", -2}, {"2.7", 2}, {"abc", INT_MIN}, {"3000000000", INT_MAX}};
  for (const auto& [in, out] : floats) {
    number->AddValue("k", in);
    EXPECT_EQ(number->GetValueAsInt("k"), out) << in;
  }
  for (const Column* column : {static_cast<Column*>(text.get()), static_cast<Column*>(number.get())}) {
    try {
      column->GetValueAsInt("absent");
      ADD_FAILURE();
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "Value not found");
    }
  }
}

// Counts past the record's bytes and short type lists are refused before
// anything is made for them.
TEST(DataTableRecord, HostileCountsThrowBeforeAllocating) {
  auto a = std::make_shared<StringColumn>("a");
  DataTable table("t", {a, std::make_shared<FloatColumn>("b")});
  table.AddRow("0", {"x", "1"});
  const std::string record = table.Encode();
  // Returns a copy of the record with the four bytes at `at` overwritten; the original stays whole
  // for the last check.
  auto with = [&](size_t at, int32_t value) {
    std::string bad = record;
    std::memcpy(bad.data() + at, &value, 4);
    return bad;
  };
  // N, "t", T, 2 types; column a: name, count, "x", max, min, category count.
  const size_t types = 4 + 5, firstColumn = types + 4 + 8, categories = firstColumn + 5 + 4 + 5 + 8;
  // Here types is 9, firstColumn 21 and categories 43, so the value count of column a lies at 26.
  // A type count of 1 is too short for the two columns.
  for (const std::string& bad : {with(0, INT32_MAX), with(0, -1), with(types, 1), with(types, INT32_MAX),
                                 with(firstColumn + 5, INT32_MAX), with(categories, INT32_MAX)}) {
    EXPECT_THROW(DataTable::Decode(bad), std::runtime_error);
  }
  // The unedited record decodes and encodes to the same bytes, so the throws above come from the
  // edits alone. Its single row already has key "0", which renumbering keeps.
  EXPECT_EQ(DataTable::Decode(record).Encode(), record);
}

}  // namespace
