// Temporary points of the counting-point manager: committing them into
// stored, published points, discarding them into the last temporary points
// (read back by the python struct oracle), and the draw flag set from
// another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/annotationrecords/annotationfixture.h"
#include "foundation/countingpointmanager/countingpointmanager.h"
#include "geometryrenderer/geometryrenderer.h"

namespace {

using ColorPoint = CountingPointManager::ColorPoint;

class TempPointTest : public vxtest::AnnotationTest {
 protected:
  // Each call stands for a program start: a new manager that knows only what the database holds.
  std::unique_ptr<CountingPointManager> Load() {
    auto manager = std::make_unique<CountingPointManager>();
    manager->InjectCore(m_core.get());
    manager->InjectDB(m_db);
    return manager;
  }
  // The database is closed while the oracle process reads it. The tests destroy their manager
  // before calling this, so none is at work on a closed database.
  Json::Value Records() {
    Close();
    const vxtest::ProcessResult result = vxtest::RunOracle("count_records.py", {"records", m_dbPath, "default"});
    EXPECT_ORACLE_OK(result);
    Reopen();
    return Parse(result.output);
  }
};

TEST_F(TempPointTest, CommittedPointsAreStoredPublishedAndNeverOverwritten) {
  // Unequal sizes per axis, so that a missing or swapped conversion to voxel units shows up in the
  // stored numbers.
  m_db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
  auto manager = Load();
  manager->InsertPoint({0, 0, 0}, 1);
  manager->SetAutoCountColor(3);
  // The counter's box: the last point lies outside and lands on its surface.
  manager->InsertTempPoints({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {9, -5, 4}}, glm::vec3(0), glm::vec3(4));
  // Clamped per axis to 0 ... 4: (9, -5, 4) becomes (4, 0, 4).
  EXPECT_EQ(manager->GetTempPoints().back(), glm::vec3(4, 0, 4));
  manager->SetDrawTempPoints(true);
  // With true the temporary points become stored points of the automatic-count colour; the draw
  // flag goes off and the temporary list is emptied.
  manager->ClearTempPoints(true);
  EXPECT_FALSE(manager->GetDrawTempPoints());
  EXPECT_EQ(manager->GetTempPointCount(), 0);

  const std::vector<ColorPoint> points = manager->GetCountPointList();
  ASSERT_EQ(points.size(), 6u);
  // Index 0 is the point inserted by hand. The committed ones follow in order with consecutive
  // identifiers.
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(points[size_t(i)].color, 3);
    EXPECT_EQ(points[size_t(i)].uniqueID, points[0].uniqueID + i);
  }
  EXPECT_EQ(manager->GetCountMap()[3], 5);
  EXPECT_EQ(manager->GetTotalCount(), 6);
  std::vector<ColorPoint> shared;
  World().GetLargeRecordStore().ReadPacked(StateSync::LargeRecordStore::COUNTING_POINTS, shared);
  EXPECT_EQ(shared.size(), 6u);
  manager.reset();

  Json::Value records = Records();
  // The next free identifier is stored with the points, so that a later session can go on from it.
  EXPECT_EQ(records["countUniqueID"].asInt(), points.back().uniqueID + 1);
  const Json::Value& last = records["points"][std::to_string(points.back().uniqueID)];
  // Project units divided by the voxel size: 4 / 0.5 = 8 for x and 4 / 2 = 2 for z.
  EXPECT_EQ(last[0].asFloat(), 8.0f);  // voxel units
  EXPECT_EQ(last[2].asFloat(), 2.0f);
  EXPECT_EQ(last[3].asInt(), 3);

  manager = Load();
  // Inserted by a newly loaded manager. If it began counting identifiers afresh it would overwrite
  // a record, and fewer than 7 would remain.
  manager->InsertPoint({7, 7, 7}, 2);
  manager.reset();
  EXPECT_EQ(Records()["points"].size(), 7u);

