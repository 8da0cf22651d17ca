// Text labels: their keys and records (read back by the plyvel/struct
// oracle), the offered texts, the older form, damaged records, the write
// guard, picking, the shared list and the billboards.
#include "foundation/labelmanager/labelmanager.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "foundation/annotationrecords/annotationfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "projects/baseproject.h"
#include "qxframework/qxtextengine/labeltexturefactory.h"
#include "projects/usercoordinateframetransformation.h"
#include "support/glcontext.h"
#include "support/logcapture.h"

namespace {

using Label = LabelManager::PlacedLabelInfo;
using Store = StateSync::LargeRecordStore;

constexpr const char* kNucleusName = "Nucleus10.000000_20.000000_30.000000_scale:1.000000";

// A placed project box (2 x 4 x 8) without managers of its own.
class PlacedProject : public BaseProject {
 public:
  explicit PlacedProject(float scale) : BaseProject(nullptr, false) {
    m_placement.SetBoundingBox({glm::vec3(-1, -2, -4), glm::vec3(1, 2, 4)});
    m_placement.SetScale(scale);
    SetTransformation(&m_placement);
  }
  ~PlacedProject() override { LockBackgroundTasks(); }
  Type GetType() override { return Type(0); }
  void OnNonUIRender(int, bool, QX::Camera*) override {}

 private:
  UserCoordinateFrameTransformation m_placement;
};

class LabelTest : public vxtest::AnnotationTest {
 protected:
  void SetUp() override {
    // Textures are real when there is a GL context; the rest needs none.
    m_hasGL = vxtest::MakeSharedGLContextCurrent();
    AnnotationTest::SetUp();
    // The system's DejaVu Sans, so texts measure as more than nothing.
    TextEngine::Typeface sans;
    sans.paths[0] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    TextEngine& engine = TextEngine::GetInstance();
    engine.Init({sans});
    engine.AddStyle("Large", 40, 0, 0);
  }
  std::unique_ptr<LabelManager> Load() {
    auto manager = std::make_unique<LabelManager>(m_core.get());
    manager->InjectDB(m_db);
    return manager;
  }
  void OfferTexts(const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) m_db.PutString(m_db.ExperimentKey("labels::" + std::to_string(i)), texts[i]);
  }
  static std::vector<glm::vec3> Positions(const LabelManager& manager) {
    std::vector<glm::vec3> positions;
    for (const Label& label : manager.GetPlacedLabels()) positions.push_back(label.position);
    return positions;
  }
  static void ExpectLabel(const Json::Value& record, glm::vec3 position, const std::string& text, float scale) {
    ASSERT_TRUE(record.isArray()) << record;
    EXPECT_FLOAT_EQ(record[0].asFloat(), position.x);
    EXPECT_FLOAT_EQ(record[1].asFloat(), position.y);
    EXPECT_FLOAT_EQ(record[2].asFloat(), position.z);
    EXPECT_EQ(record[3].asString(), text);
    EXPECT_FLOAT_EQ(record[4].asFloat(), scale);
    EXPECT_TRUE(record[5].asBool()) << "bytes after the record";
  }

  bool m_hasGL = false;
};

TEST_F(LabelTest, KeyRecordInVoxelUnitsAndScaledBackOnLoad) {
  OfferTexts({"Nucleus"});
  auto manager = Load();
  manager->AddLabel(0, {10, 20, 30}, 1.0f);
  manager.reset();
  Json::Value dump = Dump();
  ASSERT_EQ(dump["labels"].size(), 1u) << dump["labels"];
  ExpectLabel(dump["labels"][kNucleusName], {10, 20, 30}, "Nucleus", 1.0f);

  Reopen();
  m_db.PutVec3("voxelSize", {0.5f, 0.5f, 2.0f});
  manager = Load();
  EXPECT_EQ(Positions(*manager), (std::vector<glm::vec3>{{5, 10, 60}}));
  manager->AddLabel(0, {1, 1, 1}, 0.25f);  // stored divided by the voxel size
  manager.reset();
  dump = Dump();
  ExpectLabel(dump["labels"]["Nucleus2.000000_2.000000_0.500000_scale:0.250000"], {2, 2, 0.5f}, "Nucleus", 0.25f);
}

