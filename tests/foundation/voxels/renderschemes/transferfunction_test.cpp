/*
 * Checks the 255-row RGBA8 lookup table that a transfer function builds from its colour and
 * opacity points. Plain tests read table rows after construction and edits, and compare them with
 * values worked out by hand. An oracle test writes 300 generated point sets with their table bytes
 * to JSON and hands the file to a Python script. The last test needs a GL context and compares the
 * uploaded texture with the table. Row order matters throughout: row 254 stands for value 0 and
 * row r for (254 - r) / 255.
 */
#include "foundation/voxels/renderschemes/transferfunction.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>

#include "foundation/voxels/renderschemes/testjson.h"
#include "support/glcontext.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using Rgba = std::array<int, 4>;

// The table is one texel wide, so a row is just four bytes, red first. The local raster stays in
// scope while its bytes are read through the pointer.
Rgba Row(const TransferFunction& tf, int row) {
  const Raster table = tf.GetRaster();
  const unsigned char* p = table.GetScanLinePtr(row, 0);
  return {p[0], p[1], p[2], p[3]};
}

// Joins the rows from 0 to 254 as two hex digits per byte, 255 x 4 x 2 = 2040 characters in all.
// The buffer holds two digits and the terminating zero.
std::string TableHex(const TransferFunction& tf) {
  std::string hex;
  char digits[3];
  for (int row = 0; row < TransferFunction::kTableHeight; ++row) {
    for (int c : Row(tf, row)) {
      std::snprintf(digits, sizeof(digits), "%02x", c);
      hex += digits;
    }
  }
  return hex;
}

