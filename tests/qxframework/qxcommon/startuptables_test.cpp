/*
 * Pins the contents of constant tables that other code uses by position: colours, tilt matrices,
 * tool option lists and identity transforms. Each test compares a table with literal values
 * written out here, so a reordered, missing or altered entry fails.
 */
#include "qxframework/qxcommon/startuptables.h"

#include <gtest/gtest.h>

TEST(StartupTables, ColourNamesAndValues) {
  const struct {
    const char* name;
    int red, green, blue;
  } expected[] = {{"Red", 200, 10, 10},  {"Orange", 215, 120, 60}, {"Yellow", 200, 200, 10}, {"Green", 40, 160, 40},
                  {"Cyan", 0, 150, 200}, {"Blue", 30, 30, 150},    {"Violet", 140, 80, 215}};
  // Both sizes are asserted first because the loop indexes the two parallel tables up to 6.
  ASSERT_EQ(s_colorNames.size(), 7u);
  ASSERT_EQ(s_colorValues.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(s_colorNames[i], expected[i].name);
    // Exact float comparison works only if the table divides by 255 in the same way; the red of
    // "Red" is 200 / 255.0f, about 0.784, and alpha is always 1.
    EXPECT_EQ(s_colorValues[i], glm::vec4(expected[i].red / 255.0f, expected[i].green / 255.0f,
                                          expected[i].blue / 255.0f, 1.0f))
        << expected[i].name;
  }
}

TEST(StartupTables, TiltRotations) {
  // Multiplying by a unit axis picks out one matrix column. Y going to (0, cos 30°, -sin 30°)
  // means a turn of -30 degrees about X.
  const glm::vec3 tilted = s_tiltRotation3 * glm::vec3(0, 1, 0);
  EXPECT_EQ(tilted, glm::vec3(0, 0.8660254f, -0.5f));
  EXPECT_EQ(s_tiltRotation3 * glm::vec3(0, 0, 1), glm::vec3(0, 0.5f, 0.8660254f));
  for (int column = 0; column < 3; ++column)
    EXPECT_EQ(s_tiltRotation4[column], glm::vec4(s_tiltRotation3[column], 0)) << column;
  // The 4x4 form carries no translation and no homogeneous 1.
  EXPECT_EQ(s_tiltRotation4[3], glm::vec4(0));
  EXPECT_EQ(s_tiltRotation4 * glm::vec4(0, 0, 0, 1), glm::vec4(0));
}

TEST(StartupTables, Strings) {
  EXPECT_EQ(s_base64Alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(s_appFolderName, L"Voxenta");
}

TEST(StartupTables, ToolOptionLists) {
  const struct {
    const char* what;
    // A reference, so each case looks at the real table; only the expected list is a copy.
    const std::vector<std::string>& list;
    std::vector<std::string> expected;
  } cases[] = {
      {"roi channels", s_roiChannelNames, {"Ch. 1", "Ch. 2", "Ch. 3", "Ch. 4"}},
      {"roi dilation", s_roiDilateDirections, {"YZ-planes", "XZ-planes", "XY-planes", "None"}},
      {"roi planes", s_roiImagingPlanes, {"XY-plane", "XZ-plane", "YZ-plane"}},
      {"roi modes", s_roiMaskModes, {"Paint", "Select", "Merge", "Delete", "Dilate"}},
      {"roi tab contents",
       s_roiTabContents,
       {"generalTabContent", "meshesTabContent", "segmentationTabContent", "2DSegTabContent"}},
      {"roi tabs", s_roiTabs, {"generalTab", "meshesTab", "segmentationTab", "2DSegTab"}},
      {"swc channels", s_swcChannelChoices, {"None", "Ch. 1", "Ch. 2", "Ch. 3", "Ch. 4"}},
      {"swc tab contents", s_swcTabContents, {"manualTabContent", "assistedTabContent"}},
      {"swc tabs", s_swcTabs, {"manualTab", "assistedTab"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.list, c.expected) << c.what;
  EXPECT_EQ(s_eraserLabel, "Eraser");
  EXPECT_EQ(s_allSurfacesLabel, "<b>All Surfaces</b>");
  // Pointers let the loop visit the four separate matrices without copying them.
  for (const glm::mat4* m : {&s_transformIdentity0, &s_transformIdentity1, &s_transformIdentity2, &s_transformIdentity3})
    EXPECT_EQ(*m, glm::mat4(1.0f));
  EXPECT_TRUE(s_landmarkPairs.empty());
}
