// Count proofreading on its own: regions against a numpy re-implementation,
// thin boxes, points that share a place, the sampled walk, the statistics
// with their interval, and the stored session as python struct decodes it.
#include "foundation/countingpointmanager/countproofreader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <set>

#include "foundation/annotationrecords/annotationfixture.h"
#include "support/logcapture.h"

namespace {

using Session = CountProofreader::ProofSession;

// Each coordinate is lo + (hi - lo) * u with u drawn from 0 up to 1, so the points fill the box
// evenly. A seed repeats its points from run to run, but C++ leaves open in which order the three
// draws of one point are evaluated. Expected values should therefore be worked out from the
// returned points, not written down as fixed coordinates.
std::vector<glm::vec3> RandomPoints(int n, const glm::vec3& lo, const glm::vec3& hi, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<glm::vec3> points;
  for (int i = 0; i < n; ++i) points.push_back(lo + (hi - lo) * glm::vec3(unit(random), unit(random), unit(random)));
  return points;
}

class CountProofreaderTest : public vxtest::AnnotationTest {
 protected:
  // The oracle's regions for the same bounds and points.
  Json::Value OracleRegions(const CountProofreader& proof, const std::vector<glm::vec3>& points) {
    // The points go in as one flat list, three numbers per point, while min, max and voxel hold
    // one number per axis. The bounds are read back from the proofreader, so both sides divide the
    // same box.
    Json::Value input(Json::objectValue);
    const auto [lo, hi] = proof.GetBounds();
    for (int i = 0; i < 3; ++i) {
      input["min"].append(lo[i]);
      input["max"].append(hi[i]);
      input["voxel"].append(1.0);
    }
    // Made an array by hand, so that an empty point list is written as [] and not as null.
    input["points"] = Json::Value(Json::arrayValue);
    for (const glm::vec3& p : points) {
      for (int i = 0; i < 3; ++i) input["points"].append(p[i]);
    }
    const std::string path = Home() + "/regions.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the oracle process opens it.
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), input);
    const vxtest::ProcessResult result = vxtest::RunOracle("count_records.py", {"divide", path});
    EXPECT_ORACLE_OK(result);
    return Parse(result.output);
  }
  // A failed ASSERT leaves just this helper, not the test that called it. The size checks come
  // first because the loops below index both sides by the oracle's size.
  static void ExpectSameRegions(const CountProofreader& proof, const Json::Value& want) {
    ASSERT_EQ(proof.GetRegionCount(), want["regions"].asInt());
    ASSERT_EQ(proof.GetRegionCorners().size(), want["corners"].size());
    for (Json::ArrayIndex i = 0; i < want["corners"].size(); ++i) {
      // Compared exactly and by index, so the order of the regions has to agree with the oracle as
      // well as their places. The oracle's doubles are narrowed to float first.
      for (int a = 0; a < 3; ++a) ASSERT_EQ(proof.GetRegionCorners()[i][a], want["corners"][i][a].asFloat()) << i;
      EXPECT_EQ(proof.GetCountPerRegion().at(int(i)), want["counts"][i].asInt()) << "region " << i;
    }
    for (int a = 0; a < 3; ++a) EXPECT_EQ(proof.GetRegionSize()[a], want["size"][a].asFloat());
    // JSON object keys are strings, hence the to_string lookup. With equal sizes and each of our
    // steps looked up by name, a table with other steps does not pass as long as its percentages
    // are above the tolerance.
    ASSERT_EQ(proof.GetPercentPerStep().size(), want["percent"].size());
    for (const auto& [step, percent] : proof.GetPercentPerStep())
      EXPECT_NEAR(percent, want["percent"][std::to_string(step)].asDouble(), 1e-3) << step;
  }
};