TEST_F(LabelTest, LoadPreparesTextsConvertsOlderRecordsAndSkipsDamagedOnes) {
  OracleWrites("write-labels");
  const std::string crafted = kNucleusName;  // a text that begins like a label's name
  vxtest::LogCapture log;
  auto manager = Load();
  EXPECT_EQ(log.Count("is unreadable"), 3);  // the text with a long length, two short labels
  EXPECT_EQ(manager->GetLabelTexts(), (std::vector<std::string>{"A<n>B", "Nucleus", crafted}));
  const LabelManager::LabelTexture texture = manager->GetLabelTexture(0);
  EXPECT_GT(texture.size.x, 0);
  if (m_hasGL) { EXPECT_NE(texture.texture, nullptr); }
  if (m_hasGL) { EXPECT_EQ(m_core->GetLabelTextureFactory()->GetCachedCount(), 3u); }  // each text once

  // Key order: the converted label, Nucleus, the crafted one; the voxel size
  // is (0.5, 0.5, 2).
  const std::vector<Label> placed = manager->GetPlacedLabels();
  ASSERT_EQ(placed.size(), 3u);
  EXPECT_EQ(placed[0].position, glm::vec3(0.5f, 1, 6));
  EXPECT_FLOAT_EQ(placed[0].scale, 0.0005f);
  EXPECT_EQ(placed[1].position, glm::vec3(5, 10, 60));
  EXPECT_EQ(placed[2].text, crafted);
  manager.reset();
  Json::Value dump = Dump();
  EXPECT_TRUE(dump["olderLabels"].empty()) << dump["olderLabels"];
  ExpectLabel(dump["labels"]["Nucleus1.000000_2.000000_3.000000_scale:0.000500"], {1, 2, 3}, "Nucleus", 0.0005f);
  EXPECT_FALSE(dump["labels"].isMember("Stale7.000000_8.000000_9.000000_scale:1.000000"));
  EXPECT_EQ(dump["labels"]["Short"].asString(), "damaged");  // skipped, not deleted
  EXPECT_EQ(dump["labels"].size(), 5u);

  // Removal deletes the label's own key: the crafted label's key begins with it.
  Reopen();
  manager = Load();
  manager->RemoveLabel(Label{{5, 10, 60}, "", 0.0f});
  manager->RemoveLabel(Label{{5, 10, 61}, "", 0.0f});  // no label there
  EXPECT_EQ(manager->GetPlacedLabels().size(), 2u);
  manager.reset();
  dump = Dump();
  EXPECT_FALSE(dump["labels"].isMember(kNucleusName));
  EXPECT_EQ(dump["labels"].size(), 4u);
  ExpectLabel(dump["labels"][crafted + "1.000000_1.000000_1.000000_scale:2.000000"], {1, 1, 1}, crafted, 2.0f);

  Reopen();
  manager = Load();
  manager->ClearLabels();
  EXPECT_TRUE(manager->GetPlacedLabels().empty());
  manager.reset();
  EXPECT_TRUE(Dump()["labels"].empty());
}

// Removal deletes the key the label was loaded from: with voxel size 0.3
// the position in project coordinates does not divide back to the digits
// of the stored key (123.400002 comes back as 123.399994).
TEST_F(LabelTest, RemovalDeletesTheKeyTheLabelWasLoadedFrom) {
  OracleWrites("write-label-voxel");
  auto manager = Load();
  ASSERT_EQ(manager->GetPlacedLabels().size(), 1u);
  const Label loaded = manager->GetPlacedLabels()[0];
  EXPECT_EQ(loaded.text, "Nucleus");
  EXPECT_NEAR(loaded.position.x, 37.02f, 1e-4f);
  manager->RemoveLabel(loaded);
  EXPECT_TRUE(manager->GetPlacedLabels().empty());
  manager.reset();
  EXPECT_TRUE(Dump()["labels"].empty()) << Dump()["labels"];

  Reopen();
  manager = Load();
  EXPECT_TRUE(manager->GetPlacedLabels().empty());

  // A label placed now and one received whole from a session both keep
  // the key they were stored under.
  manager->AddLabel(0, {37.02f, 0, 0}, 1.0f);
  manager->AddLabel(0, {37.02f, 0.3f, 0}, 1.0f);
  const std::vector<Label> placed = manager->GetPlacedLabels();
  World().GetLargeRecordStore().Write(StateSync::LargeRecordStore::LABELS, placed);
  World().SetDirty(true);
  manager->Update(nullptr, nullptr, nullptr);
  manager->RemoveLabel(placed[1]);
  manager.reset();
  Reopen();
  manager = Load();
  ASSERT_EQ(manager->GetPlacedLabels().size(), 1u);
  manager->RemoveLabel(manager->GetPlacedLabels()[0]);
  manager.reset();
  EXPECT_TRUE(Dump()["labels"].empty()) << Dump()["labels"];
}

