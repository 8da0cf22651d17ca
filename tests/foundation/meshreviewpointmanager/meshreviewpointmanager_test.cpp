// Mesh review markers on a real project with three small meshes, each under
// its own tag: the stored record (read back after closing by the plyvel and
// json oracle), export and import, strokes and their undo, the nearest
// marker, drawing and writing in review mode, and malformed records.
#include "foundation/meshreviewpointmanager/meshreviewpointmanager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configsettings/configmanager.h"
#include "foundation/meshset/meshprojectfixture.h"
#include "geometryrenderer/geometryrenderer.h"
#include "multiplayer/multiplayerclient.h"
#include "support/logcapture.h"
#include "support/python.h"
#include "support/jsontext.h"

namespace {

using Marker = MeshReviewPointManager::PointMarker;

using vxtest::ParseJson;

// Fixture that runs the marker code against an archive on disk. SetUp builds the archive with the
// project closed and then opens it; a test changes markers through Review(), lets
// VoxelProject::Update write the record, and calls Stored() to see what reached the file.
// OracleStores() goes the other way and plants a record for LoadFromDB. Both close and reopen the
// project, so m_project changes under the test, and the markers come back only after an explicit
// LoadFromDB.
class MeshReviewTest : public vxtest::MeshProjectTest {
 protected:
  void SetUp() override {
    MeshProjectTest::SetUp();
    // The base set-up can skip or fail fatally, and its ASSERT returns from its own function only,
    // so the state has to be checked here before m_archive is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_ORACLE_OK(vxtest::RunOracle("meshrecord.py", {"cubes", m_archive, "3"}));
    WithClosedDB([](ProjectIO::DBAccessor& db) {
      // Stored positions must not follow the voxel size.
      db.PutVec3("voxelSize", glm::vec3(2.0f, 3.0f, 4.0f));
      // The list of known tags and the per-mesh tag lists are separate keys. The loop below gives
      // cell:0 the tag axon, cell:1 dendrite and cell:2 soma, so a tag name stands for exactly one
      // mesh.
      db.PutStringList(Key("meshTags"), {"axon", "dendrite", "soma"});
      const char* tags[] = {"axon", "dendrite", "soma"};
      for (int i = 0; i < 3; ++i) db.PutStringList(Key("meshSpecificTags::cell:" + std::to_string(i)), {tags[i]});
    });
    OpenProject();
  }
  void TearDown() override {
    // The settings are static and outlive the fixture, so a test that turned demo mode on must not
    // leak it into the next one.
    ConfigManager::SetVariable("demoMode", false);
    // m_core may still be null when set-up ended early, and TearDown runs even then.
    if (m_core) m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Disconnected);
    MeshProjectTest::TearDown();
  }

  // ASSERT needs a void function and leaves just this helper; a caller carries on after a failure
  // unless it checks for one.
  void OpenProject() {
    m_project = Open();
    ASSERT_TRUE(LoadAll(m_project));
    ASSERT_EQ(m_project->GetMeshSetPtr()->GetMeshes().size(), 3u);
  }
  MeshReviewPointManager& Review() { return *m_project->GetMeshReviewPointManager(); }
  MeshSet& Set() { return *m_project->GetMeshSetPtr(); }
  // Looked up anew at each call, so the handle belongs to the project open now, also after
  // Stored() or OracleStores().
  MeshReviewPointManager::Mesh Tag(const std::string& name) { return m_project->GetMeshManager()->GetTags()[name]; }
  // Review mode on, with the named mesh current.
  void Reviewing(const std::string& name) {
    Set().SetReviewMode(true);
    Set().SetCurrentTag(Tag(name));
  }
  bool RecordInProject() {
    std::string bytes;
    // Asks the open project's own database, so a test can check for the record without closing;
    // the bytes themselves are dropped.
    return m_project->GetProject().GetDBAccessor().Get("default::meshReview", bytes);
  }