TEST_F(CountProofreaderTest, RegionsMatchTheNumpyDivision) {
  CountProofreader proof(1);
  proof.InjectDB(m_db);

  // 80 points: the box is one region, fully proofread once started.
  proof.SetBounds(glm::vec3(0), glm::vec3(50));
  // 80 points stay under the 100 that a region may hold, so nothing is divided and step 1 is the
  // only entry in the coverage table.
  proof.Setup(RandomPoints(80, glm::vec3(0), glm::vec3(50), 3));
  ASSERT_EQ(proof.GetRegionCount(), 1);
  EXPECT_EQ(proof.GetCountPerRegion().at(0), 80);
  EXPECT_EQ(proof.GetPercentPerStep(), (std::map<int, float>{{1, 100.0f}}));
  proof.Start();
  EXPECT_FLOAT_EQ(proof.GetPercentProofed(), 100.0f);

  // 1000 points: 27 regions first, more while one holds over 100; a box
  // with a thin x axis is cut into columns only.
  const struct {
    glm::vec3 lo, hi;
    int n;
    bool thinX;
  } cases[] = {{{-20, -20, -40}, {20, 20, 40}, 1000, false}, {{0, 0, 0}, {10, 100, 100}, 1000, true}};
  for (const auto& c : cases) {
    const std::vector<glm::vec3> points = RandomPoints(c.n, c.lo, c.hi, 7);
    // One proofreader serves both cases and the single-region check before them, so Reset must
    // leave nothing of the former division behind for the comparison to hold.
    proof.Reset();
    proof.SetBounds(c.lo, c.hi);
    proof.Setup(points);
    ExpectSameRegions(proof, OracleRegions(proof, points));
    // Recovers the divisions per axis from the region count: 27 gives 3 as a cube, 16 gives 4 as a
    // square. Rounding is needed because the root is a floating-point result, and multiplying d
    // back up below proves that the count is a true square or cube.
    const int d = static_cast<int>(
        std::lround(c.thinX ? std::sqrt(proof.GetRegionCount()) : std::cbrt(proof.GetRegionCount())));
    if (c.thinX) {
      EXPECT_EQ(proof.GetRegionSize().x, 10.0f);  // whole x extent per column
      EXPECT_EQ(proof.GetRegionCount(), d * d);
    } else {
      EXPECT_GE(proof.GetRegionCount(), 27);
      EXPECT_EQ(proof.GetRegionCount(), d * d * d);
    }
    for (const auto& [region, count] : proof.GetCountPerRegion()) EXPECT_LE(count, 100) << region;
    EXPECT_EQ(proof.GetOriginalCount(), c.n);
  }
}

TEST_F(CountProofreaderTest, PointsSharingAPlaceEndTheDivision) {
  // 150 points on one spot (and on shared faces of every division): no
  // region size can split them, so the last division keeps them together.
  std::vector<glm::vec3> points(150, glm::vec3(5.0f));
  // These 50 points spread over the box, so the total is 200 while 150 of them can never be
  // parted.
  const std::vector<glm::vec3> spread = RandomPoints(50, glm::vec3(0), glm::vec3(10), 2);
  points.insert(points.end(), spread.begin(), spread.end());
  CountProofreader proof(1);
  proof.InjectDB(m_db);
  proof.SetBounds(glm::vec3(0), glm::vec3(10));
  // Created before Setup, because the message it looks for is logged during the division.
  vxtest::LogCapture log;
  proof.Setup(points);
  EXPECT_TRUE(log.Contains("cannot be divided further"));
  EXPECT_LE(proof.GetRegionCount(), static_cast<int>(points.size()));
  // Each comparison adds 0 or 1, so this counts the regions left above the limit of 100. The one
  // holding the shared spot has at least 150.
  int full = 0;
  for (const auto& [region, count] : proof.GetCountPerRegion()) full += count > 100;
  EXPECT_GE(full, 1);
  ExpectSameRegions(proof, OracleRegions(proof, points));
}

