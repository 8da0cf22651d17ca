// The stored record of a multivariate data table.
#include "foundation/multivariatedata/datatable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

using namespace MVD;

TEST(DataTableRecord, RowsComeBackRenumberedInKeyOrderAndTogether) {
  auto a = std::make_shared<FloatColumn>("a");
  auto b = std::make_shared<StringColumn>("b");
  DataTable table("t", {a, b});
  for (int i = 0; i < 12; ++i) table.AddRow(std::to_string(i), {std::to_string(i), "r" + std::to_string(i)});
  table.SetModified(true);

  const DataTable back = DataTable::Decode(table.Encode());
  EXPECT_FALSE(back.IsModified());
  EXPECT_EQ(back.GetName(), "t");
  EXPECT_EQ(back.GetColumnTypes(), (std::vector<int32_t>{0, 2}));
  const auto& values = dynamic_cast<const FloatColumn&>(*back.GetColumns()[0]).GetValues();
  // Stored in key order 0, 1, 10, 11, 2, ...: key "2" now holds row 10, with its text.
  const int former[] = {0, 1, 10, 11, 2, 3, 4, 5, 6, 7, 8, 9};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(values.at(std::to_string(i)), float(former[i]));
    EXPECT_EQ(back.GetColumns()[1]->GetNumber(std::to_string(i)),
              b->GetNumber(std::to_string(former[i])));
  }
  EXPECT_EQ(back.GetColumns()[0]->GetMax(), 11.0f);
  EXPECT_EQ(*back.GetColumns()[1]->GetCategories(), *b->GetCategories());
}

TEST(DataTableRecord, DamagedRecordsThrow) {
  auto a = std::make_shared<FloatColumn>("a");
  DataTable table("t", {a});
  table.AddRow("0", {"1.5"});
  const std::string record = table.Encode();
  std::string huge = record;
  const int32_t count = 0x7fffffff;
  std::memcpy(huge.data() + 4 + 4 + 1 + 4 + 4 + 4 + 1, &count, 4);  // the value count of column a
  for (const std::string& bad : {record.substr(0, record.size() - 1), huge, std::string("\xff\xff\xff\xff", 4)}) {
    EXPECT_THROW(DataTable::Decode(bad), std::runtime_error);
  }
}

}  // namespace
