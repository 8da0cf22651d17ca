/*
 * Runs a table of monitor modes and physical sizes through MonitorDensity; the pixels per inch
 * computed first are the input for both the application DPI and the window size.
 */
#include "executiondriver/monitordensity.h"

#include <gtest/gtest.h>

namespace {

TEST(MonitorDensity, WindowAndApplicationDensityFollowThePrimaryMonitor) {
  struct Case {
    const char* name;
    glm::ivec2 pixels, millimetres;
    glm::ivec2 ppi, dpi, window;
  };
  const Case cases[] = {
      {"96 ppi", {1920, 1080}, {508, 285}, {96, 96}, {72, 72}, {1200, 800}},
      {"92 ppi", {1920, 1200}, {530, 331}, {92, 92}, {69, 69}, {1150, 766}},
      {"uneven", {3840, 2160}, {600, 340}, {163, 161}, {123, 122}, {2037, 1358}},
      // Virtual displays report no physical size: 96 ppi instead of a division by 0.
      {"0 mm", {1920, 1080}, {0, 0}, {96, 96}, {72, 72}, {1200, 800}},
      {"0 mm height", {1920, 1080}, {508, 0}, {96, 96}, {72, 72}, {1200, 800}},
      {"no mode", {0, 0}, {508, 285}, {96, 96}, {72, 72}, {1200, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each axis is rounded at 25.4 mm to the inch: 3840 * 25.4 / 600 = 162.56 gives 163.
    const glm::ivec2 ppi = MonitorDensity::PixelsPerInch(c.pixels.x, c.pixels.y, c.millimetres.x, c.millimetres.y);
    EXPECT_EQ(ppi, c.ppi);
    EXPECT_EQ(MonitorDensity::ApplicationDPI(ppi), c.dpi);
    // Width and height both scale with the horizontal density and are truncated: 800 * 163 / 96 =
    // 1358.3 gives 1358.
    EXPECT_EQ(MonitorDensity::WindowSize(ppi), c.window);
  }
}

}  // namespace