  // The oracle's view of the record after closing the project (null when
  // absent); the project opens again, without the markers it held.
  Json::Value Stored() {
    // LevelDB lets one process at a time hold a database, so the project has to let go before the
    // oracle's process can read it.
    Close();
    const vxtest::ProcessResult result = vxtest::RunOracle("mesh_review_record.py", {"dump", m_archive});
    EXPECT_ORACLE_OK(result);
    OpenProject();
    return ParseJson(result.output);
  }
  // The oracle writes the record into the closed project, which opens again.
  void OracleStores(std::vector<std::string> args) {
    Close();
    // The archive path goes in right after the subcommand: {"put", text} becomes {"put", archive,
    // text}, and {"put-short"} becomes {"put-short", archive}. The list must therefore hold at
    // least the subcommand.
    args.insert(args.begin() + 1, m_archive);
    EXPECT_ORACLE_OK(vxtest::RunOracle("mesh_review_record.py", args));
    OpenProject();
  }
  static std::vector<int> Ids(const std::vector<Marker>& markers) {
    std::vector<int> ids;
    for (const Marker& m : markers) ids.push_back(m.id);
    return ids;
  }
  // The result points into `document`, which must outlive it; null means that no entry has this
  // label.
  static const Json::Value* Entry(const Json::Value& document, const std::string& label) {
    for (const Json::Value& entry : document["meshReview"])
      if (entry["label"].asString() == label) return &entry;
    return nullptr;
  }

  // The project opened last. Stored() and OracleStores() replace it, so take references from
  // Review() and Set() again after calling them.
  VoxelProject* m_project = nullptr;
};

TEST_F(MeshReviewTest, RecordIsWrittenInReviewModeOnlyAndHoldsTheMarkedMeshes) {
  const glm::vec3 direction(0.0f, 0.6f, 0.8f);
  Review().AddMarkerWithDirection(glm::vec3(0.25f, -1.5f, 3.0f), direction, 2, Tag("soma"));
  // The eraser colour is kept in the record like any other colour but is not drawn, which the
  // vertex count and the stored marker count below tell apart.
  Review().AddMarker(glm::vec3(1.0f, 1.0f, 1.0f), MeshReviewPointManager::kEraserColor, Tag("soma"));
  Review().AddMarker(glm::vec3(-2.0f, 0.0f, 0.5f), 0, Tag("axon"));
  Tag("axon")->m_reviewState = 2;
  Tag("axon")->m_reviewSeconds = 12.5f;
  Tag("dendrite")->m_reviewState = 1;  // no markers and never current: not exported

  // Outside review mode nothing is drawn or written; the flag waits.
  GeometryRenderer renderer(0);
  Review().Update(&renderer, m_project);
  m_project->Update(0.016f);
  EXPECT_TRUE(renderer.GetVertices().empty());
  // The flag has to survive an update that writes nothing, or the markers added so far would be
  // missing from the later write.
  EXPECT_TRUE(Review().GetDirty());
  EXPECT_FALSE(RecordInProject());

  // In review mode the next update writes, also in demo mode and in a session.
  ConfigManager::SetVariable("demoMode", true);
  m_core->GetMultiplayerClient()->SetState(MultiplayerClient::Connected);
  Reviewing("soma");
  m_project->Update(0.016f);
  EXPECT_FALSE(Review().GetDirty());

  // Only the drawn colours appear, placed by the mesh set's local transform.
  ConfigManager::SetVariable("radiusMultiplier", 2.0f);
  Review().Update(&renderer, m_project);
  // Three markers exist, yet one vertex comes out: soma's marker of colour 2, as the position and
  // colour checks below confirm.
  ASSERT_EQ(renderer.GetVertices().size(), 1u);
  EXPECT_EQ(renderer.GetGlowPoints().size(), 1u);
  const GeometryRenderer::Vertex& drawn = renderer.GetVertices()[0];
  const glm::vec3 expected(Set().GetLocalTransform() * glm::vec4(0.25f, -1.5f, 3.0f, 1.0f));
  EXPECT_NEAR(glm::distance(drawn.position, expected), 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(drawn.size, 0.01f);
  EXPECT_EQ(std::vector<int>(drawn.color, drawn.color + 4), (std::vector<int>{255, 240, 15, 255}));

  const Json::Value stored = Stored();
  ASSERT_TRUE(stored.isObject());
  EXPECT_TRUE(stored["compact"].asBool());
  EXPECT_TRUE(stored["linefeed"].asBool());
  const Json::Value& document = stored["document"];
  ASSERT_EQ(document["meshReview"].size(), 2u);
  EXPECT_EQ(Entry(document, "dendrite"), nullptr);
  const Json::Value* soma = Entry(document, "soma");
  const Json::Value* axon = Entry(document, "axon");
  // Entry() may return null, so this must stop the test before the pointers are dereferenced.
  ASSERT_TRUE(soma && axon);
  EXPECT_EQ((*soma)["grade"].asString(), "Unreviewed");
  EXPECT_EQ((*axon)["grade"].asString(), "Bad");
  EXPECT_DOUBLE_EQ((*axon)["reviewTime"].asDouble(), 12.5);
  const Json::Value& markers = (*soma)["pointMarkers"];
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0]["color"].asInt(), 2);
  // Exact equality: the voxel size (2, 3, 4) set in SetUp must not have scaled the position.
  EXPECT_EQ(glm::vec3(markers[0]["x"].asFloat(), markers[0]["y"].asFloat(), markers[0]["z"].asFloat()),
            glm::vec3(0.25f, -1.5f, 3.0f));
  // 0.6f and 0.8f have no short exact decimal form, so this holds only if the JSON text carries
  // enough digits to give back the same floats.
  EXPECT_EQ(glm::vec3(markers[0]["direction_x"].asFloat(), markers[0]["direction_y"].asFloat(),
                      markers[0]["direction_z"].asFloat()),
            direction);
  EXPECT_EQ(markers[1]["color"].asInt(), 7);
  // A marker added without a direction has no direction keys at all, rather than zeros. The names
  // come back sorted.
  EXPECT_EQ(markers[1].getMemberNames(), (std::vector<std::string>{"color", "x", "y", "z"}));
}

