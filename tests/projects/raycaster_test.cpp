// The ray caster without a volume: intake of ray results, grid sizing,
// surface detection and the CSV of saved sites.
#include "projects/raycaster.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>

#include "support/logcapture.h"
#include "support/python.h"
#include "support/temphome.h"

namespace {

using Rays = std::vector<std::vector<float>>;

// rays x samples, each sample's value made by value(ray, sample), weight 1.
template <typename F>
Rays MakeRays(int rays, int samples, F value) {
  Rays out(static_cast<size_t>(rays), std::vector<float>(static_cast<size_t>(samples)));
  for (int i = 0; i < rays; ++i)
    for (int k = 0; k < samples; ++k) out[size_t(i)][size_t(k)] = value(i, k);
  return out;
}

Rays Ones(int rays, int samples) {
  return MakeRays(rays, samples, [](int, int) { return 1.0f; });
}

TEST(RayCasterIntake, HistogramEntriesFollowTheSampleCount) {
  struct Case {
    int samples;
    int zeroEntries;
    // An entry and the sample whose mean it keeps (the latest that maps to it).
    int entry;
    int sample;
  };
  // 256 samples: round(k x 255 / 256) reaches 254 at most, entry 255 stays.
  for (const Case& c : {Case{256, 1, 7, 7}, Case{512, 0, 1, 3}, Case{100, 156, 3, 1}}) {
    SCOPED_TRACE(c.samples);
    RayCaster caster;
    // Mean of sample k is k + 1: distinct and positive everywhere.
    caster.SetRayResults(MakeRays(4, c.samples, [](int, int k) { return float(k + 1); }), {},
                         Ones(4, c.samples));
    ASSERT_TRUE(caster.HasResults());
    const std::vector<glm::vec4> histogram = caster.GetHistogram();
    ASSERT_EQ(histogram.size(), 256u);
    int zeros = 0;
    float peak = 0.0f;
    for (const glm::vec4& entry : histogram) {
      zeros += entry.x == 0.0f;
      peak = std::max(peak, entry.x);
      EXPECT_EQ(entry.x, entry.w);
    }
    EXPECT_EQ(zeros, c.zeroEntries);
    EXPECT_FLOAT_EQ(peak, 1.0f);
    EXPECT_FLOAT_EQ(histogram[size_t(c.entry)].x, float(c.sample + 1) / float(c.samples));
    EXPECT_EQ(caster.GetSamplesPerRay(), c.samples);
  }
}

TEST(RayCasterIntake, EmptySamplesCarryTheLastValueAndRaggedResultsAreRefused) {
  RayCaster caster;
  caster.SetRayResults({{5, 6, 8, 7, 9}, {4, 4, 4, 4, 4}}, {}, {{0, 0, 2, 0, -1}, {1, 1, 1, 1, 1}});
  const std::vector<float> expected = {5, 5, 4, 4, 0};  // received, carried, 8/2, carried, negative weight
  EXPECT_EQ(caster.GetProfiles()[0], expected);
  // Mean per sample: value sums over weight sums.
  EXPECT_FLOAT_EQ(caster.GetMeanProfile()[2], 12.0f / 3.0f);
  EXPECT_FLOAT_EQ(caster.GetMeanProfile()[0], 9.0f / 1.0f);

  for (const auto& [values, weights] :
       {std::pair<Rays, Rays>{{{1, 2, 3}, {1, 2}}, {{1, 1, 1}, {1, 1}}},
        std::pair<Rays, Rays>{{{1, 2, 3}, {1, 2, 3}}, {{1, 1, 1}}}}) {
    RayCaster fresh;
    vxtest::LogCapture log;
    fresh.SetRayResults(values, {}, weights);
    EXPECT_FALSE(fresh.HasResults());
    EXPECT_TRUE(log.Contains("uneven")) << log.Text();
  }
}

TEST(RayCasterIntake, NineAndTenRaysMakeOneThreeByThreeGrid) {
  for (const int rays : {9, 10}) {
    SCOPED_TRACE(rays);
    RayCaster caster;
    // A sample body in the middle of every ray.
    caster.SetRayResults(MakeRays(rays, 10, [](int, int k) { return k >= 3 && k <= 6 ? 1.0f : 0.0f; }), {},
                         Ones(rays, 10));
    const std::vector<glm::vec2>& coords = caster.GetSiteCoords();
    ASSERT_EQ(coords.size(), 9u);
    const float third = 2.0f / 3.0f;
    EXPECT_FLOAT_EQ(coords[0].x, -third);
    EXPECT_FLOAT_EQ(coords[0].y, -third);
    EXPECT_FLOAT_EQ(coords[4].x, 0.0f);
    EXPECT_FLOAT_EQ(coords[5].x, third);  // row 1, column 2
    EXPECT_FLOAT_EQ(coords[5].y, 0.0f);
    caster.FindSurfaces();
    ASSERT_EQ(caster.GetSites().size(), 9u);
    EXPECT_FLOAT_EQ(caster.GetSites()[8].x, 1.0f - 2.0f * 3.5f / 10.0f);
    EXPECT_FLOAT_EQ(caster.GetSites()[8].y, 1.0f - 2.0f * 6.5f / 10.0f);
  }
}

TEST(RayCasterIntake, GridSizeStaysWithinOneAndTwoHundredFiftySix) {
  struct Case {
    glm::vec3 axis;  // first column of the box
    glm::vec3 voxel;
    float expected;
  };
  for (const Case& c : {Case{{10, 0, 0}, {1, 1, 1}, 16},       // 0.8 x 20 voxels
                        Case{{3, 4, 0}, {0.5f, 0.5f, 1}, 16},  // 0.8 x |(12, 16, 0)|
                        Case{{0.1f, 0, 0}, {1, 1, 1}, 1},      // rounds to 0
                        Case{{1000, 0, 0}, {1, 1, 1}, 256},
                        Case{{10, 0, 0}, {0, 1, 1}, 256},  // a flat voxel: as many as allowed
                        Case{{0, 0, 0}, {0, 0, 0}, 1}}) {  // no number at all: the fewest
    RayCaster caster;
    glm::mat4 box(1.0f);
    box[0] = glm::vec4(c.axis, 0.0f);
    caster.SetTransform(box);
    caster.ComputeGridSize(c.voxel);
    EXPECT_EQ(caster.GetGridSize(), glm::vec2(c.expected)) << c.axis.x << " " << c.voxel.x;
  }
}

// Surfaces: the first and last sample above a tenth of the reference levels
// inside the threshold window; swapped ones meet in the window's middle;
// missing ones sit above the box.
TEST(RayCasterSurfaces, TopAndBottomFollowTheReferenceLevels) {
  RayCaster caster;
  const int n = 20;
  // Ray 0: body 5..14; ray 1: body 8..9 plus faint noise (below a tenth);
  // ray 2: empty; ray 3: only noise before the window.
  Rays values = MakeRays(4, n, [](int ray, int k) {
    if (ray == 0) return k >= 5 && k <= 14 ? 10.0f : 0.0f;
    if (ray == 1) return k >= 8 && k <= 9 ? 10.0f : 0.5f;
    return 0.0f;
  });
  caster.SetRayResults(values, {}, Ones(4, n));
  caster.FindSurfaces();
  const std::vector<glm::vec3>& sites = caster.GetSites();
  ASSERT_EQ(sites.size(), 4u);
  auto height = [&](int sample) { return 1.0f - 2.0f * (float(sample) + 0.5f) / float(n); };
  // The mean profile at both window ends is 0.125 (noise / 4): a tenth of it
  // is below the noise, so ray 1's noise counts as sample.
  EXPECT_FLOAT_EQ(sites[0].x, height(5));
  EXPECT_FLOAT_EQ(sites[0].y, height(14));
  EXPECT_FLOAT_EQ(sites[1].x, height(0));
  EXPECT_FLOAT_EQ(sites[1].y, height(19));
  EXPECT_FLOAT_EQ(sites[2].x, 1.0f + 1.0f / float(n));
  EXPECT_FLOAT_EQ(sites[2].y, 1.0f + 1.0f / float(n));

  // A window that starts past the bodies: the levels come from inside it.
  caster.SetThresholds(0.5f, 1.0f);
  EXPECT_TRUE(caster.NeedsProcessing());
  caster.FindSurfaces();
  EXPECT_FLOAT_EQ(caster.GetSites()[0].x, height(5));
  EXPECT_FALSE(caster.NeedsProcessing());
}

TEST(RayCasterSurfaces, NoHeightDifferenceMeasuresAndSavesNothing) {
  RayCaster caster;
  caster.SetRayResults(MakeRays(9, 8, [](int, int) { return 0.0f; }), {}, Ones(9, 8));
  caster.SetHasMeasurement(true);
  vxtest::LogCapture log;
  caster.FindSurfaces();
  EXPECT_EQ(caster.GetAverageThickness(), 0.0f);
  EXPECT_EQ(caster.GetPorosity(), 0.0f);
  EXPECT_FALSE(caster.HasMeasurement());
  caster.SaveSite();
  EXPECT_TRUE(caster.GetSavedSites().empty());
}

TEST(RayCasterExportName, ProjectNamesBecomeOnePlainComponent) {
  const std::string stamp = "2026-12-14_13-00-00";
  for (const auto& [name, expected] : {std::pair<std::string, std::string>{"Paper 7", "Paper 7"},
                                       {"../x", "___x"},
                                       {"a/b\\c", "a_b_c"},
                                       {"..", "__"},
                                       {".hidden", "_hidden"},
                                       {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                                       {"", ""}}) {
    EXPECT_EQ(RayCaster::ExportBaseName(name, stamp), expected + stamp) << name;
  }
}

}  // namespace
