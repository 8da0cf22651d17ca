// Arrows and boxes: their 88- and 72-byte records (read back by the
// plyvel/struct oracle), identifiers, voxel units, selection, drawing, the
// older families, damaged records and the session.
#include "foundation/decoratortoolmanager/decoratortoolmanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/annotationrecords/annotationfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "support/logcapture.h"

namespace {

using Arrow = DecoratorToolManager::Arrow;
using Box = DecoratorToolManager::Box;
using Store = StateSync::LargeRecordStore;

// Tests build managers over the fixture's m_core and m_db. Before a Dump, Close or Reopen they
// drop the manager, so none outlives the store it was injected with, and a Reopen comes before the
// next Load.
class DecoratorTest : public vxtest::AnnotationTest {
 protected:
  // Injecting the store is what loads it: tests read the containers straight after this call, with
  // no Update in between.
  std::unique_ptr<DecoratorToolManager> Load() {
    auto manager = std::make_unique<DecoratorToolManager>();
    manager->InjectCore(m_core.get());
    manager->InjectDB(m_db);
    return manager;
  }
  // Keeps container order, so a comparison with an expected list checks the order of the arrows as
  // well as their identifiers.
  static std::vector<int> ArrowIds(const DecoratorToolManager& manager) {
    std::vector<int> ids;
    for (const Arrow& a : manager.GetArrowContainer()) ids.push_back(a.id);
    return ids;
  }
  // Widens the components to int, so they compare with an ivec4 and print as numbers when an
  // expectation fails.
  static glm::ivec4 Colour(const GeometryRenderer::Vertex& v) {
    return glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]);
  }
};

TEST_F(DecoratorTest, RecordsIdentifiersAndVoxelUnits) {
  // Positions and lengths are divided by the voxel size on their way to the store: project x 4
  // becomes 2 in the record. Radii and box widths stay as given.
  m_db.PutVec3("voxelSize", glm::vec3(2.0f));
  auto manager = Load();
  const glm::ivec4 colour(10, 20, 30, 255);
  manager->PushArrow({2, 2, 2, 1}, {4, 2, 2, 0}, 0.5f, colour);
  manager->PushArrow({0, 0, 0, 1}, {0, 6, 0, 1}, 0.25f, colour);
  // The point lies on the axis of the first arrow, which runs from x 2 to x 4, and well away from
  // the second one at x 0, so identifier 0 is the one deleted.
  manager->SelectArrow({2.5f, 2, 2, 1});
  manager->DeleteSelectedArrows();
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{1}));
  // A freed identifier is not handed out again: after 0 is deleted the next arrow gets 2, which
  // keeps it apart from the record of arrow 1.
  manager->PushArrow({2, 2, 2, 1}, {4, 2, 2, 1}, 0.5f, colour);
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{1, 2}));
  // The corners are given mixed up, y 5 in the first and 0 in the second. The box sorts each
  // component, giving min (1, 0, 2) and max (3, 5, 4), and sets w to 1 although 0 was passed.
  manager->PushBox({1, 5, 2, 0}, {3, 0, 4, 0}, 0.1f, colour);
  const Box box = manager->GetBoxContainer()[0];
  EXPECT_EQ(box.min, glm::vec4(1, 0, 2, 1));
  EXPECT_EQ(box.max, glm::vec4(3, 5, 4, 1));
  manager.reset();

  Json::Value dump = Dump();
  ASSERT_EQ(dump["arrows"].size(), 2u);
  // Arrow 2 runs from (2, 2, 2) to (4, 2, 2), so voxel size 2 gives (1, 1, 1) and (2, 1, 1). Its
  // length 2 is stored as 1 at index 18, while the radius 0.5 at index 20 is not scaled. The
  // identifier and the record's byte size close the row.
  const float arrow2[] = {1,  1,   1,   1,   2,   1,   1, 1,      0,    1, 10, 20,
                          30, 255, 255, 255, 255, 255, 1, 0.001f, 0.5f, 2, 88};
  for (int i = 0; i < 23; ++i) EXPECT_FLOAT_EQ(dump["arrows"]["2"][i].asFloat(), arrow2[i]) << i;
  // Min (1, 0, 2) and max (3, 5, 4) are halved to (0.5, 0, 1) and (1.5, 2.5, 2); the width 0.1 at
  // index 16 is kept.
  const float box0[] = {0.5f, 0, 1, 1, 1.5f, 2.5f, 2, 1, 10, 20, 30, 255, 255, 255, 255, 255, 0.1f, 0, 72};
  for (int i = 0; i < 19; ++i) EXPECT_FLOAT_EQ(dump["boxes"]["0"][i].asFloat(), box0[i]) << i;
  // The count and the next identifier part ways after a deletion: arrows 1 and 2 remain, so the
  // count is 2, but three identifiers were given out and the next is 3.
  const struct {
    const char* name;
    int value;
  } counters[] = {{"m_arrow_count", 2}, {"m_next_arrow_id", 3}, {"m_box_count", 1}, {"m_next_box_id", 1}};
  for (const auto& c : counters) {
    EXPECT_EQ(dump["counters"][c.name][0].asInt(), 4) << c.name;
    EXPECT_EQ(dump["counters"][c.name][1].asInt(), c.value) << c.name;
  }

  Reopen();
  manager = Load();
  ASSERT_EQ(ArrowIds(*manager), (std::vector<int>{1, 2}));
  // Loading multiplies by the voxel size again, so the stored length 1 comes back as 2.
  EXPECT_FLOAT_EQ(manager->GetArrowContainer()[1].length, 2.0f);
  EXPECT_EQ(manager->GetArrowContainer()[1].a, glm::vec4(2, 2, 2, 1));
  EXPECT_EQ(manager->GetBoxContainer()[0].max, glm::vec4(3, 5, 4, 1));
  EXPECT_EQ(manager->GetNextArrowID(), 3);
  // Clearing also restarts the numbering, unlike deleting a selection. The records of arrows 1 and
  // 2 must leave the store too, or the dump below would show more than the one new arrow "0".
  manager->ClearArrows();
  manager->PushArrow({0, 0, 0, 1}, {1, 0, 0, 1}, 0.5f, colour);
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{0}));
  manager.reset();
  dump = Dump();
  EXPECT_EQ(dump["arrows"].size(), 1u);
  EXPECT_TRUE(dump["arrows"].isMember("0"));
}

