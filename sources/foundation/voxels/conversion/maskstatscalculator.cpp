/*
 * Measures, for each mask label in a box of the finest level, its voxel count, volume, centroid
 * and per-channel intensity statistics. Calculate visits the blocks that cross the box;
 * MeasurePiece gathers one piece into per-label scratch tables, and Fold merges these into
 * m_results under the results mutex. GetResults may therefore run during a calculation and sees
 * the pieces folded so far. The atomic status steers the run: Calculate starts only from
 * MSS_NOT_STARTED, and Stop is noticed at the next voxel row. ExportResultsToCSV writes the
 * records as a table.
 */
#include "foundation/voxels/conversion/maskstatscalculator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/swcmanager/detail/filereplace.h"
#include "foundation/voxels/projectblocks.h"
#include "projectfileio/coordinateframe.h"
#include "projectfileio/maskoctreereader.h"
#include "projectfileio/projectimplreadonly.h"
#include "qxframework/qxassert.h"

namespace {

// One slot for each value a 16-bit label can take, so a label indexes the tables directly and
// needs no range check.
constexpr size_t kLabels = 65536;

// One label's share of a piece, 8- and 16-bit samples: exact integer sums.
struct IntAcc {
  // Zero means the label has not been met in this piece; mn and mx have no meaning until then, so
  // the first run sets them instead of comparing.
  uint64_t n;
  int64_t px, py, pz;
  uint64_t sum[4];
  uint64_t sq[4];
  uint32_t mn[4];
  uint32_t mx[4];
};

// The same for 32-bit and float samples: Welford within the piece.
struct RealAcc {
  uint64_t n;
  int64_t px, py, pz;
  double mean[4];
  double m2[4];
  double sum[4];
  double mn[4];
  double mx[4];
};

// A record's exact totals over every piece so far (8- and 16-bit data).
struct IntTotal {
  // 128 bits because Fold multiplies sq by the voxel count: 2^40 voxels of 16-bit data stay below
  // 2^112, far past what 64 bits hold.
  unsigned __int128 sum[4] = {};
  unsigned __int128 sq[4] = {};
};

// The result is indexed with the offsets below, so each channel's six doubles in MaskStat must
// stay adjacent and in that order. Any c above 2 selects the fourth channel.
double* Group(MaskStat& s, int c) {
  switch (c) {
    case 0: return &s.minR;
    case 1: return &s.minG;
    case 2: return &s.minB;
    default: return &s.minA;
  }
}
// Offsets within a channel group: min, max, sum, mean, M2, variance.
enum { kMin = 0, kMax = 1, kSum = 2, kMean = 3, kM2 = 4, kVar = 5 };

// Six significant digits: 1234567 comes out as 1.23457e+06.
std::string Format(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

}  // namespace

// Scratch state of one Calculate call, used only by the thread that runs it; that is why Fold's
// lock is needed for m_results and not for these tables.
struct MaskStatsCalculator::Measurement {
  glm::dvec3 centre{0.0};
  double voxelVolume = 1.0;
  std::vector<IntAcc> ints;
  std::vector<RealAcc> reals;
  std::vector<uint16_t> touched;        // labels of the piece, in the order met
  std::vector<int32_t> record;          // label -> index in m_results, -1 none
  std::vector<IntTotal> totals;         // by index in m_results
  glm::ivec3 q{0};                      // the piece's place in the box
  int channels = 0;
  bool integer = true;
};

MaskStatsCalculator::MaskStatsCalculator(ProjectIO::Project project) : m_project(std::move(project)) {}

MaskStatsCalculator::MaskStatsCalculator(const MaskStatsCalculator& other)
    : m_project(other.m_project),
      m_status(other.m_status.load()),
      m_numVoxelsProcessed(other.m_numVoxelsProcessed.load()),
      m_totalVoxelCount(other.m_totalVoxelCount.load()),
      m_results(other.GetResults()) {}

MaskStatsCalculator::MaskStatsCalculator(MaskStatsCalculator&& other) noexcept
    : m_project(std::move(other.m_project)),
      m_status(other.m_status.load()),
      m_numVoxelsProcessed(other.m_numVoxelsProcessed.load()),
      m_totalVoxelCount(other.m_totalVoxelCount.load()) {
  // The lock needs a statement of its own before the move, so the results are taken in the body
  // and not in the initializer list.
  std::lock_guard<std::mutex> lock(other.m_resultsMutex);
  m_results = std::move(other.m_results);
}

MaskStatsCalculator& MaskStatsCalculator::operator=(const MaskStatsCalculator& other) {
  if (this != &other) Assign(other.m_project, other, other.GetResults());
  return *this;
}

MaskStatsCalculator& MaskStatsCalculator::operator=(MaskStatsCalculator&& other) noexcept {
  if (this == &other) return *this;
  std::vector<MaskStat> results;
  {
    std::lock_guard<std::mutex> lock(other.m_resultsMutex);
    results = std::move(other.m_results);
  }
  Assign(std::move(other.m_project), other, std::move(results));
  return *this;
}

// The results arrive by value, already taken under the other object's lock, which has been
// released. Only one of the two mutexes is held at a time, so two threads assigning in opposite
// directions cannot deadlock.
void MaskStatsCalculator::Assign(ProjectIO::Project project, const MaskStatsCalculator& counters,
                                 std::vector<MaskStat> results) {
  m_project = std::move(project);
  m_status.store(counters.m_status.load());
  m_numVoxelsProcessed.store(counters.m_numVoxelsProcessed.load());
  m_totalVoxelCount.store(counters.m_totalVoxelCount.load());
  std::lock_guard<std::mutex> lock(m_resultsMutex);
  m_results = std::move(results);
}

MaskStatsCalculator::~MaskStatsCalculator() = default;

// Works in any state: set before Calculate, it makes the claim there fail, so the calculation
// never begins.
void MaskStatsCalculator::Stop() { m_status.store(MSS_STOPPED); }

std::vector<MaskStat> MaskStatsCalculator::GetResults() const {
  std::lock_guard<std::mutex> lock(m_resultsMutex);
  return m_results;
}

namespace {

#if defined(__SSE2__)
// One channel of 8-bit samples, 16 at a time: sums by absolute differences
// from zero, squares by multiply-adding the 16-bit halves, byte minimum and
// maximum. Integer arithmetic throughout, so exactly the scalar loop's sums.
void SumBytes(const uint8_t* p, int n, uint64_t& sum, uint64_t& sq, uint32_t& low, uint32_t& high) {
  const __m128i zero = _mm_setzero_si128();
  // Minimum starts at 255 and maximum at 0 in each byte, so the first real sample replaces both.
  __m128i sums = zero, squares = zero, mn = _mm_set1_epi8(char(0xFF)), mx = zero;
  int i = 0;
  // Only whole groups of 16 are taken here. For n = 40 the inner loop stops at 25, so it runs for
  // i = 0 and 16 and leaves bytes 32 to 39 to the scalar loop at the end.
  while (i + 16 <= n) {
    // Each 32-bit lane gains at most 4 * 255^2 a step: 4096 steps stay
    // below 2^31 before the lanes are widened into 64 bits.
    const int stop = std::min(n - 15, i + 16 * 4096);
    __m128i part = zero;
    for (; i < stop; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // The sum of differences from zero is the sum of the bytes, delivered as two 64-bit lanes of
      // eight bytes each.
      sums = _mm_add_epi64(sums, _mm_sad_epu8(v, zero));
      // Widening with zeros keeps the values non-negative in the signed 16-bit multiply that
      // follows.
      const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      part = _mm_add_epi32(part, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
      mn = _mm_min_epu8(mn, v);
      mx = _mm_max_epu8(mx, v);
    }
    squares = _mm_add_epi64(squares, _mm_add_epi64(_mm_unpacklo_epi32(part, zero), _mm_unpackhi_epi32(part, zero)));
  }
  // Halves folded onto each other until byte 0 holds the extreme.
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 8));
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 4));
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 2));
  mn = _mm_min_epu8(mn, _mm_srli_si128(mn, 1));
  mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 8));
  mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 4));
  mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 2));
  mx = _mm_max_epu8(mx, _mm_srli_si128(mx, 1));
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
  sum = lanes[0] + lanes[1];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), squares);
  sq = lanes[0] + lanes[1];
  // The low 32 bits still carry three neighbouring bytes, hence the mask.
  low = uint32_t(_mm_cvtsi128_si32(mn) & 0xFF);
  high = uint32_t(_mm_cvtsi128_si32(mx) & 0xFF);
  for (; i < n; ++i) {
    const uint32_t u = p[i];
    sum += u;
    sq += u * u;
    low = u < low ? u : low;
    high = u > high ? u : high;
  }
}
#endif

