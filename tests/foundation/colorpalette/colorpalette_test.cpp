#include "foundation/colorpalette/colorpalette.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <tuple>

namespace {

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
      EXPECT_EQ(rgb[i], static_cast<float>(static_cast<int>(rgb[i])));
    }
    EXPECT_TRUE(seen.insert({rgb.r, rgb.g, rgb.b}).second) << "entry " << n << " repeats";
  }
}

}  // namespace