// Two labels of one text at one place share one record: removing one keeps
// it for the other.
TEST_F(LabelTest, ARecordTwoLabelsStandForStaysUntilBothAreRemoved) {
  OfferTexts({"Nucleus"});
  auto manager = Load();
  manager->AddLabel(0, {1, 2, 3}, 1.0f);
  manager->AddLabel(0, {1, 2, 3}, 1.0f);
  manager->RemoveLabel(manager->GetPlacedLabels()[0]);
  manager.reset();
  EXPECT_EQ(Dump()["labels"].size(), 1u);
  Reopen();
  manager = Load();
  ASSERT_EQ(manager->GetPlacedLabels().size(), 1u);
}

TEST_F(LabelTest, TooLongAKeyIsRefusedNotCut) {
  const std::string longText(120, 'x');
  OfferTexts({longText});
  auto manager = Load();
  vxtest::LogCapture log;
  manager->AddLabel(0, {1, 2, 3}, 1.0f);
  EXPECT_EQ(manager->GetPlacedLabels().size(), 1u);  // shown and shared, not stored
  EXPECT_TRUE(log.Contains("is too long"));
  manager.reset();
  EXPECT_TRUE(Dump()["labels"].empty());
}

TEST_F(LabelTest, DemoModeAndSessionChangeTheListAndShareItButWriteNothing) {
  OfferTexts({"Nucleus", "Axon"});
  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  Reopen();
  const struct {
    const char* name;
    bool demo;
    MultiplayerClient::State state;
  } cases[] = {{"demo mode", true, MultiplayerClient::Disconnected},
               {"connected", false, MultiplayerClient::Connected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigManager::SetVariable("demoMode", c.demo);
    Client().SetState(c.state);
    Client().ClearQueuedRecords();
    auto manager = Load();
    manager->AddLabel(1, {1, 2, 3}, 0.5f);
    manager->AddLabel(0, {4, 5, 6}, 1.0f);
    manager->RemoveLabel(Label{{1, 2, 3}, "", 0.0f});
    EXPECT_EQ(Positions(*manager), (std::vector<glm::vec3>{{4, 5, 6}}));
    manager->AddLabel(1, {7, 8, 9}, 2.0f);
    // Connected: the session's records; alone: the world state's section.
    std::string last;
    if (c.state == MultiplayerClient::Connected) {
      ASSERT_EQ(Client().GetQueuedRecords().size(), 4u);
      last = Client().GetQueuedRecords().back();
    } else {
      EXPECT_TRUE(Client().GetQueuedRecords().empty());
      const Store& store = World().GetLargeRecordStore();
      last = std::string("\x0f\x02\x00\x00", 4) + store.GetBytes().substr(store.GetOffset(Store::LABELS));
    }
    const Json::Value shared = Decode(last);
    ASSERT_EQ(shared.size(), 2u) << shared;
    EXPECT_EQ(shared[0][3].asString(), "Nucleus");
    EXPECT_FLOAT_EQ(shared[1][2].asFloat(), 9.0f);  // project coordinates
    EXPECT_FLOAT_EQ(shared[1][4].asFloat(), 2.0f);
    manager->ClearLabels();
    manager.reset();
    Close();
    EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before);
    Reopen();
  }
}