TEST_F(CountProofreaderTest, SampledWalkStartsBelowTheStepAndStopsAtTheEnd) {
  // 16 columns (a thin box, 4 x 4), step 4: starts lie in 0 ... 2.
  const std::vector<glm::vec3> points = RandomPoints(1000, glm::vec3(0), glm::vec3(10, 100, 100), 5);
  // Collects the first region of 40 differently seeded runs, enough to see each possible start and
  // to show that 3 is not among them.
  std::set<int> starts;
  for (uint32_t seed = 0; seed < 40; ++seed) {
    CountProofreader proof(seed);
    proof.SetBounds(glm::vec3(0), glm::vec3(10, 100, 100));
    proof.Setup(points);
    proof.SetStep(4);
    proof.Start();
    starts.insert(proof.GetCurrentRegion());
    // Seed 0 alone is walked to the end; the other seeds just add their start.
    if (seed > 0) continue;
    ASSERT_EQ(proof.GetRegionCount(), 16);
    const int first = proof.GetCurrentRegion();
    // Starts at 1 because the region chosen by Start counts as visited.
    int visited = 1;
    while (proof.NextRegion()) ++visited;
    // The walk ends where one more step would pass region 15. From start 1 it visits 1, 5, 9 and
    // 13, since 13 + 4 = 17, and (15 - 1) / 4 + 1 = 4 agrees. Starts 0 and 2 also give 4 visits.
    EXPECT_GE(proof.GetCurrentRegion() + 4, 16);
    EXPECT_EQ(proof.GetRegionsProofed(), visited);
    EXPECT_EQ(visited, (15 - first) / 4 + 1);
    // Going back and forth neither samples again nor counts again.
    const int back = proof.PreviousRegion();
    EXPECT_EQ(back, proof.GetCurrentRegion());
    EXPECT_TRUE(proof.NextRegion());
    EXPECT_EQ(proof.GetRegionsProofed(), visited);
    // Coverage counts regions, not points: 4 of 16 make 25 percent.
    EXPECT_NEAR(proof.GetPercentProofed(), 100.0f * visited / 16.0f, 1e-3f);
  }
  EXPECT_EQ(starts, (std::set<int>{0, 1, 2}));

  CountProofreader proof(3);
  proof.SetBounds(glm::vec3(0), glm::vec3(10, 100, 100));
  proof.Setup(points);
  // With step 1 the walk begins at region 0, so one NextRegion reaches 1.
  proof.SetStep(1);
  proof.Start();
  EXPECT_TRUE(proof.NextRegion());
  proof.SetStep(4);
  // 1 - 4 = -3: a target before the first region is returned as it is, and the current region
  // stays where it was.
  EXPECT_EQ(proof.PreviousRegion(), -3);
  EXPECT_EQ(proof.GetCurrentRegion(), 1);
}

