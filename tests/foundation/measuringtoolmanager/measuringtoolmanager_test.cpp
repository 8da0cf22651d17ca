// Distance and angle measurements: their records (read back by the
// plyvel/struct oracle), loading with gaps and older families, editing with
// label handles, the session, and the drawing with the scale bar.
#include "foundation/measuringtoolmanager/measuringtoolmanager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "foundation/colorpalette/colorpalette.h"
#include "foundation/measuringtoolmanager/measurementfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "interactiveobject/objectscene.h"
#include "narration/narrationplayer.h"
#include "support/logcapture.h"

namespace {

using Anchor = MeasuringToolManager::Anchor;
using AngleAnchor = MeasuringToolManager::AngleAnchor;
using Measurement = MeasuringToolManager::Measurement;
using Store = StateSync::LargeRecordStore;
using vxtest::PlacedProject;

class MeasuringToolManagerTest : public vxtest::MeasurementTest {
 protected:
  // The oracle appends each record's length in bytes after its fields, hence the one extra
  // element. A failed ASSERT here leaves only this helper, and the calling test goes on.
  static void ExpectFloats(const Json::Value& record, const std::vector<float>& expected, const char* what) {
    ASSERT_EQ(record.size(), expected.size() + 1) << what;
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(record[i].asFloat(), expected[i], 1e-5f) << what << " field " << i;
  }
  // A measurement of two anchors from (x, 0, 0) to (x, 1, 0) with its label.
  static void AddLabelled(MeasuringToolManager& manager, float x) {
    // The label goes to the newest measurement, so it has to be added before another measurement
    // follows.
    manager.AddMeasurement({{x, 0, 0}, {x, 1, 0}}, {0, 1});
    manager.AddMeasurementLabel({x, 0.5f, 0});
  }
  // The byte channels are widened to ints so that they compare with the palette's integer colours.
  static glm::ivec4 Colour(const GeometryRenderer::Vertex& v) {
    return glm::ivec4(v.color[0], v.color[1], v.color[2], v.color[3]);
  }
};

// Positions are stored divided by the voxel size and lengths as they were given. With voxel size 2
// the anchor (3, 4, 12) is written as (1.5, 2, 6), while its lengths stay 12 and 5 + 12 = 17.
TEST_F(MeasuringToolManagerTest, RecordsInVoxelUnitsAndTwoLoadsAgree) {
  m_db.PutVec3("voxelSize", glm::vec3(2.0f));
  auto manager = Load();
  manager->AddMeasurement({{0, 0, 0}, {3, 4, 0}, {3, 4, 12}}, {0, 5, 12});
  manager->AddMeasurementLabel({3, 4, 6});
  manager->AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  manager.reset();

  const Json::Value dump = MeasurementDump();
  ExpectFloats(dump["distances"]["1::1"], {0, 0, 0, 0, 0}, "anchor 1");
  ExpectFloats(dump["distances"]["1::2"], {1.5f, 2, 0, 5, 5}, "anchor 2");
  ExpectFloats(dump["distances"]["1::3"], {1.5f, 2, 6, 12, 17}, "anchor 3");
  // Five floats of four bytes: three coordinates, the segment length and the cumulative length.
  EXPECT_EQ(dump["distances"]["1::3"][5].asInt(), 20);
  // The label is set 0.012 below the given point in z and then divided by the voxel size: (6 -
  // 0.012) / 2 = 2.994.
  ExpectFloats(dump["labels"]["1"], {1.5f, 2, 2.994f}, "label");
  EXPECT_EQ(dump["labels"]["1"][3].asInt(), 12);
  // The vertex, passed as the second argument, is stored first. The two reference points and the
  // degrees follow, ten floats or 40 bytes in all.
  ExpectFloats(dump["angles"]["1"], {0, 0, 0, 0.5f, 0, 0, 0, 0.5f, 0, 90}, "angle");
  EXPECT_EQ(dump["angles"]["1"][10].asInt(), 40);
  for (const char* counter : {"numberOfMeasurements", "numberOfAngles"}) {
    EXPECT_EQ(dump["counters"][counter][0].asInt(), 4) << counter;
    EXPECT_EQ(dump["counters"][counter][1].asInt(), 1) << counter;
  }

  manager = Load();
  // The second pass checks the lists after InjectDB has run again on the same manager. Loading
  // must replace measurements, angles and handles; if it appended, the sizes would be 2.
  for (int load = 0; load < 2; ++load) {
    ASSERT_EQ(manager->GetMeasurements().size(), 1u);
    const Measurement& m = manager->GetMeasurements()[0];
    EXPECT_EQ(Positions(m), (std::vector<glm::vec3>{{0, 0, 0}, {3, 4, 0}, {3, 4, 12}}));
    const float segments[] = {0, 5, 12};
    const float sums[] = {0, 5, 17};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(m[i].segmentLength, segments[i]);
      EXPECT_FLOAT_EQ(m[i].cumulativeLength, sums[i]);
    }
    ASSERT_EQ(manager->GetAngles().size(), 1u);
    EXPECT_EQ(manager->GetAngles()[0].angle, std::acos(0.0f) * MeasuringToolManager::kDegreesPerRadian);
    ASSERT_EQ(manager->GetLabelHandles().size(), 1u);
    EXPECT_NEAR(manager->GetLabelHandles()[0]->GetSecondPosition().z, 5.988f, 1e-5f);
    manager->InjectDB(m_db);
  }
  // Compared as bits because a float comparison with a tolerance would let a change in the last
  // place through.
  uint32_t bits = 0;
  std::memcpy(&bits, &MeasuringToolManager::kDegreesPerRadian, 4);
  EXPECT_EQ(bits, 0x42652EE2u);
}