// A text the project did not offer is stored with the label placed with it,
// so the label survives reopening (loading drops labels of unknown texts);
// in a session it is offered and shared, and nothing is written.
TEST_F(LabelTest, OfferedTextKeepsItsIndexAndANewOneIsStoredUnlessConnected) {
  OfferTexts({"Nucleus"});
  auto manager = Load();
  EXPECT_EQ(manager->OfferText("Nucleus"), 0);
  EXPECT_EQ(manager->OfferText(""), -1);
  EXPECT_EQ(manager->OfferText("Cell\r\nwall"), 1);
  EXPECT_EQ(manager->OfferText("Cell<n>wall"), 1);  // the same text, prepared
  manager->AddLabel(1, {1, 2, 3}, 1.0f);
  manager.reset();
  Reopen();
  manager = Load();
  // In key order: "labels:: Cell..." (a blank after the colons) first.
  EXPECT_EQ(manager->GetLabelTexts(), (std::vector<std::string>{"Cell<n>wall", "Nucleus"}));
  ASSERT_EQ(manager->GetPlacedLabels().size(), 1u);
  EXPECT_EQ(manager->GetPlacedLabels()[0].text, "Cell<n>wall");
  manager.reset();

  Close();
  const auto before = vxtest::DumpLevelDBWithPlyvel(m_dbPath);
  Reopen();
  Client().SetState(MultiplayerClient::Connected);
  Client().ClearQueuedRecords();
  manager = Load();
  EXPECT_EQ(manager->OfferText("Nucleus"), 1);
  EXPECT_EQ(manager->OfferText("Axon"), 2);
  manager->AddLabel(2, {4, 5, 6}, 1.0f);
  ASSERT_FALSE(Client().GetQueuedRecords().empty());
  EXPECT_EQ(Decode(Client().GetQueuedRecords().back())[1][3].asString(), "Axon");
  manager.reset();
  Close();
  EXPECT_EQ(vxtest::DumpLevelDBWithPlyvel(m_dbPath), before);
  Reopen();
}

TEST_F(LabelTest, PickingAndCyclingThroughTexts) {
  auto manager = Load();
  manager->AddLabel(0, {0, 0, 0}, 1.0f);  // no texts: nothing
  EXPECT_TRUE(manager->GetPlacedLabels().empty());
  EXPECT_EQ(manager->GetNextLabelIndex(0), 0);
  EXPECT_EQ(manager->GetPreviousLabelIndex(0), 0);
  EXPECT_EQ(manager->GetLabelTexture(0).texture, nullptr);

  OfferTexts({"A", "B", "C"});
  manager = Load();
  const struct {
    int index;
    int next;
    int previous;
  } cycle[] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
  for (const auto& c : cycle) {
    EXPECT_EQ(manager->GetNextLabelIndex(c.index), c.next);
    EXPECT_EQ(manager->GetPreviousLabelIndex(c.index), c.previous);
  }
  manager->AddLabel(3, {0, 0, 0}, 1.0f);  // past the texts: refused
  EXPECT_TRUE(manager->GetPlacedLabels().empty());

  // Scene distances: the project is drawn at scale 2, so a label 0.05 away
  // in project units is 0.1 away in the scene.
  PlacedProject project(2.0f);
  const ITransformation* transformation = project.GetTransformation();
  manager->AddLabel(0, {0.05f, 0, 0}, 1.0f);   // 0.1: too far
  manager->AddLabel(1, {0, 0.025f, 0}, 1.0f);  // 0.05
  manager->AddLabel(2, {0, 0, -0.01f}, 1.0f);  // 0.02
  const glm::vec3 origin = transformation->LocalToWorld(glm::vec3(0.0f));
  EXPECT_EQ(manager->FindNearestLabel(origin, transformation).text, "C");
  manager->RemoveLabel(Label{{0, 0, -0.01f}, "", 0.0f});
  EXPECT_EQ(manager->FindNearestLabel(origin, transformation).text, "B");
  manager->RemoveLabel(Label{{0, 0.025f, 0}, "", 0.0f});
  const Label none = manager->FindNearestLabel(origin, transformation);
  EXPECT_TRUE(none.text.empty());
  EXPECT_EQ(none.position, glm::vec3(0.0f));
}