TEST_F(DecoratorTest, SelectionColoursOneFrameAndDrawsCylindersAndWireBoxes) {
  auto manager = Load();
  manager->PushArrow({0, 0, 0, 1}, {1, 0, 0, 1}, 0.1f, {1, 2, 3, 255});
  // Its radius of 10 reaches every point tried below, so selecting it by distance alone would
  // succeed. Without a direction there is no axis to test against, and it must stay unselected.
  manager->PushArrow({5, 5, 5, 1}, {5, 5, 5, 1}, 10.0f, {1, 2, 3, 255});  // length 0
  manager->PushBox({0, 0, 0, 1}, {1, 1, 1, 1}, 0.2f, {4, 5, 6, 255});
  // The first arrow runs along x from 0 to 1 with radius 0.1. The points are 0.05 off the axis
  // (hit), 0.2 off, past the end, just before the start, and on the zero-length arrow.
  const struct {
    glm::vec4 point;
    bool selected;
  } arrowCases[] = {{{0.5f, 0.05f, 0, 1}, true},
                    {{0.5f, 0.2f, 0, 1}, false},
                    {{1.5f, 0, 0, 1}, false},
                    {{-0.01f, 0, 0, 1}, false},
                    {{5, 5, 5, 1}, false}};
  for (const auto& c : arrowCases) {
    // Marks from the previous case are removed first, so each result belongs to its own point.
    manager->UnselectAll();
    manager->SelectArrow(c.point);
    EXPECT_EQ(manager->GetArrowContainer()[0].isSelected, c.selected) << c.point.x << "," << c.point.y;
    EXPECT_FALSE(manager->GetArrowContainer()[1].isSelected);
  }
  // The faces belong to the box: its corner (1, 1, 1) is inside while x 1.01 is not. The inside
  // case comes last on purpose, since the box has to stay selected for the frame drawn below.
  for (const auto& [point, inside] : {std::pair{glm::vec3(1.01f, 1, 1), false}, {glm::vec3(1, 1, 1), true}}) {
    manager->UnselectAll();
    manager->SelectBox(point);
    EXPECT_EQ(manager->GetBoxContainer()[0].isSelected, inside);
  }
  manager->SelectArrow({0.5f, 0, 0, 1});

  GeometryRenderer renderer(1);
  manager->Update(&renderer, nullptr, 0.016f);
  const auto& v = renderer.GetVertices();
  // Vertices 0 to 3 are the first arrow, 4 to 7 the zero-length one, which is drawn although it
  // can't be selected, and 8 to 23 the box. The indices used below rely on this order.
  ASSERT_EQ(v.size(), 4u + 4u + 16u);  // two cylinder strips, one wire box
  // Radii along the strip: almost a point at the start, widest at 0.33 of the length, then the
  // arrow's own radius 0.1 for the last two vertices.
  const float sizes[] = {0.001f, 0.175f, 0.1f, 0.1f};
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(v[size_t(i)].size, sizes[i]);
  EXPECT_FLOAT_EQ(v[1].position.x, 0.33f);
  EXPECT_EQ(Colour(v[0]), glm::ivec4(255));  // selected
  EXPECT_EQ(Colour(v[4]), glm::ivec4(1, 2, 3, 255));
  EXPECT_EQ(Colour(v[8]), glm::ivec4(255));  // the box was selected too
  // Half of the width 0.2 the box was pushed with.
  EXPECT_FLOAT_EQ(v[8].size, 0.1f);
  EXPECT_EQ(renderer.GetGlowCylinders().size(), 2u * 3u * 2u);
  EXPECT_FALSE(renderer.GetGlowLines().empty());

  // A fresh renderer holds the vertices of this frame alone, so index 0 and index 8 again begin
  // the first arrow and the box.
  GeometryRenderer next(1);
  manager->Update(&next, nullptr, 0.016f);  // the marks lasted one frame
  EXPECT_EQ(Colour(next.GetVertices()[0]), glm::ivec4(1, 2, 3, 255));
  EXPECT_EQ(Colour(next.GetVertices()[8]), glm::ivec4(4, 5, 6, 255));
  manager->SetIsShowingDecorations(false);
  GeometryRenderer hidden(1);
  manager->Update(&hidden, nullptr, 0.016f);
  EXPECT_TRUE(hidden.GetVertices().empty());
}