TEST_F(MeasuringToolManagerTest, AnglesAreNeverNaN) {
  const struct {
    glm::vec3 a, v, b;
    float degrees;
  } cases[] = {
      {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, 90.0f},
      {{1, 0, 0}, {0, 0, 0}, {2, 0, 0}, 0.0f},
      {{1, 1, 1}, {0, 0, 0}, {-2, -2, -2}, 180.0f},
      {{0.1f, 0.2f, 0.3f}, {0, 0, 0}, {0.3f, 0.6f, 0.9f}, 0.0f},  // rounding carries the cosine past 1
      {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, 0.0f},                    // an arm of length 0
  };
  for (const auto& c : cases) {
    const float angle = MeasuringToolManager::ComputeAngle(c.a, c.v, c.b);
    EXPECT_FALSE(std::isnan(angle));
    // The arc cosine is steep near 1 and -1: a cosine short of 1 by 6e-8, one float step, already
    // gives about 0.02 degrees. A much tighter tolerance would fail on rounding alone.
    EXPECT_NEAR(angle, c.degrees, 0.05f) << c.b.x << "," << c.b.y << "," << c.b.z;
  }
}

// The first pass converts the older records and the second loads what the conversion wrote, so
// both must give the same lists. The voxel size is (0.5, 0.5, 2): the stored (8, 10, 1) loads as
// (4, 5, 2).
TEST_F(MeasuringToolManagerTest, OlderFamiliesConvertOnce) {
  MeasurementOracleWrites("write-older");
  for (int load = 0; load < 2; ++load) {
    auto manager = Load();
    ASSERT_EQ(manager->GetMeasurements().size(), 1u);
    EXPECT_EQ(Positions(manager->GetMeasurements()[0]), (std::vector<glm::vec3>{{1, 1, 2}, {4, 5, 2}}));
    // Lengths are computed from the positions, not taken from the record. The anchors differ by
    // (3, 4, 0), which gives 5, although the converted record says 9. In the same way the angle
    // loads as 90 while its record says 7.
    EXPECT_FLOAT_EQ(manager->GetMeasurements()[0][1].cumulativeLength, 5.0f);
    ASSERT_EQ(manager->GetAngles().size(), 1u);
    EXPECT_EQ(manager->GetAngles()[0].secondReference, glm::vec3(0, 0, 4));
    EXPECT_FLOAT_EQ(manager->GetAngles()[0].angle, 90.0f);
    manager.reset();
    const Json::Value dump = MeasurementDump();
    EXPECT_EQ(dump["older"].size(), 0u);
    ExpectFloats(dump["distances"]["1::1"], {2, 2, 1, 0, 0}, "converted anchor 1");
    ExpectFloats(dump["distances"]["1::2"], {8, 10, 1, 9, 9}, "converted anchor 2");
    ExpectFloats(dump["angles"]["1"], {0, 0, 0, 4, 0, 0, 0, 0, 2, 7}, "converted angle");
  }
}

