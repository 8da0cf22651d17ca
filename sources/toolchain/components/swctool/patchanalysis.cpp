#include "toolchain/components/swctool/patchanalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr int kBins = TracingPatch::kSize;
// A 512 x 512 image puts at most 1,624 pixels at one integer distance from
// a point inside it; the table holds 2,047 values per ring.
constexpr int kSlots = 2047;

struct Rings {
  std::vector<uint16_t> count = std::vector<uint16_t>(kBins);     // every pixel of the ring
  std::vector<uint16_t> filled = std::vector<uint16_t>(kBins);    // its non-zero values stored
  std::vector<uint8_t> values = std::vector<uint8_t>(size_t(kBins) * kSlots);
};

// v^4, exact: up to 255^4 = 4,228,250,625.
struct Weights {
  uint64_t w[256];
  Weights() {
    for (uint64_t v = 0; v < 256; ++v) w[v] = v * v * v * v;
  }
};

}  // namespace

TracingPatch AnalyseTracingPatch(const uint8_t* pixels, int width, int height, size_t stride) {
  static const Weights weights;
  TracingPatch result;
  const int w = std::clamp(width, 0, TracingPatch::kSize);
  const int h = std::clamp(height, 0, TracingPatch::kSize);
  if (!pixels || w == 0 || h == 0) return result;

  // Integer sums are exact: a row's sum of w * x stays below 2^51 and the
  // whole image's below 2^60.
  uint64_t s = 0, sx = 0, sy = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pixels + size_t(y) * stride;
    uint64_t rowS = 0, rowSx = 0;
    for (int x = 0; x < w; ++x) {
      const uint64_t wv = weights.w[row[x]];
      rowS += wv;
      rowSx += wv * uint64_t(x);
    }
    s += rowS;
    sx += rowSx;
    sy += rowS * uint64_t(y);
  }
  if (s == 0) return result;
  const int cx = int(std::trunc(double(sx) / double(s)));
  const int cy = int(std::trunc(double(sy) / double(s)));
  result.cx = cx;
  result.cy = cy;

  thread_local Rings rings;
  std::fill(rings.count.begin(), rings.count.end(), uint16_t(0));
  std::fill(rings.filled.begin(), rings.filled.end(), uint16_t(0));
  int32_t dx2[TracingPatch::kSize];
  int32_t ring[TracingPatch::kSize];
  for (int x = 0; x < w; ++x) dx2[x] = (x - cx) * (x - cx);
  int maxRing = 0;
  for (int y = 0; y < h; ++y) {
    const int32_t dy2 = (y - cy) * (y - cy);
    for (int x = 0; x < w; ++x) ring[x] = int32_t(std::sqrt(float(dx2[x] + dy2)));
    const uint8_t* row = pixels + size_t(y) * stride;
    for (int x = 0; x < w; ++x) {
      const int r = ring[x];
      if (r >= kBins) continue;
      ++rings.count[size_t(r)];
      const uint8_t v = row[x];
      if (v != 0) {
        uint16_t& n = rings.filled[size_t(r)];
        if (n < kSlots) rings.values[size_t(r) * kSlots + n++] = v;
      }
      maxRing = std::max(maxRing, r);
    }
  }

  // The median of each ring dense enough for one (at least two pixels per
  // unit of radius), counting zeros towards the ring's size only.
  double q[kBins] = {};
  double total = 0.0;
  for (int j = 1; j <= std::min(maxRing, kBins - 1); ++j) {
    const int n = rings.count[size_t(j)];
    if (n / j < 2) continue;
    uint32_t histogram[256] = {};
    const uint8_t* values = &rings.values[size_t(j) * kSlots];
    for (int k = 0; k < rings.filled[size_t(j)]; ++k) ++histogram[values[k]];
    const uint32_t half = uint32_t(n / 2);
    uint32_t below = histogram[1];
    int median = 0;
    for (int i = 2; i <= 254; ++i) {
      below += histogram[i];
      if (below > half) {
        median = i;
        break;
      }
    }
    const double m = double(median);
    q[j] = m * m * m * m;
    total += double(j) * q[j];
  }
  if (total == 0.0) {
    result.d = std::numeric_limits<float>::quiet_NaN();
    return result;
  }
  float sum = 0.0f;
  for (int j = 1; j < kBins; ++j) {
    const double jd = double(j);
    sum += float(jd * jd * jd * (q[j] / total));
  }
  result.d = std::sqrt(2.0f * sum);
  return result;
}