TEST_F(DecoratorTest, OlderFamiliesConvertOnceAndDamagedRecordsAreSkipped) {
  OracleWrites("write-older");
  auto manager = Load();
  ASSERT_EQ(ArrowIds(*manager), (std::vector<int>{3}));
  const Arrow arrow = manager->GetArrowContainer()[0];
  EXPECT_EQ(glm::vec3(arrow.a), glm::vec3(1, 1, 2));
  EXPECT_EQ(glm::vec3(arrow.b), glm::vec3(2, 1, 4));
  // The ends differ by (1, 0, 2), and the square root of 1 + 4 is the length in project
  // coordinates.
  EXPECT_FLOAT_EQ(arrow.length, std::sqrt(5.0f));
  ASSERT_EQ(manager->GetBoxContainer().size(), 1u);
  EXPECT_EQ(glm::vec3(manager->GetBoxContainer()[0].max), glm::vec3(1, 2, 4));
  // A second injection of the same store has to read the converted records as they are. Converting
  // again would move the points or add the box twice.
  manager->InjectDB(m_db);
  EXPECT_EQ(manager->GetArrowContainer()[0].b, arrow.b);
  EXPECT_EQ(manager->GetBoxContainer().size(), 1u);
  manager.reset();
  const Json::Value dump = Dump();
  // rfind with position 0 tests for a prefix: the older keys still in the store may belong to the
  // points family, but not to arrows or boxes.
  for (const Json::Value& key : dump["older"]) EXPECT_EQ(key.asString().rfind("default::points::", 0), 0u);
  // The project's z of 4 is stored as 2, and the box's y of 2 is stored as 4 below, so each axis
  // is divided by its own voxel size.
  EXPECT_FLOAT_EQ(dump["arrows"]["3"][6].asFloat(), 2.0f);  // b.z in voxel units
  EXPECT_FLOAT_EQ(dump["boxes"]["5"][5].asFloat(), 4.0f);   // max.y

  Reopen();
  // The converted records are removed, so that what loads next comes from the damaged set.
  m_db.DeleteSection("arrowDecorations::");
  m_db.DeleteSection("boxDecorations::");
  OracleWrites("write-damaged");
  // Created before Load, because the messages about skipped records are written while loading.
  vxtest::LogCapture log;
  manager = Load();
  EXPECT_TRUE(manager->GetArrowContainer().empty());
  ASSERT_EQ(manager->GetBoxContainer().size(), 1u);
  EXPECT_EQ(manager->GetBoxContainer()[0].id, 1);
  EXPECT_EQ(log.Count("is skipped"), 1);
}