// Gaps close up, short records and missing angles are skipped, and the
// label records follow the new numbers at the next rewrite.
TEST_F(MeasuringToolManagerTest, DamagedRecordsLoadWhatIsThereAndLabelsFollowRenumbering) {
  MeasurementOracleWrites("write-gaps");
  vxtest::LogCapture log;
  auto manager = Load();
  EXPECT_EQ(log.Count("is unreadable"), 1);
  ASSERT_EQ(manager->GetMeasurements().size(), 2u);
  const Measurement& first = manager->GetMeasurements()[0];
  EXPECT_EQ(Positions(first), (std::vector<glm::vec3>{{1, 0, 0}, {1, 2, 0}, {1, 2, 3}}));
  EXPECT_FLOAT_EQ(first[2].cumulativeLength, 5.0f);
  const Measurement& third = manager->GetMeasurements()[1];
  EXPECT_EQ(Positions(third), (std::vector<glm::vec3>{{0, 0, 0}, {0, 3, 0}, {0, 3, 4}}));
  ASSERT_EQ(manager->GetLabelHandles().size(), 2u);
  // Loading closes the gap in the list but not in the numbers: the measurement now at index 1 was
  // stored as number 3, and its handle keeps that number until the records are rewritten.
  EXPECT_EQ(manager->GetLabelHandles()[1]->GetLabelNumber(), 3);
  EXPECT_EQ(manager->GetLabelHandles()[1]->GetSecondPosition(), glm::vec3(7, 8, 9));
  ASSERT_EQ(manager->GetAngles().size(), 2u);
  EXPECT_FLOAT_EQ(manager->GetAngles()[0].angle, 90.0f);
  EXPECT_NEAR(manager->GetAngles()[1].angle, 180.0f, 0.05f);  // float rounding of opposite arms

  // The rewrite numbers measurements by their place in the list, so number 3 becomes 2. Handle and
  // label record have to move along, or the label would be filed under a number no measurement
  // has.
  manager->SaveAllMeasurements();
  EXPECT_EQ(manager->GetLabelHandles()[1]->GetLabelNumber(), 2);
  manager.reset();
  const Json::Value dump = MeasurementDump();
  // Two measurements of three anchors each; records left under the old number would raise this
  // count.
  EXPECT_EQ(dump["distances"].size(), 6u);
  ExpectFloats(dump["distances"]["2::3"], {0, 3, 4, 4, 7}, "renumbered anchor");
  EXPECT_EQ(dump["labels"].getMemberNames(), (std::vector<std::string>{"1", "2"}));
  ExpectFloats(dump["labels"]["2"], {7, 8, 9}, "label of the renumbered measurement");
  // The label without a usable place of its own goes to the last anchor, (1, 2, 3), lowered by
  // 0.012 in z.
  ExpectFloats(dump["labels"]["1"], {1, 2, 2.988f}, "default label place");
  EXPECT_EQ(dump["counters"]["numberOfMeasurements"][1].asInt(), 2);
  EXPECT_EQ(dump["counters"]["numberOfAngles"][1].asInt(), 2);
}

