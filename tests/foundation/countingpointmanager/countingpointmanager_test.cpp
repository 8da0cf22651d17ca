// Counting points kept in the project's metadata database (read back by an
// independent plyvel/struct oracle), their identifiers, the older family,
// damaged records, the write guards, the session records and the drawing.
#include "foundation/countingpointmanager/countingpointmanager.h"

#include <gtest/gtest.h>

#include "foundation/annotationrecords/annotationfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "support/logcapture.h"

namespace {

using ColorPoint = CountingPointManager::ColorPoint;

class CountingPointTest : public vxtest::AnnotationTest {
 protected:
  std::unique_ptr<CountingPointManager> Load() {
    auto manager = std::make_unique<CountingPointManager>();
    manager->InjectCore(m_core.get());
    manager->InjectDB(m_db);
    return manager;
  }
  static std::vector<int> Ids(const CountingPointManager& manager) {
    std::vector<int> ids;
    for (const ColorPoint& p : manager.GetCountPointList()) ids.push_back(p.uniqueID);
    return ids;
  }
};

TEST_F(CountingPointTest, PointsSurviveReopeningInVoxelUnitsPerExperiment) {
  m_db.PutVec3("voxelSize", glm::vec3(0.5f, 0.5f, 2.0f));
  auto manager = Load();
  EXPECT_EQ(ConfigManager::GetVariable<int>("autoCountChn"), 0);
  manager->InsertPoint({1, 1, 1}, 0);
  manager->InsertPoint({-2, 3, 8}, 4);
  manager->InsertPoint({0.25f, 0, -4}, 6);
  manager.reset();

  const Json::Value dump = Dump();
  ASSERT_EQ(dump["points"].size(), 3u);
  const struct {
    const char* id;
    float x, y, z;
    int color;
  } stored[] = {{"-1", 2, 2, 0.5f, 0}, {"0", -4, 6, 4, 4}, {"1", 0.5f, 0, -2, 6}};
  for (const auto& s : stored) {
    const Json::Value& p = dump["points"][s.id];
    EXPECT_FLOAT_EQ(p[0].asFloat(), s.x) << s.id;
    EXPECT_FLOAT_EQ(p[1].asFloat(), s.y) << s.id;
    EXPECT_FLOAT_EQ(p[2].asFloat(), s.z) << s.id;
    EXPECT_EQ(p[3].asInt(), s.color) << s.id;
    EXPECT_EQ(p[4].asString(), s.id);
  }
  EXPECT_EQ(dump["counters"]["countUniqueID"][0].asInt(), 4);  // bytes
  EXPECT_EQ(dump["counters"]["countUniqueID"][1].asInt(), 2);

  Reopen();
  manager = Load();
  ASSERT_EQ(manager->GetTotalCount(), 3);
  const std::vector<ColorPoint> points = manager->GetCountPointList();
  EXPECT_EQ(points[0].uniqueID, -1);  // "-1" sorts before "0"
  EXPECT_EQ(points[0].position, glm::vec3(1, 1, 1));
  EXPECT_EQ(points[1].position, glm::vec3(-2, 3, 8));
  EXPECT_EQ(manager->GetCountMap()[4], 1);
  EXPECT_EQ(manager->GetUniqueID(), 2);

  // Another experiment shows only its own points; the first keeps its keys.
  m_db.AddDirectory("default");
  m_db.AddDirectory("second");
  m_db.SetCurrentExperiment("second");
  manager->InjectDB(m_db);
  EXPECT_EQ(manager->GetTotalCount(), 0);
  manager->InsertPoint({5, 5, 5}, 2);
  m_db.SetCurrentExperiment("default");
  manager->InjectDB(m_db);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{-1, 0, 1}));
  manager.reset();
  EXPECT_EQ(Dump("second")["points"].size(), 1u);
}