// An older project has records but no counters: the converted arrow 3 and
// box 5 must not be overwritten by the decorations added after it.
TEST_F(DecoratorTest, NewIdentifiersGoAboveTheConvertedOnesOfAnOlderProject) {
  OracleWrites("write-older");  // "arrows::3", "boxes::5", no counters
  auto manager = Load();
  const glm::ivec4 colour(10, 20, 30, 255);
  // The loop lengths matter. Numbering from 0 would reach the converted arrow 3 with the fourth
  // push and box 5 with the sixth. Numbering above them gives arrows 4 to 7 and boxes 6 to 11,
  // hence next identifiers 8 and 12.
  for (int i = 0; i < 4; ++i) manager->PushArrow({float(i), 0, 0, 1}, {float(i), 1, 0, 1}, 0.5f, colour);
  for (int i = 0; i < 6; ++i) manager->PushBox({float(i), 0, 0, 1}, {float(i) + 1, 1, 1, 1}, 0.1f, colour);
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{3, 4, 5, 6, 7}));
  manager.reset();

  const Json::Value dump = Dump();
  EXPECT_EQ(dump["arrows"].size(), 5u) << dump["arrows"];
  EXPECT_EQ(dump["boxes"].size(), 7u) << dump["boxes"];
  EXPECT_FLOAT_EQ(dump["arrows"]["3"][6].asFloat(), 2.0f);  // the converted arrow's b.z, untouched
  EXPECT_FLOAT_EQ(dump["boxes"]["5"][5].asFloat(), 4.0f);   // the converted box's max.y
  EXPECT_EQ(dump["counters"]["m_next_arrow_id"][1].asInt(), 8);
  EXPECT_EQ(dump["counters"]["m_next_box_id"][1].asInt(), 12);

  Reopen();
  manager = Load();
  EXPECT_EQ(manager->GetArrowContainer().size(), 5u);
  EXPECT_EQ(manager->GetBoxContainer().size(), 7u);
}