TEST_F(LabelTest, AReceivedListReplacesTheLabelsWholeOrNotAtAll) {
  OfferTexts({"Nucleus"});
  auto manager = Load();
  manager->AddLabel(0, {1, 1, 1}, 1.0f);
  Store& store = World().GetLargeRecordStore();
  const std::vector<Label> two = {{{1, 2, 3}, "Axon", 0.5f}, {{4, 5, 6}, "Soma", 2.0f}};

  store.Write(Store::LABELS, two);
  manager->Update(nullptr, nullptr, nullptr);  // not flagged: nothing follows
  EXPECT_EQ(Positions(*manager), (std::vector<glm::vec3>{{1, 1, 1}}));
  World().SetDirty(true);
  manager->Update(nullptr, nullptr, nullptr);
  EXPECT_EQ(Positions(*manager), (std::vector<glm::vec3>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_EQ(manager->GetPlacedLabels()[1].text, "Soma");

  // A count of 30 labels in 30 bytes; one label whose text length runs past
  // its bytes. Either leaves the list as it was.
  using Raw = std::array<char, 24>;
  Raw longText{};
  const int32_t length = 1000;
  std::memcpy(longText.data() + 12, &length, 4);
  for (int bad = 0; bad < 2; ++bad) {
    SCOPED_TRACE(bad);
    if (bad == 0) store.Write(Store::LABELS, std::string(30, 'x'));
    if (bad == 1) store.WritePacked(Store::LABELS, std::vector<Raw>{longText});
    World().SetDirty(true);
    vxtest::LogCapture log;
    ASSERT_NO_THROW(manager->Update(nullptr, nullptr, nullptr));
    EXPECT_EQ(Positions(*manager), (std::vector<glm::vec3>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_TRUE(log.Contains("shared labels are unreadable"));
  }
  store.Write(Store::LABELS, std::vector<Label>{});
  manager->Update(nullptr, nullptr, nullptr);
  EXPECT_TRUE(manager->GetPlacedLabels().empty());  // an empty list empties
}

TEST_F(LabelTest, BillboardsPerLabelScaledByThePlacement) {
  if (!m_hasGL) GTEST_SKIP() << "no OpenGL context";
  OfferTexts({"Nucleus"});
  auto manager = Load();
  manager->AddLabel(0, {1, 2, 3}, 0.5f);
  manager->AddLabel(0, {4, 5, 6}, 2.0f);
  PlacedProject project(0.5f);  // box 2 x 4 x 8: fit scale 1/8
  GeometryRenderer renderer(1);
  manager->Update(&project, &renderer, m_core->GetLabelTextureFactory());
  ASSERT_EQ(renderer.GetBillboards().size(), 2u);
  ASSERT_EQ(renderer.GetVertices().size(), 2u);
  EXPECT_EQ(renderer.GetVertices()[1].position, glm::vec3(4, 5, 6));
  EXPECT_FLOAT_EQ(renderer.GetVertices()[0].size, 0.5f / 0.125f * 0.5f);
  EXPECT_FLOAT_EQ(renderer.GetVertices()[1].size, 0.5f / 0.125f * 2.0f);
  EXPECT_EQ(renderer.GetBillboards()[0].texture, manager->GetLabelTexture(0).texture);
  EXPECT_NE(renderer.GetBillboards()[0].texture, nullptr);

  // A shared label of a text this project does not offer is rendered once.
  World().GetLargeRecordStore().Write(Store::LABELS, std::vector<Label>{{{0, 0, 0}, "Two\r\nlines", 1.0f}});
  World().SetDirty(true);
  GeometryRenderer next(1);
  manager->Update(&project, &next, m_core->GetLabelTextureFactory());
  EXPECT_EQ(manager->GetLabelTexts(), (std::vector<std::string>{"Nucleus", "Two<n>lines"}));
  EXPECT_EQ(manager->GetPlacedLabels()[0].text, "Two<n>lines");
  ASSERT_EQ(next.GetBillboards().size(), 1u);
  EXPECT_EQ(next.GetBillboards()[0].texture, manager->GetLabelTexture(1).texture);
  EXPECT_NE(next.GetBillboards()[0].texture, nullptr);

  ConfigManager::SetVariable("showLabels", false);
  GeometryRenderer hidden(1);
  manager->Update(&project, &hidden, m_core->GetLabelTextureFactory());
  EXPECT_TRUE(hidden.GetBillboards().empty());
  EXPECT_TRUE(hidden.GetVertices().empty());
}

}  // namespace