TEST_F(CountingPointTest, IdentifiersCountsAndErasing) {
  auto manager = Load();
  EXPECT_EQ(manager->GetUniqueID(), -1);  // no counter, no points
  manager->InsertPoint({0, 0, 0}, 1);
  manager->InsertPoint({1, 0, 0}, 1);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{-1, 0}));
  EXPECT_EQ(m_db.GetExperimentInt("countUniqueID", 99), 1);

  EXPECT_EQ(manager->GetNearestPoint({0.9f, 0, 0}).uniqueID, 0);
  manager->EraseAllPoints();
  // Colour 9 is the "none" of GetNearestPoint: erasing it changes nothing.
  const ColorPoint none = manager->GetNearestPoint({1, 1, 1});
  EXPECT_EQ(none.color, 9);
  EXPECT_EQ(none.uniqueID, -1);
  EXPECT_EQ(manager->GetUniqueID(), 0);
  EXPECT_EQ(m_db.GetExperimentInt("countUniqueID", 99), 1);  // kept
  manager->InjectDB(m_db);
  EXPECT_EQ(manager->GetUniqueID(), 1);  // the stored counter comes back

  for (int id : {2, 10, 11})
    m_db.PutColorPoint("default::countingPoints::" + std::to_string(id), {{1, 2, 3}, 3, id});
  m_db.PutColorPoint("default::countingPoints::20", {{4, 4, 4}, 7, 20});
  manager->InjectDB(m_db);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{10, 11, 2, 20}));
  EXPECT_EQ(manager->GetUniqueID(), 21);  // above every loaded id, though the counter says 1
  EXPECT_EQ(manager->GetTotalCount(), 4);
  EXPECT_EQ(manager->GetCountMap()[3], 3);

  manager->ErasePoint(none);
  EXPECT_EQ(manager->GetTotalCount(), 4);
  // The stored point's colour loses its count, whatever colour the caller names.
  manager->ErasePoint({{0, 0, 0}, 5, 11});
  EXPECT_EQ(manager->GetTotalCount(), 3);
  EXPECT_EQ(manager->GetCountMap()[3], 2);
  EXPECT_EQ(manager->GetCountMap()[5], 0);
  manager->ErasePoint({{0, 0, 0}, 3, 999});  // unknown id: nothing removed
  EXPECT_EQ(manager->GetTotalCount(), 3);

  manager->ResetCountMap();
  EXPECT_EQ(manager->GetCountMap()[7], 1);  // only 0 to 6 are reset
  EXPECT_EQ(manager->GetCountMap()[3], 0);
  manager.reset();
  const Json::Value dump = Dump();
  EXPECT_FALSE(dump["points"].isMember("11"));
  EXPECT_TRUE(dump["points"].isMember("10"));
}

TEST_F(CountingPointTest, OlderPointsConvertOnceAndDamagedRecordsAreSkipped) {
  OracleWrites("write-older");
  auto manager = Load();
  ASSERT_EQ(Ids(*manager), (std::vector<int>{12, 4}));
  // Old records hold project coordinates, which come back unchanged.
  EXPECT_EQ(manager->GetCountPointList()[0].position, glm::vec3(-1.5f, 0.5f, 8.0f));
  EXPECT_EQ(manager->GetCountPointList()[1].position, glm::vec3(1, 2, 4));
  const std::vector<ColorPoint> first = manager->GetCountPointList();
  manager->InjectDB(m_db);
  const std::vector<ColorPoint> second = manager->GetCountPointList();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].position, first[i].position);
  manager.reset();
  Json::Value dump = Dump();
  EXPECT_EQ(dump["older"].size(), 2u);  // the arrows and boxes are not this manager's
  for (const Json::Value& key : dump["older"]) EXPECT_NE(key.asString().rfind("default::points::", 0), 0u);
  EXPECT_FLOAT_EQ(dump["points"]["12"][0].asFloat(), -3.0f);  // voxel units
  EXPECT_FLOAT_EQ(dump["points"]["12"][2].asFloat(), 4.0f);

  // A short value, a key without a number and a cut counter: the rest loads,
  // and the next identifier stays above the loaded ones.
  Reopen();
  m_db.DeleteSection("countingPoints::");
  OracleWrites("write-damaged");
  vxtest::LogCapture log;
  manager = Load();
  EXPECT_EQ(Ids(*manager), (std::vector<int>{1, 7}));
  EXPECT_EQ(log.Count("is skipped"), 2);
  EXPECT_TRUE(log.Contains("counter is unreadable"));
  manager->InsertPoint({0, 0, 0}, 0);
  EXPECT_EQ(manager->GetCountPointList().back().uniqueID, 8);
}