// The end of the run of labels[x]'s label that starts at x, at most limit.
inline int RunEnd(const uint16_t* labels, int x, int limit) {
  // The caller must pass x < limit; the voxel at x belongs to its own run, so the search starts
  // one further.
  const uint16_t label = labels[x];
  int end = x + 1;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(short(label));
  for (; end + 8 <= limit; end += 8) {
    const __m128i same = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + end)), wanted);
    const int mask = _mm_movemask_epi8(same);
    // Each 16-bit label yields two mask bits. If three labels match and the fourth differs, the
    // lowest clear bit is bit 6, and 6 / 2 = 3 voxels are added to the end.
    if (mask != 0xFFFF) return end + __builtin_ctz(~mask & 0xFFFF) / 2;
  }
#endif
  while (end < limit && labels[end] == label) ++end;
  return end;
}

// Voxels [x, end) of one row, all of one label, added to its record; exact,
// as the per-voxel sums are.
template <typename Sample, int K, typename Measurement>
void AddRun(Measurement& m, IntAcc& a, uint16_t label, const Sample* row, int x, int end, int y, int z) {
  const uint64_t count = uint64_t(end - x);
  // Must be read before n grows: it decides whether the label enters the touched list, which holds
  // each label once per piece, and whether minimum and maximum are set or compared.
  const bool first = a.n == 0;
  if (first) m.touched.push_back(label);
  a.n += count;
  // Sum of the x coordinates as an arithmetic series: for voxels 4 to 7, (4 + 7) * 4 / 2 = 22. The
  // product is always even, so the division loses nothing.
  a.px += (int64_t(x) + int64_t(end - 1)) * int64_t(count) / 2;
  a.py += int64_t(y) * int64_t(count);
  a.pz += int64_t(z) * int64_t(count);
  for (int c = 0; c < K; ++c) {
    uint64_t sum = 0, sq = 0;
    uint32_t low = std::numeric_limits<uint32_t>::max(), high = 0;
#if defined(__SSE2__)
    // The vector path needs samples of one channel lying side by side; interleaved channels and
    // runs under 16 voxels take the loop below.
    if constexpr (std::is_same_v<Sample, uint8_t> && K == 1) {
      if (end - x >= 16) {
        SumBytes(row + x, end - x, sum, sq, low, high);
        a.sum[c] += sum;
        a.sq[c] += sq;
        // The record starts zeroed, so comparing on the first run would pin the minimum at 0.
        a.mn[c] = first ? low : std::min(a.mn[c], low);
        a.mx[c] = first ? high : std::max(a.mx[c], high);
        continue;
      }
    }
#endif
    for (int i = x; i < end; ++i) {
      const uint32_t u = uint32_t(row[size_t(i) * K + c]);
      sum += u;
      sq += uint64_t(u) * u;
      low = u < low ? u : low;
      high = u > high ? u : high;
    }
    a.sum[c] += sum;
    a.sq[c] += sq;
    a.mn[c] = first ? low : std::min(a.mn[c], low);
    a.mx[c] = first ? high : std::max(a.mx[c], high);
  }
}

}  // namespace