TEST(TransferFunction, TableEdgeCases) {
  TransferFunction empty;
  EXPECT_EQ(empty.GetRaster().GetDataType(), Raster::RGBA8);
  EXPECT_EQ(empty.GetRaster().GetSize(), glm::ivec3(1, 255, 1));
  EXPECT_EQ(Row(empty, 0), (Rgba{0, 0, 0, 0}));  // no rebuild before the first change
  // With no points at all, a rebuild falls back to opaque white.
  empty.Rebuild();
  for (int row = 0; row < 255; ++row) ASSERT_EQ(Row(empty, row), (Rgba{255, 255, 255, 255})) << row;

  // Bytes are 255 times the value i / 255, which gives i. The top row therefore reaches 254, not
  // 255.
  const TransferFunction ramp({{0.0f, glm::vec3(0.0f)}, {1.0f, glm::vec3(1.0f)}}, {{0.0f, 0.0f}, {1.0f, 1.0f}});
  for (int i = 0; i < 255; ++i) ASSERT_EQ(Row(ramp, 254 - i), (Rgba{i, i, i, i})) << i;

  // A lone point colours the whole table, on both sides of its position, and an empty opacity list
  // means fully opaque.
  const TransferFunction single({{0.3f, glm::vec3(1, 0, 0)}}, {});
  for (int row = 0; row < 255; ++row) ASSERT_EQ(Row(single, row), (Rgba{255, 0, 0, 255})) << row;

  // Points keep their order; the table interpolates between sorted copies.
  TransferFunction reversed({{0.8f, glm::vec3(1.0f)}, {0.2f, glm::vec3(0.0f)}}, {});
  EXPECT_EQ(reversed.GetColorPoints()[0].first, 0.8f);
  EXPECT_EQ(Row(reversed, 254), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(Row(reversed, 0), (Rgba{255, 255, 255, 255}));
  // Row 127 is value 127 / 255 = 0.498, which lies 0.4967 of the way from 0.2 to 0.8. Times 255
  // that is 126.67, cut to 126 rather than rounded.
  EXPECT_EQ(Row(reversed, 254 - 127)[0], static_cast<int>(255.0f * ((127.0f / 255.0f - 0.2f) / 0.6f)));

  // Two points at one position: no division by zero, each side keeps its colour.
  const TransferFunction step({{0.5f, glm::vec3(1, 0, 0)}, {0.5f, glm::vec3(0, 0, 1)}}, {});
  // Either point may sort first, so the test accepts pure red or pure blue at an end: both sum to
  // 255.
  EXPECT_EQ(Row(step, 254)[0] + Row(step, 254)[2], 255);
  EXPECT_EQ(Row(step, 0)[0] + Row(step, 0)[2], 255);
}

// Points come from settings, files and peers: numbers that have no int (NaN,
// infinities, 1e30) give defined bytes, and a position that is no number
// sorts last instead of breaking the order.
TEST(TransferFunction, PointsThatAreNoFiniteNumbersGiveDefinedBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const TransferFunction wild({{nan, glm::vec3(1.0f)}, {0.0f, glm::vec3(nan, inf, -inf)}, {1.0f, glm::vec3(1e30f)}},
                              {{nan, 1.0f}, {0.0f, inf}});
  // Row 254 is value 0: the colour point at 0 alone, NaN red, 255 x inf green.
  const Rgba first = Row(wild, 254);
  EXPECT_EQ(first[0], 0);
  // 2147483520 is the largest float below 2^31. Infinity is held to it before the conversion to
  // int, and its low byte, 128, is what the table stores.
  EXPECT_EQ(first[1], 0xFF & 2147483520);
  EXPECT_EQ(first[2], 0);
  EXPECT_EQ(first[3], 0xFF & 2147483520);
  // The point at NaN stands between the other two in the list. Row 254 is black only if the point
  // at 0 still sorts to the front.
  const TransferFunction ordered({{1.0f, glm::vec3(1.0f)}, {nan, glm::vec3(0.5f)}, {0.0f, glm::vec3(0.0f)}}, {});
  EXPECT_EQ(Row(ordered, 254), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(Row(ordered, 127)[0], Row(ordered, 127)[1]);
}

TEST(TransferFunction, EditingOperations) {
  TransferFunction tf;
  // Without a position, the new point goes to 1.0.
  tf.AddColorPoint(glm::vec3(0, 1, 0));
  ASSERT_EQ(tf.GetColorPoints().size(), 1u);
  EXPECT_EQ(tf.GetColorPoints()[0].first, 1.0f);
  EXPECT_EQ(Row(tf, 0), (Rgba{0, 255, 0, 255}));

  // The arguments are opacity, then position, while the stored pair has the position first. The
  // byte is 0.25 x 255 = 63.75, cut to 63.
  tf.AddOpacityPoint(0.25f, 0.75f);
  ASSERT_EQ(tf.GetOpacityPoints().size(), 1u);
  EXPECT_EQ(tf.GetOpacityPoints()[0], (TransferFunction::OpacityPoint{0.75f, 0.25f}));
  EXPECT_EQ(Row(tf, 0)[3], 63);

  // Out-of-range indices change no point but rebuild the table.
  tf.GetRaster().GetScanLinePtr(0, 0)[0] = 7;
  // The 7 just written to the red byte is a marker. The single point is green, so reading 0 there
  // afterwards shows that the table was rebuilt. Index 1 is one past the last point.
  tf.RemoveColorPoint(-1);
  tf.RemoveColorPoint(1);
  EXPECT_EQ(tf.GetColorPoints().size(), 1u);
  EXPECT_EQ(Row(tf, 0)[0], 0);

  tf.SetColorPointColor(0, glm::vec3(1, 0, 0));
  tf.SetColorPointPosition(0, 0.5f);
  tf.SetOpacityPointOpacity(0, 1.0f);
  tf.SetOpacityPointPosition(0, 0.1f);
  // Index 5 does not exist, so point 0 must still be red below.
  tf.SetColorPointColor(5, glm::vec3(0.0f));
  EXPECT_EQ(tf.GetColorPoints()[0], (TransferFunction::ColorPoint{0.5f, glm::vec3(1, 0, 0)}));
  EXPECT_EQ(tf.GetOpacityPoints()[0], (TransferFunction::OpacityPoint{0.1f, 1.0f}));
  tf.RemoveOpacityPoint(0);
  EXPECT_TRUE(tf.GetOpacityPoints().empty());

  // SetControlPoints accepts its own lists.
  const auto colours = tf.GetColorPoints();
  tf.SetControlPoints(colours, {{0.0f, 0.5f}});
  EXPECT_EQ(tf.GetColorPoints(), colours);
  EXPECT_EQ(Row(tf, 100)[3], 127);

  // Locked: SetControlPoints is ignored, single-point edits still apply.
  tf.SetLocked(true);
  tf.SetControlPoints({}, {});
  EXPECT_EQ(tf.GetColorPoints(), colours);
  tf.SetOpacityPointOpacity(0, 1.0f);
  EXPECT_EQ(tf.GetOpacityPoints()[0].second, 1.0f);
  tf.SetLocked(false);
  tf.SetOpacityPointOpacity(0, 0.5f);

  // Copies share the table buffer.
  const TransferFunction copy = tf;
  EXPECT_EQ(copy.GetRaster().GetScanLinePtr(0, 0), tf.GetRaster().GetScanLinePtr(0, 0));
}

class TransferFunctionOracle : public vxtest::TempHomeTest {};

TEST_F(TransferFunctionOracle, TableMatchesNumpyByteForByte) {
  // The fixed seed makes the same engine sequence on each run, so a failing case can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  Json::Value cases(Json::arrayValue);
  for (int i = 0; i < 300; ++i) {
    std::vector<TransferFunction::ColorPoint> colours;
    std::vector<TransferFunction::OpacityPoint> opacities;
    // The two counts step through all 42 pairs of 0 to 6 colours and 0 to 5 opacities, then
    // repeat. For example, i = 45 gives 3 colours and 45 / 7 = 6, so 0 opacities.
    const int colourCount = i % 7;
    const int opacityCount = (i / 7) % 6;
    // Distinct positions (equal ones may sort either way); some closer
    // together than one row.
    for (int k = 0; k < colourCount; ++k) {
      // Rows are 1 / 255 = 0.0039 apart, so steps of 0.001 can put several points between two
      // neighbouring rows.
      colours.emplace_back(i % 5 == 0 ? 0.5f + 0.001f * k : uniform(random),
                           glm::vec3(uniform(random), uniform(random), uniform(random)));
    }
    for (int k = 0; k < opacityCount; ++k) opacities.emplace_back(uniform(random), uniform(random));
    const TransferFunction tf(colours, opacities);
    Json::Value c;
    c["colors"] = Json::Value(Json::arrayValue);
    c["opacities"] = Json::Value(Json::arrayValue);
    // Points go out in the order the constructor received them, not sorted by position.
    for (const auto& [position, colour] : colours) {
      Json::Value point;
      point.append(position);
      point.append(colour.r);
      point.append(colour.g);
      point.append(colour.b);
      c["colors"].append(point);
    }
    for (const auto& [position, opacity] : opacities) {
      Json::Value point;
      point.append(position);
      point.append(opacity);
      c["opacities"].append(point);
    }
    c["bytes"] = TableHex(tf);
    cases.append(c);
  }
  const std::string path = Home() + "/tables.json";
  vxtest::WriteJson(path, cases);
  EXPECT_ORACLE_OK(vxtest::RunOracle("renderschemes.py", {"table", path}));
}

class TransferFunctionGL : public vxtest::GLTest {};

TEST_F(TransferFunctionGL, BindTextureUploadsTheTableToUnitFiveAndReusesOneTexture) {
  TransferFunction tf({{0.0f, glm::vec3(1, 0, 0)}, {1.0f, glm::vec3(0, 0, 1)}}, {{0.0f, 0.2f}, {1.0f, 0.9f}});
  // Starts on a unit that BindTexture does not leave active, so that finding unit 0 afterwards is
  // its own doing.
  glActiveTexture(GL_TEXTURE3);
  tf.BindTexture();
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  EXPECT_EQ(active, GL_TEXTURE0);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  GLint source = 0, destination = 0;
  glGetIntegerv(GL_BLEND_SRC_RGB, &source);
  glGetIntegerv(GL_BLEND_DST_RGB, &destination);
  EXPECT_EQ(source, GL_SRC_ALPHA);
  EXPECT_EQ(destination, GL_ONE_MINUS_SRC_ALPHA);

  // Texture queries act on the active unit, so unit 5 has to be selected before its binding and
  // pixels are read.
  glActiveTexture(GL_TEXTURE5);
  GLint first = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &first);
  ASSERT_NE(first, 0);
  // One texel by 255 rows of four bytes. Rows of four bytes also need no padding under GL's
  // default pack alignment, so the whole image can be compared in one go.
  std::vector<unsigned char> pixels(255 * 4);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  const Raster table = tf.GetRaster();
  EXPECT_EQ(0, std::memcmp(pixels.data(), table.GetScanLinePtr(0, 0), pixels.size()));
  GLint filter = 0, wrap = 0;
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
  glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap);
  EXPECT_EQ(filter, GL_LINEAR);
  EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);

  // Later binds re-specify the same texture object.
  tf.AddColorPoint(glm::vec3(0, 1, 0));
  tf.BindTexture();
  // The bind has made unit 0 active again, so unit 5 must be selected anew.
  glActiveTexture(GL_TEXTURE5);
  GLint second = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &second);
  EXPECT_EQ(second, first);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  EXPECT_EQ(0, std::memcmp(pixels.data(), tf.GetRaster().GetScanLinePtr(0, 0), pixels.size()));
  // Unit 5 is still active here, so this releases the table's texture. It has to come before the
  // switch to unit 0, or the binding would stay behind in the context.
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_BLEND);
}

}  // namespace
