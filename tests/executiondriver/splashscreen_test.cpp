/*
 * Checks the splash screen from its plain helpers up to the real window. Pixel packing and
 * centring are direct calls, while decoding runs on PNG files that a Python script writes into the
 * test's resource folder, printing the pixels to expect. The window tests prepare SplashScreen.png
 * in that folder before they construct a SplashScreen, then ask the X server through a second
 * script which window exists at each stage.
 */
#include "executiondriver/splashscreen.h"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <filesystem>
#include <sstream>

#include "support/display.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/resources.h"

namespace {

namespace fs = std::filesystem;

// Each colour is multiplied by alpha / 255 and truncated: red 200 at alpha 128 gives 100.4, stored
// as 100 in the third byte. Blue 128 at alpha 1 gives 0.502 and ends as 0, not 1.
TEST(SplashScreenPixels, RGBAIsStoredPremultipliedInBlueGreenRedOrder) {
  const std::pair<glm::u8vec4, glm::u8vec4> cases[] = {
      {{200, 100, 50, 128}, {25, 50, 100, 128}},
      {{255, 255, 255, 255}, {255, 255, 255, 255}},
      {{10, 20, 30, 0}, {0, 0, 0, 0}},
      {{255, 0, 128, 1}, {0, 0, 1, 1}},
  };
  for (const auto& [rgba, bgra] : cases) EXPECT_EQ(SplashScreen::PremultipliedBGRA(rgba), bgra);
}

// The work area's own origin is added, and an odd remainder loses its half pixel: 1920 + (1280 -
// 561) / 2 = 2279.5 becomes 2279.
TEST(SplashScreenPlacement, CentredOnTheWorkArea) {
  EXPECT_EQ(SplashScreen::CenteredPosition({0, 0, 1920, 1040}, {640, 400}), glm::ivec2(640, 320));
  EXPECT_EQ(SplashScreen::CenteredPosition({1920, 40, 1280, 984}, {561, 321}), glm::ivec2(2279, 371));
  // A picture larger than the work area sticks out evenly.
  EXPECT_EQ(SplashScreen::CenteredPosition({0, 0, 800, 600}, {1000, 600}), glm::ivec2(-100, 0));
}

class SplashScreenTest : public vxtest::ResourceTest {
 protected:
  // Writes the PNG fixtures and returns the expected pixels of rgba.png and rgb.png.
  std::vector<std::vector<int>> WriteFixtures() {
    const vxtest::ProcessResult result = vxtest::RunOracle("splash_fixtures.py", {Resources()});
    EXPECT_ORACLE_OK(result);
    std::vector<std::vector<int>> expected;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream values(line);
      expected.emplace_back();
      // One output line holds one picture's values; reading stops at the line's end or at the
      // first token that is no integer.
      for (int value; values >> value;) expected.back().push_back(value);
    }
    return expected;
  }
};

TEST_F(SplashScreenTest, OnlyEightBitRGBAndRGBAPicturesAreDecoded) {
  const std::vector<std::vector<int>> expected = WriteFixtures();
  // Must be fatal, because expected[0] and expected[1] are indexed below.
  ASSERT_EQ(expected.size(), 2u);
  SplashScreen::Picture picture;
  ASSERT_TRUE(SplashScreen::LoadPicture("rgba.png", &picture));
  EXPECT_EQ(picture.width, 3);
  EXPECT_EQ(picture.height, 2);
  EXPECT_EQ(picture.bytesPerPixel, 4);
  EXPECT_EQ(std::vector<int>(picture.pixels.begin(), picture.pixels.end()), expected[0]);
  // The same Picture is loaded again, so the second decode has to replace the earlier pixels
  // rather than append to them.
  ASSERT_TRUE(SplashScreen::LoadPicture("rgb.png", &picture));
  EXPECT_EQ(picture.bytesPerPixel, 3);
  EXPECT_EQ(std::vector<int>(picture.pixels.begin(), picture.pixels.end()), expected[1]);
  for (const char* name : {"rgba16.png", "palette.png", "grey.png", "truncated.png", "missing.png"}) {
    EXPECT_FALSE(SplashScreen::LoadPicture(name, &picture)) << name;
  }
  WriteResource("text.png", "not a picture");
  EXPECT_FALSE(SplashScreen::LoadPicture("text.png", &picture));
}

