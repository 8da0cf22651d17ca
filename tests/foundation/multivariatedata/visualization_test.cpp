// Multivariate tables: how texts enter the column kinds, and how a view turns
// the mapped columns into point positions and colours.
#include "foundation/multivariatedata/visualization.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

using namespace MVD;

// Checks the way from text to plotted point. Columns parse each text as it is added, keep a
// running range and mark what they cannot read with the lowest value of their type. A
// Visualization takes up to four columns, three for position and one for colour, and Build or
// Update scales each by its range into points. Hover and click calls then move a selection,
// reported through callbacks. View, table and test share the same column objects, so clearing
// through the view also empties the columns the test holds.
TEST(MultivariateTable, ColumnsTakeTheirTextsAndKeepTheirRanges) {
  FloatColumn floats("f");
  floats.AddValue("a", "12");
  floats.AddValue("b", "-0.5");
  floats.AddValue("c", "abc");
  floats.AddValue("d", "1e5");  // no exponents
  // The lowest float stands for a missing value.
  EXPECT_EQ(floats.GetNumber("c"), -3.4028235e38f);
  EXPECT_EQ(floats.GetNumber("d"), -3.4028235e38f);
  // Missing values stay out of the range; otherwise the minimum would be -3.4e38 and scaling by it
  // would be useless.
  EXPECT_EQ(floats.GetMin(), -0.5f);
  EXPECT_EQ(floats.GetMax(), 12.0f);
  // Adding under an existing key replaces its value.
  floats.AddValue("b", "-2.7");
  EXPECT_EQ(floats.GetValueAsInt("b"), -2);
  EXPECT_THROW(floats.GetValueAsInt("zz"), std::out_of_range);
  floats.AddValue("e", "1" + std::string(50, '0'));  // beyond float: missing, like a text
  EXPECT_EQ(floats.GetNumber("e"), -3.4028235e38f);
  floats.Clear();
  EXPECT_EQ(floats.GetName(), "f");
  EXPECT_EQ(floats.GetMax(), 0.0f);

  StringColumn texts("s");
  // The texts arrive as b, a, b, yet "a" gets number 0: categories are numbered in sorted order,
  // so a later text can shift the numbers of earlier ones.
  for (const char* key : {"1", "2", "3"}) texts.AddValue(key, std::string(key) == "2" ? "a" : "b");
  EXPECT_EQ(texts.GetCategories()->at("a"), 0);
  EXPECT_EQ(texts.GetCategories()->at("b"), 1);
  EXPECT_EQ(texts.GetMax(), 1.0f);
  EXPECT_EQ(texts.GetNumber("1"), 1.0f);
  // GetNumber gives the category, but GetValueAsInt parses the text itself, and "b" holds no
  // digits.
  EXPECT_THROW(texts.GetValueAsInt("1"), std::invalid_argument);

  IntColumn ints("i");
  ints.AddValue("x", "7");
  ints.AddValue("y", "7.5");
  // For an int column "7.5" is no integer. It becomes the lowest int and, as with floats, does not
  // touch the maximum of 7.
  EXPECT_EQ(ints.GetValueAsInt("y"), INT32_MIN);
  EXPECT_EQ(ints.GetMax(), 7.0f);
}