// The conversion deletes an older record only with its new one written:
// what it cannot convert keeps its older key and is named in one log line;
// a stored current record is never overwritten.
TEST_F(CountingPointTest, OlderPointsThatCannotBeConvertedAreKept) {
  OracleWrites("write-older-odd");
  vxtest::LogCapture log;
  auto manager = Load();
  // Key order: "countingPoints::4", "::7" (the current one), "::8", "::9".
  ASSERT_EQ(Ids(*manager), (std::vector<int>{4, 7, 8, 9}));
  EXPECT_EQ(manager->GetCountPointList()[1].position, glm::vec3(0.5f, 0.5f, 2.0f));  // not the older 7
  EXPECT_EQ(manager->GetCountPointList()[3].position, glm::vec3(3, 3, 6));           // "points::x"
  EXPECT_EQ(log.Count("could not be converted"), 1) << log.Text();
  for (const char* kept : {"default::points::2", "default::points::7", "default::points::y"})
    EXPECT_TRUE(log.Contains(kept)) << kept;
  EXPECT_FALSE(log.Contains("default::points::x"));
  manager.reset();

  const Json::Value dump = Dump();
  std::vector<std::string> older;
  for (const Json::Value& key : dump["older"]) older.push_back(key.asString());
  EXPECT_EQ(older,
            (std::vector<std::string>{"default::points::2", "default::points::7", "default::points::y"}));
  ASSERT_TRUE(dump["points"].isMember("9")) << dump["points"];
  EXPECT_FLOAT_EQ(dump["points"]["9"][0].asFloat(), 6.0f);  // voxel units of (3, 3, 6)
  EXPECT_FLOAT_EQ(dump["points"]["9"][2].asFloat(), 3.0f);
  EXPECT_FLOAT_EQ(dump["points"]["7"][0].asFloat(), 1.0f);  // the current record as it was
  EXPECT_EQ(dump["points"]["7"][3].asInt(), 5);
  EXPECT_FLOAT_EQ(dump["points"]["8"][0].asFloat(), 16.0f);  // "points::8" came first

  // A second load converts nothing more and loses nothing.
  Reopen();
  manager = Load();
  EXPECT_EQ(Ids(*manager), (std::vector<int>{4, 7, 8, 9}));
  manager.reset();
  EXPECT_EQ(Dump()["older"].size(), 3u);
}

TEST_F(CountingPointTest, DemoModeAndSessionsLeaveTheStoreAndSessionsGetRecords) {
  auto manager = Load();
  manager->InsertPoint({1, 2, 3}, 2);
  manager.reset();
  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);

  for (bool demo : {true, false}) {
    Reopen();
    ConfigManager::SetVariable("demoMode", demo);
    Client().SetState(demo ? MultiplayerClient::Disconnected : MultiplayerClient::Connected);
    manager = Load();
    manager->InsertPoint({4, 5, 6}, 3);
    manager->ErasePoint(manager->GetCountPointList().front());
    manager->InsertPoint({7, 8, 9}, 3);
    EXPECT_EQ(manager->GetTotalCount(), 2);
    if (!demo) {
      // Queued as the session's records: the list and the count map.
      const std::vector<std::string>& queued = Client().GetQueuedRecords();
      ASSERT_EQ(queued.size(), 6u);
      const Json::Value points = Decode(queued[4]);
      ASSERT_EQ(points.size(), 2u);
      EXPECT_EQ(points[1][0].asFloat(), 7.0f);
      EXPECT_EQ(points[1][3].asInt(), 3);
      EXPECT_EQ(points[1][4].asInt(), manager->GetCountPointList()[1].uniqueID);
      const Json::Value counts = Decode(queued[5]);
      ASSERT_EQ(counts.size(), 7u);
      EXPECT_EQ(counts[3][0].asInt(), 3);
      EXPECT_EQ(counts[3][1].asInt(), 2);
    }
    manager->EraseAllPoints();
    manager.reset();
    Close();
    EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before) << "demo " << demo;
  }
}

