/*
 * Turns a monitor's pixel counts and physical size into a density per axis, from which the
 * application DPI and the window size are then derived.
 */
#include "executiondriver/monitordensity.h"

#include <cmath>

namespace MonitorDensity {

namespace {

// 1920 pixels over 508 mm give 96; a density that rounds to 0 takes the fallback too.
int AxisPPI(int pixels, int millimetres) {
  if (pixels <= 0 || millimetres <= 0) return kFallbackPPI;
  const int ppi = static_cast<int>(std::lround(25.4f / static_cast<float>(millimetres) * static_cast<float>(pixels)));
  return ppi > 0 ? ppi : kFallbackPPI;
}

}  // namespace

glm::ivec2 PixelsPerInch(int widthPixels, int heightPixels, int widthMm, int heightMm) {
  return {AxisPPI(widthPixels, widthMm), AxisPPI(heightPixels, heightMm)};
}

glm::ivec2 ApplicationDPI(glm::ivec2 ppi) { return {ppi.x * 72 / 95, ppi.y * 72 / 95}; }

glm::ivec2 WindowSize(glm::ivec2 ppi) {
  const float x = static_cast<float>(ppi.x);
  return {static_cast<int>(x * 12.5f), static_cast<int>(x * 8.333333f)};
}

}  // namespace MonitorDensity