// The splash window on the virtual X server; GLFW ends with each test.
class WindowSplashScreen : public SplashScreenTest {
 protected:
  void SetUp() override {
    SplashScreenTest::SetUp();
    VX_REQUIRE_DISPLAY();
  }
  void TearDown() override {
    // The splash screens are locals of the test bodies, so their destructors have run before GLFW
    // ends here.
    glfwTerminate();
    SplashScreenTest::TearDown();
  }
};

// What the X server knows of the splash window: id x y width height map_state.
std::vector<int> SplashWindow() {
  const vxtest::ProcessResult result = vxtest::RunOracle("x11window.py", {"info", "--class", "SplashWindow"});
  // A failed query becomes an empty list, which the tests read as no such window.
  if (result.exitCode != 0) return {};
  std::istringstream values(result.output);
  std::vector<int> fields;
  for (long value; values >> value;) fields.push_back(static_cast<int>(value));
  return fields;
}

TEST_F(WindowSplashScreen, ShowsThePictureCentredUntilHidden) {
  fs::copy_file(std::string(VOXENTA_DATA_DIR) + "/SplashScreen.png", Resources() + "/SplashScreen.png");
  vxtest::LogCapture log;
  {
    SplashScreen splash;
    ASSERT_TRUE(splash.IsLoaded());
    EXPECT_TRUE(splash.IsHidden());
    splash.Show();
    EXPECT_FALSE(splash.IsHidden());
    const std::vector<int> window = SplashWindow();
    ASSERT_EQ(window.size(), 6u);
    // 560 x 320 centred on the 1920 x 1080 screen of the virtual server.
    EXPECT_EQ(window[1], 680);
    EXPECT_EQ(window[2], 380);
    EXPECT_EQ(window[3], 560);
    EXPECT_EQ(window[4], 320);
    EXPECT_EQ(window[5], 2);  // viewable
    splash.Hide();
    EXPECT_TRUE(splash.IsHidden());
    // The query also finds a window that was never shown, so an empty answer means that Hide
    // destroyed it rather than just unmapped it.
    EXPECT_TRUE(SplashWindow().empty());
    splash.Hide();
  }
  EXPECT_EQ(log.Count("Show SplashScreen"), 1);
  // The capture outlives the splash screen, so neither the second Hide nor the destructor may log
  // another line.
  EXPECT_EQ(log.Count("Hide SplashScreen"), 1);
}

TEST_F(WindowSplashScreen, WithoutAPictureStaysInert) {
  WriteFixtures();
  vxtest::LogCapture log;
  for (const char* picture : {"", "rgba16.png", "palette.png"}) {
    SCOPED_TRACE(picture);
    // copy_file fails on an existing target, so the previous round's picture has to go first;
    // removing a missing file is no error.
    fs::remove(Resources() + "/SplashScreen.png");
    if (*picture) fs::copy_file(Resources() + "/" + picture, Resources() + "/SplashScreen.png");
    SplashScreen splash;
    EXPECT_FALSE(splash.IsLoaded());
    splash.Show();
    EXPECT_TRUE(splash.IsHidden());
    EXPECT_TRUE(SplashWindow().empty());
  }
  EXPECT_FALSE(log.Contains("SplashScreen"));
}

TEST_F(WindowSplashScreen, NeverShownGoesWithItsObject) {
  fs::copy_file(std::string(VOXENTA_DATA_DIR) + "/SplashScreen.png", Resources() + "/SplashScreen.png");
  {
    SplashScreen splash;
    ASSERT_TRUE(splash.IsLoaded());
    EXPECT_EQ(SplashWindow().size(), 6u);  // made, not mapped
  }
  // The destructor alone must remove the window, as Hide was not called.
  EXPECT_TRUE(SplashWindow().empty());
  // With the first one gone, a second splash screen can be made.
  SplashScreen again;
  EXPECT_TRUE(again.IsLoaded());
}

}  // namespace