template <typename Sample, int K>
bool MaskStatsCalculator::MeasurePiece(Measurement& m, const Raster& piece, const Raster& mask, glm::ivec3 maskStart,
                                       glm::ivec3 q) {
  // 32-bit integers are handled as doubles like the float types; only 8- and 16-bit samples get
  // exact integer sums.
  constexpr bool kInteger = sizeof(Sample) <= 2 && std::is_integral_v<Sample>;
  using Acc = std::conditional_t<kInteger, IntAcc, RealAcc>;
  std::vector<Acc>& table = [&]() -> std::vector<Acc>& {
    if constexpr (kInteger) return m.ints;
    else return m.reals;
  }();
  // Allocated at the first piece and reused. Fold resets just the labels that were touched, which
  // spares clearing 65536 entries per piece.
  if (table.empty()) table.assign(kLabels, Acc{});
  m.integer = kInteger;
  m.channels = K;
  m.q = q;
  const glm::ivec3 w = piece.GetSize();
  // Voxels outside the mask raster read label 0.
  const glm::ivec3 maskSize = mask.Valid() ? mask.GetSize() : glm::ivec3(0);
  // Number of voxels in each row that the mask covers. A mask 100 wide entered at 64 covers 36
  // voxels of a 64-wide piece; the other 28 read label 0.
  const int maskW = std::clamp(maskSize.x - maskStart.x, 0, w.x);
  bool stopped = false;
  for (int z = 0; z < w.z && !stopped; ++z)
    for (int y = 0; y < w.y; ++y) {
      // Polled once per row, which keeps the inner loops free of the check. The break leaves the y
      // loop and the flag ends the z loop.
      if (m_status.load(std::memory_order_relaxed) == MSS_STOPPED) {
        stopped = true;
        break;
      }
      const Sample* row = reinterpret_cast<const Sample*>(piece.GetScanLinePtr(y, z));
      const int my = maskStart.y + y, mz = maskStart.z + z;
      const uint16_t* labels = nullptr;
      // Rows above, below or beside the mask keep a null pointer and so count wholly as label 0.
      if (maskW > 0 && my >= 0 && my < maskSize.y && mz >= 0 && mz < maskSize.z)
        labels = reinterpret_cast<const uint16_t*>(mask.GetScanLinePtr(my, mz)) + maskStart.x;
      const int labelled = labels ? maskW : 0;
      if constexpr (kInteger) {
        // Runs of one label: their sums gather in registers and reach the
        // label's record once per run, not once per voxel.
        for (int x = 0; x < w.x;) {
          const uint16_t label = x < labelled ? labels[x] : 0;
          int end = x + 1;
          if (x < labelled) {
            end = RunEnd(labels, x, labelled);
          } else {
            end = w.x;  // past the mask every voxel reads label 0
          }
          AddRun<Sample, K>(m, table[label], label, row, x, end, y, z);
          x = end;
        }
        // Counted only after the row is complete. Calculate compares this count with the size of
        // the box to find out whether anything was left out.
        m_numVoxelsProcessed.fetch_add(uint64_t(w.x), std::memory_order_relaxed);
        continue;
      }
      for (int x = 0; x < w.x; ++x) {
        const uint16_t label = x < labelled ? labels[x] : 0;
        Acc& a = table[label];
        // Raised before use, because the running mean below divides by the count including this
        // voxel.
        const uint64_t n = ++a.n;
        if (n == 1) m.touched.push_back(label);
        a.px += x;
        a.py += y;
        a.pz += z;
        for (int c = 0; c < K; ++c) {
          const Sample v = row[size_t(x) * K + c];
          if constexpr (kInteger) {
            const uint32_t u = uint32_t(v);
            a.sum[c] += u;
            a.sq[c] += uint64_t(u) * u;
            if (n == 1 || u < a.mn[c]) a.mn[c] = u;
            if (n == 1 || u > a.mx[c]) a.mx[c] = u;
          } else {
            const double dv = double(v);
            a.sum[c] += dv;
            if (n == 1 || dv < a.mn[c]) a.mn[c] = dv;
            if (n == 1 || dv > a.mx[c]) a.mx[c] = dv;
            // The order matters: d uses the old mean, and the factor in m2 the new one. For
            // samples 2 and 4 the second step has d = 2, moves the mean from 2 to 3 and adds 1 *
            // 2, so m2 is 2.
            const double d = dv - a.mean[c];
            a.mean[c] += d / double(n);
            a.m2[c] += (dv - a.mean[c]) * d;
          }
        }
      }
      m_numVoxelsProcessed.fetch_add(uint64_t(w.x), std::memory_order_relaxed);
    }
  // Also done after a stop, so the rows already measured are kept in the results and the scratch
  // tables are empty again.
  Fold(m);
  return !stopped;
}