  // Above 3000 points a commit is still published.
  manager = Load();
  // All on one spot, so the total of 7 + 3500 also shows that equal positions are not merged.
  std::vector<glm::vec3> many(3500, glm::vec3(1.0f));
  manager->InsertTempPoints(many, glm::vec3(0), glm::vec3(2));
  manager->ClearTempPoints(true);
  World().GetLargeRecordStore().ReadPacked(StateSync::LargeRecordStore::COUNTING_POINTS, shared);
  EXPECT_EQ(shared.size(), 3507u);
}

TEST_F(TempPointTest, DiscardedPointsComeBackInProjectUnits) {
  m_db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
  auto manager = Load();
  const std::vector<glm::vec3> candidates{{1.5f, -2, 3}, {0.25f, 8, -6}};
  // The box is wide enough to leave both candidates unclamped, so they can be compared exactly
  // after the reload.
  manager->InsertTempPoints(candidates, glm::vec3(-10), glm::vec3(10));
  manager->ClearTempPoints(false);
  EXPECT_EQ(manager->GetTempPointCount(), 0);
  EXPECT_EQ(manager->GetTotalCount(), 0);
  manager.reset();
  const Json::Value stored = Records()["lastTempPoints"];
  ASSERT_EQ(stored.size(), 2u);
  // Divided by the voxel size, this would be 16 and the z value below -3.
  EXPECT_EQ(stored[1][1].asFloat(), 8.0f);  // not divided by the voxel size
  EXPECT_EQ(stored[1][2].asFloat(), -6.0f);

  manager = Load();
  EXPECT_EQ(manager->GetLastTempPoints(), candidates);
  ConfigManager::SetVariable("showLastCountResult", false);
  manager->SetDrawLastTempPoints(true);
  // The request is refused while the setting is off, and changing the setting later does not make
  // up for it: the flag has to be set again.
  EXPECT_FALSE(manager->GetDrawLastTempPoints());
  ConfigManager::SetVariable("showLastCountResult", true);
  manager->SetDrawLastTempPoints(true);
  EXPECT_TRUE(manager->GetDrawLastTempPoints());

  // With false the last temporary points become the current ones. Their own list is emptied, their
  // draw flag goes off and their stored record disappears.
  manager->ChooseTempPointsList(false);
  EXPECT_EQ(manager->GetTempPoints(), candidates);
  EXPECT_TRUE(manager->GetLastTempPoints().empty());
  EXPECT_FALSE(manager->GetDrawLastTempPoints());
  manager->SetDrawLastTempPoints(true);
  EXPECT_FALSE(manager->GetDrawLastTempPoints());  // none left
  manager.reset();
  EXPECT_TRUE(Records()["lastTempPoints"].isNull());
}

TEST_F(TempPointTest, DrawFlagSetFromAnotherThreadWhileDrawing) {
  auto manager = Load();
  manager->InsertTempPoints({{1, 1, 1}}, glm::vec3(0), glm::vec3(2));
  // Atomic, because the drawing loop reads it while the other thread writes it.
  std::atomic<bool> done{false};
  std::thread counter([&] {
    for (int i = 0; i < 2000; ++i) manager->SetDrawTempPoints(i % 2 == 0);
    done = true;
  });
  int frames = 0;
  // Draws for as long as the other thread toggles the flag, and at least 10 frames in case that
  // thread finishes early.
  while (!done || frames < 10) {
    GeometryRenderer renderer(1);
    manager->Update(0.016f, &renderer, nullptr, nullptr);
    // A frame may see the flag on or off, so with one temporary point 0 or 1 vertices are both
    // right.
    EXPECT_LE(renderer.GetVertices().size(), 1u);
    ++frames;
  }
  // Joined first, since the thread's last toggle, i = 1999, sets the flag to false and could
  // otherwise undo the true set next.
  counter.join();
  manager->SetDrawTempPoints(true);
  EXPECT_TRUE(manager->GetDrawTempPoints());
}

}  // namespace
