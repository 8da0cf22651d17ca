#include "foundation/colorpalette/colorpalette.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <set>

namespace {

using Palette = std::array<uint32_t, kPaletteSize>;  // 0xRRGGBB

// Entries with a fixed place; the others are spread around the colour wheel.
struct Fixed {
  int index;
  uint32_t rgb;
};
constexpr Fixed kFixed[] = {
    {0, 0xffffff},   {1, 0xff00b6},  {2, 0x009fff},  {3, 0x9a4d42},  {4, 0x00ffbe},
    {5, 0x783fc1},   {6, 0x1f9698},  {7, 0xffacfd},  {8, 0xb1cc71},  {9, 0xf1085c},
    {10, 0xfe8f42},  {11, 0xdd00ff}, {15, 0x02ad24}, {230, 0xbd7565},
};

uint32_t FromHsv(double h, double s, double v) {
  const double c = v * s;
  const double hp = std::fmod(h, 1.0) * 6.0;
  const double x = c * (1.0 - std::fabs(std::fmod(hp, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  if (hp < 1) r = c, g = x;
  else if (hp < 2) r = x, g = c;
  else if (hp < 3) g = c, b = x;
  else if (hp < 4) g = x, b = c;
  else if (hp < 5) r = x, b = c;
  else r = c, b = x;
  const double m = v - c;
  auto byte = [m](double value) { return static_cast<uint32_t>(std::lround((value + m) * 255.0)); };
  return (byte(r) << 16) | (byte(g) << 8) | byte(b);
}

Palette Build() {
  Palette palette{};
  std::array<bool, kPaletteSize> placed{};
  std::set<uint32_t> used;
  for (const Fixed& fixed : kFixed) {
    palette[static_cast<size_t>(fixed.index)] = fixed.rgb;
    placed[static_cast<size_t>(fixed.index)] = true;
    used.insert(fixed.rgb);
  }
  // Golden-ratio hue steps over a few saturation and value bands; a colour
  // already in use is skipped, so all entries differ.
  double hue = 0.11;
  int step = 0;
  for (size_t k = 0; k < palette.size(); ++k) {
    if (placed[k]) continue;
    uint32_t rgb = 0;
    do {
      hue = std::fmod(hue + 0.6180339887498949, 1.0);
      const double saturation = 0.95 - 0.2 * (step % 3);
      const double value = 1.0 - 0.18 * ((step / 3) % 3);
      rgb = FromHsv(hue, saturation, value);
      ++step;
    } while (!used.insert(rgb).second);
    palette[k] = rgb;
  }
  return palette;
}

const Palette& Table() {
  static const Palette palette = Build();
  return palette;
}

}  // namespace

glm::vec3 GetPaletteColor(int n) {
  const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(n)) % kPaletteSize;
  const uint32_t rgb = Table()[static_cast<size_t>(index)];
  return glm::vec3(static_cast<float>(rgb >> 16), static_cast<float>((rgb >> 8) & 0xFF),
                   static_cast<float>(rgb & 0xFF));
}
