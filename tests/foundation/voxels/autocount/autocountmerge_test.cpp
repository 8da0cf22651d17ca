// The CPU parts of automatic counting: the histogram threshold, the k-d tree,
// merging of climber end points and the CPU climber, against independent
// numpy/scipy references where there is one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/voxels/autocount/climber.h"
#include "foundation/voxels/autocount/histogramthreshold.h"
#include "foundation/voxels/autocount/kdtree.h"
#include "foundation/voxels/autocount/rawfiles.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

// Two of the tests, for the histogram threshold and the k-d tree, write random input as raw files,
// let autocount.py compute the answer and count the entries that differ. Their generators have
// fixed seeds, so a failure can be repeated. The other tests use inputs small enough to work out
// by hand, and feed the climber either end points directly or tiny rasters made with the Volume
// and Set helpers. The fixture supplies only the temporary home and the raw file access, so no GL
// context is set up here.
class AutoCountCpuTest : public vxtest::TempHomeTest {
 protected:
  template <typename T>
  std::string Write(const std::string& name, const std::vector<T>& values) {
    return vxtest::WriteRawFile(Home() + "/" + name, values);
  }
  template <typename T>
  std::vector<T> Read(const std::string& path) {
    return vxtest::ReadRawFile<T>(path);
  }
};