TEST_F(MeshReviewTest, ExportThenImportKeepsMarkersAndRenumbers) {
  Review().AddMarker(glm::vec3(9.0f), 1, Tag("soma"));  // removed below: ids then start at 1
  // Id 0 is used up by the removed marker and not handed out again, so the three markers below get
  // 1, 2 and 3.
  Review().RemoveMarkerFromMesh(Review().GetMarkers(Tag("soma"))[0], Tag("soma"));
  Review().AddMarkerWithDirection(glm::vec3(1, 2, 3), glm::vec3(0, 0, -1), 3, Tag("soma"));
  Review().AddMarker(glm::vec3(-1, 0.5f, 0), 7, Tag("soma"));
  Review().AddMarkerWithDirection(glm::vec3(4, 5, 6), glm::vec3(1, 0, 0), 6, Tag("axon"));
  // Copies taken before the import, which replaces the markers held by the manager.
  const std::vector<Marker> soma = Review().GetMarkers(Tag("soma"));
  const std::vector<Marker> axon = Review().GetMarkers(Tag("axon"));

  Json::Value document;
  Json::Value& entries = document["meshReview"];
  entries[0]["label"] = "ghost";  // names no mesh: skipped, takes no id
  entries[0]["pointMarkers"][0]["color"] = 1;
  const Json::Value exported = Review().ExportJSON();
  // The exported entries follow the ghost, so an import that spent an id on the ghost's marker
  // would show up in the id check at the end.
  for (const Json::Value& entry : exported["meshReview"]) entries.append(entry);
  ASSERT_TRUE(Review().ImportJSON(document, m_project));

  std::vector<int> ids;
  for (const auto& [before, name] : {std::pair{soma, "soma"}, std::pair{axon, "axon"}}) {
    const std::vector<Marker> after = Review().GetMarkers(Tag(name));
    ASSERT_EQ(after.size(), before.size()) << name;
    for (size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].position, before[i].position) << name << i;
      EXPECT_EQ(after[i].direction, before[i].direction) << name << i;
      EXPECT_EQ(after[i].color, before[i].color) << name << i;
      ids.push_back(after[i].id);
    }
    // Ids must rise in list order within a mesh. Which mesh comes first is left open, as the ids
    // of both are pooled and sorted below.
    const std::vector<int> afterIds = Ids(after);
    EXPECT_TRUE(std::is_sorted(afterIds.begin(), afterIds.end())) << name;
  }
  std::sort(ids.begin(), ids.end());
  // Before the import the ids were 1, 2 and 3; the import counts again from 0 without gaps.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
}

TEST_F(MeshReviewTest, GradeTextsImport) {
  const struct {
    const char* text;
    int grade;
  } cases[] = {{"Good", 1}, {"Bad", 2}, {"Unreviewed", 0}, {"bad", 0}, {"", 0}};
  for (const auto& c : cases) {
    // 5 is none of the expected grades, so a text that left the state untouched would be noticed,
    // also where 0 is expected. The match is exact: "bad" gives 0, not 2.
    Tag("dendrite")->m_reviewState = 5;
    Json::Value document;
    // The entry has no pointMarkers key, and the import must still accept it.
    document["meshReview"][0]["label"] = "dendrite";
    document["meshReview"][0]["grade"] = c.text;
    document["meshReview"][0]["reviewTime"] = 3.5;
    ASSERT_TRUE(Review().ImportJSON(document, m_project)) << c.text;
    EXPECT_EQ(Tag("dendrite")->m_reviewState, c.grade) << c.text;
    EXPECT_EQ(Tag("dendrite")->m_reviewSeconds, 3.5f) << c.text;
  }
}

