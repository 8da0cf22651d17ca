/*
 * Pins the palette lookups and the colour tables to known values. The float accessor is checked
 * against written-out rows and then walked over the whole table, and the integer, RGBA and hex
 * accessors are held to rows of the same kind. Names are checked from id to name and back. The
 * tests share no state, so their order does not matter.
 */
#include "foundation/colorpalette/colorpalette.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <string>
#include <set>
#include <tuple>

namespace {

// Index 231 lands on entry 0 and 234 on entry 3, but -1 gives the colour of entry 15, not that of
// 230: negative indices do not simply count back from the end.
TEST(ColorPalette, FixedEntriesAndIndexReduction) {
  const struct {
    int index;
    glm::vec3 rgb;
  } cases[] = {
      {0, {255, 255, 255}},  {1, {0xff, 0x00, 0xb6}}, {2, {0x00, 0x9f, 0xff}}, {3, {154, 77, 66}},
      {4, {0x00, 0xff, 0xbe}}, {5, {0x78, 0x3f, 0xc1}}, {6, {0x1f, 0x96, 0x98}}, {7, {0xff, 0xac, 0xfd}},
      {8, {0xb1, 0xcc, 0x71}}, {9, {0xf1, 0x08, 0x5c}}, {10, {0xfe, 0x8f, 0x42}}, {11, {0xdd, 0x00, 0xff}},
      {15, {2, 173, 36}},    {230, {189, 117, 101}},  {231, {255, 255, 255}},  {-1, {2, 173, 36}},
      {231 + 3, {154, 77, 66}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPaletteColor(c.index), c.rgb) << c.index;
  // Every int is an index.
  for (int n : {INT_MIN, INT_MAX, -231}) {
    // No exact colour is expected here. INT_MIN has no positive counterpart in int, so a reduction
    // that negates the index would overflow.
    const glm::vec3 rgb = GetPaletteColor(n);
    EXPECT_GE(rgb.r, 0.0f);
    EXPECT_LE(rgb.r, 255.0f);
  }
}

TEST(ColorPalette, AllEntriesDifferAndAreBytes) {
  std::set<std::tuple<float, float, float>> seen;
  for (int n = 0; n < kPaletteSize; ++n) {
    const glm::vec3 rgb = GetPaletteColor(n);
    for (int i = 0; i < 3; ++i) {
      EXPECT_GE(rgb[i], 0.0f);
      EXPECT_LE(rgb[i], 255.0f);
      // The cast drops fractions, so 154.5 would come back as 154 and fail.
      EXPECT_EQ(rgb[i], static_cast<float>(static_cast<int>(rgb[i])));
    }
    EXPECT_TRUE(seen.insert({rgb.r, rgb.g, rgb.b}).second) << "entry " << n << " repeats";
  }
}

TEST(ColorPalette, AccessorsAndColourTables) {
  const struct {
    int index;
    glm::ivec3 rgb;
    const char* hex;
  } cases[] = {{0, {255, 255, 255}, "ffffffff"}, {231, {255, 255, 255}, "ffffffff"}, {-1, {2, 173, 36}, "02ad24ff"},
               {1, {255, 0, 182}, "ff00b6ff"},   {3, {154, 77, 66}, "9a4d42ff"},     {230, {189, 117, 101}, "bd7565ff"},
               // Out-of-table indices are reduced like the other accessors, never read past the table.
               {231 + 3, {154, 77, 66}, "9a4d42ff"}, {INT_MIN, GetPaletteColorInt(INT_MIN), nullptr}};
  // The INT_MIN row takes its colour from GetPaletteColorInt itself, so it proves agreement
  // between the accessors rather than a value; its null hex leaves just the length check.
  for (const auto& c : cases) {
    EXPECT_EQ(GetPaletteColorInt(c.index), c.rgb) << c.index;
    EXPECT_EQ(GetPaletteColorIntRGBA(c.index), glm::ivec4(c.rgb, 255)) << c.index;
    EXPECT_EQ(GetPaletteColorRGBA(c.index), glm::vec4(glm::vec3(c.rgb), 255.0f)) << c.index;
    if (c.hex) { EXPECT_EQ(GetPaletteColorHexString(c.index), c.hex) << c.index; }
    EXPECT_EQ(GetPaletteColorHexString(c.index).size(), 8u);
  }
  EXPECT_EQ(PALETTE_RED[15], 2);
  EXPECT_EQ(PALETTE_GREEN[15], 173);
  EXPECT_EQ(PALETTE_BLUE[15], 36);

  const struct {
    int id;
    const char* name;
  } names[] = {{0, "Red"}, {6, "Violet"}, {7, "Eraser"}, {8, "Error"}, {-1, "Error"}};
  for (const auto& n : names) EXPECT_STREQ(GetColorName(n.id), n.name) << n.id;
  ASSERT_EQ(COLOR_NAME_TO_ID.size(), 8u);
  for (const auto& [name, id] : COLOR_NAME_TO_ID) {
    EXPECT_EQ(name, GetColorName(id));
    std::string lower = name;
    // std::tolower is undefined for negative values, hence the cast through unsigned char.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(LOWER_COLOR_NAME_TO_ID.at(lower), id);
  }
  ASSERT_EQ(COLOR_NAMES.size(), 7u);
  ASSERT_EQ(COLOR_VALUES.size(), 7u);
  EXPECT_EQ(COLOR_NAMES[6], "Violet");
  EXPECT_NEAR(COLOR_VALUES[0].r, 0.7843137f, 1e-6f);
  EXPECT_NEAR(COLOR_VALUES[0].g, 0.03921569f, 1e-6f);
  EXPECT_EQ(COLOR_VALUES[0].a, 1.0f);
  EXPECT_NEAR(COLOR_VALUES[6].b, 215.0f / 255.0f, 1e-6f);
  EXPECT_FLOAT_EQ(ROTATION_X_MINUS_30_MAT3[1][2], -0.5f);
  // The fourth column is zero including w, so this is not an affine matrix with 1 in the corner.
  EXPECT_EQ(ROTATION_X_MINUS_30_MAT4[3], glm::vec4(0.0f));
  EXPECT_EQ(ROTATION_X_MINUS_30_MAT4[2], glm::vec4(0.0f, 0.5f, 0.8660254f, 0.0f));
}

}  // namespace