TEST_F(AutoCountCpuTest, HistogramThresholdMatchesNumpyOnRandomHistograms) {
  constexpr int kBins = 255, kCount = 1000;
  std::mt19937 random(36);
  // Holds the histograms end to end, kBins values each. The script gets only the bin count to
  // split them by, and returns one int32 per histogram in the same order.
  std::vector<double> all;
  std::vector<std::vector<double>> histograms;
  for (int h = 0; h < kCount; ++h) {
    // Mixtures of two bumps over a noisy floor, some with empty stretches.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double c0 = u(random) * 120, c1 = 120 + u(random) * 130, w0 = 3 + u(random) * 30, w1 = 3 + u(random) * 30;
    const double a0 = u(random) * 1e5, a1 = u(random) * 1e4, floor = u(random) * 50;
    std::vector<double> counts(kBins);
    for (int i = 0; i < kBins; ++i) {
      double v = a0 * std::exp(-(i - c0) * (i - c0) / (2 * w0 * w0)) + a1 * std::exp(-(i - c1) * (i - c1) / (2 * w1 * w1));
      v = std::floor(v + floor * u(random));
      // Every fifth histogram loses bins 0 to 2 of each run of seven, which leaves gaps even
      // inside the bumps.
      if (h % 5 == 0 && i % 7 < 3) v = 0;
      counts[i] = v;
    }
    // Must come before the move on the next line, which leaves counts without its values.
    all.insert(all.end(), counts.begin(), counts.end());
    histograms.push_back(std::move(counts));
  }
  const std::string out = Home() + "/thresholds.i32";
  ASSERT_ORACLE_OK(vxtest::RunOracle("autocount.py", {"threshold", Write("h.f64", all), std::to_string(kBins), out}));
  const std::vector<int32_t> expected = Read<int32_t>(out);
  ASSERT_EQ(expected.size(), histograms.size());
  int mismatches = 0;
  for (size_t h = 0; h < histograms.size(); ++h) {
    const int index = FindHistogramThreshold(histograms[h]);
    // A threshold splits between two bins, so 255 bins leave 254 places, 0 to 253.
    EXPECT_LE(index, kBins - 2);
    if (index != expected[h]) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST_F(AutoCountCpuTest, HistogramThresholdSplitsPeaksAndHandlesEmptyInput) {
  std::vector<double> peaks(255, 0.0);
  for (int i = 0; i < 255; ++i)
    peaks[i] = 1000 * std::exp(-(i - 50.0) * (i - 50.0) / 50.0) + 1000 * std::exp(-(i - 200.0) * (i - 200.0) / 50.0);
  const int split = FindHistogramThreshold(peaks);
  // The bumps are centred on 50 and 200 with a sigma of 5 (2 * 5 * 5 = 50). A split between 61 and
  // 189 therefore lies at least two sigma from both peaks.
  EXPECT_GT(split, 60);
  EXPECT_LT(split, 190);

  EXPECT_EQ(FindHistogramThreshold(std::vector<double>(255, 0.0)), 0);
  EXPECT_EQ(FindHistogramThreshold({5.0}), 0);
  EXPECT_EQ(FindHistogramThreshold({}), 0);
  // Both sums have one entry fewer than the input, one for each possible split. Entry i holds the
  // total up to bin i in the first and after bin i in the second, so here 1 + 5 and 3 + 3 both
  // make 6.
  EXPECT_EQ(CumulativeSum({1, 2, 3}), (std::vector<double>{1, 3}));
  EXPECT_EQ(ReverseCumulativeSum({1, 2, 3}), (std::vector<double>{5, 3}));
}

TEST_F(AutoCountCpuTest, OverlapOfTwoSpheres) {
  struct Case {
    float d, r, expected;
  };
  // The values are the shared volume of two spheres of radius r at distance d, over the volume of
  // their union. With the common factor pi / 12 left out, the shared part is (4r + d)(2r - d)^2
  // and the two spheres make 32r^3. For d = 1, r = 1 that is 5 / (32 - 5) = 5/27. At d = 3 the
  // formula alone would be positive again, so spheres that do not touch need their own case.
  const Case cases[] = {
      {0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 5.0f / 27.0f}, {1.5f, 1.0f, 11.0f / 245.0f},
      {2.0f, 1.0f, 0.0f}, {3.0f, 1.0f, 0.0f},          {2.0f, 2.0f, 5.0f / 27.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(Climber::Overlap(c.d, c.r), c.expected, 1e-6f) << c.d << " " << c.r;
  // The link breaks between 1.2 and 1.3 (for r = 1).
  EXPECT_GT(Climber::Overlap(1.2f, 1.0f), Climber::kLinkOverlap);
  // The overlap is about 0.116 at 1.2 and 0.088 at 1.3, so kLinkOverlap has to lie between the
  // two.
  EXPECT_LT(Climber::Overlap(1.3f, 1.0f), Climber::kLinkOverlap);
}

TEST_F(AutoCountCpuTest, MergeCandidatesJoinsLinkedPointsOnly) {
  // Kernel 1 voxel of size 1: r = 1.
  Climber climber(glm::vec3(1.0f), glm::vec3(1.0f), false);
  const glm::vec3 a(10, 10, 10), b(11, 10, 10), far(20, 10, 10);

  EXPECT_TRUE(climber.MergeCandidates({}).empty());
  EXPECT_FLOAT_EQ(climber.GetProgress(), 1.0f);

  std::vector<glm::vec3> one = climber.MergeCandidates({a});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], a);

  std::vector<glm::vec3> duplicates = climber.MergeCandidates({a, a, far});
  ASSERT_EQ(duplicates.size(), 2u);
  // Compared as sets, since the order of the merged points is not part of what is checked.
  EXPECT_EQ(std::set<float>({duplicates[0].x, duplicates[1].x}), std::set<float>({10.0f, 20.0f}));

  // Three climbers on a, one on b (linked at distance 1): one point at the
  // climber-weighted centroid.
  std::vector<glm::vec3> linked = climber.MergeCandidates({a, a, a, b});
  ASSERT_EQ(linked.size(), 1u);
  // (3 * 10 + 11) / 4 = 10.25. Repeated end points must keep their count as a weight; merging them
  // to one first would give 10.5.
  EXPECT_NEAR(linked[0].x, 10.25f, 1e-5f);
  EXPECT_FLOAT_EQ(climber.GetProgress(), 1.0f);

  // Distance 1.5 is not linked.
  EXPECT_EQ(climber.MergeCandidates({a, a + glm::vec3(1.5f, 0, 0)}).size(), 2u);

  // The radius is in world units: voxels of 0.5 halve it.
  Climber fine(glm::vec3(0.5f), glm::vec3(2.0f), false);
  // A kernel of 2 voxels of size 0.5 gives r = 1 again, so the same pairs link and stay apart as
  // with the first climber.
  EXPECT_EQ(fine.MergeCandidates({a, b}).size(), 1u);
  EXPECT_EQ(fine.MergeCandidates({a, a + glm::vec3(1.5f, 0, 0)}).size(), 2u);
}

TEST_F(AutoCountCpuTest, KDTreeRadiusQueriesEqualCKDTree) {
  constexpr int kPoints = 10000;
  constexpr double kRadius = 3.0;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> u(0.0, 60.0);
  std::vector<KDTree::Point> points;
  std::vector<double> flat;
  for (int i = 0; i < kPoints; ++i) {
    // Some exact repeats and shared coordinates, as climber end points have.
    KDTree::Point p{std::round(u(random) * 4) / 4, std::round(u(random) * 4) / 4, std::round(u(random))};
    // The first repeat is at i = 1, when points already holds an entry for back().
    if (i % 50 == 1) p = points.back();
    points.push_back(p);
    flat.insert(flat.end(), p.begin(), p.end());
  }
  const std::string out = Home() + "/neighbours.i32";
  ASSERT_ORACLE_OK(vxtest::RunOracle("autocount.py", {"kdtree", Write("p.f64", flat), "3.0", out}));
  // The file is a run of records, one per point: a count, then that many neighbour indices. With a
  // count of 3 at position 0, the indices are at 1 to 3 and the next count is at 4.
  const std::vector<int32_t> expected = Read<int32_t>(out);

  const KDTree tree(points);
  size_t at = 0;
  int mismatches = 0;
  for (int i = 0; i < kPoints; ++i) {
    // Stops before a count is read past the end if the script wrote too little.
    ASSERT_LT(at, expected.size());
    const std::set<int32_t> want(expected.begin() + at + 1, expected.begin() + at + 1 + expected[at]);
    at += 1 + static_cast<size_t>(expected[at]);
    // Sets, because the tree may return neighbours in another order than the script.
    std::set<int32_t> got;
    for (size_t index : tree.NeighborIndices(points[i], kRadius)) got.insert(static_cast<int32_t>(index));
    if (got != want) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);

  const KDTree single({{1.0, 2.0, 3.0}});
  EXPECT_EQ(single.NeighborIndices({1.0, 2.0, 3.0}, 0.0), (std::vector<size_t>{0}));
  // The distance is exactly 0.5, so the radius is inclusive. The radius of 0 above relies on this
  // too.
  EXPECT_EQ(single.NeighborPoints({1.0, 2.0, 3.5}, 0.5), (std::vector<KDTree::Point>{{1.0, 2.0, 3.0}}));
  // A query with two coordinates does not fit a tree of three and finds nothing, however large the
  // radius.
  EXPECT_TRUE(single.NeighborIndices({1.0, 2.0}, 10.0).empty());
}

Raster Volume(glm::ivec3 size) { return Raster::ConstructEmpty(Raster::R8, size); }
void Set(Raster& r, int x, int y, int z, uint8_t v) { r.GetScanLinePtr(y, z)[x] = v; }

TEST_F(AutoCountCpuTest, CpuClimberMovesToThePlateauCentroid) {
  // A plateau of the maximum at x = 2..4 (y = z = 2) of a 7 x 5 x 5 volume;
  // the seed (2, 2, 2) lies on it.
  Raster r = Volume(glm::ivec3(7, 5, 5));
  for (int x = 2; x <= 4; ++x) Set(r, x, 2, 2, 200);
  Climber climber(glm::vec3(1.0f), glm::vec3(2.0f), true);
  const std::vector<glm::vec3> points = climber.RunOnCPU(r, glm::vec3(100.0f), glm::vec3(1.0f));
  // Without this check, the loop below would pass on an empty result.
  ASSERT_FALSE(points.empty());
  // Voxel (3, 2, 2) is the middle voxel of the 7 x 5 x 5 box.
  for (const glm::vec3& p : points) EXPECT_EQ(p, glm::vec3(100.0f));
}

TEST_F(AutoCountCpuTest, CpuClimberKeepsEndPointsOf128AndMore) {
  struct Case {
    uint8_t peak;
    bool kept;
  };
  for (const Case c : {Case{127, false}, Case{128, true}, Case{255, true}}) {
    Raster r = Volume(glm::ivec3(9, 9, 9));
    // The value falls by 10 per shell around (4, 4, 4), down to peak - 20 at the edge of the 5 x 5
    // x 5 cube. The lowest is 107, so nothing wraps below zero.
    for (int z = 2; z <= 6; ++z)
      for (int y = 2; y <= 6; ++y)
        for (int x = 2; x <= 6; ++x) Set(r, x, y, z, static_cast<uint8_t>(c.peak - 10 * std::max({std::abs(x - 4), std::abs(y - 4), std::abs(z - 4)})));
    Climber climber(glm::vec3(1.0f), glm::vec3(2.0f), true);
    // Every climber ends on the peak, the box's middle voxel: at the centre.
    const std::vector<glm::vec3> points = climber.RunOnCPU(r, glm::vec3(1, 2, 3), glm::vec3(1.0f));
    if (!c.kept) {
      EXPECT_TRUE(points.empty()) << int(c.peak);
      continue;
    }
    ASSERT_FALSE(points.empty()) << int(c.peak);
    for (const glm::vec3& p : points) EXPECT_EQ(p, glm::vec3(1, 2, 3)) << int(c.peak);
  }
  // Not an 8-bit raster: nothing, and no read of the wrong width.
  Climber climber(glm::vec3(1.0f), glm::vec3(2.0f), true);
  EXPECT_TRUE(climber.RunOnCPU(Raster::ConstructEmpty(Raster::R16, glm::ivec3(4)), glm::vec3(0), glm::vec3(1)).empty());
}

}  // namespace