// Hostile stores: an unreadable record keeps its key (nothing new lands on
// it), a body naming another identifier than its key is deleted by its key,
// and an identifier at the top of int32 leaves the next ones usable.
TEST_F(DecoratorTest, HostileIdentifiersNeitherOverwriteNorComeBack) {
  const glm::ivec4 colour(1, 2, 3, 255);
  Arrow mislabelled;
  mislabelled.a = {0, 0, 0, 1};
  mislabelled.b = {4, 0, 0, 1};
  mislabelled.length = 4;
  mislabelled.bRadius = 0.5f;
  mislabelled.id = 1;  // stored under key 4
  m_db.PutArrowDecoration(m_db.ExperimentKey("arrowDecorations::4"), mislabelled);
  m_db.Put(m_db.ExperimentKey("arrowDecorations::6").c_str(), std::string(20, 'x'));  // unreadable
  Box top;
  top.max = {1, 1, 1, 1};
  top.id = std::numeric_limits<int32_t>::max();
  m_db.PutBoxDecoration(m_db.ExperimentKey("boxDecorations::2147483647"), top);
  // The counter sits at the largest int32 as well, so neither the counter plus one nor the highest
  // key plus one can be represented.
  m_db.PutExperimentInt("m_next_box_id", std::numeric_limits<int32_t>::max());
  // A counter below the keys 4 and 6 already in the store: trusting it would lead new arrows onto
  // them.
  m_db.PutExperimentInt("m_next_arrow_id", 2);

  vxtest::LogCapture log;
  auto manager = Load();
  ASSERT_EQ(ArrowIds(*manager), (std::vector<int>{4}));  // the key names it
  manager->PushArrow({0, 5, 0, 1}, {1, 5, 0, 1}, 0.5f, colour);
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{4, 7}));  // above the unreadable 6
  manager->PushBox({0, 0, 0, 1}, {2, 2, 2, 1}, 0.1f, colour);
  manager->PushBox({0, 0, 0, 1}, {3, 3, 3, 1}, 0.1f, colour);
  ASSERT_EQ(manager->GetBoxContainer().size(), 3u);
  // Which identifiers the boxes get is left open. What counts is that they differ from each other
  // and from the stored box, whose record they would otherwise replace.
  const int32_t boxA = manager->GetBoxContainer()[1].id;
  const int32_t boxB = manager->GetBoxContainer()[2].id;
  EXPECT_NE(boxA, std::numeric_limits<int32_t>::max());
  EXPECT_NE(boxB, std::numeric_limits<int32_t>::max());
  EXPECT_NE(boxA, boxB);
  // On the axis of the mislabelled arrow, which runs from x 0 to x 4; arrow 7 lies at y 5. The
  // deletion has to remove key 4, not the key 1 its body names.
  manager->SelectArrow({2, 0, 0, 1});
  manager->DeleteSelectedArrows();
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{7}));
  manager.reset();

  const Json::Value dump = Dump();
  EXPECT_FALSE(dump["arrows"].isMember("4")) << dump["arrows"];
  // For a record it can't decode the oracle gives just the byte length, here the 20 bytes written
  // above.
  ASSERT_EQ(dump["arrows"]["6"].size(), 1u) << "the unreadable record stays";
  EXPECT_EQ(dump["arrows"]["6"][0].asInt(), 20);
  EXPECT_TRUE(dump["arrows"].isMember("7"));
  EXPECT_EQ(dump["boxes"].size(), 3u) << dump["boxes"];
  EXPECT_FLOAT_EQ(dump["boxes"]["2147483647"][4].asFloat(), 1.0f);  // max.x of the stored box, untouched

  Reopen();
  manager = Load();
  EXPECT_EQ(ArrowIds(*manager), (std::vector<int>{7}));
  EXPECT_EQ(manager->GetBoxContainer().size(), 3u);
}

TEST_F(DecoratorTest, DeletingARecordKeyedWithALeadingZeroRemovesItNotAnother) {
  OracleWrites("write-odd-keys");  // arrows "::03" (tip at x 0) and "::3" (x 9), box "::05"
  auto manager = Load();
  // "::03" could not keep identifier 3, which "::3" has.
  ASSERT_EQ(ArrowIds(*manager), (std::vector<int>{3, 4}));
  // The arrow from "::03" was renumbered to 4 and placed after the one that kept 3.
  EXPECT_EQ(manager->GetArrowContainer()[1].a.x, 0.0f);
  ASSERT_EQ(manager->GetBoxContainer().size(), 1u);
  EXPECT_EQ(manager->GetBoxContainer()[0].id, 5);
  // Hits the arrow starting at x 0 and not the one at x 9. Its record must go by the key it was
  // read from, "::03": a key built from identifier 4 would miss it, and one built from 3 would
  // delete the other arrow.
  manager->SelectArrow({2, 0, 0, 1});
  manager->DeleteSelectedArrows();
  // The same for a box without a rival: it got identifier 5, but a key built from that would be
  // "::5" and leave "::05" behind.
  manager->SelectBox({1, 1, 1});
  manager->DeleteSelectedBoxes();
  ASSERT_EQ(ArrowIds(*manager), (std::vector<int>{3}));
  manager.reset();

  const Json::Value dump = Dump();
  EXPECT_EQ(dump["arrows"].getMemberNames(), (std::vector<std::string>{"3"})) << dump["arrows"];
  EXPECT_FLOAT_EQ(dump["arrows"]["3"][0].asFloat(), 9.0f);
  EXPECT_TRUE(dump["boxes"].empty()) << dump["boxes"];
  Reopen();
  manager = Load();
  ASSERT_EQ(ArrowIds(*manager), (std::vector<int>{3}));
  EXPECT_EQ(manager->GetArrowContainer()[0].a.x, 9.0f);
  EXPECT_TRUE(manager->GetBoxContainer().empty());
}