// Number fields are read without exceptions and without recursion, however
// long: what is no plain number, or lies beyond the type, says so.
TEST(MultivariateTable, NumberFieldsReadWithoutExceptions) {
  struct Case {
    std::string text;
    NumberRead decimal;
    float decimalValue;
    NumberRead integer;
  };
  // About two million digits, enough to exhaust the stack of a reader that recurses once per
  // character.
  const std::string digits(size_t(2) << 20, '3');
  // A sign may lead and digits before the point may be absent, but a point needs a digit after it:
  // "+.25" is read, "5." is not. 2147483648 is one past the largest int32, so only the integer
  // reading refuses it.
  const std::vector<Case> cases = {
      {"12", NumberRead::Number, 12.0f, NumberRead::Number},
      {"-0.5", NumberRead::Number, -0.5f, NumberRead::NotANumber},
      {"+.25", NumberRead::Number, 0.25f, NumberRead::NotANumber},
      {"-7", NumberRead::Number, -7.0f, NumberRead::Number},
      {"5.", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {"1e5", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {"1.2.3", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {"", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {"-", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {"inf", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {" 1", NumberRead::NotANumber, 0, NumberRead::NotANumber},
      {"2147483648", NumberRead::Number, 2147483648.0f, NumberRead::OutOfRange},
      {"-2147483648", NumberRead::Number, -2147483648.0f, NumberRead::Number},
      {"1" + std::string(50, '0'), NumberRead::OutOfRange, 0, NumberRead::OutOfRange},
      {digits, NumberRead::OutOfRange, 0, NumberRead::OutOfRange},
      {"0." + digits, NumberRead::OutOfRange, 0, NumberRead::NotANumber},
      {digits + "x", NumberRead::NotANumber, 0, NumberRead::NotANumber},
  };
  for (const Case& c : cases) {
    // Keeps the huge cases from flooding a failure message.
    const std::string shown = c.text.substr(0, 40);
    float decimal = -1.0f;
    EXPECT_EQ(ReadDecimal(c.text, decimal), c.decimal) << shown;
    // The output is compared only after a successful read; for the other results no value is
    // expected of it.
    if (c.decimal == NumberRead::Number) { EXPECT_EQ(decimal, c.decimalValue) << shown; }
    int32_t integer = 0;
    EXPECT_EQ(ReadInteger(c.text, integer), c.integer) << shown;
    FloatColumn column("f");
    column.AddValue("k", c.text);
    // The column follows ReadDecimal: anything but Number, out of range included, is stored as
    // missing.
    EXPECT_EQ(column.GetNumber("k"), c.decimal == NumberRead::Number ? c.decimalValue : -3.4028235e38f)
        << shown;
  }
}

TEST(MultivariateView, BuildPlacesAndColoursPointsFromTheMappedColumns) {
  auto x = std::make_shared<StringColumn>("x");
  auto y = std::make_shared<FloatColumn>("y");
  DataTable two("two", {x, y});
  const char* rows[][2] = {{"r1", "a"}, {"r2", "b"}, {"r3", "c"}};
  // Every y is 4, so that column's range has no width; its points must land at 0 rather than at a
  // division by zero.
  for (auto& row : rows) two.AddRow(row[0], {row[1], "4"});
  Visualization view(nullptr, two);
  // Columns take the slots x, y, z and colour in table order, and -1 marks a slot without a
  // column.
  EXPECT_EQ(view.GetAxisIndex(), glm::ivec4(0, 1, -1, -1));
  // No Build is needed first: Update builds the points of a new table itself.
  view.Update();
  ASSERT_EQ(view.GetPoints().size(), 3u);
  // The categories 0, 1, 2 are divided by their range of 2.
  const float expectedX[] = {0.0f, 0.5f, 1.0f};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(view.GetPoints()[i].m_position, glm::vec3(expectedX[i], 0.0f, 0.0f));
    // The fixed colour of points when no column is mapped to colour.
    EXPECT_EQ(view.GetPoints()[i].m_color, glm::ivec4(255, 30, 10, 255));
  }

  // A fourth column colours: lowest red, middle blue, highest green.
  auto colour = std::make_shared<FloatColumn>("c");
  // The columns already hold r1 to r3 from the first table, so the rows added next overwrite those
  // keys instead of adding to them.
  DataTable four("four", {x, y, y, colour});
  four.AddRow("r1", {"a", "4", "4", "0"});
  four.AddRow("r2", {"b", "4", "4", "5"});
  four.AddRow("r3", {"c", "4", "4", "10"});
  view.SetTable(four);
  std::string asked;
  view.SetCustomizeColorsCallback([&](const std::string& name, std::vector<VisualizationPoint>&) {
    asked = name;
    // False leaves the colouring to the view, which is why the built-in colours and the legend are
    // expected below.
    return false;
  });
  view.Build();
  EXPECT_EQ(asked, "c");
  EXPECT_TRUE(view.GetShowColorLegend());
  EXPECT_EQ(view.GetPoints()[0].m_color, glm::ivec4(255, 0, 0, 255));
  // The value 5 lies halfway in the range 0 to 10, which is the pure blue point of the scale.
  EXPECT_EQ(view.GetPoints()[1].m_color, glm::ivec4(0, 0, 255, 255));
  EXPECT_EQ(view.GetPoints()[2].m_color, glm::ivec4(0, 255, 0, 255));

  // The arguments are column, then slot. Slots and columns both end at 3 here, so each call names
  // one that does not exist and must change nothing.
  view.SetAxis(0, 4);
  view.SetAxis(4, 0);
  EXPECT_EQ(view.GetAxisIndex(), glm::ivec4(0, 1, 2, 3));
  // Refresh drops the points and clears the values of the shared columns, but the columns keep
  // their names.
  view.Refresh();
  EXPECT_TRUE(view.GetPoints().empty());
  EXPECT_EQ(colour->GetValueCount(), 0u);
  EXPECT_EQ(colour->GetName(), "c");
}

TEST(MultivariateView, HoverThenClickSelectsAndASecondClickDeselects) {
  auto column = std::make_shared<FloatColumn>("v");
  DataTable table("t", {column});
  table.AddRow("a", {"1"});
  table.AddRow("b", {"2"});
  Visualization view(nullptr, table);
  view.Build();
  std::vector<std::string> selected;
  std::vector<std::string> hovered;
  view.SetPointSelectedCallback([&](const VisualizationPoint& p) { selected.push_back(p.m_key); });
  view.SetPointHoveredCallback([&](const VisualizationPoint& p) { hovered.push_back(p.m_key); });
  // Copies, so the events below do not depend on the view's own list of points.
  const VisualizationPoint a = view.GetPoints()[0];
  const VisualizationPoint b = view.GetPoints()[1];
  view.OnPointHoverStart(a, true);
  view.OnPointClick(a);
  view.OnPointHoverStart(b, false);  // ignored while a is selected
  // Clicking the selected point deselects it. The callback then gets a point with an empty key,
  // and the view remembers a, so the next click selects it again without a new hover.
  view.OnPointClick(a);
  view.OnPointClick(a);
  EXPECT_EQ(selected, (std::vector<std::string>{"a", "", "a"}));
  EXPECT_EQ(hovered, (std::vector<std::string>{"a"}));
}

}  // namespace