// Adds the piece's per-label shares to the records (pairwise combination of
// counts, means and M2) and clears them for the next piece.
void MaskStatsCalculator::Fold(Measurement& m) {
  // Held for the whole merge, so a reader of the results sees a piece completely or not at all.
  std::lock_guard<std::mutex> lock(m_resultsMutex);
  for (uint16_t label : m.touched) {
    uint64_t nb = 0;
    glm::dvec3 pos(0.0);
    double mean[4] = {}, m2[4] = {}, sum[4] = {}, mn[4] = {}, mx[4] = {};
    IntAcc intShare{};
    if (m.integer) {
      IntAcc& a = m.ints[label];
      nb = a.n;
      pos = glm::dvec3(double(a.px), double(a.py), double(a.pz));
      // Copied out and then zeroed, which leaves the slot ready for the next piece.
      intShare = a;
      a = IntAcc{};
    } else {
      RealAcc& a = m.reals[label];
      nb = a.n;
      pos = glm::dvec3(double(a.px), double(a.py), double(a.pz));
      for (int c = 0; c < m.channels; ++c) {
        sum[c] = a.sum[c];
        mean[c] = a.mean[c];
        m2[c] = a.m2[c];
        mn[c] = a.mn[c];
        mx[c] = a.mx[c];
      }
      a = RealAcc{};
    }
    if (nb == 0) continue;
    int32_t& index = m.record[label];
    // First sight of this label in the whole run. The record and its exact totals are appended
    // together, so one index serves both vectors.
    if (index < 0) {
      index = int32_t(m_results.size());
      MaskStat fresh;
      fresh.maskId = label;
      m_results.push_back(fresh);
      m.totals.emplace_back();
    }
    MaskStat& r = m_results[size_t(index)];
    const uint64_t na = r.voxelCount;
    const uint64_t n = na + nb;
    r.voxelCount = n;
    r.voxelVolumes = double(n) * m.voxelVolume;
    // Positions were summed from the piece's own corner; the shift to the box centre is the same
    // for all its voxels and is added once, times their number. In a box 10 wide (centre 4.5), a
    // voxel at x = 1 of a piece at 4 contributes 1 + 4 - 4.5 = 0.5.
    r.voxelPositionsFromCenterSum += pos + double(nb) * (glm::dvec3(m.q) - m.centre);
    if (m.channels > 0) r.numChannels = m.channels;
    if (m.integer) {
      // Exact: the mean and M2 follow from the integer totals.
      IntTotal& t = m.totals[size_t(index)];
      for (int c = 0; c < m.channels; ++c) {
        double* g = Group(r, c);
        t.sum[c] += intShare.sum[c];
        t.sq[c] += intShare.sq[c];
        g[kMin] = na == 0 ? double(intShare.mn[c]) : std::min(g[kMin], double(intShare.mn[c]));
        g[kMax] = na == 0 ? double(intShare.mx[c]) : std::max(g[kMax], double(intShare.mx[c]));
        g[kSum] = double(t.sum[c]);
        g[kMean] = double(t.sum[c]) / double(n);
        // The numerator is formed in integers, so no digits cancel when the two large terms are
        // close. For samples 2 and 4: (20 * 2 - 6 * 6) / 2 = 2. It cannot drop below zero, so the
        // unsigned subtraction does not wrap.
        g[kM2] = double(t.sq[c] * n - t.sum[c] * t.sum[c]) / double(n);
      }
      continue;
    }
    for (int c = 0; c < m.channels; ++c) {
      double* g = Group(r, c);
      // No earlier share exists to combine with, so this one is taken over as it is.
      if (na == 0) {
        g[kMin] = mn[c];
        g[kMax] = mx[c];
        g[kSum] = sum[c];
        g[kMean] = mean[c];
        g[kM2] = m2[c];
        continue;
      }
      g[kMin] = std::min(g[kMin], mn[c]);
      g[kMax] = std::max(g[kMax], mx[c]);
      g[kSum] += sum[c];
      // Taken before the mean moves, since the M2 term needs the distance between the two old
      // means. Merging {2, 4} (mean 3, M2 2) with {9}: delta is 6, the mean becomes 3 + 6 / 3 = 5
      // and M2 becomes 2 + 36 * 2 / 3 = 26.
      const double delta = mean[c] - g[kMean];
      g[kMean] += delta * double(nb) / double(n);
      g[kM2] += m2[c] + delta * delta * (double(na) * double(nb) / double(n));
    }
  }
  m.touched.clear();
  // The derived values are refreshed after every piece, so results read midway have a centroid and
  // variance that fit their counts.
  for (MaskStat& r : m_results) {
    if (r.voxelCount == 0) continue;
    const glm::dvec3 centroid = r.voxelPositionsFromCenterSum / double(r.voxelCount);
    r.centroidX = centroid.x;
    r.centroidY = centroid.y;
    r.centroidZ = centroid.z;
    for (int c = 0; c < r.numChannels; ++c) {
      double* g = Group(r, c);
      // Sample variance, divided by n - 1: an M2 of 26 over three voxels gives 13. One voxel alone
      // would divide by zero and gets 0.
      g[kVar] = r.voxelCount > 1 ? g[kM2] / double(r.voxelCount - 1) : 0.0;
    }
  }
}