TEST_F(MeasuringToolManagerTest, DeletingRenumbersLaterHandlesAndTheirRecords) {
  auto manager = Load();
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f}) AddLabelled(*manager, x);
  // The hand is exactly on the second anchor of the measurement at index 1. Without a
  // transformation its position is compared with the anchors as it is.
  const MeasuringToolManager::MeasurementSelection& selected = manager->SelectNearestPoint({2, 1, 0}, nullptr, 0);
  ASSERT_EQ(selected.kind, 1);
  EXPECT_EQ(selected.measurement, 1);
  // The argument is the hand whose selection is meant. Selecting one anchor is enough to delete
  // the whole measurement.
  manager->DeleteSelected(0);

  ASSERT_EQ(manager->GetMeasurements().size(), 3u);
  const auto& handles = manager->GetLabelHandles();
  ASSERT_EQ(handles.size(), 3u);
  const float xs[] = {1, 3, 4};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(handles[i]->GetLabelNumber(), static_cast<int>(i + 1));
    EXPECT_EQ(handles[i]->GetSecondPosition().x, xs[i]);
  }
  ObjectScene& scene = *m_core->GetObjectScene();
  // The deleted handle must be gone from the object scene as well as from the manager's list. The
  // z of -0.012 is the label's offset, and the small radius keeps the neighbours out of the
  // search.
  EXPECT_EQ(scene.FindClosestObject({2, 0.5f, -0.012f}, 0.001f), nullptr);
  EXPECT_EQ(scene.FindClosestObject({3, 0.5f, -0.012f}, 0.001f), handles[1]);
  // The old selection names nothing now.
  glm::vec3 point;
  // Index 1 is still in range, but it now holds the measurement at x = 3. A range check alone
  // would not do: the selection has to be dropped, or the second delete would remove that
  // measurement.
  EXPECT_FALSE(manager->GetSelectedPoint(0, point));
  manager->DeleteSelected(0);
  EXPECT_EQ(manager->GetMeasurements().size(), 3u);

  manager.reset();
  const Json::Value dump = MeasurementDump();
  EXPECT_EQ(dump["labels"].getMemberNames(), (std::vector<std::string>{"1", "2", "3"}));
  // Labels and anchors must have moved to the same new number: number 2 now holds x = 3 in both
  // families.
  for (size_t i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ(dump["labels"][n][0].asFloat(), xs[i]) << n;
    EXPECT_EQ(dump["distances"][n + "::1"][0].asFloat(), xs[i]) << n;
  }
  EXPECT_EQ(dump["counters"]["numberOfMeasurements"][1].asInt(), 3);
}

TEST_F(MeasuringToolManagerTest, UndoOnNothingStoresZeroAndSendsTheEmptyList) {
  auto manager = Load();
  // The section is filled first, so the size of four bytes afterwards, a bare count of zero, shows
  // that the undo wrote the empty list even though it had nothing to remove.
  World().GetLargeRecordStore().Write(Store::LENGTH_MEASUREMENTS, std::vector<Measurement>{{{}}});
  manager->UndoLastMeasurement();
  EXPECT_EQ(World().GetLargeRecordStore().GetSectionSize(Store::LENGTH_MEASUREMENTS), 4u);
  const Json::Value counter = MeasurementDump()["counters"]["numberOfMeasurements"];
  EXPECT_EQ(counter[0].asInt(), 4);
  EXPECT_EQ(counter[1].asInt(), 0);

  // When connected, the lists go out as queued records. Each undo sends its whole list, so two
  // calls on empty lists still queue two records.
  Client().SetState(MultiplayerClient::Connected);
  manager->UndoLastMeasurement();
  manager->UndoLastAngle();
  ASSERT_EQ(Client().GetQueuedRecords().size(), 2u);
  for (const std::string& record : Client().GetQueuedRecords()) {
    const Json::Value list = MeasurementDecode(record);
    EXPECT_TRUE(list.isArray() && list.empty()) << list.toStyledString();
  }
}

TEST_F(MeasuringToolManagerTest, NearestPointTiesAndThreshold) {
  auto manager = Load(false);
  manager->AddMeasurement({{-0.004f, 0, 0}, {5, 0, 0}}, {0, 5.004f});
  manager->AddMeasurement({{0.004f, 0, 0}, {6, 0, 0}}, {0, 5.996f});
  manager->AddMeasurement({{10.009f, 0, 0}, {0, -1, 0.01f}}, {0, 1});
  manager->AddAngle({20, 20, 20}, {10, 0.005f, 0}, {30, 30, 30});
  // The threshold is 0.01 and is itself excluded. At (10, 0, 0) the anchor is 0.009 away and the
  // angle's vertex 0.005, so the vertex wins as point 1; for an angle, measurement and anchor stay
  // -1.
  const struct {
    glm::vec3 hand;
    int kind, measurement, anchor, point;
  } cases[] = {
      {{0, 0, 0}, 1, 0, 0, 0},      // equal distances: the earlier measurement
      {{10, 0, 0}, 2, -1, -1, 1},   // an angle point strictly nearer than an anchor
      {{0, -1, 0}, 0, -1, -1, 0},   // exactly 0.01 away: nothing
  };
  for (const auto& c : cases) {
    const auto& s = manager->SelectNearestPoint(c.hand, nullptr, 1);
    EXPECT_EQ(s.kind, c.kind) << c.hand.x;
    EXPECT_EQ(s.measurement, c.measurement) << c.hand.x;
    EXPECT_EQ(s.anchor, c.anchor) << c.hand.x;
    EXPECT_EQ(s.point, c.point) << c.hand.x;
  }
}

