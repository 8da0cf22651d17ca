// The window's size and the application's DPI from the primary monitor's
// density. The window measures 12.5 by about 8.33 inches; the application is
// told the density scaled so that a 96-ppi monitor gives 72.
#pragma once

#include <glm/vec2.hpp>

namespace MonitorDensity {

// Used for an axis whose physical size or pixel count the monitor does not
// report (virtual displays report 0 mm).
inline constexpr int kFallbackPPI = 96;

// Pixels per inch of each axis, rounded to the nearest integer in single
// precision.
glm::ivec2 PixelsPerInch(int widthPixels, int heightPixels, int widthMm, int heightMm);
// ppi * 72 / 95 per axis (integer division).
glm::ivec2 ApplicationDPI(glm::ivec2 ppi);
// 12.5 x 8.333333 inches at the horizontal density, truncated.
glm::ivec2 WindowSize(glm::ivec2 ppi);

}  // namespace MonitorDensity