TEST_F(DecoratorTest, SessionRecordsLocalWorldStateAndMirroring) {
  // Loading once before the snapshot puts anything a first load writes into the baseline, so the
  // comparison further down shows the effect of the pushes alone.
  auto manager = Load();
  manager.reset();
  // LevelDB lets one process at a time open a database, so the store is closed before plyvel reads
  // it.
  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  Reopen();
  Client().SetState(MultiplayerClient::Connected);
  manager = Load();
  manager->PushArrow({0, 0, 0, 1}, {3, 4, 0, 1}, 0.5f, {7, 8, 9, 255});
  manager->PushBox({0, 0, 0, 1}, {1, 2, 3, 1}, 0.25f, {1, 1, 1, 255});
  const std::vector<std::string>& queued = Client().GetQueuedRecords();
  ASSERT_EQ(queued.size(), 2u);
  // The queued values have the same layout as the stored record: colour from index 10, length at
  // 18, and for boxes max from index 4 and the width at 16.
  const Json::Value arrows = Decode(queued[0]);
  ASSERT_EQ(arrows.size(), 1u);
  EXPECT_FLOAT_EQ(arrows[0][4].asFloat(), 3.0f);   // b.x, project coordinates
  EXPECT_FLOAT_EQ(arrows[0][18].asFloat(), 5.0f);  // length
  EXPECT_EQ(arrows[0][10].asInt(), 7);
  const Json::Value boxes = Decode(queued[1]);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FLOAT_EQ(boxes[0][6].asFloat(), 3.0f);
  EXPECT_FLOAT_EQ(boxes[0][16].asFloat(), 0.25f);
  manager.reset();
  Close();
  EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before);  // neither records nor counters

  Reopen();
  Client().SetState(MultiplayerClient::Disconnected);
  manager = Load();
  manager->PushArrow({0, 0, 0, 1}, {1, 0, 0, 1}, 0.5f, {7, 8, 9, 255});
  std::vector<Arrow> shared;
  World().GetLargeRecordStore().Read(Store::ARROW_DECORATIONS, shared);
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].b, glm::vec4(1, 0, 0, 1));

  // A received state with another last arrow replaces the list; a damaged
  // one changes nothing.
  Arrow other = shared[0];
  // Number of arrows and identifier stay the same, so the change has to be noticed from the
  // content of the last arrow.
  other.color = glm::ivec4(1, 1, 1, 1);
  World().GetLargeRecordStore().Write(Store::ARROW_DECORATIONS, std::vector<Arrow>{other});
  World().SetDirty(true);
  manager->Update(nullptr, nullptr, 0.0f);
  EXPECT_EQ(manager->GetArrowContainer()[0].color, glm::ivec4(1, 1, 1, 1));
  // One byte short of an 88-byte record, so the section can't be divided into whole arrows.
  World().GetLargeRecordStore().Write(Store::ARROW_DECORATIONS, std::string(87, 'x'));
  vxtest::LogCapture log;
  manager->Update(nullptr, nullptr, 0.0f);
  EXPECT_EQ(manager->GetArrowContainer().size(), 1u);
  EXPECT_TRUE(log.Contains("shared arrows are unreadable"));
}

}  // namespace