// In demo mode adding and deleting change only the lists in memory. Releasing a label handle is
// the exception and writes its record.
TEST_F(MeasuringToolManagerTest, DemoModeStoresOnlyAReleasedLabel) {
  ConfigManager::SetVariable("demoMode", true);
  auto manager = Load();
  AddLabelled(*manager, 1.0f);
  manager->AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  ASSERT_EQ(manager->GetLabelHandles().size(), 1u);
  InteractivePointDualTransformation& handle = *manager->GetLabelHandles()[0];
  // Moving the handle updates its place at once, but nothing is stored until onRelease, as the two
  // lookups around that call show.
  handle.SetTransform(glm::translate(glm::mat4(1.0f), glm::vec3(4, 5, 6)));
  EXPECT_EQ(handle.GetSecondPosition(), glm::vec3(4, 5, 6));
  std::string value;
  EXPECT_FALSE(m_db.Get("default::measurementsLabelPos::1", value));
  handle.onRelease();
  EXPECT_TRUE(m_db.Get("default::measurementsLabelPos::1", value));
  // The delete empties the list but leaves the database alone, so the label record written by the
  // release is still in the dump below.
  manager->SelectNearestPoint({1, 0, 0}, nullptr, 0);
  manager->DeleteSelected(0);
  EXPECT_TRUE(manager->GetMeasurements().empty());
  manager.reset();
  // The setting is shared by the whole process, so it is put back for the tests that follow.
  ConfigManager::SetVariable("demoMode", false);
  const Json::Value dump = MeasurementDump();
  EXPECT_EQ(dump["distances"].size(), 0u);
  EXPECT_EQ(dump["angles"].size(), 0u);
  // Null means that the counter was not written at all, unlike a stored zero.
  EXPECT_TRUE(dump["counters"]["numberOfMeasurements"].isNull());
  ExpectFloats(dump["labels"]["1"], {4, 5, 6}, "released label");
}