TEST_F(CountingPointTest, LocalStateFeedsTheWorldStateAndAReceivedStateIsMirrored) {
  using Store = StateSync::LargeRecordStore;
  auto manager = Load();
  manager->InsertPoint({1, 2, 3}, 2);
  std::vector<ColorPoint> shared;
  World().GetLargeRecordStore().ReadPacked(Store::COUNTING_POINTS, shared);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].position, glm::vec3(1, 2, 3));
  std::map<int, int> counts;
  World().GetLargeRecordStore().Read(Store::COUNTING_POINT_COLOR_MAP, counts);
  EXPECT_EQ(counts[2], 1);

  // A peer's state: two points and a larger identifier are taken over.
  World().GetLargeRecordStore().WritePacked(Store::COUNTING_POINTS,
                                            std::vector<ColorPoint>{{{9, 9, 9}, 1, 40}, {{8, 8, 8}, 1, 41}});
  World().GetLargeRecordStore().Write(Store::COUNTING_POINT_COLOR_MAP, std::map<int, int>{{1, 2}});
  World().Write<int32_t>(StateSync::WorldState::COUNTING_POINT_UNIQUE_ID, 42);
  World().SetDirty(true);
  manager->Update(0.016f, nullptr, nullptr, nullptr);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{40, 41}));
  EXPECT_EQ(manager->GetTotalCount(), 2);
  EXPECT_EQ(manager->GetCountMap(), (std::map<int, int>{{1, 2}}));
  EXPECT_EQ(manager->GetUniqueID(), 42);

  // A smaller shared identifier is answered with ours.
  World().Write<int32_t>(StateSync::WorldState::COUNTING_POINT_UNIQUE_ID, 3);
  manager->Update(0.016f, nullptr, nullptr, nullptr);
  EXPECT_EQ(World().Read<int32_t>(StateSync::WorldState::COUNTING_POINT_UNIQUE_ID), 42);

  // A list counting past its bytes is refused whole.
  // (A 20-byte string: the count 20, then bytes for one point.)
  World().GetLargeRecordStore().Write(Store::COUNTING_POINTS, std::string(20, '\1'));
  vxtest::LogCapture log;
  manager->Update(0.016f, nullptr, nullptr, nullptr);
  EXPECT_EQ(Ids(*manager), (std::vector<int>{40, 41}));
  EXPECT_TRUE(log.Contains("shared counting points are unreadable"));
}

TEST_F(CountingPointTest, DrawsVisibleColoursWithTheirDisplayColour) {
  ConfigManager::SetVariable("radiusMultiplier", 2.0f);
  auto manager = Load();
  manager->InsertPoint({1, 0, 0}, 0);
  manager->InsertPoint({2, 0, 0}, 7);  // the eraser: never drawn
  manager->InsertPoint({3, 0, 0}, 6);
  manager->InsertPoint({4, 0, 0}, 12);
  GeometryRenderer renderer(1);
  manager->Update(0.016f, &renderer, nullptr, nullptr);
  const auto& vertices = renderer.GetVertices();
  ASSERT_EQ(vertices.size(), 2u);
  EXPECT_EQ(renderer.GetFirstUncommittedVertex(), 2u);
  const struct {
    float x;
    glm::ivec3 rgb;
  } drawn[] = {{1, {240, 0, 15}}, {3, {139, 0, 139}}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(vertices[i].position.x, drawn[i].x);
    EXPECT_FLOAT_EQ(vertices[i].size, 0.01f);
    EXPECT_EQ(
        glm::ivec4(vertices[i].color[0], vertices[i].color[1], vertices[i].color[2], vertices[i].color[3]),
        glm::ivec4(drawn[i].rgb, 255));
  }
  manager->SetShowCount(false);
  GeometryRenderer hidden(1);
  manager->Update(0.016f, &hidden, nullptr, nullptr);
  EXPECT_TRUE(hidden.GetVertices().empty());
  EXPECT_STREQ(CountingPointManager::GetColorNameByID(7), "Eraser");
  EXPECT_EQ(CountingPointManager::GetColorByID(7), glm::ivec3(0));
}

}  // namespace
