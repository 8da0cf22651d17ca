#include "toolchain/components/swctool/patchanalysis.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kBins = TracingPatch::kSize;
// A 512 x 512 image puts at most 1,624 pixels at one integer distance from
// a point inside it; the table holds 2,047 values per ring.
constexpr int kSlots = 2047;
static_assert(kSlots > 1624, "a ring of a 512 x 512 image fits its slots");

struct Rings {
  std::vector<uint64_t> columns = std::vector<uint64_t>(TracingPatch::kSize);  // column sums of weights
  std::vector<uint16_t> count = std::vector<uint16_t>(kBins);     // every pixel of the ring
  std::vector<uint16_t> filled = std::vector<uint16_t>(kBins);    // its non-zero values stored
  std::vector<uint8_t> values = std::vector<uint8_t>(size_t(kBins) * kSlots);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(TracingPatch::kSize);  // a row's pixels beyond the rings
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

  // Integer sums are exact: a column's sum of weights stays below 2^42 and
  // the sums of w * x and w * y over the image below 2^60. Columns are
  // summed first, so the per-pixel work is one table look-up and one add.
  // Raw pointers taken once: a thread-local looked up inside the loops
  // costs a library call per access.
  thread_local Rings perThread;
  Rings& rings = perThread;
  uint64_t* const columns = rings.columns.data();
  std::fill(columns, columns + TracingPatch::kSize, uint64_t(0));
  uint64_t s = 0, sy = 0;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = pixels + size_t(y) * stride;
    uint64_t rowS = 0;
    for (int x = 0; x < w; ++x) {
      const uint64_t wv = weights.w[row[x]];
      rowS += wv;
      columns[x] += wv;
    }
    s += rowS;
    sy += rowS * uint64_t(y);
  }
  if (s == 0) return result;
  uint64_t sx = 0;
  for (int x = 0; x < w; ++x) sx += columns[x] * uint64_t(x);
  const int cx = int(std::trunc(double(sx) / double(s)));
  const int cy = int(std::trunc(double(sy) / double(s)));
  result.cx = cx;
  result.cy = cy;

  uint16_t* const count = rings.count.data();
  uint16_t* const filled = rings.filled.data();
  uint8_t* const values = rings.values.data();
  uint8_t* const scratch = rings.scratch.data();
  std::fill(count, count + kBins, uint16_t(0));
  std::fill(filled, filled + kBins, uint16_t(0));
  // Columns beyond the image get a distance no ring holds, so the distance
  // loop always runs over the full width (which lets it be vectorised).
  alignas(32) float dx2[TracingPatch::kSize];
  alignas(32) int32_t ring[TracingPatch::kSize];
  for (int x = 0; x < TracingPatch::kSize; ++x) dx2[x] = x < w ? float((x - cx) * (x - cx)) : 1e12f;
  int maxRing = 0;
  for (int y = 0; y < h; ++y) {
    // Below 2^24 every sum is exact in float, as the ring's definition asks.
    const float dy2 = float((y - cy) * (y - cy));
#if defined(__SSE2__)
    const __m128 dy2v = _mm_set1_ps(dy2);
    for (int x = 0; x < TracingPatch::kSize; x += 4) {
      const __m128 d2 = _mm_add_ps(_mm_load_ps(dx2 + x), dy2v);
      _mm_store_si128(reinterpret_cast<__m128i*>(ring + x), _mm_cvttps_epi32(_mm_sqrt_ps(d2)));
    }
#else
    for (int x = 0; x < TracingPatch::kSize; ++x) ring[x] = int32_t(std::sqrt(dx2[x] + dy2));
#endif
    const uint8_t* row = pixels + size_t(y) * stride;
    // Neighbouring pixels mostly share their ring: a run of one ring keeps
    // its counters in registers and writes them back when the ring changes.
    // Every value is written and only a non-zero one kept (no branch on the
    // data); rings beyond the table write into a scratch run.
    int run = ring[0];
    uint32_t length = 0;
    uint32_t n = run < kBins ? filled[run] : 0;
    uint8_t* slots = run < kBins ? values + size_t(run) * kSlots : scratch;
    for (int x = 0; x < w; ++x) {
      const int r = ring[x];
      if (r != run) {
        if (run < kBins) {
          count[run] = uint16_t(count[run] + length);
          filled[run] = uint16_t(n);
        }
        run = r;
        length = 0;
        n = r < kBins ? filled[r] : 0;
        slots = r < kBins ? values + size_t(r) * kSlots : scratch;
      }
      ++length;
      const uint8_t v = row[x];
      slots[n] = v;
      n += v != 0;
    }
    if (run < kBins) {
      count[run] = uint16_t(count[run] + length);
      filled[run] = uint16_t(n);
    }
    // The farthest ring of a row is at one of its ends.
    maxRing = std::max({maxRing, std::min(ring[0], kBins - 1), std::min(ring[w - 1], kBins - 1)});
  }

  // The median of each ring dense enough for one (at least two pixels per
  // unit of radius), counting zeros towards the ring's size only.
  double q[kBins] = {};
  double total = 0.0;
  for (int j = 1; j <= std::min(maxRing, kBins - 1); ++j) {
    const int n = count[j];
    if (n / j < 2) continue;
    uint32_t histogram[256] = {};
    const uint8_t* ringValues = values + size_t(j) * kSlots;
    const int stored = filled[j];
    for (int k = 0; k < stored; ++k) ++histogram[ringValues[k]];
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