TEST_F(MeasuringToolManagerTest, SessionSharesFollowsAndReloadsWhenItEnds) {
  auto manager = Load();
  AddLabelled(*manager, 1.0f);  // stored before the session
  Client().SetState(MultiplayerClient::Connected);
  // Update accepts null for the renderer, the project and the last argument; it then follows the
  // session state without drawing.
  manager->Update(nullptr, nullptr, nullptr);
  manager->AddMeasurement({{0, 0, 0}, {3, 4, 0}}, {0, 5});
  manager->AddMeasurementLabel({1.5f, 2, 0});
  manager->AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  // A measurement made in a session gets no label handle, so the one from before the session
  // remains the only one.
  EXPECT_EQ(manager->GetLabelHandles().size(), 1u);
  const auto& queued = Client().GetQueuedRecords();
  // One record comes from the measurement and one from the angle; the label sends nothing. Each
  // record carries the complete list, so the lengths also hold the measurement stored before the
  // session.
  ASSERT_EQ(queued.size(), 2u);
  const Json::Value lengths = MeasurementDecode(queued[0]);
  ASSERT_EQ(lengths.size(), 2u);
  Json::Value anchor = lengths[1][1];
  anchor.append(0);  // in the place of the record length the dump gives
  ExpectFloats(anchor, {3, 4, 0, 5, 5}, "shared anchor");
  const Json::Value angles = MeasurementDecode(queued[1]);
  ASSERT_EQ(angles.size(), 1u);
  // Three points take fields 0 to 8, which leaves the degrees at index 9.
  EXPECT_FLOAT_EQ(angles[0][9].asFloat(), 90.0f);
  // Only the measurement from before the session is stored.
  std::string value;
  EXPECT_TRUE(m_db.Get("default::distanceMeasurements::1::2", value));
  EXPECT_FALSE(m_db.Get("default::distanceMeasurements::2::1", value));
  EXPECT_FALSE(m_db.Get("default::angleMeasurements::1", value));
  EXPECT_EQ(m_db.GetExperimentInt("numberOfMeasurements", -1), 1);
  // Undoing the measurement made in the session keeps the earlier one's handle.
  manager->UndoLastMeasurement();
  EXPECT_EQ(manager->GetMeasurements().size(), 1u);
  EXPECT_EQ(manager->GetLabelHandles().size(), 1u);

  // A received state replaces the lists, unless a drag holds them.
  Store& store = World().GetLargeRecordStore();
  const std::vector<Measurement> shared{{{{7, 7, 7}, 0, 0}, {{8, 7, 7}, 1, 1}}};
  store.Write(Store::LENGTH_MEASUREMENTS, shared);
  store.Write(Store::ANGLE_MEASUREMENTS, std::vector<AngleAnchor>{});
  World().SetDirty(true);
  // While following is off, the received lists wait. The flag stays set, so the next Update after
  // following is turned on again takes them over.
  manager->SetFollowSharedState(false);
  manager->Update(nullptr, nullptr, nullptr);
  EXPECT_EQ(manager->GetMeasurements()[0][0].position, glm::vec3(1, 0, 0));
  manager->SetFollowSharedState(true);
  manager->Update(nullptr, nullptr, nullptr);
  ASSERT_EQ(manager->GetMeasurements().size(), 1u);
  EXPECT_EQ(manager->GetMeasurements()[0][1].position, glm::vec3(8, 7, 7));
  EXPECT_TRUE(manager->GetAngles().empty());
  // A received list brings no label handles, and those of the replaced measurements must go with
  // them.
  EXPECT_TRUE(manager->GetLabelHandles().empty());

  // A section counting past its bytes changes nothing.
  store.Write(Store::LENGTH_MEASUREMENTS, std::vector<int32_t>{5});
  vxtest::LogCapture log;
  // The list is taken whole or not at all: the failure is logged and the measurement received
  // before stays.
  manager->Update(nullptr, nullptr, nullptr);
  EXPECT_EQ(log.Count("shared measurements are unreadable"), 1);
  EXPECT_EQ(manager->GetMeasurements().size(), 1u);
  World().SetDirty(false);

  Client().SetState(MultiplayerClient::Disconnected);
  // Leaving the session drops the shared lists and loads the database again, which brings back the
  // stored measurement at x = 1 together with its handle.
  manager->Update(nullptr, nullptr, nullptr);
  ASSERT_EQ(manager->GetMeasurements().size(), 1u);
  EXPECT_EQ(manager->GetMeasurements()[0][0].position, glm::vec3(1, 0, 0));
  EXPECT_EQ(manager->GetLabelHandles().size(), 1u);

  // The end of a narration playback reloads as well.
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Paused);
  store.Write(Store::LENGTH_MEASUREMENTS, shared);
  World().SetDirty(true);
  manager->Update(nullptr, nullptr, nullptr);
  // The flag is cleared so that the next Update has only the end of the playback to react to, and
  // not the shared list once more.
  World().SetDirty(false);
  EXPECT_EQ(manager->GetMeasurements()[0][0].position, glm::vec3(7, 7, 7));
  m_core->GetNarrationPlayer()->SetState(NarrationPlayer::Idle);
  manager->Update(nullptr, nullptr, nullptr);
  ASSERT_EQ(manager->GetMeasurements().size(), 1u);
  EXPECT_EQ(manager->GetMeasurements()[0][0].position, glm::vec3(1, 0, 0));
}