TEST_F(CountProofreaderTest, StoppedSessionCarriesTheIntervalAndDecodesFieldByField) {
  // Two of 27 regions proofread, corrected to 90 and 110.
  Session stored;
  // A session as it looks in the middle of a run. Corner i lies at x = i % 3, y = i / 3 % 3 and z
  // = i / 9 in steps of the region size, so corner 26 is (1, 2, 3) and its region ends exactly at
  // boundsMax (2, 4, 6).
  stored.regionCount = 27;
  stored.regionsProofed = 2;
  stored.currentRegion = 13;
  stored.step = 13;
  stored.originalCount = 2690;
  stored.boundsMin = glm::vec3(-1, -2, -3);
  stored.boundsMax = glm::vec3(2, 4, 6);
  stored.regionSize = glm::vec3(1, 2, 3);
  for (int i = 0; i < 27; ++i) {
    stored.regionCorners.emplace_back(float(i % 3) - 1.0f, float(i / 3 % 3) * 2.0f - 2.0f, float(i / 9) * 3.0f - 3.0f);
    stored.countPerRegion[i] = 100;
    stored.secondsPerRegion[i] = 0.0f;
  }
  stored.sampledRegions = {0, 13};
  // Region 0 is stored two short of the 90 that the additions below bring it to.
  stored.countPerRegion[0] = 88;
  stored.countPerRegion[13] = 110;
  stored.secondsPerRegion[0] = 5.0f;
  // Has to be stored before InjectDB, which is where the proofreader picks the session up.
  m_db.PutProofSession(m_db.ExperimentKey("proofSession"), stored);

  CountProofreader proof(1);
  proof.InjectDB(m_db);
  proof.Resume();
  EXPECT_EQ(proof.GetMaxStep(), 2);  // no coverage table after a resume
  EXPECT_EQ(proof.GetPercentForStep(7), 100.0f);
  proof.PreviousRegion();  // back to 0: two more found there
  // Three additions and one taken back leave a net of 2, so region 0 goes from 88 to 90. Passing
  // false lowers the additions and does not count as a deletion, which is why deletions stay 0.
  proof.CountAddition(true);
  proof.CountAddition(true);
  proof.CountAddition(true);
  proof.CountAddition(false);
  // Region 13 was sampled before, so returning to it leaves regionsProofed at 2.
  proof.NextRegion();
  // The 2.5 seconds are booked on the current region, 13. With the 5 seconds stored for region 0
  // the total becomes 7.5.
  proof.Update(2.5f, nullptr, nullptr, nullptr);
  proof.Stop();
  EXPECT_FALSE(proof.HasRegions());

  // Stop drops the regions to walk through, but the finished session can still be read and stored.
  const Session s = proof.GetSession();
  EXPECT_FLOAT_EQ(s.mean, 100.0f);
  // Both counts lie 10 from the mean and the squares are divided by n = 2, giving 10; dividing by
  // n - 1 would give 14.1.
  EXPECT_FLOAT_EQ(s.standardDeviation, 10.0f);
  // The first factor is (27 - 2) / (27 - 1) under the root, which shrinks the error as more of the
  // regions are proofread. 0.981 * 7.071 * 4.3 is about 29.8 points per region, or 805 over 27
  // regions.
  EXPECT_NEAR(s.samplingError, std::sqrt(25.0 / 26.0) * 10.0 / std::sqrt(2.0) * 4.3, 1e-4);
  EXPECT_FLOAT_EQ(s.predictedTotal, 2700.0f);
  EXPECT_NEAR(s.regionCount * s.samplingError, 805.0, 0.5);
  // The final count is the original count plus net corrections, 2690 + 2, and does not depend on
  // the predicted total of 27 * 100.
  EXPECT_EQ(s.finalCount, 2692);

  m_db.PutProofSession(m_db.ExperimentKey("proofSession"), s);
  const Json::Value got = [&] {
    // The database is closed while the oracle process reads it and opened again for the
    // damaged-record check below.
    Close();
    const vxtest::ProcessResult result = vxtest::RunOracle("count_records.py", {"records", m_dbPath, "default"});
    EXPECT_ORACLE_OK(result);
    Reopen();
    return Parse(result.output)["session"];
  }();
  const struct {
    const char* name;
    double value;
  } numbers[] = {{"regionsProofed", 2},     {"regionCount", 27},      {"additions", 2},
                 {"deletions", 0},          {"currentRegion", 13},    {"step", 13},
                 {"originalCount", 2690},   {"finalCount", 2692},     {"predictedTotal", 2700},
                 {"totalSeconds", 7.5},     {"percentProofed", 0},    {"mean", 100},
                 {"standardDeviation", 10}, {"samplingError", s.samplingError}, {"trailingBytes", 0}};
  for (const auto& n : numbers) EXPECT_NEAR(got[n.name].asDouble(), n.value, 1e-4) << n.name;
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(got["regionSize"][a].asFloat(), stored.regionSize[a]);
    EXPECT_EQ(got["boundsMin"][a].asFloat(), stored.boundsMin[a]);
    EXPECT_EQ(got["boundsMax"][a].asFloat(), stored.boundsMax[a]);
    EXPECT_EQ(got["regionCorners"][26][a].asFloat(), stored.regionCorners[26][a]);
  }
  EXPECT_EQ(got["sampledRegions"].size(), 2u);
  EXPECT_EQ(got["sampledRegions"][1].asInt(), 13);
  ASSERT_EQ(got["countPerRegion"].size(), 27u);
  // Maps arrive as [key, value] pairs: index 0 is the region and index 1 its count or seconds.
  EXPECT_EQ(got["countPerRegion"][0][1].asInt(), 90);
  EXPECT_EQ(got["secondsPerRegion"][13][0].asInt(), 13);
  EXPECT_FLOAT_EQ(got["secondsPerRegion"][13][1].asFloat(), 2.5f);

  // A damaged record loads as no session.
  m_db.Put("default::proofSession", std::string(30, '\7'));
  vxtest::LogCapture log;
  proof.InjectDB(m_db);
  EXPECT_EQ(proof.GetSession().regionCount, 0);
  EXPECT_TRUE(log.Contains("session is unreadable"));
  // Clearing removes the record from the database too, even though it could not be read as a
  // session.
  proof.ClearSession();
  std::string value;
  EXPECT_FALSE(m_db.Get("default::proofSession", value));
}

}  // namespace