bool MaskStatsCalculator::Calculate(const std::string& experiment, bool useMaskOctree, int regionIndex) {
  int32_t expected = MSS_NOT_STARTED;
  // Lets a single call through, even if several threads try; an object that has finished, failed
  // or been stopped is refused.
  if (!m_status.compare_exchange_strong(expected, MSS_CALCULATING)) return false;
  auto fail = [this](const char* why) {
    LOG_WITH_POSITION(LOG_ERROR, "Mask statistics: %s", why);
    // Exchanged rather than stored, so that a Stop arriving in the meantime is not overwritten by
    // the failure.
    int32_t calculating = MSS_CALCULATING;
    m_status.compare_exchange_strong(calculating, MSS_FAILED);
    return false;
  };
  if (!IsProjectReadable(m_project)) return fail("the project is not open");
  if (dynamic_cast<ProjectIO::ProjectImplReadOnly*>(m_project.GetImpl()))
    return fail("this kind of project cannot be read block by block");

  const int height = m_project.GetPyramidHeight();
  glm::vec3 size(0.0f);
  glm::vec3 offset(0.0f);
  Raster regionMask;
  MaskOctreeReader reader;
  if (useMaskOctree) {
    // The source's own size: the pyramid's padding beyond it holds no data.
    size = glm::vec3(m_project.GetSourceDimensionsInUnitVoxels());
    reader.Init(m_project, m_project.GetDataType(), m_project.GetChannelCount(), m_project.GetBlockSize(), 0, height);
  } else {
    // Stored regions are placed in the padded pyramid's frame.
    const ProjectIO::CoordinateFrame frame(glm::vec3(1.0f), glm::vec3(m_project.GetProjectDimensionsInUnitVoxels()));
    const glm::vec3 a = glm::trunc(m_project.GetMinROIPoint(experiment, regionIndex));
    const glm::vec3 b = glm::trunc(m_project.GetMaxROIPoint(experiment, regionIndex));
    const glm::vec3 a2 = frame.FromCustomFrame(a, ProjectIO::CoordinateFrame::BottomLeft,
                                               ProjectIO::CoordinateFrame::PhysicalUnits);
    const glm::vec3 b2 = frame.FromCustomFrame(b, ProjectIO::CoordinateFrame::BottomLeft,
                                               ProjectIO::CoordinateFrame::PhysicalUnits);
    size = glm::trunc(glm::abs(a2 - b2));
    offset = a2;
    regionMask = m_project.GetMaskRaster(experiment, glm::ivec3(size), regionIndex);
  }

  Measurement m;
  // Voxel indices run from 0 to size - 1, so the middle of 10 voxels is 4.5 and that of a single
  // voxel is 0. Centroids are measured from here, not from the box's corner.
  m.centre = (glm::dvec3(size) - 1.0) * 0.5;
  m.centre = glm::dvec3(glm::vec3(m.centre));  // kept as floats
  m.record.assign(kLabels, -1);
  m_totalVoxelCount.store(uint64_t(size.x) * uint64_t(size.y) * uint64_t(size.z));
  const glm::vec3 voxelSize = m_project.GetVoxelSize();
  m.voxelVolume = double(voxelSize.x * voxelSize.y * voxelSize.z);

  bool unsupported = false;
  const bool visited = ForEachBlockInRegion(
      m_project, 0, height, offset, size, true, [&](const PositionedBlock& block, const Raster& piece) {
        const glm::ivec3 origin(block.offset);
        // lo is where the box begins inside the block, q where the block begins inside the box; on
        // each axis at least one is 0. For a box starting at 100 and blocks of 64, the block at 64
        // has lo 36 and q 0, the one at 128 has lo 0 and q 28.
        const glm::ivec3 lo = glm::max(glm::ivec3(0), glm::ivec3(offset) - origin);
        const glm::ivec3 q = glm::max(glm::ivec3(0), origin - glm::ivec3(offset));
        Raster mask = regionMask;
        // A region mask spans the whole box and is entered at the piece's place in it. A mask
        // block from the octree spans just its own block, so there the entry point is lo.
        glm::ivec3 maskStart = q;
        if (useMaskOctree) {
          mask = reader.GetBlockByPoint(0, height, block.offset).first;
          maskStart = lo;
        }
        // Sample type and channel count are fixed here once per piece, so the inner loops need no
        // type checks. A false result, as after a stop, ends the visit.
        switch (piece.GetDataType()) {
          case Raster::R8: return MeasurePiece<uint8_t, 1>(m, piece, mask, maskStart, q);
          case Raster::RG8: return MeasurePiece<uint8_t, 2>(m, piece, mask, maskStart, q);
          case Raster::RGB8: return MeasurePiece<uint8_t, 3>(m, piece, mask, maskStart, q);
          case Raster::RGBA8: return MeasurePiece<uint8_t, 4>(m, piece, mask, maskStart, q);
          case Raster::R16: return MeasurePiece<uint16_t, 1>(m, piece, mask, maskStart, q);
          case Raster::RG16: return MeasurePiece<uint16_t, 2>(m, piece, mask, maskStart, q);
          case Raster::RGB16: return MeasurePiece<uint16_t, 3>(m, piece, mask, maskStart, q);
          case Raster::RGBA16: return MeasurePiece<uint16_t, 4>(m, piece, mask, maskStart, q);
          case Raster::R32: return MeasurePiece<uint32_t, 1>(m, piece, mask, maskStart, q);
          case Raster::RG32: return MeasurePiece<uint32_t, 2>(m, piece, mask, maskStart, q);
          case Raster::RGB32: return MeasurePiece<uint32_t, 3>(m, piece, mask, maskStart, q);
          case Raster::RGBA32: return MeasurePiece<uint32_t, 4>(m, piece, mask, maskStart, q);
          case Raster::RF: return MeasurePiece<float, 1>(m, piece, mask, maskStart, q);
          case Raster::RGF: return MeasurePiece<float, 2>(m, piece, mask, maskStart, q);
          case Raster::RGBF: return MeasurePiece<float, 3>(m, piece, mask, maskStart, q);
          case Raster::RGBAF: return MeasurePiece<float, 4>(m, piece, mask, maskStart, q);
          case Raster::RHF:
          case Raster::RGHF:
          case Raster::RGBHF:
          // With zero channels the sample loops do nothing: half-float data gets counts, volumes
          // and centroids, and its samples are never read.
          case Raster::RGBAHF: return MeasurePiece<uint8_t, 0>(m, piece, mask, maskStart, q);
        }
        unsupported = true;
        ErrorMessage("The data type of this project is not supported for statistics");
        return false;
      });
  // Checked first, because the aborted visit also leaves the voxel count short and would otherwise
  // be reported as unreadable blocks.
  if (unsupported) return fail("unsupported data type");
  // A requested stop is not an error: nothing is logged, and the results gathered so far remain.
  if (m_status.load() == MSS_STOPPED) return false;
  if (!visited || m_numVoxelsProcessed.load() != m_totalVoxelCount.load())
    return fail("some blocks of the box could not be read");
  int32_t calculating = MSS_CALCULATING;
  // Fails if Stop came after the last row; the status then stays stopped and the caller gets
  // false.
  m_status.compare_exchange_strong(calculating, MSS_FINISHED);
  return m_status.load() == MSS_FINISHED;
}