// The tool drags a point while the lists are rebuilt under it: the
// selection names places, so it selects nothing afterwards and nothing is
// written through it.
TEST_F(MeasuringToolManagerTest, HostileListReplacementDuringADrag) {
  auto manager = Load();
  AddLabelled(*manager, 1.0f);
  AddLabelled(*manager, 2.0f);
  manager->AddAngle({1, 0, 0}, {0, 0, 0}, {0, 1, 0});
  // Each hand has its own selection: hand 0 takes an anchor, hand 1 an angle's reference point.
  // Both are held when the lists are replaced.
  ASSERT_EQ(manager->SelectNearestPoint({2, 1, 0}, nullptr, 0).kind, 1);
  ASSERT_EQ(manager->SelectNearestPoint({0, 1, 0}, nullptr, 1).kind, 2);
  ASSERT_TRUE(manager->MoveSelectedPoint(0, {2, 3, 0}));
  // Moving a point recomputes the lengths: from (2, 0, 0) to (2, 3, 0) is 3. For the angle, the
  // reference moved to (-1, 0, 0) lies opposite (1, 0, 0), hence 180 degrees.
  EXPECT_FLOAT_EQ(manager->GetMeasurements()[1][1].cumulativeLength, 3.0f);
  ASSERT_TRUE(manager->MoveSelectedPoint(1, {-1, 0, 0}));
  EXPECT_NEAR(manager->GetAngles()[0].angle, 180.0f, 0.01f);

  Store& store = World().GetLargeRecordStore();
  store.Write(Store::LENGTH_MEASUREMENTS, std::vector<Measurement>{{{{7, 7, 7}, 0, 0}}});
  store.Write(Store::ANGLE_MEASUREMENTS, std::vector<AngleAnchor>{});
  World().SetDirty(true);
  GeometryRenderer renderer(1);
  // The renderer is passed here because the lists are replaced and drawn within one Update; the
  // stale selection must already be gone when the points are drawn.
  manager->Update(&renderer, nullptr, nullptr);
  World().SetDirty(false);
  for (uint8_t hand : {uint8_t(0), uint8_t(1)}) {
    glm::vec3 p;
    EXPECT_FALSE(manager->GetSelectedPoint(hand, p));
    EXPECT_FALSE(manager->MoveSelectedPoint(hand, {9, 9, 9}));
    manager->DeleteSelected(hand);
  }
  ASSERT_EQ(manager->GetMeasurements().size(), 1u);
  EXPECT_EQ(manager->GetMeasurements()[0][0].position, glm::vec3(7, 7, 7));
  for (const auto& v : renderer.GetVertices()) EXPECT_NE(v.size, 0.006f);  // no selected point drawn

  // Loading again during a drag does the same.
  manager->InjectDB(m_db);
  // Selecting again works after a reload, so the refusal below comes from the second load and not
  // from a hand that can no longer select.
  ASSERT_EQ(manager->SelectNearestPoint({1, 0, 0}, nullptr, 0).kind, 1);
  manager->InjectDB(m_db);
  EXPECT_FALSE(manager->MoveSelectedPoint(0, {9, 9, 9}));
  EXPECT_EQ(manager->GetMeasurements()[0][0].position, glm::vec3(1, 0, 0));
}

TEST_F(MeasuringToolManagerTest, ScaleBarPlacementAndTexts) {
  MeasuringToolManager manager;
  const struct {
    glm::vec3 m, origin;
    float length;
  } cases[] = {{{50, 10, 30}, {-52, -12, -32}, 12}, {{1, 1, 1}, {-3, -3, -3}, 0}, {{9, 2.5f, 100}, {-11, -4.5f, -102}, 3}};
  for (const auto& c : cases) {
    // The origin lies 2 beyond the given size on the negative side of each axis: 50 gives -52 and
    // 2.5 gives -4.5. The length is a whole number and may be 0 for a small project.
    manager.PlaceScaleBar(c.m);
    EXPECT_EQ(manager.GetScaleBarPosition(), c.origin);
    EXPECT_EQ(manager.GetScaleBarLength(), c.length);
  }
  EXPECT_EQ(MeasuringToolManager::ScaleBarText(12, "mm"), "12 mm");
  // An empty unit still leaves the blank after the number.
  EXPECT_EQ(MeasuringToolManager::ScaleBarText(12, ""), "12 ");
  EXPECT_EQ(MeasuringToolManager::DistanceText(17, "mm"), "17.00 mm");
  // The degree sign is the single Latin-1 byte B0, not the two bytes of UTF-8.
  EXPECT_EQ(MeasuringToolManager::AngleText(90), "90.00\xB0");

  GeometryRenderer renderer(1);
  manager.PlaceScaleBar({50, 10, 30});
  manager.SetIsScaleBarHighlighted(true);
  manager.DrawScaleBar(renderer, nullptr, nullptr);
  const auto& v = renderer.GetVertices();
  ASSERT_EQ(v.size(), 4u + 6u + 1u);
  EXPECT_EQ(v[0].size, 0.008f);
  // The bar of length 12 runs from the origin towards positive x: -52 + 12 = -40. The last vertex
  // lies the same length below the origin in y and z: -12 - 12 = -24 and -32 - 12 = -44.
  EXPECT_EQ(v[1].position, glm::vec3(-40, -12, -32));
  EXPECT_EQ(v[10].position, glm::vec3(-52, -24, -44));
  EXPECT_EQ(renderer.GetBillboards().size(), 1u);
}