TEST_F(MeshReviewTest, GradedMeshWithoutMarkersKeepsItsGradeThroughWriteAndReload) {
  OracleStores({"put", R"({"meshReview":[{"label":"dendrite","grade":"Bad","reviewTime":7,"pointMarkers":null},)"
                       R"({"label":"soma","grade":"Good","reviewTime":1,"pointMarkers":[{"color":0,"x":1,"y":1,"z":1}]}]})"});
  ASSERT_TRUE(Review().LoadFromDB(m_project));
  EXPECT_EQ(Tag("dendrite")->m_reviewState, 2);
  // Soma is made current so that dendrite's entry cannot owe its place in the written record to
  // being the current mesh.
  Reviewing("soma");
  m_project->Update(0.016f);
  ASSERT_FALSE(Review().GetDirty());

  const Json::Value stored = Stored();
  const Json::Value* dendrite = Entry(stored["document"], "dendrite");
  ASSERT_TRUE(dendrite);
  EXPECT_EQ((*dendrite)["grade"].asString(), "Bad");
  // jsoncpp yields null for a missing key as well, so this accepts both an explicit null and an
  // absent list.
  EXPECT_TRUE((*dendrite)["pointMarkers"].isNull());
  // Stored() has reopened the project, so the grade and time checked next come from the written
  // record and not from memory.
  ASSERT_TRUE(Review().LoadFromDB(m_project));
  EXPECT_EQ(Tag("dendrite")->m_reviewState, 2);
  EXPECT_EQ(Tag("dendrite")->m_reviewSeconds, 7.0f);
}

TEST_F(MeshReviewTest, UndoRemovesExactlyTheLastStroke) {
  Reviewing("soma");
  // A stroke is a run of added markers ended by CloseBatch, which sets the point that undo goes
  // back to.
  auto stroke = [this](int count) {
    for (int i = 0; i < count; ++i) Review().AddMarker(glm::vec3(float(i)), 1, Tag("soma"));
    Review().CloseBatch(Tag("soma"));
  };
  stroke(2);
  stroke(1);
  Review().UndoLastBatch(Tag("soma"), m_project);
  // The strokes hold ids {0, 1} and {2}; undoing the second leaves the first whole.
  EXPECT_EQ(Ids(Review().GetMarkers(Tag("soma"))), (std::vector<int>{0, 1}));
  Review().UndoLastBatch(Tag("soma"), m_project);
  EXPECT_TRUE(Review().GetMarkers(Tag("soma")).empty());

  // Markers not closed into a stroke: undo keeps them but marks the record.
  Review().AddMarker(glm::vec3(1.0f), 2, Tag("soma"));
  // Cleared so that the flag checked below can come only from the undo, not from adding the
  // marker.
  Review().SetDirty(false);
  Review().UndoLastBatch(Tag("soma"), m_project);
  EXPECT_EQ(Review().GetMarkers(Tag("soma")).size(), 1u);
  EXPECT_TRUE(Review().GetDirty());
}

TEST_F(MeshReviewTest, FirstStrokeUndoneAfterImportKeepsTheImportedMarkers) {
  OracleStores({"put", R"({"meshReview":[{"label":"soma","grade":"Unreviewed","reviewTime":0,"pointMarkers":)"
                       R"([{"color":0,"x":1,"y":0,"z":0},{"color":1,"x":2,"y":0,"z":0}]}]})"});
  // The two imported markers take ids 0 and 1 and belong to no stroke, so undoing the first stroke
  // must go back to them and not to an empty list.
  ASSERT_TRUE(Review().LoadFromDB(m_project));
  Reviewing("soma");
  Review().AddMarker(glm::vec3(3.0f), 4, Tag("soma"));
  Review().CloseBatch(Tag("soma"));
  Review().UndoLastBatch(Tag("soma"), m_project);
  EXPECT_EQ(Ids(Review().GetMarkers(Tag("soma"))), (std::vector<int>{0, 1}));
  m_project->Update(0.016f);

  const Json::Value stored = Stored();
  const Json::Value* soma = Entry(stored["document"], "soma");
  ASSERT_TRUE(soma);
  // The undone marker must be gone from the file too, not just from the manager's list.
  EXPECT_EQ((*soma)["pointMarkers"].size(), 2u);
}