bool MaskStatsCalculator::ExportResultsToCSV(const std::string& path) {
  // Works on a copy, so the lock is not held while the text is built and the file is written.
  std::vector<MaskStat> results;
  {
    std::lock_guard<std::mutex> lock(m_resultsMutex);
    std::stable_sort(m_results.begin(), m_results.end(),
                     [](const MaskStat& a, const MaskStat& b) { return a.maskId < b.maskId; });
    results = m_results;
  }
  std::string csv;
  // Without any record the file is still written, but empty and without a header.
  if (!results.empty()) {
    const glm::vec3 vs = m_project.IsBound() ? m_project.GetVoxelSize() : glm::vec3(1.0f);
    std::string unit = m_project.IsBound() ? m_project.GetVoxelUnit() : std::string();
    // An unset unit falls back to voxels.
    if (unit.empty() || unit == "??") unit = "voxels";
    // The cubed sign in the header is a single Latin-1 byte, so the two-byte UTF-8 mu is replaced
    // by the Latin-1 micro sign to keep one encoding.
    if (unit == "\xCE\xBCm") unit = "\xB5m";
    csv = "Mask,Volume (" + unit + "\xB3),Centroid X (" + unit + "),Centroid Y (" + unit + "),Centroid Z (" + unit +
          ")";
    const int channels = std::min(results.front().numChannels, 4);
    if (channels == 1) {
      csv += ",Min Intensity,Max Intensity,Sum Intensity,Mean Intensity,Standard Deviation Intensity";
    } else {
      for (int c = 1; c <= channels; ++c) {
        const std::string ch = " Ch. " + std::to_string(c) + " Intensity";
        csv += ",Min" + ch + ",Max" + ch + ",Sum" + ch + ",Mean" + ch + ",Standard Deviation" + ch;
      }
    }
    for (MaskStat& r : results) {
      // Centroids are stored in voxels and scaled here by the voxel size of their axis; the volume
      // was already scaled in Fold.
      csv += "\n" + std::to_string(r.maskId) + "," + Format(r.voxelVolumes) + "," +
             Format(double(vs.x) * r.centroidX) + "," + Format(double(vs.y) * r.centroidY) + "," +
             Format(double(vs.z) * r.centroidZ);
      for (int c = 0; c < std::min(r.numChannels, 4); ++c) {
        const double* g = Group(r, c);
        csv += "," + Format(g[kMin]) + "," + Format(g[kMax]) + "," + Format(g[kSum]) + "," + Format(g[kMean]) + "," +
               Format(std::sqrt(g[kVar]));
      }
    }
  }
  const auto result = SWCP::detail::ReplaceFileContent(path, csv);
  if (result != SWCP::detail::WriteResult::Written) {
    LOG_WITH_POSITION(LOG_ERROR, "The statistics could not be written to %s", path.c_str());
    return false;
  }
  return true;
}