TEST_F(MeasuringToolManagerTest, DashesLabelsAndHandlesFollowTheProject) {
  PlacedProject project;
  project.placement.SetScale(0.5f);  // o = (0, 0, -0.024), h = 0.048
  auto manager = Load();
  // The scale bar is turned off so that its vertices do not mix with those collected below.
  ConfigManager::SetVariable("scaleBar", false);
  manager->AddMeasurement({{0, 0, 0}, {0.144f, 0, 0}}, {0, 0.144f});
  manager->AddMeasurement({{1, 1, 1}, {1, 1, 2}}, {0, 1});
  manager->AddMeasurementLabel({1, 1, 1.5f});  // not the newest without a handle: refused
  EXPECT_TRUE(manager->GetLabelHandles().empty());
  // Undoing the second measurement makes the first the newest again, so it can take a label now.
  manager->UndoLastMeasurement();
  manager->AddMeasurementLabel({0.072f, 0, 0});  // placed with no current project: the identity
  manager->AddMeasurement({{1, 1, 1}, {1, 1, 2}}, {0, 1});

  GeometryRenderer renderer(1);
  manager->Update(&renderer, &project, nullptr);
  std::vector<float> dashEnds;
  std::vector<glm::vec3> billboards;
  for (const auto& v : renderer.GetVertices()) {
    // Vertices are told apart by size and colour: dash ends have size 0.001, and palette colour 0
    // belongs to the first measurement. Size 0.0012 marks the distance texts.
    if (v.size == 0.001f && Colour(v) == GetPaletteColorIntRGBA(0)) dashEnds.push_back(v.position.x);
    if (v.size == 0.0012f) billboards.push_back(v.position);
  }
  // With h = 0.048 the segment of 0.144 divides into three pieces: a dash, a gap and a dash. That
  // makes two dashes with four ends, at 0, 0.048, 0.096 and 0.144.
  ASSERT_EQ(dashEnds.size(), 4u);
  const float expected[] = {0, 0.048f, 0.096f, 0.144f};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(dashEnds[i], expected[i], 1e-6f) << i;
  ASSERT_EQ(billboards.size(), 2u);
  EXPECT_EQ(billboards[0], manager->GetLabelHandles()[0]->GetSecondPosition());  // at the handle
  // The second measurement has no handle, so its text goes to the last anchor at z = 2, lowered by
  // 0.012 / 0.5 = 0.024 to look the same at this scale.
  EXPECT_NEAR(billboards[1].z, 2.0f - 0.024f, 1e-6f);                             // below the last anchor
  // The handle moved with the project in the same frame.
  const InteractivePointDualTransformation& handle = *manager->GetLabelHandles()[0];
  // The second position is in project coordinates and the handle's own position in the scene;
  // Update has to carry one over to the other with the placement's corrected transform.
  const glm::vec3 scene = glm::vec3(project.placement.GetCorrectedTransform() * glm::vec4(handle.GetSecondPosition(), 1));
  EXPECT_EQ(handle.position, scene);
  ConfigManager::SetVariable("scaleBar", true);
}

}  // namespace