TEST_F(MeshReviewTest, NearestMarkerAndRemoval) {
  Reviewing("soma");
  Marker none = Review().FindNearestMarker(glm::vec3(0.0f), m_project);
  // With no marker to find, the result is a placeholder with colour 9 and id -1, so callers can
  // test the id.
  EXPECT_EQ(none.color, 9);
  EXPECT_EQ(none.id, -1);

  // Takes id 0 and lies exactly on the query point (0, 0, 0) below; the search must still answer
  // with soma's id 1, two units away.
  Review().AddMarker(glm::vec3(0, 0, 0), 1, Tag("axon"));  // not the current mesh
  Review().AddMarkerWithDirection(glm::vec3(2, 0, 0), glm::vec3(0, 0, 1), 3, Tag("soma"));
  Review().AddMarker(glm::vec3(4, 0, 0), 5, Tag("soma"));
  const struct {
    glm::vec3 at;
    int id;
  } cases[] = {{{3, 0, 0}, 1}, {{0, 0, 0}, 1}, {{3.5f, 0, 0}, 2}};  // a tie goes to the first
  for (const auto& c : cases) {
    const Marker found = Review().FindNearestMarker(c.at, m_project);
    EXPECT_EQ(found.id, c.id) << c.at.x;
    // The found copy carries no direction, although marker 1 was added with (0, 0, 1); read it
    // from GetMarkers() if it is needed.
    EXPECT_EQ(found.direction, glm::vec3(0.0f)) << c.at.x;
  }

  Review().SetDirty(false);
  Marker marker = Review().FindNearestMarker(glm::vec3(2, 0, 0), m_project);
  // RemoveMarker acts on the colour of the marker passed in: with 9 it leaves the list and the
  // dirty flag alone.
  marker.color = 9;
  Review().RemoveMarker(marker, m_project);
  EXPECT_EQ(Review().GetMarkers(Tag("soma")).size(), 2u);
  EXPECT_FALSE(Review().GetDirty());
  marker.color = MeshReviewPointManager::kEraserColor;
  Review().RemoveMarker(marker, m_project);
  // The copy's colour and zero direction both differ from the stored 3 and (0, 0, 1), so neither
  // has to match for the removal.
  EXPECT_EQ(Ids(Review().GetMarkers(Tag("soma"))), (std::vector<int>{2}));
  EXPECT_TRUE(Review().GetDirty());
}

TEST_F(MeshReviewTest, MalformedRecordsAreRefusedAndTheMarkersStay) {
  const struct {
    const char* name;
    // Arguments for OracleStores(), subcommand first.
    std::vector<std::string> oracle;
  } cases[] = {
      {"shorter than its length", {"put-short"}},
      {"text that does not parse", {"put", R"({"meshReview":[{"label":)"}},
      {"x as a string", {"put", R"({"meshReview":[{"label":"soma","pointMarkers":[{"color":1,"x":"1","y":0,"z":0}]}]})"}},
      {"label as an array", {"put", R"({"meshReview":[{"label":["soma"],"pointMarkers":null}]})"}},
  };
  for (const auto& c : cases) {
    // Reopens the project, so the cases do not see one another's markers or grades.
    OracleStores(c.oracle);
    Review().AddMarker(glm::vec3(1.0f), 2, Tag("soma"));
    Tag("soma")->m_reviewState = 1;
    vxtest::LogCapture log;
    // Starts as true so that a call that throws before assigning also fails the EXPECT_FALSE
    // below.
    bool loaded = true;
    EXPECT_NO_THROW(loaded = Review().LoadFromDB(m_project)) << c.name;
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_TRUE(log.Contains("mesh review")) << c.name << ": " << log.Text();
    // The record must be checked in full before anything is replaced: the case with x as a string
    // names soma itself, so a half-done import would lose this marker.
    EXPECT_EQ(Review().GetMarkers(Tag("soma")).size(), 1u) << c.name;
    EXPECT_EQ(Tag("soma")->m_reviewState, 1) << c.name;
  }
}

}  // namespace
